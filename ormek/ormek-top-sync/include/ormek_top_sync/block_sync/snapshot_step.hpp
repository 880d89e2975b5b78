// The driver's snapshot steps: the run's anchor (kept, refetched off the pass) and the
// snapshot pull with its staging file, which replaces the skeleton only after the pull
// verified and the store adopted the anchor.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "ormek_top_sync/block_sync/fetch_anchor.hpp"
#include "ormek_top_sync/block_sync/snapshot_pull.hpp"
#include "ormek_top_sync/block_sync/skel_vesk.hpp"
#include "vesk_db/skeleton.hpp"

namespace ormek_top_sync::block_sync {

struct DriverContext;
using SkeletonFile = vesk_db::skeleton::SkeletonStore<SkelRec>;

// The snapshot side of the driver's state.
struct SnapshotState {
  RunAnchor anchor;
  // Answers of the anchor fetch, taken on the next pass.
  std::shared_ptr<std::mutex> fetched_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::optional<TrustRoot>>> fetched = std::make_shared<std::vector<std::optional<TrustRoot>>>();
  // The verified fetch (tests script it).
  std::function<std::optional<TrustRoot>()> fetch = [] { return fetch_verified_anchor_tip(); };
  std::optional<PullLimits> limits;
};

// The skeleton beside the store (base 0); none when it cannot be opened (logged).
std::optional<SkeletonFile> open_skeleton(const std::string& path, const LogFn& log);
// Where a pull stages its pages.
std::string staging_path(const std::string& skeleton_path);
// Closes and removes the skeleton (a wipe left it describing the old chain).
void drop_skeleton(DriverContext& ctx);

// The run's kept anchor (the override, else the last verified fetch) as the lanes and the
// self-heals take it; none: no anchor is trusted now.
std::optional<AnchorTip> kept_anchor_tip(const DriverContext& ctx);

// Each pass: the override from ORMEK_SNAPSHOT_ANCHOR, the fetched answers, a due fetch.
void anchor_step(DriverContext& ctx, boost::asio::thread_pool& blocking);
// Each pass: the gate, then the whole pull awaited in place (stop seen between requests).
boost::asio::awaitable<void> snapshot_pull_step(DriverContext& ctx, const std::vector<std::string>& connected);

}  // namespace ormek_top_sync::block_sync
