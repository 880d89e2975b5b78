#include "ormek_top_sync/block_sync/snapshot_step.hpp"

#include <cstdlib>
#include <system_error>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "ormek_top_sync/block_sync/driver.hpp"
#include "ormek_top_sync/block_sync/fast_forward.hpp"
#include "ormek_top_sync/block_sync/verify.hpp"

// g++ 12 misreads Asio's coroutine frame allocator as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ormek_top_sync::block_sync {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::optional<std::string> step_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// One request awaited in place; the swarm's own time-out bounds it.
asio::awaitable<RequestOutcome> await_request(SyncSwarm& swarm, const PullRequest& r) {
  struct Slot {
    std::mutex mu;
    std::optional<RequestOutcome> got;
  };
  auto slot = std::make_shared<Slot>();
  swarm.request(r.peer, r.req.encode(), r.timeout, [slot](RequestOutcome o) {
    std::lock_guard lock(slot->mu);
    slot->got = std::move(o);
  });
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      std::lock_guard lock(slot->mu);
      if (slot->got) co_return std::move(*slot->got);
    }
    timer.expires_after(std::chrono::milliseconds(2));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// A serving node answers "busy" while it throttles a peer's expensive requests (a page
// right after the discovery is one): that is a "later", not a bad page. The same request
// is sent again after a pause, a bounded number of times; the stop is seen between tries.
// A node spaces one peer's expensive answers by 120 ms unless configured otherwise, counted
// from the last request it served: the pause ends just past that, and is the plain pause
// when no request was served yet or the spacing has passed (a node throttling harder).
constexpr int kBusyRetries = 40;
constexpr std::chrono::milliseconds kBusyPause{150};
constexpr std::chrono::milliseconds kServeSpacing{125};
constexpr std::chrono::milliseconds kMinBusyPause{10};

bool answered_busy(const RequestOutcome& o) {
  const auto* b = std::get_if<std::vector<uint8_t>>(&o);
  return b && verify::is_busy_reply(ByteSpan(b->data(), b->size()));
}

Clock::duration busy_pause(std::optional<Clock::time_point> last_served, Clock::time_point now) {
  if (!last_served) return kBusyPause;
  const auto left = *last_served + kServeSpacing - now;
  if (left <= Clock::duration::zero()) return kBusyPause;
  return std::max<Clock::duration>(left, kMinBusyPause);
}

// `last_served`: when the last request that was not refused as busy went out.
asio::awaitable<RequestOutcome> await_unless_busy(SyncSwarm& swarm, const PullRequest& r,
                                                  const std::atomic<bool>& stop,
                                                  std::optional<Clock::time_point>& last_served) {
  auto sent = Clock::now();
  RequestOutcome o = co_await await_request(swarm, r);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int tries = 0; tries < kBusyRetries && answered_busy(o) && !stop.load(std::memory_order_acquire); ++tries) {
    pause.expires_after(busy_pause(last_served, Clock::now()));
    co_await pause.async_wait(asio::use_awaitable);
    sent = Clock::now();
    o = co_await await_request(swarm, r);
  }
  if (!answered_busy(o)) last_served = sent;
  co_return o;
}

}  // namespace

std::string staging_path(const std::string& skeleton_path) { return skeleton_path + ".staging"; }

std::optional<SkeletonFile> open_skeleton(const std::string& path, const LogFn& log) {
  auto s = SkeletonFile::open(path, 0);
  if (!s.ok()) {
    log("[snap-diag] skeleton store unavailable at " + path + ": " + s.error());
    return std::nullopt;
  }
  return std::move(s).value();
}

void drop_skeleton(DriverContext& ctx) {
  ctx.skeleton.reset();
  std::error_code ec;
  std::filesystem::remove(ctx.config.skeleton_path, ec);
  if (ec) ctx.log("[snap-diag] skeleton not removed: " + ec.message());
}

std::optional<AnchorTip> kept_anchor_tip(const DriverContext& ctx) {
  const auto t = ctx.snapshot.anchor.current();
  if (!t) return std::nullopt;
  return AnchorTip{t->height, t->hash};
}

