// The court views' server for bench/court/court_compare.sh (not a test).
//
//   ormek-api-court-server <port> <threads>
//       The node API on 127.0.0.1, its connections on <threads> loops, over the court of a
//       node with no court variables set (derived seal, three derived seats) whose archive
//       holds heights 1 to 1,024, each block with 4 native sends.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ormek_api/court.hpp"
#include "ormek_api/routes.hpp"
#include "ormek_state/roots.hpp"

namespace {

namespace net = boost::asio;
using ormek_api::Hash32;

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ormek-api-court-server <port> <threads>\n");
    return 2;
  }
  ormek_api::court::BridgeOptions o;
  o.keys = [](const Hash32&) { return ormek_court::CourtKeys{}; };
  o.warnings = nullptr;
  auto court = ormek_api::court::CourtBridge::create(std::move(o));
  for (uint64_t h = 1; h <= 1024; ++h) {
    std::vector<ormek_events::OrmekEvent> events;
    std::vector<Hash32> leaves;
    for (unsigned i = 0; i < 4; ++i) {
      ormek_events::Send s;
      s.from = filled(uint8_t(h));
      s.to = filled(uint8_t(i + 1));
      s.amount = h * 10 + i;
      s.fee = 1;
      events.emplace_back(s);
      leaves.push_back(ormek_events::OrmekEvent::leaf_hash(events.back()));
    }
    if (!court->record_block(h, ormek_state::event_log_merkle_root(leaves), std::move(events))) return 1;
  }
  net::io_context io(1);
  auto state = ormek_api::AppState::with_defaults(nullptr);
  state.court = court;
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
