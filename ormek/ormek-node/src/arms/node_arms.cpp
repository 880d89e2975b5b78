// The arms over the real swarm, mempool, chain log and API.
#include "ormek_node/arms/node_arms.hpp"
#include "ormek_node/arms/releases.hpp"

#include <variant>

#include "fmt/format.h"
#include "ormek_api/height.hpp"
#include "ormek_narwhal_mempool/backend.hpp"
#include "ormek_handshake/handshake.hpp"
#include "ormek_header/small_records.hpp"
#include "ormek_dandelion/router.hpp"
#include "ormek_node/finality_wire.hpp"
#include "ormek_node/serve.hpp"
#include "ormek_node/serve_read.hpp"
#include "ormek_node/wg_relay.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"
#include "vesk_p2p/network/manager.hpp"

namespace ormek_node::arms {

namespace {
// Peer-supplied text in an operator line: control characters (C0, DEL, C1) are written as
// \u{..} so a payload cannot forge lines or drive the terminal.
std::string log_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = uint8_t(text[i]);
    uint32_t cp = UINT32_MAX;
    if (b < 0x20 || b == 0x7f) cp = b;
    // C1 controls are U+0080..U+009F: 0xC2 followed by 0x80..0x9F.
    else if (b == 0xC2 && i + 1 < text.size() && uint8_t(text[i + 1]) >= 0x80 && uint8_t(text[i + 1]) <= 0x9F)
      cp = uint8_t(text[++i]);
    if (cp == UINT32_MAX)
      out.push_back(char(b));
    else
      out += fmt::format("\\u{{{:x}}}", cp);
  }
  return out;
}

uint64_t unix_ms_now() {
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : uint64_t(ms);
}
}  // namespace

class NodeArms::Ports final : public ProducePorts {
 public:
  Ports(NodeArms& arms, runtime::LoopState& st) : arms_(arms), st_(st) {}
  NetView net_view() override {
    NetView v;
    if (!arms_.in_.swarm) return v;
    v.connected = arms_.in_.swarm->connected_peers().size();
    const auto s = arms_.in_.swarm->summary();
    for (const auto& [peer, h] : s.mesh.peer_heights) {
      if (peer == "last") continue;
      v.best_reported = std::max(v.best_reported.value_or(0), h);
    }
    return v;
  }
  Instant now() override { return std::chrono::steady_clock::now(); }
  uint64_t unix_ms() override { return unix_ms_now(); }
  bool solo_mint() override { return vesk_core::env_get("ORMEK_SOLO_MINT") == std::optional<std::string>("1"); }
  std::vector<ormek_tx::SignedTx> pull_mempool(uint64_t max) override {
    return arms_.in_.mempool ? arms_.in_.mempool->pull(max) : std::vector<ormek_tx::SignedTx>{};
  }
  vesk_core::Result<void, std::string> publish(const char* topic, vesk_core::Bytes data) override {
    if (!arms_.in_.swarm) return vesk_core::Err(std::string("no swarm"));
    return arms_.in_.swarm->publish(topic, std::move(data));
  }
  void applied(const block::ChainTip& tip) override { arms_.applied(tip); }
  std::optional<vesk_core::Bytes> vote(uint64_t height, const vesk_core::Hash32& hash) override {
    auto* svc = st_.services;
    if (!svc || !svc->finality || svc->finality->vote_depth() != 0 || vote_held(nullptr, height)) return std::nullopt;
    return svc->finality->on_block(height, hash, std::nullopt, unix_ms_now());
  }

 private:
  NodeArms& arms_;
  runtime::LoopState& st_;
};

NodeArms::NodeArms(NodeArmsInputs in, runtime::LoopState& st)
    : in_(std::move(in)),
      log_(
          [&st](vesk_core::ByteSpan rec) -> vesk_core::Result<void, std::string> {
            if (!st.log) return vesk_core::Err(std::string("chain log not open"));
            auto r = st.log->append_bytes(rec);
            if (!r.ok()) return vesk_core::Err(r.error().message);
            return {};
          },
          st.err),
      produce_(in_.produce, in_.gate, std::chrono::steady_clock::now(), &log_, in_.out, st.err),
      gossip_(in_.gate, &log_, st.err),
      ports_(std::make_unique<Ports>(*this, st)),
      err_(st.err),
      releases_(in_.releases ? *in_.releases : process_release_ports(st.err)) {
  produce_.may_mint = in_.may_mint;
  gossip_.node_id = in_.node_id;
  dispatch_ = std::make_unique<RequestDispatch>(
      in_.relay, in_.hello,
      [swarm = in_.swarm](uint64_t id, vesk_core::Bytes answer) {
        if (swarm) swarm->respond(id, std::move(answer));
      },
      st.err);
  // Peers catching up ask us for ranges and blocks by hash.
  if (in_.swarm && st.log) {
    serve_read::ServeDeps deps;
    deps.dir = st.dir;
    deps.log = st.log;
    deps.respond = [swarm = in_.swarm](uint64_t id, vesk_core::Bytes answer) { swarm->respond(id, std::move(answer)); };
    deps.now_ms = unix_ms_now;
    deps.verify_handshake = [](const ormek_header::aux::EphemeralSessionHandshakeV0& h, std::string_view network,
                               uint64_t now, std::span<const uint8_t> roles) -> std::optional<std::string> {
      std::vector<ormek_header::aux::SessionRole> allowed;
      for (auto r : roles) allowed.push_back(ormek_header::aux::SessionRole(r));
      if (ormek_handshake::verify_handshake(h, network, now, allowed).ok()) return std::nullopt;
      return std::string("handshake refused");
    };
    server_ = std::make_unique<serve_read::BackfillServer>(std::move(deps));
    served_next_ = st.tip ? st.tip->next_height() : 0;
  }
}