void anchor_step(DriverContext& ctx, asio::thread_pool& blocking) {
  SnapshotState& s = ctx.snapshot;
  const auto raw = step_env("ORMEK_SNAPSHOT_ANCHOR");
  s.anchor.set_override(raw ? parse_snapshot_anchor(std::string_view(*raw)) : std::nullopt);
  {
    std::vector<std::optional<TrustRoot>> got;
    {
      std::lock_guard lock(*s.fetched_mu);
      got.swap(*s.fetched);
    }
    for (auto& g : got) s.anchor.fetched(g);
  }
  const auto now = Clock::now();
  if (!s.anchor.fetch_due(now)) return;
  s.anchor.fetch_started(now);
  asio::post(blocking, [mu = s.fetched_mu, out = s.fetched, fetch = s.fetch] {
    std::optional<TrustRoot> r;
    try {
      r = fetch();
    } catch (...) {
    }
    std::lock_guard lock(*mu);
    out->push_back(r);
  });
}

asio::awaitable<void> snapshot_pull_step(DriverContext& ctx, const std::vector<std::string>& connected) {
  SnapshotState& s = ctx.snapshot;
  const auto sw = step_env("ORMEK_SNAPSHOT");
  const bool on = switch_on(sw ? std::optional<std::string_view>(*sw) : std::nullopt);
  if (!snapshot_gate_open(on, ctx.snapshot_attempted, ctx.store->synced, ctx.config.sync_base, connected.size())) co_return;
  const std::optional<TrustRoot> trust = s.anchor.current();
  if (!trust) co_return;  // asked again next pass
  ctx.snapshot_attempted = true;

  // Pages are staged in a file of their own, new for this pull.
  const std::string staging = staging_path(ctx.config.skeleton_path);
  std::optional<SkeletonFile> staged;
  bool staged_whole = true;
  PullSink sink;
  sink.begin = [&](const SnapshotHeader&) {
    std::error_code ec;
    std::filesystem::remove(staging, ec);
    staged = open_skeleton(staging, ctx.log);
    staged_whole = staged.has_value();
  };
  sink.append = [&](ByteSpan records) {
    if (!staged) return;
    if (!staged->append_raw(records).ok()) staged_whole = false;
  };
  SnapshotPull pull(connected, std::move(sink), ctx.log, s.limits.value_or(PullLimits{}));
  PullStep step = pull.start(Clock::now());
  std::optional<Clock::time_point> last_served;
  while (auto* req = std::get_if<PullRequest>(&step)) {
    if (ctx.flags->stop.load(std::memory_order_acquire)) {
      step = pull.stop();
      break;
    }
    RequestOutcome o = co_await await_unless_busy(*ctx.swarm, *req, ctx.flags->stop, last_served);
    step = pull.on_reply(std::move(o), Clock::now());
  }
  const PullResult& result = std::get<PullResult>(step);
  const bool adopted = conclude_pull(
      result, *trust,
      [&](uint64_t sh, const Hash32& shash, uint64_t th, const Hash32& thash, uint64_t margin)
          -> vesk_core::Result<uint64_t, std::string> {
        auto r = verify::fast_forward_from_authenticated_snapshot(*ctx.store, sh, shash, th, thash, margin);
        if (!r.ok()) return vesk_core::Err(r.error().to_string());
        return r.value();
      },
      ctx.log);
  const uint64_t staged_count = staged ? staged->count() : 0;
  staged.reset();
  std::error_code ec;
  if (adopted && staged_whole && staged_count == result.value().records) {
    ctx.skeleton.reset();
    std::filesystem::rename(staging, ctx.config.skeleton_path, ec);
    if (ec) ctx.log("[snap-diag] skeleton not replaced: " + ec.message());
    ctx.skeleton = open_skeleton(ctx.config.skeleton_path, ctx.log);
  } else if (adopted) {
    ctx.log(fmt::format("[snap-diag] skeleton not replaced: {} of {} records staged", staged_count,
                        result.value().records));
  }
  std::filesystem::remove(staging, ec);
}

}  // namespace ormek_top_sync::block_sync
