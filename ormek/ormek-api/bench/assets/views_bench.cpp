// The market views' server for bench/assets/views_compare.sh (not a test).
//
//   views_bench api <port> <threads> <pools>
//       The node API on 127.0.0.1, its connections on <threads> loops, over a ledger of
//       <pools> exchange pools (ids 00.., 01.., ...; the native coin against tokens of
//       every kind of symbol), a one-dollar price pushed at height 900, three coins in
//       the stablecoin vault against two USDS of supply, and a mining tip at 1,000.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ormek_api/mining.hpp"
#include "ormek_api/routes.hpp"
#include "ormek_oracle/oracle.hpp"
#include "ormek_state/ledger.hpp"
#include "ormek_usds/usds.hpp"

namespace {

namespace net = boost::asio;
using u128 = unsigned __int128;

std::shared_ptr<ormek_state::OrmekState> ledger(int pools) {
  auto s = std::make_shared<ormek_state::OrmekState>();
  for (int i = 0; i < pools; ++i) {
    ormek_state::PoolState p;
    p.token_b = ormek_oracle::filled(uint8_t(0x40 + i));
    p.reserve_a = u128(1'000'000'000'000ULL) * uint64_t(i + 1);
    p.reserve_b = u128(987'654'321'000ULL) * uint64_t(i + 3);
    p.lp_shares = u128(31'415'926'535ULL) * uint64_t(i + 7);
    p.fee_bps = uint16_t(30 + i);
    s->set_pool(ormek_oracle::filled(uint8_t(i)), p);
  }
  s->set_contract_slot(ormek_oracle::ORACLE_CONTRACT_ID, ormek_oracle::PRICE_SLOT, ormek_oracle::u128_slot(100'000'000));
  s->set_contract_slot(ormek_oracle::ORACLE_CONTRACT_ID, ormek_oracle::PRICE_HEIGHT_SLOT, ormek_oracle::u64_slot(900));
  s->set_contract_slot(ormek_usds::USDS_SUPPLY_CONTRACT, ormek_usds::USDS_SUPPLY_SLOT, ormek_oracle::u128_slot(200'000'000));
  s->set_balance(ormek_usds::USDS_VAULT_WALLET, ormek_state::NATIVE, u128(30'000'000'000ULL));
  return s;
}

int serve_api(char** argv) {
  const std::string port = argv[2];
  const int threads = std::atoi(argv[3]);
  net::io_context io(1);
  auto state = ormek_api::AppState::with_defaults(nullptr);
  state.state->store(ledger(std::atoi(argv[4])));
  state.mining = std::make_shared<ormek_api::mining::MiningBridge>();
  state.mining->publish_tip(1000, ormek_oracle::filled(7));
  auto options = ormek_api::api_options();
  options.connection_threads = size_t(threads);
  auto server = ormek_api::serve(io, "127.0.0.1:" + port, state, {}, options);
  if (!server.ok()) {
    std::fprintf(stderr, "serve failed: %s\n", server.error().c_str());
    return 1;
  }
  net::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  std::printf("listening on %u\n", unsigned((*server)->port()));
  std::fflush(stdout);
  io.run();  // the acceptor; connections run on the server's own threads
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "api") return serve_api(argv);
  std::fprintf(stderr, "usage: views_bench api <port> <threads> <pools>\n");
  return 2;
}
