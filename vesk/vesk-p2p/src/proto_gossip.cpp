// Gossipsub I/O: one outbound stream per peer fed from a queue of shared frames,
// inbound streams decoded into the router, and the heartbeat timer.
#include "host_impl.hpp"

namespace vesk_p2p {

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
        SharedFrame f = std::move(q.front());
        q.pop_front();
        it2->second.queued_bytes -= f->size();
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
  if (gossip_io.count(peer)) gossip_send_frame(peer, std::make_shared<const Bytes>(encode_rpc_frame(rpc)));
}

// Queues a shared frame for the peer: a reference, never a copy.
void Host::Impl::gossip_send_frame(const PeerId& peer, const SharedFrame& frame) {
  auto it = gossip_io.find(peer);
  if (it == gossip_io.end()) return;
  if (it->second.queued_bytes + frame->size() > cfg.budget.max_gossip_queue_bytes)
    return over_budget(peer, Resource::GossipQueueBytes);
  it->second.queued_bytes += frame->size();
  it->second.queue.push_back(frame);
  it->second.sig->notify();
}

awaitable<void> Host::Impl::gossip_inbound(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s, bool v11) {
  s->set_keep_alive(true);
  if (!gossip_io.count(c->peer)) ensure_gossip_stream(c);
  if (!gossip->has_peer(c->peer)) gossip->peer_added(c->peer, c->outbound, v11);
  while (true) {
    // Frames above the transmit limit end the stream: they are never buffered.
    Bytes frame = co_await read_lp(*s, gossip_limit());
    auto rpc = decode_rpc(frame, [this](const MessageHead& m) { return gossip->ignorable(m); });
    if (!rpc) {  // junk is dropped and counted, the stream stays
      gossip->bad_rpc(c->peer);
      continue;
    }
    if (gossip->has_peer(c->peer)) gossip->handle_rpc(c->peer, std::move(*rpc));
  }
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
