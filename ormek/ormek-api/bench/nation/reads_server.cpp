// The nation reads' server for bench/nation/nation_compare.sh (not a test).
//
//   ormek-api-nation-reads-server <port> <threads>
//       The node API on 127.0.0.1, its connections on <threads> loops, over a ledger with
//       a master wallet, a delegated feeder, a fresh price, a funded treasury, a reading
//       on each of the six gauge feeds and a bootstrapped cover contract holding 50
//       policies; the mining tip is published at height 1,000.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ormek_api/mining.hpp"
#include "ormek_api/nation.hpp"
#include "ormek_api/routes.hpp"
#include "ormek_bank/welfare.hpp"
#include "ormek_oracle/oracle.hpp"
#include "ormek_state/ledger.hpp"
#include "ormek_vm/talus_cover.hpp"

namespace {

namespace net = boost::asio;
namespace talus = ormek_vm::contracts::talus_cover;
using ormek_oracle::filled;
using ormek_state::Hash32;

std::shared_ptr<ormek_state::OrmekState> ledger() {
  auto s = std::make_shared<ormek_state::OrmekState>();
  s->master_wallet = filled(0x22);
  s->set_balance(ormek_bank::welfare::WELFARE_TREASURY, ormek_state::NATIVE, 123'456'789'000'000);
  const Hash32 oracle = ormek_oracle::ORACLE_CONTRACT_ID;
  s->set_contract_slot(oracle, ormek_oracle::PRICE_SLOT, ormek_oracle::u128_slot(123'456'789));
  s->set_contract_slot(oracle, ormek_oracle::PRICE_HEIGHT_SLOT, ormek_oracle::u64_slot(990));
  s->set_contract_slot(oracle, ormek_oracle::FEEDER_SLOT, filled(0x33));
  uint32_t k = 0;
  for (std::string_view name : ormek_oracle::KNOWN_FEEDS) {
    const Hash32 id = ormek_oracle::feed_id(name);
    Hash32 slot{};
    const __int128 v = -1'234'567 + __int128(k) * 777'777;
    const uint32_t date = 20260101 + k, nonce = 3 + k;
    const uint64_t h = 900 + k;
    std::memcpy(slot.data(), &v, 16);
    std::memcpy(slot.data() + 16, &date, 4);
    std::memcpy(slot.data() + 20, &h, 8);
    std::memcpy(slot.data() + 28, &nonce, 4);
    s->set_contract_slot(ormek_oracle::GAUGE_CONTRACT_ID, id, slot);
    Hash32 not_id;
    for (size_t i = 0; i < 32; ++i) not_id[i] = uint8_t(~id[i]);
    s->set_contract_slot(ormek_oracle::GAUGE_CONTRACT_ID, not_id, filled(uint8_t(0xA0 + k)));
    ++k;
  }
  const Hash32 c = talus::TALUS_CONTRACT_ID;
  s->set_contract_slot(c, talus::slot::BOOTSTRAPPED, ormek_oracle::u64_slot(1));
  s->set_contract_slot(c, talus::slot::OWNER, filled(0x22));
  s->set_contract_slot(c, talus::slot::FEE_BPS, ormek_oracle::u64_slot(200));
  s->set_contract_slot(c, talus::slot::TOTAL_SUPPLY, ormek_oracle::u128_slot(1'000'000'000'000'000));
  s->set_contract_slot(c, talus::slot::POOL_BALANCE, ormek_oracle::u128_slot(250'000'000'000'000));
  s->set_contract_slot(c, talus::slot::POOL_SHARES, ormek_oracle::u128_slot(240'000'000'000'000));
  s->set_contract_slot(c, talus::slot::REFLECT_POOL, ormek_oracle::u128_slot(5'000'000'000));
  s->set_contract_slot(c, talus::slot::POLICY_COUNT, ormek_oracle::u64_slot(50));
  for (uint64_t n = 0; n < 50; ++n) {
    Hash32 rec = ormek_oracle::u128_slot(1'000'000'000 + n * 12'345);
    const uint32_t from = 20260101, until = 20261231;
    std::memcpy(rec.data() + 16, &from, 4);
    std::memcpy(rec.data() + 20, &until, 4);
    rec[24] = n % 3 == 0;
    s->set_contract_slot(c, talus::policy_slot(n), rec);
    s->set_contract_slot(c, talus::policy_holder_slot(n), filled(uint8_t(0x40 + n)));
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ormek-api-nation-reads-server <port> <threads>\n");
    return 2;
  }
  net::io_context io(1);
  auto state = ormek_api::AppState::with_defaults(nullptr);
  state.state->store(ledger());
  state.mining = std::make_shared<ormek_api::mining::MiningBridge>();
  state.mining->publish_tip(1000, filled(7));
  state.nation = std::make_shared<ormek_api::nation::NationBridge>();
  state.produces = true;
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
