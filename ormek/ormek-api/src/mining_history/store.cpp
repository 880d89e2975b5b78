// Opening, recording and closing the mining-history store.
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "ormek_api/mining_history.hpp"

namespace ormek_api::mining_history {

namespace {
std::atomic<uint64_t> COUNTER{0};  // keeps temporary directory names apart within a process

uint64_t unix_nanos() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ns < 0 ? 0 : uint64_t(ns);
}
}  // namespace

MiningHistoryStore::MiningHistoryStore(vesk_db::Database db, std::filesystem::path ephemeral_dir)
    : db_(std::move(db)), ephemeral_dir_(std::move(ephemeral_dir)) {
  write_batch_ = [db = db_](const std::vector<std::pair<vesk_core::ByteSpan, vesk_core::ByteSpan>>& pairs) mutable {
    return db.batch_put(pairs);
  };
}

MiningHistoryStore::~MiningHistoryStore() { close(); }

vesk_core::Result<std::unique_ptr<MiningHistoryStore>, std::string> MiningHistoryStore::open(
    const std::filesystem::path& dir) {
  auto db = vesk_db::Database::open(dir);
  if (!db.ok()) return vesk_core::Err(db.error());
  return std::make_unique<MiningHistoryStore>(std::move(*db));
}

vesk_core::Result<std::unique_ptr<MiningHistoryStore>, std::string> MiningHistoryStore::open_ephemeral() {
  const uint64_t ns = unix_nanos();
  const uint64_t n = COUNTER.fetch_add(1);
  std::string name = std::string(kEphemeralPrefix) + std::to_string(ns) + "-" + std::to_string(n) + "-" +
                     std::to_string(uint64_t(::getpid()));
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  const auto dir = tmp / name;
  auto db = vesk_db::Database::open(dir);
  if (!db.ok()) {
    std::filesystem::remove_all(dir, ec);
    return vesk_core::Err("open ephemeral mining history store: " + db.error());
  }
  return std::make_unique<MiningHistoryStore>(std::move(*db), dir);
}

vesk_db::DbResult<void> MiningHistoryStore::record_sample(uint64_t timestamp, double hashrate, uint32_t miners) {
  std::lock_guard lk(write_mu_);
  if (closed_.load(std::memory_order_relaxed)) return vesk_core::Err(std::string("store closed"));
  const Key key = make_key(kTierRaw, timestamp);
  const std::string value = encode_point(HistoryPoint{timestamp, hashrate, miners});
  if (auto r = db_.put(key, vesk_core::as_bytes(value)); !r.ok()) return r;
  const uint64_t last = last_compaction_secs_.load(std::memory_order_relaxed);
  const uint64_t since = timestamp > last ? timestamp - last : 0;
  if (since < kCompactEverySecs) return {};
  // Advanced before the pass: a failing pass is tried again only 300 s later.
  last_compaction_secs_.store(timestamp, std::memory_order_relaxed);
  if (auto r = compact_raw_to_hourly(timestamp); !r.ok()) return r;
  return compact_hourly_to_daily(timestamp);
}

void MiningHistoryStore::close() {
  std::lock_guard lk(write_mu_);
  if (closed_.load(std::memory_order_relaxed)) return;
  closed_.store(true, std::memory_order_release);
  db_.wait_for_background();
  if (ephemeral_dir_.empty()) {
    (void)db_.sync_wal();
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(ephemeral_dir_, ec);
}

uint64_t system_unix_secs() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : uint64_t(s);
}

}  // namespace ormek_api::mining_history
