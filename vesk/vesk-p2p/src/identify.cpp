// The identify message.
#include "identify.hpp"

namespace vesk_p2p::identify {

Bytes encode(const Local& local) {
  ProtoWriter w;
  w.bytes(1, local.encoded_key);
  for (auto& a : local.listen_addrs) w.bytes(2, a.to_bytes());
  for (auto& p : local.protocols) w.string(3, p);
  // An empty address would encode to zero bytes, which Multiaddr::from_bytes refuses, so the field
  // is left out instead.
  if (!local.observed.empty()) w.bytes(4, local.observed.to_bytes());
  w.string(5, local.protocol_version);
  w.string(6, local.agent_version);
  return w.take();
}

vesk_core::Result<IdentifyInfo, std::string> decode(ByteSpan msg, const PeerId& peer, IdentifyInfo info) {
  ProtoReader r(msg);
  bool got_listen = false, got_protos = false;
  while (r.next()) {
    if (!r.is_bytes()) continue;
    switch (r.field()) {
      case 1:
        if (PeerId::from_public_key(r.as_bytes()) != peer)
          return vesk_core::Err(std::string("identify: public key does not match the peer"));
        break;
      case 2:
        // The first field 2 discards the list carried in `info`, even when that address itself
        // does not parse; later ones add to the new list. A push that holds no field 2 therefore
        // keeps the earlier addresses.
        if (!got_listen) info.listen_addrs.clear();
        got_listen = true;
        if (auto a = Multiaddr::from_bytes_lenient(r.as_bytes()); a && info.listen_addrs.size() < kMaxListenAddrs)
          info.listen_addrs.push_back(*a);
        break;
      case 3:
        if (!got_protos) info.protocols.clear();
        got_protos = true;
        if (info.protocols.size() < kMaxProtocols) info.protocols.push_back(r.as_string());
        break;
      case 4:
        info.observed_addr = Multiaddr::from_bytes_lenient(r.as_bytes());
        break;
      case 5:
        info.protocol_version = r.as_string();
        break;
      case 6:
        info.agent_version = r.as_string();
        break;
      default:
        break;
    }
  }
  // next() also stops on broken input, so ok() tells that apart from a normal end. The edits went
  // to the by-value `info`, so an error hands none of them back.
  if (!r.ok()) return vesk_core::Err(std::string("identify: malformed message"));
  return info;
}

}  // namespace vesk_p2p::identify
