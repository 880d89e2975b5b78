// The artifact reads' server for bench/dezuro/dezuro_compare.sh (not a test).
//
//   ormek-api-dezuro-reads-server <port> <threads> <dir>
//       The node API on 127.0.0.1, its connections on <threads> loops, over an artifact
//       store in <dir> holding "big" (64 KiB of text) and 31 small artifacts.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ormek_api/dezuro.hpp"
#include "ormek_api/routes.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: ormek-api-dezuro-reads-server <port> <threads> <dir>\n");
    return 2;
  }
  namespace net = boost::asio;
  auto store = ormek_api::dezuro::DezuroStore::open(argv[3], "bench-node");
  std::string big;
  for (int i = 0; big.size() < 65536; ++i) big += "line " + std::to_string(i) + " of the big artifact\n";
  big.resize(65536);
  auto put = [&](std::string_view name, std::string_view text) {
    auto r = store->put(name, vesk_core::as_bytes(text));
    if (!r.ok()) {
      std::fprintf(stderr, "put %.*s: %s\n", int(name.size()), name.data(), r.error().c_str());
      std::exit(1);
    }
  };
  put("big", big);
  for (int i = 0; i < 31; ++i) put("notes/n" + std::to_string(i), "note number " + std::to_string(i));
  net::io_context io(1);
  auto state = ormek_api::AppState::with_defaults(nullptr);
  state.dezuro = store;
  auto options = ormek_api::api_options();
  options.connection_threads = size_t(std::atoi(argv[2]));
  auto server = ormek_api::serve(io, std::string("127.0.0.1:") + argv[1], state, {}, options);
  if (!server.ok()) {
    std::fprintf(stderr, "serve failed: %s\n", server.error().c_str());
    return 1;
  }
  net::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  std::printf("listening on %u\n", unsigned((*server)->port()));
  std::fflush(stdout);
  io.run();
  std::_Exit(0);
}
