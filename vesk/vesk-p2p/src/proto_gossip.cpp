// Gossipsub I/O: one outbound stream per peer fed from a queue of shared frames,
// inbound streams decoded into the router, and the heartbeat timer.
#include <algorithm>

#include "host_impl.hpp"
#include "vesk_p2p/traffic.hpp"

namespace vesk_p2p {

namespace {

// Counts the control parts of an RPC whose frame, less the messages in it, is `bytes`:
// all of them to its one kind, or to each kind its own encoding's size when it carries
// several (a rare RPC: an IWANT with a PRUNE).
void count_control_parts(const PubsubRpc& rpc, traffic::Way way, size_t bytes) {
  using traffic::Control;
  const bool has[] = {!rpc.ihave.empty(), !rpc.iwant.empty(), !rpc.graft.empty(), !rpc.prune.empty(),
                      !rpc.subscriptions.empty()};
  constexpr Control kinds[] = {Control::IHave, Control::IWant, Control::Graft, Control::Prune, Control::Subscriptions};
  const size_t n = size_t(std::count(std::begin(has), std::end(has), true));
  if (n == 0) return;
  for (const auto& ih : rpc.ihave) {
    uint64_t id_bytes = 0;
    for (const auto& id : ih.ids) id_bytes += id.size();
    traffic::count_ihave_ids(ih.topic, way, ih.ids.size(), id_bytes);
  }
  for (size_t i = 0; i < 5; ++i) {
    if (!has[i]) continue;
    if (n == 1) {
      traffic::count_control(kinds[i], way, bytes);
      return;
    }
    PubsubRpc part;
    switch (kinds[i]) {
      case Control::IHave: part.ihave = rpc.ihave; break;
      case Control::IWant: part.iwant = rpc.iwant; break;
      case Control::Graft: part.graft = rpc.graft; break;
      case Control::Prune: part.prune = rpc.prune; break;
      case Control::Subscriptions: part.subscriptions = rpc.subscriptions; break;
    }
    traffic::count_control(kinds[i], way, encode_rpc(part).size());
  }
}

}  // namespace

void Host::Impl::ensure_gossip_stream(const std::shared_ptr<Conn>& c) {
  auto& io_state = gossip_io[c->peer];
  if (io_state.out || io_state.opening) return;
  io_state.opening = true;
  if (!io_state.sig) io_state.sig = std::make_shared<Signal>(io.get_executor());
  // A known peer gets a new stream when the one it had ended while another connection
  // lives on. The other end may be a restarted process with the same peer id, which
  // has never heard our subscriptions: queue them first on the new stream.
  if (gossip->has_peer(c->peer)) gossip->announce_subscriptions(c->peer);
  spawn(gossip_writer(c));
}

awaitable<void> Host::Impl::gossip_writer(std::shared_ptr<Conn> c) {
  PeerId peer = c->peer;
  std::shared_ptr<Stream> s;
  try {
    s = co_await open_stream(c, protos(kMeshsub11, kMeshsub10));
    s->set_keep_alive(true);
    // Vote gossip waits behind requests on the connection when there are bulk topics;
    // the stream's priority frames (blocks) still leave it before its bulk ones.
    s->bulk = !cfg.gossipsub->bulk_topics.empty();
    auto it = gossip_io.find(peer);
    if (it == gossip_io.end()) throw NetError("peer gone", ErrorKind::ConnectionClosed);
    it->second.out = s;
    it->second.opening = false;
    auto sig = it->second.sig;
    if (!gossip->has_peer(peer)) gossip->peer_added(peer, c->outbound, s->protocol == kMeshsub11);
    Bytes batch;
    while (true) {
      auto it2 = gossip_io.find(peer);
      if (it2 == gossip_io.end() || it2->second.out != s) break;
      // The stream's connection closed while other connections to the peer live on:
      // nothing may be queued to notice, so leave now and reopen over a live one.
      if (s->reset || c->closed) break;
      auto& q = it2->second.queue;
      if (q.empty()) {
        co_await sig->wait();
        continue;
      }
      // Small frames go out together in one Yamux frame; a large one is written
      // straight from its shared buffer.
      SharedFrame big;
      batch.clear();
      while (!q.empty() && !big) {
        SharedFrame f = q.pop().first;
        if (f->size() >= kGossipBatchBytes) big = std::move(f);
        else vesk_core::append(batch, *f);
        if (batch.size() >= kGossipBatchBytes) break;
      }
      if (!batch.empty()) co_await s->write(batch);
      if (big) co_await s->write(*big);
    }
  } catch (const std::exception&) {
  }
  if (s) s->do_reset("gossip stream ended");
  auto it = gossip_io.find(peer);
  if (it != gossip_io.end() && (it->second.out == s || it->second.opening)) {
    if (!s) emit(event::GossipNotSupported{peer});
    gossip_io.erase(it);
    // The connection that carried the stream closed but another one to the peer
    // lives on: carry gossip over that one.
    if (s && c->closed && !stopping)
      if (auto live = conns.find(peer); live != conns.end())
        for (auto& other : live->second)
          if (!other->closed && !other->closing) {
            ensure_gossip_stream(other);
            break;
          }
  }
}

void Host::Impl::gossip_send(const PeerId& peer, const PubsubRpc& rpc) {
  if (!gossip_io.count(peer)) return;
  auto frame = std::make_shared<const Bytes>(encode_rpc_frame(rpc));
  // The router sends its messages as frames of their own: this RPC is control alone.
  count_control_parts(rpc, traffic::Way::Out, frame->size());
  gossip_send_frame(peer, frame);
}

// Queues a shared frame for the peer: a reference, never a copy.
void Host::Impl::gossip_send_frame(const PeerId& peer, const SharedFrame& frame, bool bulk) {
  auto it = gossip_io.find(peer);
  if (it == gossip_io.end()) return;
  auto& q = it->second.queue;
  if ((bulk ? q.bulk_bytes() : q.priority_bytes()) + frame->size() > cfg.budget.max_gossip_queue_bytes)
    return over_budget(peer, Resource::GossipQueueBytes);
  q.push(frame, bulk);
  it->second.sig->notify();
}

awaitable<void> Host::Impl::gossip_inbound(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s, bool v11) {
  s->set_keep_alive(true);
  if (!gossip_io.count(c->peer)) ensure_gossip_stream(c);
  if (!gossip->has_peer(c->peer)) gossip->peer_added(c->peer, c->outbound, v11);
  auto in = std::make_shared<GossipInflow>(c->peer, io.get_executor());
  std::erase_if(c->gossip_inflows, [](const std::weak_ptr<GossipInflow>& w) { return w.expired(); });
  c->gossip_inflows.push_back(in);
  try {
    while (true) {
      // Reading runs ahead of the checks, by a bounded amount.
      while (!in->jobs.empty() && (in->jobs.size() >= kMaxInflowRpcs || in->bytes >= kMaxInflowBytes)) {
        in->reader_waiting = true;
        co_await in->room.wait();
        in->reader_waiting = false;
      }
      // Frames above the transmit limit end the stream: they are never buffered.
      Bytes frame = co_await read_lp(*s, gossip_limit());
      GossipJob job;
      job.bytes = frame.size();
      size_t message_bytes = 0;
      auto rpc = decode_rpc(frame, [this, &message_bytes](const MessageHead& m) {
        const bool seen = gossip->ignorable(m);
        message_bytes += m.bytes;
        traffic::count_topic(m.topic, traffic::Way::In, m.bytes);
        if (seen) traffic::count_topic(m.topic, traffic::Way::InSeen, m.bytes);
        return seen;
      });
      if (rpc) count_control_parts(*rpc, traffic::Way::In, frame.size() - std::min(frame.size(), message_bytes));
      if (rpc) {  // junk is dropped and counted (in its turn), the stream stays
        job.rpc = std::make_shared<PubsubRpc>(std::move(*rpc));
        // With more already read behind this RPC (or RPCs ahead of it waiting), its
        // checks go to the pool while the thread goes on; a lone RPC is checked here
        // when handed over, which costs no hop between threads.
        // With the pool's threads all busy, a backlog is checked here and now, beside
        // them, rather than when its turn comes (the thread would wait idle till then).
        bool backlog = !in->jobs.empty() || !s->avail().empty();
        auto where = !backlog ? CheckAt::kHandOver : CheckPool::shared().has_room() ? CheckAt::kPool : CheckAt::kNow;
        if (!c->closed) start_checks(job, in, where);
      }
      in->bytes += job.bytes;
      in->jobs.push_back(std::move(job));
      pump_gossip(in);
    }
  } catch (const std::exception& e) {
    // A frame above the transmit limit is the sender's fault: it ends the stream and
    // counts as a bad message, so a peer that keeps sending them is dropped.
    if (kind_of(e) == ErrorKind::TooLarge) gossip->oversized_frame(c->peer);
    // What was read before the stream ended is handed over all the same.
    settle_gossip(in);
    throw;
  }
}

namespace {

// Whether two copies of a message are the same bytes wherever a signature check looks.
bool same_signed_content(const PubsubMessage& a, const PubsubMessage& b) {
  return a.from == b.from && a.seqno == b.seqno && a.topic == b.topic && a.data == b.data &&
         a.signature == b.signature && a.key == b.key;
}

}  // namespace

void Host::Impl::start_checks(GossipJob& job, const std::shared_ptr<GossipInflow>& in, CheckAt where) {
  auto& msgs = job.rpc->messages;
  for (size_t i = 0; i < msgs.size(); ++i) {
    auto due = gossip->signature_due(msgs[i]);
    if (!due) continue;
    std::shared_ptr<SignatureCheck> check;
    auto it = checks_in_flight.find(due->id);
    if (it != checks_in_flight.end() && same_signed_content(it->second->message(), msgs[i])) {
      check = it->second;
    } else if (where == CheckAt::kHandOver) {
      continue;
    } else if (where == CheckAt::kNow) {
      check = std::make_shared<SignatureCheck>();
      check->rpc = job.rpc;
      check->index = i;
      check->busy_author = due->busy_author;
      check->claim();
      check->run(false);
      check->settled = true;  // not shared: its message may be handed over before a copy's
      if (job.checks.empty()) job.checks.resize(msgs.size());
      job.checks[i] = std::move(check);
      continue;
    } else {
      check = std::make_shared<SignatureCheck>();
      check->rpc = job.rpc;
      check->index = i;
      check->busy_author = due->busy_author;
      check->id = std::move(due->id);
      check->inbox = check_inbox;
      checks_in_flight[check->id] = check;
      checks_to_submit.push_back(check);
      if (!submit_posted) {
        submit_posted = true;
        asio::post(io, [this] {
          submit_posted = false;
          CheckPool::shared().submit(checks_to_submit);
        });
      }
    }
    check->waiters.push_back(in);
    if (job.checks.empty()) job.checks.resize(msgs.size());
    job.checks[i] = std::move(check);
  }
}

void Host::Impl::pump_gossip(const std::shared_ptr<GossipInflow>& in) {
  if (in->pumping) return;
  in->pumping = true;
  while (!in->jobs.empty() && in->jobs.front().ready()) {
    GossipJob job = std::move(in->jobs.front());
    in->jobs.pop_front();
    in->bytes -= job.bytes;
    hand_over(in->peer, job);
  }
  in->pumping = false;
  if (in->reader_waiting) in->room.notify();
}

void Host::Impl::hand_over(const PeerId& peer, GossipJob& job) {
  if (!job.rpc) return gossip->bad_rpc(peer);
  if (!gossip->has_peer(peer)) return;
  verdict_scratch.clear();
  for (auto& c : job.checks) verdict_scratch.push_back(c ? &*c->verdict : nullptr);
  gossip->handle_rpc(peer, std::move(*job.rpc), verdict_scratch);
}

void Host::Impl::take_verdict(SignatureCheck& c) {
  c.settled = true;
  auto it = checks_in_flight.find(c.id);
  if (it != checks_in_flight.end() && it->second.get() == &c) checks_in_flight.erase(it);
}

void Host::Impl::checks_done(std::vector<std::shared_ptr<SignatureCheck>>& done) {
  std::vector<std::shared_ptr<GossipInflow>> ready;
  for (auto& c : done) {
    if (c->settled) continue;  // a closing stream ran it or waited for it
    take_verdict(*c);
    for (auto& w : c->waiters)
      if (auto in = w.lock()) ready.push_back(std::move(in));
    c->waiters.clear();
  }
  for (auto& in : ready) pump_gossip(in);
}

void Host::Impl::settle_gossip(const std::shared_ptr<GossipInflow>& in) {
  if (stopping) {
    in->jobs.clear();
    in->bytes = 0;
  }
  std::vector<std::shared_ptr<GossipInflow>> others;
  bool hooked = false;
  for (auto& job : in->jobs)
    for (auto& c : job.checks) {
      if (!c || c->settled) continue;
      if (!hooked) run_check_hook(CheckHook::kSettle, nullptr);
      hooked = true;
      c->finish_here();
      take_verdict(*c);
      for (auto& w : c->waiters)
        if (auto o = w.lock(); o && o != in) others.push_back(std::move(o));
      c->waiters.clear();
    }
  pump_gossip(in);
  // Other streams waiting for the same checks go on in their own turn.
  for (auto& o : others) asio::post(io, [this, o] { pump_gossip(o); });
}

awaitable<void> Host::Impl::heartbeat_loop() {
  asio::steady_timer t(io);
  t.expires_after(cfg.gossipsub->heartbeat_initial_delay);
  co_await t.async_wait(use_nothrow);
  while (!stopping) {
    gossip->heartbeat();
    t.expires_after(cfg.gossipsub->heartbeat_interval);
    co_await t.async_wait(use_nothrow);
  }
}

}  // namespace vesk_p2p