NodeArms::~NodeArms() = default;

void NodeArms::applied(const block::ChainTip& tip) {
  if (tip.blocks.empty()) return;
  if (server_) {
    // The server's archive root follows every applied block, in order.
    for (uint64_t h = std::max(served_next_, tip.base_height); h <= tip.tip_height(); ++h)
      if (const auto* b = tip.at(h)) server_->on_block_applied(*b);
    served_next_ = tip.next_height();
  }
  ormek_api::height::set(tip.tip_height());
  if (in_.api) in_.api->refresh(tip);
}

void NodeArms::on_produce_tick(runtime::MainLoop& loop) {
  auto& st = loop.state();
  if (st.settle_start) {
    // Straight-line blocks settle as they apply: nothing is left to wait for.
    const uint64_t next = st.tip->next_height();
    const auto now = std::chrono::steady_clock::now();
    fmt::print(st.err, "\u23f9 graceful shutdown: frontier fully settled at H={} ({:.1f}s)\n", next ? next - 1 : 0,
               std::chrono::duration<double>(now - *st.settle_start).count());
    loop.snapshot_and_stop(now);
    return;
  }
  const auto h = produce_.tick(*st.tip, st.minting_open, *ports_);
  // The producer's own hot-path snapshot every ORMEK_SNAPSHOT_EVERY heights.
  if (h && st.snapshot_every != 0 && st.tip->next_height() % st.snapshot_every == 0 && st.gate->try_take()) {
    if (auto snap = snapshot::capture(*st.tip)) {
      if (st.log) (void)st.log->sync();
      runtime::start_snapshot_save(std::move(*snap), st.dir, st.gate, st.save, st.err, false);
    } else {
      st.gate->release();
    }
  }
}

void NodeArms::on_heartbeat(runtime::MainLoop& loop) {
  auto& st = loop.state();
  // Only a producer takes transactions out of the mempool. Elsewhere every admitted
  // transaction has already gone on to the relay, so the lane has no reader: left alone
  // it would fill (100,000) and refuse every later submission. The ids stay in the seen
  // set, so a copy is still a duplicate and the status lookup still finds it.
  if (!st.producer && in_.mempool) (void)in_.mempool->pull(UINT64_MAX);
  if (!in_.swarm) return;
  auto batch = in_.swarm->drain_events();
  if (batch.size() > kHeartbeatEventCap) {
    events_.discarded += batch.size() - kHeartbeatEventCap;
    batch.erase(batch.begin() + kHeartbeatEventCap, batch.end());
  }
  for (auto& ev : batch) {
    ++events_.handled;
    on_event(ev, st);
  }
  if (!st.producer) catch_up(st);
}

void NodeArms::on_event(vesk_p2p::network::SwarmAppEvent& ev, runtime::LoopState& st) {
  namespace app = vesk_p2p::network::app;
  if (auto* req = std::get_if<app::BackfillRequest>(&ev)) {
    const auto peer = req->peer.to_base58();
    if (server_ && server_->handle(peer, req->request_id, req->request, *st.tip)) return;
    (void)dispatch_->on_request(peer, req->request_id, req->request);
    return;
  }
  if (auto* c = std::get_if<app::PeerConnected>(&ev)) {
    fmt::print(err_, "\U0001f517 peer connected  {}  {}\n", c->peer.to_base58(), log_safe(c->addr));
    if (in_.hello && in_.io) wg_relay::on_peer_connected(*in_.io, in_.hello, in_.swarm, c->peer, c->addr);
    return;
  }
  if (auto* d = std::get_if<app::PeerDisconnected>(&ev)) {
    fmt::print(err_, "\U0001f50c peer disconnected  {}\n", d->peer.to_base58());
    return;
  }
  auto* msg = std::get_if<app::GossipMessage>(&ev);
  if (!msg) return;  // other kinds are not the loop's business
  const std::string& topic = msg->topic;
  if (topic == ormek_dandelion::kTxTopic) {
    if (!st.halted) (void)dispatch_->on_tx_gossip(vesk_core::ByteSpan(msg->data));
    return;
  }
  if (topic == kBlocksTopic) {
    if (st.halted) return;
    const std::string from = msg->from.to_base58();
    // A peer whose last block body failed to apply is not the one asked for ranges.
    const auto previous = last_source_;
    if (from != gossip_.body_refused_from) last_source_ = msg->from;
    gossip_.on_gossip_block(vesk_core::ByteSpan(msg->data), from, *st.tip, st.halted,
                            [this](const block::ChainTip& tip) { applied(tip); });
    if (gossip_.body_refused_from == from)
      last_source_ = previous && *previous == msg->from ? std::nullopt : previous;
    return;
  }
  if (topic == kReleaseTopic) {  // handled whatever the halted flag says
    on_release_announcement(vesk_core::ByteSpan(msg->data), msg->from.to_base58(), releases_);
    return;
  }
  // Heights and votes have handlers of their own on a DAG node; a straight-line node
  // learns heights from the blocks themselves.
  if (topic == kPeerHeightsTopic || topic == kFinalityVotesTopic) return;
  other_topic(*msg);
}

