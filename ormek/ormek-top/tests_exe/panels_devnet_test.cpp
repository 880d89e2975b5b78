// The network panels against a real devnet of three nodes: `ormek-top kgauge` measures
// node 0 and a dead port fails; the integrity refresher compares node 0's recent blocks
// with node 1's chain as the dashboard's store until the verdict is TRUE; the map
// refresher reads node 0's peers; both refreshers stop when asked.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include "exe_run.hpp"
#include "exe_support.hpp"
#include "ormek_block_store/store.hpp"
#include "ormek_top_views/integrity_ui.hpp"
#include "ormek_top_views/netmap_ui.hpp"
#include "ormek_top_views/panels.hpp"
#include "ormek_top_term/terminal.hpp"

namespace {

using namespace std::chrono_literals;
namespace dt = ormek_devnet::test;
namespace iu = ormek_top::integrity_ui;
namespace nm = ormek_top::netmap_ui;

std::string screen_text(ormek_top_term::Size size, const std::function<void(ormek_top_term::Frame&)>& draw) {
  ormek_top_term::TestBackend be(size);
  ormek_top_term::Terminal term(be);
  term.draw(draw);
  return be.text();
}

}  // namespace

TEST(PanelsDevnet, GaugeIntegrityAndMap) {
  std::mt19937 rng(std::random_device{}());
  auto opts = dt::devnet_options("ormek-top-panels", 3, rng);
  ASSERT_TRUE(dt::usable(opts));
  auto net = ormek_devnet::Devnet::start(opts);
  ASSERT_TRUE(net.ok()) << net.error();
  ASSERT_TRUE(net.value().wait_for_apis(60s).ok());
  const auto& plan = net.value().nodes();
  const uint16_t api0 = plan[0].api_port;
  const std::string base0 = "http://127.0.0.1:" + std::to_string(api0);
  ASSERT_TRUE(dt::poll_until(90s, [&] { auto i = dt::integrity(api0); return i && i->height >= 6; }));

  // The verb: a report of node 0, and the failure line for a port nobody listens on.
  const auto ok = ormek_top::testing::run_exe({"kgauge", base0 + "/api/v1/status"}, {"HOME=/nonexistent"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out.rfind("  measuring " + base0 + ": two samples 6 s apart…\n\n  K_fix ", 0), 0u) << ok.out;
  EXPECT_NE(ok.out.find("  the Node-tab card shows:\n    │ K_fix "), std::string::npos) << ok.out;
  uint16_t dead_port = dt::free_base(1, rng);
  const auto dead = ormek_top::testing::run_exe({"kgauge", "http://127.0.0.1:" + std::to_string(dead_port)}, {"HOME=/nonexistent"});
  EXPECT_EQ(dead.code, 1);
  EXPECT_EQ(dead.err, "  ✗ http://127.0.0.1:" + std::to_string(dead_port) +
                          " did not answer /v1/mining/miners and /v1/network/topology\n");

  // The dashboard's store: node 1's own chain, written as the block sync writes heights.
  const auto store_dir = opts.dir / "dashboard-store";
  std::filesystem::create_directories(store_dir);
  auto db = vesk_db::Database::open(store_dir);
  ASSERT_TRUE(db.ok());
  auto slot = std::make_shared<ormek_top::StoreDbSlot>();
  ::setenv("ORMEK_INTEGRITY_MONITOR_URL", ("http://127.0.0.1:" + std::to_string(dead_port) + "/none").c_str(), 1);
  ::unsetenv("ORMEK_TOP_NODE_API");
  iu::spawn(base0, slot);
  nm::spawn(base0);
  // Nothing local yet: waiting.
  ASSERT_TRUE(dt::poll_until(30s, [&] { return iu::snapshot().last_answer.has_value() || iu::snapshot().error.has_value(); }));
  EXPECT_TRUE(iu::snapshot().nodes.empty());
  EXPECT_NE(iu::log_line(iu::snapshot()).find("[integrity] WAITING"), std::string::npos);

  // Kept up to date as the block sync keeps it: the heights node 1 has logged so far.
  uint64_t written = 0;
  auto fill = [&] {
    const auto hashes = dt::chain_hashes(plan[1].data_dir);
    for (uint64_t h = written + 1; h < hashes.size(); ++h) {
      const auto k = ormek_block_store::height_key(h);
      const std::string v = fmt::format("{:02x}", fmt::join(hashes[h], ""));
      EXPECT_TRUE(db.value().put(vesk_core::ByteSpan(k.data(), k.size()),
                                 vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(v.data()), v.size())).ok());
    }
    if (hashes.size() < 2) return;
    written = hashes.size() - 1;
    std::vector<uint8_t> best(40, 0);
    vesk_core::store_be64(best.data(), written);
    EXPECT_TRUE(db.value().put(vesk_core::ByteSpan(ormek_block_store::kBestKey.data(), ormek_block_store::kBestKey.size()),
                               vesk_core::ByteSpan(best.data(), best.size())).ok());
  };
  fill();
  ASSERT_TRUE(slot->set_once(db.value()));
  ASSERT_TRUE(dt::poll_until(60s, [&] {
    fill();
    return iu::snapshot().compared > 0;
  })) << dt::http(api0, "GET", "/v1/deruvarav/recent").value_or("").substr(0, 600);
  const auto st = iu::snapshot();
  EXPECT_EQ(st.mismatches, 0u);
  EXPECT_TRUE(st.nodes.at("epsilon").ok);
  EXPECT_EQ(st.source, iu::kArchive);
  EXPECT_GT(st.local_top, 0u);
  EXPECT_LE(st.local_top, written);
  const auto card = screen_text({140, 6}, [&](auto& f) { f.render_widget(iu::card_of(st, std::chrono::steady_clock::now()), f.area()); });
  EXPECT_NE(card.find(" TRUE "), std::string::npos) << card;
  EXPECT_NE(card.find("1/1 nodes agree"), std::string::npos) << card;
  EXPECT_NE(iu::log_line(st).find("[integrity] TRUE · epsilon✓@"), std::string::npos) << iu::log_line(st);

  // The map: node 0 with its two peers on this machine, one block-maker.
  ASSERT_TRUE(dt::poll_until(60s, [&] {
    auto s = nm::copy_slot();
    return s.map && s.map->peers.size() == 2 && s.map->recent_blocks > 0;
  }));
  const auto slot_copy = nm::copy_slot();
  EXPECT_EQ(slot_copy.source, "network node");
  EXPECT_EQ(slot_copy.map->same_machine, 2u);
  const auto map = screen_text({200, 60}, [&](auto& f) {
    nm::draw_map(f.buffer(), slot_copy, f.area(), std::chrono::steady_clock::now(), 0);
  });
  EXPECT_NE(map.find(fmt::format("Not decentralized yet: 1 block-maker made all {} recent blocks, ", slot_copy.map->recent_blocks)),
            std::string::npos)
      << map;

  // Both stop within one request time-out.
  const auto t0 = std::chrono::steady_clock::now();
  ormek_top::panels::stop_panels();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 9s);
  ::unsetenv("ORMEK_INTEGRITY_MONITOR_URL");
}
