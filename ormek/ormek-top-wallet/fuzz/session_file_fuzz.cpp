// The session file reader on any bytes: never crashes, and whatever it returns is what an
// independent JSON reading finds under "wallet_id" as a string.
#include <boost/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ormek_top_wallet/session.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto got = ormek_top::session::parse_session(text);
  boost::json::stream_parser p;
  boost::system::error_code ec;
  p.write(text.data(), text.size(), ec);
  if (!ec) p.finish(ec);
  std::optional<std::string> want;
  if (!ec) {
    const auto v = p.release();
    if (v.is_object())
      if (const auto* id = v.as_object().if_contains("wallet_id"); id && id->is_string()) want = std::string(id->as_string());
  }
  if (got != want) std::abort();
  return 0;
}