void NodeArms::other_topic(const vesk_p2p::network::app::GossipMessage& msg) {
  const std::string_view text(reinterpret_cast<const char*>(msg.data.data()), msg.data.size());
  std::string preview;
  if (vesk_core::is_valid_utf8(text)) {
    size_t chars = 0, end = 0;
    while (end < text.size() && chars < kOtherTopicPreview) {
      ++chars;
      ++end;
      while (end < text.size() && (uint8_t(text[end]) & 0xC0) == 0x80) ++end;
    }
    preview = log_safe(text.substr(0, end));
  } else {
    preview = fmt::format("<{} bytes>", msg.data.size());
  }
  fmt::print(err_, "\U0001f4e8 {} from {} \u2014 {}\n", log_safe(msg.topic), msg.from.to_base58(), preview);
}

void NodeArms::catch_up(runtime::LoopState& st) {
  constexpr uint64_t kRangeBlocks = 512;
  const auto now = std::chrono::steady_clock::now();
  if (ask_) {
    const bool ready = ask_->answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    if (!ready && now < ask_->deadline) return;
    std::string failure = "no answer within 12 s";
    if (ready) {
      auto r = ask_->answer.get();
      if (r.ok()) {
        auto blocks = serve_read::decode_backfill_resp(*r);
        if (blocks.ok()) {
          failure.clear();
          gossip_.take_range(std::move(*blocks), ask_->peer, *st.tip, st.halted,
                             [this](const block::ChainTip& tip) { applied(tip); });
        } else {
          failure = blocks.error();
        }
      } else {
        failure = r.error();
      }
    }
    if (!failure.empty() && ask_failures_++ % 64 == 0)
      fmt::print(st.err, "\u26a0 catch-up [{}..={}] from {} failed: {} ({} failures)\n", ask_->from, ask_->to, ask_->peer,
                 failure, ask_failures_);
    ask_.reset();
  }
  sync_line(*st.tip);
  if (st.halted || !last_source_ || gossip_.behind(*st.tip) == 0) return;
  ormek_header::aux::BackfillReq q;
  q.from = st.tip->next_height();
  q.to = std::min(gossip_.highest_seen, q.from + kRangeBlocks - 1);
  if (in_.handshake) q.handshake = *in_.handshake;
  RangeAsk a;
  a.peer = last_source_->to_base58();
  a.from = q.from;
  a.to = q.to;
  a.deadline = now + std::chrono::seconds(12);
  a.answer = in_.swarm->send_request(*last_source_, ormek_header::aux::write_backfill_request(q));
  ask_ = std::move(a);
}

void NodeArms::sync_line(const block::ChainTip& tip) {
  const uint64_t behind = gossip_.behind(tip);
  const auto now = std::chrono::steady_clock::now();
  if (behind <= 1 || now - last_sync_line_ < std::chrono::seconds(5)) return;
  const uint64_t h = tip.next_height() ? tip.next_height() - 1 : 0;
  const uint64_t of = gossip_.highest_seen;
  const double secs = last_sync_line_ == std::chrono::steady_clock::time_point{}
                          ? 0.0
                          : std::chrono::duration<double>(now - last_sync_line_).count();
  const double rate = secs > 0 && h >= sync_line_height_ ? double(h - sync_line_height_) / secs : 0.0;
  const uint64_t eta = rate > 0 ? uint64_t(double(of - h) / rate) : 0;
  fmt::print(err_, "\u23f3 sync: H={} of {} ({:.1f}%) \u00b7 {:.0f} blk/s \u00b7 eta {}s\n", h, of,
             of ? 100.0 * double(h) / double(of) : 100.0, rate, eta);
  last_sync_line_ = now;
  sync_line_height_ = h;
}

}  // namespace ormek_node::arms
