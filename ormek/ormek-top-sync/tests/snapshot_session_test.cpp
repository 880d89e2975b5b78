// The whole driver with a snapshot-serving scripted peer: with ORMEK_SNAPSHOT_ANCHOR at
// the peer's tip the store adopts the anchor and the staged skeleton replaces the
// skeleton; with another anchor the pull is refused, nothing is adopted and no skeleton
// or staging file is left.
#include <charconv>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "ingest_support.hpp"
#include "ormek_header/pages.hpp"
#include "ormek_top_sync/block_sync/session.hpp"
#include "ormek_top_sync/block_sync/skel_vesk.hpp"
#include "vesk_core/hex.hpp"

namespace {

using namespace ormek_top_sync::block_sync;
using namespace std::chrono_literals;

std::optional<uint64_t> field(std::string_view text, std::string_view name) {
  const auto key = "\"" + std::string(name) + "\":";
  const auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  uint64_t v = 0;
  const char* b = text.data() + at + key.size();
  if (std::from_chars(b, text.data() + text.size(), v).ec != std::errc{}) return std::nullopt;
  return v;
}

constexpr uint64_t kTip = 60'000;

std::vector<uint8_t> skeleton() {
  std::vector<uint8_t> out;
  vesk_core::Hash32 parent{};
  for (uint64_t h = 0; h <= kTip; ++h) {
    SkelRec r{h, {}, parent};
    for (int k = 0; k < 8; ++k) r.hash[size_t(k)] = uint8_t(h >> (8 * k));
    r.hash[31] = 0x3C;
    r.encode_into(out);
    parent = r.hash;
  }
  return out;
}

struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
  bool has_prefix(const std::string& p) {
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      if (l.rfind(p, 0) == 0) return true;
    return false;
  }
};

