// The sync views' entry points: each gathers its inputs from App and the process-wide
// sources (hosted node cells, live telemetry, disk sampler), then draws.
#include <unistd.h>

#include <cstdlib>
#include <variant>

#include "ormek_sync/sync_store.hpp"
#include "ormek_top_views/app.hpp"
#include "ormek_top_views/disk_sample.hpp"
#include "ormek_top_views/forge_ui.hpp"
#include "ormek_top_sync/store_lifecycle.hpp"
#include "sync_views.hpp"
#include "ormek_top_host/node.hpp"

namespace ormek_top::sync_ui {
namespace {

// Built on the first call and kept for the life of the process, so later frames pay nothing for it
// and all views show the same id.
const std::string& network_id() {
  static const std::string id = ormek_top_sync::store_lifecycle::build_network_id();
  return id;
}

// Copies the telemetry into the tab's own row type, so the drawing code handles live rows and the
// hosted node's queue alike.
QueueFigures figures_of(const ormek_sync::Telemetry& t) {
  QueueFigures q;
  q.rows.reserve(t.rows.size());
  for (const auto& r : t.rows) {
    QueueRow row;
    row.start = r.start;
    row.end = r.end;
    row.age_ms = r.age_ms;
    // Only claimed rows carry a peer and attempts. A state that is neither claimed nor fetched
    // keeps the row's default, Verified.
    if (const auto* c = std::get_if<ormek_sync::Claimed>(&r.state)) {
      row.state = QueueRow::State::Claimed;
      row.peer = c->peer;
      row.attempts = c->attempts;
    } else if (std::holds_alternative<ormek_sync::Fetched>(r.state)) {
      row.state = QueueRow::State::Fetched;
    }
    q.rows.push_back(std::move(row));
  }
  q.chunk = t.chunk;
  q.fetched_to = t.fetched_to;
  q.verified_to = t.verified_to;
  q.blocks = t.fetched_blocks;
  q.rate = t.blocks_per_sec;
  return q;
}

}  // namespace

// The input holds pointers into the app, so it is valid only while the app lives; here it is used
// within the call.
void draw_sync_hero(ormek_top_term::Buffer& frame, const app::App& app, ormek_top_term::Rect area) {
  HeroInput in;
  in.session = app.sync.has_value();
  in.state = &app.sync_state;
  in.app_tip = app.tip_height;
  // A tip that has not been checked yet counts as not ok.
  in.tip_ok = app.tip_verify && app.tip_verify->ok;
  in.fleet_total = app.fleet.size();
  for (const auto& f : app.fleet) in.fleet_answered += f.reachable ? 1 : 0;
  in.rate_est = app.rate_est;
  in.samples = &app.spine_samples;
  in.pid = app.hooks().pid ? app.hooks().pid() : uint64_t(::getpid());
  in.network_id = network_id();
  draw_sync_hero_with(frame, area, in);
}

ormek_top_term::Paragraph render_sync_log(const app::App& app) {
  LogInput in;
  in.state = &app.sync_state;
  in.app_tip = app.tip_height;
  in.rate_raw = app.rate_raw;
  // Must be the steady clock, or a hook on the same time line, because the panel subtracts the
  // state's update time from it.
  in.now = app.hooks().now ? app.hooks().now() : std::chrono::steady_clock::now();
  in.lines = read_log_tail(log_path(std::getenv("HOME"), std::getenv("TEMP")));
  return render_sync_log_with(in);
}

void draw_queues_tab(ormek_top_term::Buffer& frame, const app::App& app, ormek_top_term::Rect area) {
  QueuesInput in;
  // One snapshot supplies all the node figures, so phase, heights and queue come from the same
  // call.
  auto node = interfaces::node().snapshot();
  in.phase = node.phase;
  in.node_peers = node.peers;
  in.node_height = node.height;
  in.node_net_tip = node.net_tip;
  in.now = app.hooks().now ? app.hooks().now() : std::chrono::steady_clock::now();
  in.now_ms = ormek_sync::system_wall_ms();
  // Without a hosted node the queue stays empty and the observed pair stays at zero. The height
  // and the time must be set before this block, since the tracker is fed with them.
  if (in.phase != 0) {
    in.node_queue = std::move(node.queue);
    in.observed = forge_ui::observe_at(in.node_height, in.now);  // the node-sync card's tracker too
  }
  in.telemetry = figures_of(ormek_sync::live_telemetry());
  in.state = &app.sync_state;
  in.app_tip = app.tip_height;
  const DiskSample d = app.hooks().disk_sample ? app.hooks().disk_sample() : latest_sample();
  // A sample without a single figure leaves the disk entry empty, which the tab reads as no sample
  // yet.
  if (d.store_bytes || d.free_bytes || d.total_bytes) in.disk = DiskFigures{d.store_bytes, d.free_bytes, d.total_bytes};
  in.network_id = network_id();
  draw_queues_with(frame, area, in);
}

}  // namespace ormek_top::sync_ui
