// Multiaddresses: text and binary forms, and the TCP target they name.
#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "vesk_p2p/codec.hpp"
#include "vesk_p2p/identity.hpp"
#include "vesk_p2p/multiaddr.hpp"

namespace vesk_p2p {

using vesk_core::Err;
using vesk_core::Result;

// ---------------------------------------------------------------- multiaddr

namespace {

struct ProtoInfo {
  Proto code;
  const char* name;
  int size;  // bytes; -1 = varint-length-prefixed; 0 = no value
};
// Both parsers accept only protocols listed here, and to_string and to_bytes use the by_code
// result without a null test, so each part must have a row. A new row of size -1 is handled as a
// DNS name unless value_from_text, value_to_text and from_bytes are given a case for it.
constexpr ProtoInfo kProtos[] = {
    {Proto::Ip4, "ip4", 4},         {Proto::Tcp, "tcp", 2},          {Proto::Dns, "dns", -1},
    {Proto::Dns4, "dns4", -1},      {Proto::Dns6, "dns6", -1},       {Proto::DnsAddr, "dnsaddr", -1},
    {Proto::Ip6, "ip6", 16},        {Proto::Udp, "udp", 2},          {Proto::P2pCircuit, "p2p-circuit", 0},
    {Proto::P2p, "p2p", -1},        {Proto::Tls, "tls", 0},          {Proto::Quic, "quic", 0},
    {Proto::QuicV1, "quic-v1", 0},  {Proto::Ws, "ws", 0},            {Proto::Wss, "wss", 0},
};

const ProtoInfo* by_name(std::string_view n) {
  // The older name is accepted as input only; to_string prints "p2p".
  if (n == "ipfs") n = "p2p";
  for (auto& p : kProtos)
    if (n == p.name) return &p;
  return nullptr;
}
const ProtoInfo* by_code(uint64_t c) {
  for (auto& p : kProtos)
    if (uint64_t(p.code) == c) return &p;
  return nullptr;
}

std::string bad(std::string_view what) { return "invalid multiaddr: " + std::string(what); }

// Called only for protocols that carry a value. Those without a case of their own fall to the DNS
// name rule.
Result<Bytes, std::string> value_from_text(const ProtoInfo& p, std::string_view v) {
  switch (p.code) {
    case Proto::Ip4: {
      Bytes b(4);
      // inet_pton needs a terminated string, which a string_view does not promise.
      std::string s(v);
      if (inet_pton(AF_INET, s.c_str(), b.data()) != 1) return Err(bad("bad ip4 address '" + s + "'"));
      return b;
    }
    case Proto::Ip6: {
      Bytes b(16);
      std::string s(v);
      if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return Err(bad("bad ip6 address '" + s + "'"));
      return b;
    }
    case Proto::Tcp:
    case Proto::Udp: {
      unsigned port = 0;
      auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      // from_chars stops at the first character that is not a digit, so the pointer test is what
      // refuses "80x". A number too large for unsigned is reported through `ec`.
      if (ec != std::errc() || ptr != v.data() + v.size() || port > 65535 || v.empty())
        return Err(bad("bad port '" + std::string(v) + "'"));
      // Ports are stored high byte first: 443 is 0x01BB and becomes the bytes 1 and 187.
      return Bytes{uint8_t(port >> 8), uint8_t(port)};
    }
    case Proto::P2p: {
      auto id = PeerId::parse(v);
      if (!id) return Err(bad("bad peer id: " + id.error()));
      return id->to_bytes();
    }
    default:  // dns names: the same rule as the binary form
      if (v.empty()) return Err(bad("empty dns name"));
      for (char c : v)
        if (uint8_t(c) < 0x20) return Err(bad("bad dns name"));
      return Bytes(v.begin(), v.end());
  }
}

std::string value_to_text(const MultiaddrPart& part) {
  // The longest IPv6 text takes 46 bytes with its terminator, so 64 is enough. The address cases
  // rely on values of exactly 4 or 16 bytes, which is what the parsers and tcp() store.
  char buf[64];
  switch (part.proto) {
    case Proto::Ip4:
      inet_ntop(AF_INET, part.value.data(), buf, sizeof buf);
      return buf;
    case Proto::Ip6:
      inet_ntop(AF_INET6, part.value.data(), buf, sizeof buf);
      return buf;
    case Proto::Tcp:
    case Proto::Udp:
      return std::to_string((unsigned(part.value[0]) << 8) | part.value[1]);
    case Proto::P2p:
      // Peer ids are printed in base58 even if they were parsed from the base32 form.
      return base58_encode(part.value);
    default:
      return std::string(vesk_core::as_chars(part.value));
  }
}

}  // namespace

Result<Multiaddr, std::string> Multiaddr::parse(std::string_view text) {
  if (text.empty() || text[0] != '/') return Err(bad("must begin with '/'"));
  Multiaddr m;
  size_t pos = 1;
  while (pos < text.size()) {
    size_t slash = text.find('/', pos);
    std::string_view name = text.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (name.empty()) {
      if (slash == std::string_view::npos) break;  // trailing '/'
      return Err(bad("empty protocol name"));
    }
    const ProtoInfo* p = by_name(name);
    if (!p) return Err(bad("unknown protocol '" + std::string(name) + "'"));
    pos = slash == std::string_view::npos ? text.size() : slash + 1;
    MultiaddrPart part{p->code, {}};
    if (p->size != 0) {
      if (slash == std::string_view::npos) return Err(bad("missing value for '" + std::string(name) + "'"));
      size_t end = text.find('/', pos);
      std::string_view v = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
      auto value = value_from_text(*p, v);
      if (!value) return Err(std::move(value).error());
      part.value = std::move(*value);
      pos = end == std::string_view::npos ? text.size() : end + 1;
    }
    m.parts_.push_back(std::move(part));
    // Tested after the push, so an address with exactly kMaxMultiaddrParts components is still
    // accepted.
    if (m.parts_.size() > kMaxMultiaddrParts) return Err(bad("too many components"));
  }
  if (m.parts_.empty()) return Err(bad("no components"));
  return m;
}

Result<Multiaddr, std::string> Multiaddr::from_bytes(ByteSpan bin) {
  Multiaddr m;
  size_t pos = 0;
  while (pos < bin.size()) {
    auto code = read_uvarint(bin.subspan(pos));
    if (code.status != VarintStatus::Ok) return Err(bad("bad protocol code"));
    pos += code.length;
    const ProtoInfo* p = by_code(code.value);
    if (!p) return Err(bad("unknown protocol code " + std::to_string(code.value)));
    // For a size of -1 this is a huge placeholder, overwritten below by the length read from the
    // input.
    size_t size = size_t(p->size);
    if (p->size < 0) {
      auto len = read_uvarint(bin.subspan(pos));
      if (len.status != VarintStatus::Ok) return Err(bad("bad value length"));
      pos += len.length;
      size = size_t(len.value);
    }
    // Compared with what is left rather than by adding to `pos`, since a huge declared length
    // could make the sum wrap around.
    if (size > bin.size() - pos) return Err(bad("truncated value"));
    MultiaddrPart part{p->code, Bytes(bin.begin() + pos, bin.begin() + pos + size)};
    pos += size;
    // Peer ids are validated on entry, so peer_id() can expect stored ones to decode.
    if (part.proto == Proto::P2p && !PeerId::from_bytes(part.value)) return Err(bad("bad peer id"));
    if (p->size < 0 && part.proto != Proto::P2p) {
      if (part.value.empty()) return Err(bad("empty dns name"));  // as in the text form
      // A '/' inside a name would split into further components once printed, so the text would
      // parse back as a different address.
      for (uint8_t c : part.value)
        if (c == '/' || c < 0x20) return Err(bad("bad dns name"));
    }
    m.parts_.push_back(std::move(part));
    if (m.parts_.size() > kMaxMultiaddrParts) return Err(bad("too many components"));
  }
  if (m.parts_.empty()) return Err(bad("no components"));
  return m;
}

// Discards the reason for the failure, for callers that skip bad entries in a peer's list and
// carry on.
std::optional<Multiaddr> Multiaddr::from_bytes_lenient(ByteSpan bin) {
  auto m = from_bytes(bin);
  if (!m) return std::nullopt;
  return std::move(*m);
}

Multiaddr Multiaddr::tcp(std::string_view ip, uint16_t port) {
  Multiaddr m;
  // A colon occurs in every IPv6 text and in no IPv4 text, so it decides the family.
  bool v6 = ip.find(':') != std::string_view::npos;
  auto v = value_from_text(*by_code(uint64_t(v6 ? Proto::Ip6 : Proto::Ip4)), ip);
  // Text that does not parse gives the all-zero address of the chosen family, not an error, so
  // callers should pass a valid IP.
  m.parts_.push_back({v6 ? Proto::Ip6 : Proto::Ip4, v ? *v : Bytes(v6 ? 16 : 4, 0)});
  m.parts_.push_back({Proto::Tcp, Bytes{uint8_t(port >> 8), uint8_t(port)}});
  return m;
}

std::string Multiaddr::to_string() const {
  std::string s;
  for (auto& part : parts_) {
    s += '/';
    s += by_code(uint64_t(part.proto))->name;
    if (by_code(uint64_t(part.proto))->size != 0) {
      s += '/';
      s += value_to_text(part);
    }
  }
  return s;
}

Bytes Multiaddr::to_bytes() const {
  Bytes out;
  for (auto& part : parts_) {
    put_uvarint(out, uint64_t(part.proto));
    // Only variable-length values get a length prefix; for the others the protocol code implies
    // the size. Thus /tcp/80 is its code followed by 0x00 0x50. This must mirror from_bytes.
    if (by_code(uint64_t(part.proto))->size < 0) put_uvarint(out, part.value.size());
    vesk_core::append(out, part.value);
  }
  return out;
}

std::optional<PeerId> Multiaddr::peer_id() const {
  // Takes the first P2p part that decodes, whereas without_peer_id looks only at the last part.
  for (auto& part : parts_)
    if (part.proto == Proto::P2p) {
      auto id = PeerId::from_bytes(part.value);
      if (id) return *id;
    }
  return std::nullopt;
}

Multiaddr Multiaddr::without_peer_id() const {
  Multiaddr m = *this;
  // Only a trailing id is removed; one followed by other components, as in a relay address, stays
  // because it is part of the route.
  if (!m.parts_.empty() && m.parts_.back().proto == Proto::P2p) m.parts_.pop_back();
  return m;
}

Multiaddr Multiaddr::with_peer_id(const PeerId& id) const {
  // Stripping first means a trailing id is replaced, not followed by a second one.
  Multiaddr m = without_peer_id();
  m.parts_.push_back({Proto::P2p, id.to_bytes()});
  return m;
}

std::optional<std::string> Multiaddr::first_ip() const {
  for (auto& part : parts_)
    if (part.proto == Proto::Ip4 || part.proto == Proto::Ip6) return value_to_text(part);
  return std::nullopt;
}

std::optional<Multiaddr::TcpTarget> Multiaddr::tcp_target() const {
  // The host must be part 0 and TCP part 1, so the index reads below are within bounds.
  if (parts_.size() < 2 || parts_[1].proto != Proto::Tcp) return std::nullopt;
  for (size_t i = 2; i < parts_.size(); ++i)
    if (parts_[i].proto != Proto::P2p) return std::nullopt;
  const auto& host = parts_[0];
  uint16_t port = uint16_t((unsigned(parts_[1].value[0]) << 8) | parts_[1].value[1]);
  switch (host.proto) {
    case Proto::Ip4:
    case Proto::Ip6:
      return TcpTarget{value_to_text(host), port, false};
    case Proto::Dns:
    case Proto::Dns4:
    case Proto::Dns6:
      // The final true marks a name that must be resolved before dialing; literal IPs carry false.
      // DnsAddr falls to the default, since it stands for further multiaddresses and not for a
      // host.
      return TcpTarget{value_to_text(host), port, true};
    default:
      return std::nullopt;
  }
}

}  // namespace vesk_p2p
