// Starting the loopback web surface: the listener on 127.0.0.1, the signer
// token file, the accept thread (vesk_http's threaded raw serve with this
// surface's reading rule and router) and the shielded scanner of the wallet
// seed.
#include "ormek_top_serve/serve.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "ormek_top_host/plain_settings.hpp"
#include "serve_detail.hpp"
#include "ormek_top_wallet/wallet.hpp"
#include "vesk_core/atomic_file.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/thread_name.hpp"

namespace ormek_top::serve {

namespace {

// Every failure is ignored: the server runs without the file.
void write_token_file(uint16_t port) {
  const auto path = token_file_path(port);
  if (!vesk_core::create_private_dir(path.parent_path()).ok()) return;
  vesk_core::AtomicWrite how;
  how.mode = 0600;
  how.exclusive = true;  // a planted ".tmp" file or link is removed, never written through
  (void)vesk_core::write_file_atomic(path, std::string_view(signer_token()), how);
}

std::optional<vesk_http::RawAnswer> answer(const Context &ctx, vesk_core::Bytes received, int fd) {
  auto read = read_request(vesk_core::as_chars(received));
  std::optional<std::string> out;
  if (const auto *status = std::get_if<std::string_view>(&read)) {
    out = form::error(*status);
  } else {
    out = route(std::get<Request>(read), ctx, fd);
  }
  if (!out) return std::nullopt;
  // One block copy (a byte-by-byte conversion costs more than the rest of a static answer).
  const auto* p = reinterpret_cast<const uint8_t*>(out->data());
  return vesk_http::RawAnswer(vesk_core::Bytes(p, p + out->size()));
}

}  // namespace

std::filesystem::path token_file_path(uint16_t port) {
  return std::filesystem::path(top_core::vesk_home()) / ".vesk" /
         ("ormek-top-signer-" + std::to_string(port) + ".token");
}

vesk_core::Result<Started, std::string> start_with_api(std::string ui_dir, uint16_t port,
                                                       std::shared_ptr<const local_api::LocalApi> api) {
  auto bound = vesk_http::RawListener::bind_loopback(port);
  if (!bound.ok()) return vesk_core::Err("bind :" + std::to_string(port) + ": " + bound.error());
  vesk_http::RawListener listener = std::move(bound).value();
  const uint16_t actual = listener.port();
  write_token_file(actual);
  if (auto nb = listener.set_nonblocking(); !nb.ok()) return vesk_core::Err("nonblocking: " + nb.error());
  auto stop = vesk_http::RawStop::make();
  if (!stop.ok()) return vesk_core::Err("stop event: " + stop.error());
  StopFlag flag = std::move(stop).value();
  auto ctx = std::make_shared<const Context>(Context{std::move(ui_dir), std::move(api)});
  try {
    std::thread([listener = std::move(listener), ctx, flag]() mutable {
      vesk_core::set_current_thread_name("serve-accept");
      vesk_http::RawListener::ThreadedLimits limits;
      limits.chunk = kChunk;
      listener.serve_threaded(
          request_complete, [ctx](vesk_core::Bytes received, int fd) { return answer(*ctx, std::move(received), fd); },
          limits, flag);
    }).detach();
  } catch (const std::system_error &e) {
    return vesk_core::Err(std::string("accept thread: ") + e.what());
  }
  interfaces::wallet().start_scanner();
  // Payments the last run left unfinished are watched again (or marked) from the start.
  interfaces::wallet().restore_payments();
  return Started{std::move(flag), actual};
}

vesk_core::Result<Started, std::string> start(std::string ui_dir, uint16_t port) {
  return start_with_api(std::move(ui_dir), port, nullptr);
}

}  // namespace ormek_top::serve
