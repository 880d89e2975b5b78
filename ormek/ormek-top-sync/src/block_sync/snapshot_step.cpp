#include "ormek_top_sync/block_sync/snapshot_step.hpp"

#include <cstdlib>
#include <system_error>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "ormek_top_sync/block_sync/driver.hpp"
#include "ormek_top_sync/block_sync/fast_forward.hpp"
#include "ormek_top_sync/block_sync/verify.hpp"

namespace ormek_top_sync::block_sync {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::optional<std::string> step_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// A serving node answers "busy" while it throttles a peer's expensive requests (a page
// right after the discovery is one): that is a "later", not a bad page. The same request
// is sent again after a pause, a bounded number of times. A node spaces one peer's
// expensive answers by 120 ms unless configured otherwise, counted from the last request it
// served: the pause ends just past that, and is the plain pause when no request was served
// yet or the spacing has passed (a node throttling harder).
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

}  // namespace

// One pull between passes. The sink writes into `staged` through a pointer to this
// object, which stays where it was made (held by a shared_ptr, never moved).
struct ActivePull {
  // Where a request task leaves its outcome; the task may end after the pull has.
  struct ReplySlot {
    std::mutex mu;
    std::optional<RequestOutcome> got;
  };
  TrustRoot trust;
  std::string staging;
  std::optional<SkeletonFile> staged;
  bool staged_whole = true;
  std::optional<SnapshotPull> pull;
  PullStep step;
  // The request out (or due again after a busy answer) and its state.
  std::shared_ptr<ReplySlot> slot;
  std::optional<Clock::time_point> resend_at;  // a busy answer: sent again from then on
  int busy_tries = 0;
  Clock::time_point sent{};
  std::optional<Clock::time_point> last_served;  // when the last request not refused as busy went out
};

namespace {

// Sends the pull's current request once its peer's spacing has passed; false while it waits.
bool send_pull_request(DriverContext& ctx, ActivePull& a, Clock::time_point now) {
  const auto& req = std::get<PullRequest>(a.step);
  if (peer_free_at(ctx, req.peer) > now) return false;
  a.slot = std::make_shared<ActivePull::ReplySlot>();
  a.resend_at.reset();
  a.sent = now;
  note_page_asked(ctx, req.peer, now);
  ctx.swarm->request(req.peer, req.req.encode(), req.timeout, [slot = a.slot](RequestOutcome o) {
    std::lock_guard lock(slot->mu);
    slot->got = std::move(o);
  });
  return true;
}

// The pull has its result: the fast-forward against the trust root, the staged skeleton
// in place of the old one when the store adopted the anchor, the staging file gone.
void finish_pull(DriverContext& ctx, ActivePull& a) {
  const PullResult& result = std::get<PullResult>(a.step);
  const bool adopted = conclude_pull(
      result, a.trust,
      [&](uint64_t sh, const Hash32& shash, uint64_t th, const Hash32& thash, uint64_t margin)
          -> vesk_core::Result<uint64_t, std::string> {
        auto r = verify::fast_forward_from_authenticated_snapshot(*ctx.store, sh, shash, th, thash, margin);
        if (!r.ok()) return vesk_core::Err(r.error().to_string());
        return r.value();
      },
      ctx.log);
  const uint64_t staged_count = a.staged ? a.staged->count() : 0;
  a.staged.reset();
  std::error_code ec;
  if (adopted && a.staged_whole && staged_count == result.value().records) {
    ctx.skeleton.reset();
    std::filesystem::rename(a.staging, ctx.config.skeleton_path, ec);
    if (ec) ctx.log("[snap-diag] skeleton not replaced: " + ec.message());
    ctx.skeleton = open_skeleton(ctx.config.skeleton_path, ctx.log);
  } else if (adopted) {
    ctx.log(fmt::format("[snap-diag] skeleton not replaced: {} of {} records staged", staged_count,
                        result.value().records));
  }
  std::filesystem::remove(a.staging, ec);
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

void snapshot_pull_step(DriverContext& ctx, const std::vector<std::string>& connected) {
  SnapshotState& s = ctx.snapshot;
  const auto now = Clock::now();
  if (!s.active) {
    const auto sw = step_env("ORMEK_SNAPSHOT");
    const bool on = switch_on(sw ? std::optional<std::string_view>(*sw) : std::nullopt);
    if (!snapshot_gate_open(on, ctx.snapshot_attempted, ctx.store->synced, ctx.config.sync_base, connected.size()))
      return;
    const std::optional<TrustRoot> trust = s.anchor.current();
    if (!trust) return;  // asked again next pass
    ctx.snapshot_attempted = true;
    auto a = std::make_shared<ActivePull>();
    a->trust = *trust;
    // Pages are staged in a file of their own, new for this pull.
    a->staging = staging_path(ctx.config.skeleton_path);
    PullSink sink;
    ActivePull* self = a.get();
    sink.begin = [self, log = ctx.log](const SnapshotHeader&) {
      std::error_code ec;
      std::filesystem::remove(self->staging, ec);
      self->staged = open_skeleton(self->staging, log);
      self->staged_whole = self->staged.has_value();
    };
    sink.append = [self](ByteSpan records) {
      if (!self->staged) return;
      if (!self->staged->append_raw(records).ok()) self->staged_whole = false;
    };
    a->pull.emplace(connected, std::move(sink), ctx.log, s.limits.value_or(PullLimits{}));
    a->step = a->pull->start(now);
    s.active = std::move(a);
    if (std::holds_alternative<PullRequest>(s.active->step)) send_pull_request(ctx, *s.active, now);
  } else if (ActivePull& a = *s.active; !a.slot || a.resend_at) {
    // Waiting for the peer's spacing, or to ask again after a busy answer.
    if (!a.resend_at || *a.resend_at <= now) send_pull_request(ctx, a, now);
  } else {
    std::optional<RequestOutcome> got;
    {
      std::lock_guard lock(a.slot->mu);
      got.swap(a.slot->got);
    }
    if (!got) return;
    if (answered_busy(*got) && a.busy_tries < kBusyRetries) {
      ++a.busy_tries;
      a.resend_at = now + busy_pause(a.last_served, now);
      return;
    }
    if (!answered_busy(*got)) a.last_served = a.sent;
    a.busy_tries = 0;
    a.slot.reset();
    a.step = a.pull->on_reply(std::move(*got), now);
    if (std::holds_alternative<PullRequest>(a.step)) send_pull_request(ctx, a, now);
  }
  if (s.active && std::holds_alternative<PullResult>(s.active->step)) {
    const auto done = std::move(s.active);
    finish_pull(ctx, *done);
  }
}

std::optional<std::string> pull_peer(const DriverContext& ctx) {
  const auto& a = ctx.snapshot.active;
  if (!a || !std::holds_alternative<PullRequest>(a->step)) return std::nullopt;
  return std::get<PullRequest>(a->step).peer;
}

void end_snapshot_pull(DriverContext& ctx) {
  if (!ctx.snapshot.active) return;
  const auto done = std::move(ctx.snapshot.active);
  if (std::holds_alternative<PullRequest>(done->step)) done->step = done->pull->stop();
  finish_pull(ctx, *done);
}

}  // namespace ormek_top_sync::block_sync
