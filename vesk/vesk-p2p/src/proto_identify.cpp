// Identify on a connection: our answer, the peer's answer and pushes, and what we
// learn from them (addresses, gossip and Kademlia support).
#include <algorithm>

#include "host_impl.hpp"

namespace vesk_p2p {

namespace {

// A listen address as someone else can dial it. An unspecified host (0.0.0.0, ::) means
// "every interface" to its owner but "this machine" to whoever dials it, so it takes the
// host the peer's connection came from, with the advertised port.
std::optional<Multiaddr> dialable(const Multiaddr& advertised, const Multiaddr& remote) {
  auto t = advertised.tcp_target();
  if (!t) return std::nullopt;
  if (t->is_dns || (t->host != "0.0.0.0" && t->host != "::")) return advertised;
  auto seen = remote.tcp_target();
  if (!seen || seen->is_dns || seen->host == "0.0.0.0" || seen->host == "::") return std::nullopt;
  return Multiaddr::tcp(seen->host, t->port);
}

}  // namespace

Bytes Host::Impl::identify_message(const Conn& c) {
  auto protocols = supported_protocols();
  return identify::encode({encoded_key, listen_addrs, protocols, c.remote_addr, cfg.protocol_version, cfg.agent_version});
}

void Host::Impl::on_identify(const std::shared_ptr<Conn>& c, ByteSpan msg, bool push) {
  // A message read whole just before its connection closed (the close came in the same
  // read): the peer's state went with the connection and must not come back, or a peer
  // with fresh identities would leave a record behind for each.
  if (c->closed) return;
  IdentifyInfo base;
  if (auto known = identified.find(c->peer); push && known != identified.end()) base = known->second;
  auto decoded = identify::decode(msg, c->peer, std::move(base));
  if (!decoded) throw NetError(decoded.error());
  IdentifyInfo& info = *decoded;
  identified[c->peer] = info;
  for (auto& a : info.listen_addrs)
    if (auto d = dialable(a, c->remote_addr)) remember_address(c->peer, *d);
  emit(event::Identified{c->peer, info});
  auto has = [&](const char* p) { return std::find(info.protocols.begin(), info.protocols.end(), p) != info.protocols.end(); };
  if (gossip) {
    if (has(kMeshsub11) || has(kMeshsub10)) ensure_gossip_stream(c);
    else if (!gossip_io.count(c->peer)) emit(event::GossipNotSupported{c->peer});
  }
  if (routing && has(kKadProtocol)) {
    std::vector<Multiaddr> addrs;
    for (auto& a : info.listen_addrs)
      if (auto d = dialable(a, c->remote_addr)) addrs.push_back(*d);
    if (addrs.empty() && c->outbound) addrs.push_back(c->remote_addr);
    bool fresh = !routing->contains(c->peer);
    if (routing->insert(c->peer, addrs) && fresh) emit(event::KadRoutingUpdated{c->peer, addrs});
  }
}

awaitable<void> Host::Impl::identify_outbound(std::shared_ptr<Conn> c) {
  std::shared_ptr<Stream> s;
  try {
    s = co_await open_stream(c, protos(kIdentifyProtocol));
    Watchdog wd(io.get_executor(), kStreamExchangeTimeout, [s] { s->do_reset("identify timed out", ErrorKind::Timeout); });
    Bytes msg = co_await read_lp(*s, identify::kMaxMessage);
    on_identify(c, msg, false);
    s->close_write();
  } catch (const std::exception&) {
    if (s) s->do_reset("identify failed");
  }
}

// Answers the peer's identify request and ends the stream.
awaitable<void> Host::Impl::serve_identify(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s) {
  co_await s->write(lp_frame(identify_message(*c)));
  s->close_write();
}

// Takes one pushed identify message (what changed since the last one) and ends our side
// of the stream: with the pusher's end closed too, it leaves the connection's stream slots.
awaitable<void> Host::Impl::serve_identify_push(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s) {
  Bytes msg = co_await read_lp(*s, identify::kMaxMessage);
  on_identify(c, msg, true);
  s->close_write();
}

}  // namespace vesk_p2p