// One peer serving the skeleton on codecs 2-4 and empty header pages on codec 5; with
// `busy_first` it answers each snapshot request busy the first time, as a throttling node.
class SnapshotSwarm final : public SyncSwarm {
 public:
  SnapshotSwarm(std::shared_ptr<const std::vector<uint8_t>> recs, std::shared_ptr<std::atomic<bool>> gone,
                bool busy_first)
      : recs_(std::move(recs)), gone_(std::move(gone)), busy_first_(busy_first) {}
  ~SnapshotSwarm() override { gone_->store(true); }
  std::optional<std::string> start(boost::asio::io_context&) override { return std::nullopt; }
  void stop() override {}
  std::vector<std::string> connected_peers() override { return {"peer-snap"}; }
  SwarmSummary summary() override { return SwarmSummary{"node-s", 1, true}; }
  void publish(const std::string&, std::vector<uint8_t>) override {}
  void request(const std::string&, std::vector<uint8_t> data, std::chrono::milliseconds,
               std::function<void(RequestOutcome)> done) override {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    const uint64_t codec = field(text, "codec").value_or(5), from = field(text, "from").value_or(0),
                   to = field(text, "to").value_or(0);
    const auto& r = *recs_;
    std::vector<uint8_t> out;
    if (busy_first_ && codec != 5) {
      std::lock_guard lock(mu_);
      if (asked_.insert(std::string(text)).second) {
        done(std::vector<uint8_t>{'O', 'R', 'M', 'E', 'K', 'B', '1', 0});
        return;
      }
    }
    if (codec == 3) {
      SnapshotHeader h{kSnapshotMagic, 1, 0, kTip, {}, kTip + 1};
      std::copy(r.end() - 64, r.end() - 32, h.anchor_hash.begin());
      out.push_back('P');
      vesk_codec::write_compact(out, h);
    } else if (codec == 4) {
      out.push_back('F');
      vesk_codec::write_compact(out, SnapshotTrailer{vesk_blake3::hash(r), {}, {}});
    } else if (codec == 2) {
      const uint64_t end = std::min<uint64_t>(to, kTip + 1), k = end > from ? end - from : 0;
      out.push_back('S');
      for (int i = 0; i < 8; ++i) out.push_back(uint8_t(k >> (8 * i)));
      out.insert(out.end(), r.begin() + long(from * 72), r.begin() + long((from + k) * 72));
    } else {
      out = sv_test::tagged('V', sv_test::zstd_of(ormek_header::encode_v1_header_page({})));
    }
    done(std::move(out));
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> recs_;
  std::shared_ptr<std::atomic<bool>> gone_;
  const bool busy_first_;
  std::mutex mu_;
  std::set<std::string> asked_;
};

SessionSeams seams(std::shared_ptr<const std::vector<uint8_t>> recs, std::shared_ptr<Lines> lines,
                   bool busy_first = false) {
  SessionSeams s;
  s.workers = 2;
  s.driver.make_swarm = [recs, gone = lines->gone, busy_first](std::string&) -> std::unique_ptr<SyncSwarm> {
    return std::make_unique<SnapshotSwarm>(recs, gone, busy_first);
  };
  s.driver.live_tip = [] { return std::optional<uint64_t>(); };
  s.driver.read_tip_cache = [] { return std::optional<uint64_t>(); };
  s.driver.producer_gate = [](const ormek_block_store::BlockStore&, const LogFn&) {
    return std::optional<ormek_pipeline::chain::ProducerGate>(sv_test::test_gate());
  };
  s.driver.log = [lines](std::string l) {
    std::lock_guard lock(lines->mu);
    lines->lines.push_back(std::move(l));
  };
  return s;
}

template <class F>
bool within_30s(F f) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace

// A right anchor is adopted (also from a peer that answers every page busy first), a wrong
// one refused.
TEST(SnapshotSession, AnchoredPullAdoptsTheAnchorAndReplacesTheSkeleton) {
  const auto recs = std::make_shared<const std::vector<uint8_t>>(skeleton());
  const std::string anchor_hex = vesk_core::hex_encode(vesk_core::ByteSpan(recs->data() + recs->size() - 64, 32));
  for (auto [right, busy_first] : {std::pair{true, false}, std::pair{true, true}, std::pair{false, false}}) {
    sv_test::StoreDir dir;
    const std::string db = (dir.path() / "blocks").string();
    std::string hash = anchor_hex;
    if (!right) hash[0] = hash[0] == '0' ? '1' : '0';
    sv_test::EnvGuard e1("ORMEK_TOP_DB", db), e2("ORMEK_SNAPSHOT_ANCHOR", std::to_string(kTip) + ":" + hash),
        e3("ORMEK_SNAPSHOT", std::nullopt), e4("ORMEK_SYNC_BASE", std::nullopt);
    auto lines = std::make_shared<Lines>();
    {
      auto h = P2PBlockSync::launch_src(StoreSource(dir.open()), false, seams(recs, lines, busy_first));
      const std::string done = right ? "[sync] snapshot-pull OK + ANCHOR-AUTHENTICATED: 60001 recs, anchor h=60000"
                                     : "[sync] snapshot-pull anchor auth refused (anchor MISMATCH at h=60000";
      ASSERT_TRUE(within_30s([&] { return lines->has_prefix(done); })) << right;
    }
    ASSERT_TRUE(within_30s([&] { return lines->gone->load(); }));
    auto store = dir.open();
    const std::string skel = db + "-skeleton";
    EXPECT_FALSE(std::filesystem::exists(skel + ".staging"));
    if (right) {
      ASSERT_TRUE(store.fold_anchor);
      EXPECT_EQ(store.fold_anchor->height, kTip);
      EXPECT_EQ(vesk_core::hex_encode(store.fold_anchor->hash), anchor_hex);
      EXPECT_EQ(std::filesystem::file_size(skel), recs->size());
    } else {
      EXPECT_FALSE(store.fold_anchor);
      EXPECT_LE(store.verified, 1u);  // the base at most
      EXPECT_FALSE(std::filesystem::exists(skel));
    }
  }
}
