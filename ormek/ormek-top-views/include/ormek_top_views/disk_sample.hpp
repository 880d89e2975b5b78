// The block store's disk figures for the queues tab (a sampler thread every 15 seconds into
// a process-wide slot) and the store-open thread that opens the store off the interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ormek_block_store/store.hpp"
#include "ormek_top_serve/store_slot.hpp"
#include "ormek_top_sync/block_sync/driver.hpp"
#include "vesk_core/result.hpp"

namespace ormek_top::sync_ui {

struct DiskSample {
  std::optional<uint64_t> store_bytes;  // absent when unmeasured or 0
  std::optional<uint64_t> free_bytes;
  std::optional<uint64_t> total_bytes;
  bool operator==(const DiskSample&) const = default;
};

// `df` output this long at most is read; the command gets this long to answer.
inline constexpr size_t kDfMaxOutput = 64u << 10;
inline constexpr auto kDfTimeout = std::chrono::seconds(10);
inline constexpr auto kSampleEvery = std::chrono::seconds(15);

// (free, total) from `df -Pk` output: the second line's fourth and second fields, each a
// plain decimal ("+" allowed) times 1,024; a missing or bad field is absent.
std::pair<std::optional<uint64_t>, std::optional<uint64_t>> parse_df(std::string_view output);

// The nearest existing path at or above `path` (lexically); nothing when none exists.
std::optional<std::filesystem::path> nearest_existing(const std::filesystem::path& path);

// Volume figures for the volume holding `path`: `df -Pk -- <nearest existing ancestor>`.
std::pair<std::optional<uint64_t>, std::optional<uint64_t>> df_free_total(const std::filesystem::path& path);

// The slot's latest sample: the first call starts the sampler thread "disk-sampler" (once
// per process); all absent until its first pass. Nothing while the slot's lock is poisoned
// (never here: the sampler only copies under it).
DiskSample latest_sample();
// One sampler pass over `store_path`, `size` measuring the store (an error: unmeasured).
DiskSample sample_once(const std::filesystem::path& store_path,
                       const std::function<vesk_core::Result<uint64_t, std::string>(const std::filesystem::path&)>& size);
// Stops the sampler and waits at most `timeout` for it to end.
void stop_sampler(std::chrono::milliseconds timeout);

// The store-open job: one call of `open`, then the database handle into `store_db` (when
// still empty) and the store over `out`. A failure goes to the start-up trace and standard
// error ("store open FAILED on all fallbacks: {}", "ormek-top: {}") and breaks `out`.
using StoreOpener = std::function<vesk_core::Result<ormek_top_sync::block_sync::OpenedStore, std::string>(
    const std::string& path, bool want_sync, const std::shared_ptr<ormek_block_store::OpenProgress>& progress)>;
void open_store_job(std::promise<ormek_top_sync::block_sync::OpenedStore> out, const std::string& path, bool want_sync,
                    const std::shared_ptr<ormek_block_store::OpenProgress>& progress,
                    const std::shared_ptr<StoreDbSlot>& store_db, const StoreOpener& open);
// The same on thread "ormek-store-open" with the store lifecycle's opener.
std::thread spawn_store_open(std::promise<ormek_top_sync::block_sync::OpenedStore> out, std::string path, bool want_sync,
                             std::shared_ptr<ormek_block_store::OpenProgress> progress,
                             std::shared_ptr<StoreDbSlot> store_db);

}  // namespace ormek_top::sync_ui
