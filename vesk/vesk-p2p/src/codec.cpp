// Varints, protobuf, base58/base32, peer ids and multiaddresses.
#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>

#include "vesk_core/random.hpp"
#include "vesk_p2p/codec.hpp"
#include "vesk_p2p/identity.hpp"
#include "vesk_p2p/multiaddr.hpp"

namespace vesk_p2p {

using vesk_core::Err;
using vesk_core::Result;

// ---------------------------------------------------------------- varints

void put_uvarint(Bytes& out, uint64_t v) {
  // Seven bits go out per byte, lowest group first, and the top bit marks that more follow. 300
  // gives 0xAC, then 300 >> 7 = 2 gives 0x02.
  while (v >= 0x80) {
    out.push_back(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

size_t uvarint_size(uint64_t v) noexcept {
  // Starts at 1 because zero still takes one byte. The loop must shift exactly as put_uvarint
  // does: 127 gives 1, 128 gives 2.
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Reports three outcomes: Ok with the value and the bytes used, Incomplete when the input is a
// proper beginning that more bytes could finish (empty input included), and Invalid when no
// further byte could help.
VarintRead read_uvarint(ByteSpan in) noexcept {
  uint64_t v = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    if (i >= kMaxVarintBytes) return {VarintStatus::Invalid, 0, 0};
    uint8_t b = in[i];
    v |= uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) {
      // 0x80 0x00 would be a second spelling of zero. Refusing it gives each value a single
      // encoding, so equal ids and addresses have equal bytes.
      if (b == 0 && i > 0) return {VarintStatus::Invalid, 0, 0};  // not minimal
      return {VarintStatus::Ok, v, i + 1};
    }
  }
  // Every byte so far asked for another and the limit is used up, so a caller that waits for more
  // input must not be told Incomplete.
  if (in.size() >= kMaxVarintBytes) return {VarintStatus::Invalid, 0, 0};
  return {VarintStatus::Incomplete, 0, 0};
}

// ---------------------------------------------------------------- protobuf

void ProtoWriter::varint(uint32_t field, uint64_t v) {
  // The tag is the field number shifted over a three-bit wire type, here 0 for varint. Field 1
  // gives 0x08.
  put_uvarint(out_, uint64_t(field) << 3);
  put_uvarint(out_, v);
}

void ProtoWriter::bytes(uint32_t field, ByteSpan b) {
  // Wire type 2 marks a length-prefixed value, so field 2 gives 0x12, followed by the length and
  // the bytes.
  put_uvarint(out_, (uint64_t(field) << 3) | 2);
  put_uvarint(out_, b.size());
  vesk_core::append(out_, b);
}

namespace {
// Protobuf varints may be 10 bytes long (negative int64); the multiformats limit does
// not apply inside messages.
bool proto_varint(ByteSpan in, size_t& pos, uint64_t& v) {
  // pos moves forward even when the read fails. ProtoReader::next copes by turning the reader off
  // for good on failure.
  v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= in.size()) return false;
    uint8_t b = in[pos++];
    v |= uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return true;
  }
  return false;
}
}  // namespace

// Steps to the next field and returns false both at the end of the input and on malformed data.
// Callers must check ok() after their loop to tell the two apart. A failure is permanent. For wire
// types 1, 2 and 5 the value is a view into the input, not a copy, so the input must outlive its
// use.
bool ProtoReader::next() {
  if (!ok_ || pos_ >= in_.size()) return false;
  uint64_t tag;
  // Field numbers run from 1 to 2^29 - 1. Checking the range here also means the narrowing to 32
  // bits below loses nothing.
  if (!proto_varint(in_, pos_, tag) || (tag >> 3) == 0 || (tag >> 3) > 0x1fffffff) {
    ok_ = false;
    return false;
  }
  field_ = uint32_t(tag >> 3);
  wire_ = uint32_t(tag & 7);
  switch (wire_) {
    case 0:
      // A break in this switch leads to the failure path at the bottom; a field that was read in
      // full returns from inside its case.
      if (!proto_varint(in_, pos_, varint_)) break;
      return true;
    case 1:
      // pos_ never exceeds the input size, so this subtraction cannot wrap.
      if (in_.size() - pos_ < 8) break;
      bytes_ = in_.subspan(pos_, 8);
      pos_ += 8;
      return true;
    case 2: {
      uint64_t len;
      // The length comes from the message and can be as large as 2^64 - 1. It is compared with
      // what is left instead of being added to pos_, where the sum could overflow.
      if (!proto_varint(in_, pos_, len) || len > in_.size() - pos_) break;
      bytes_ = in_.subspan(pos_, size_t(len));
      pos_ += size_t(len);
      return true;
    }
    case 5:
      if (in_.size() - pos_ < 4) break;
      bytes_ = in_.subspan(pos_, 4);
      pos_ += 4;
      return true;
    // Groups (3 and 4) and the unassigned types 6 and 7 end the read, since their extent is not
    // known here.
    default:
      break;
  }
  ok_ = false;
  return false;
}

// ---------------------------------------------------------------- base58 / base32

namespace {
constexpr char kB58[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr char kB32[] = "abcdefghijklmnopqrstuvwxyz234567";
}  // namespace

std::string base58_encode(ByteSpan in) {
  // Leading zero bytes do not change the value of the big number, so they are counted apart and
  // written as one '1' each. base58_decode reverses this.
  size_t zeros = 0;
  while (zeros < in.size() && in[zeros] == 0) ++zeros;
  std::vector<uint8_t> digits;  // base58 digits, little-endian
  // One byte needs log 256 / log 58, about 1.37, digits, so 138/100 plus one avoids regrowth.
  digits.reserve(in.size() * 138 / 100 + 1);
  for (size_t i = zeros; i < in.size(); ++i) {
    // Each input byte turns the number so far into number * 256 + byte, with the carry running
    // from the lowest digit up. For 01 00 the digits go from [1] to [24, 4], because 256 = 4 * 58
    // + 24, and are written in reverse as "5R".
    uint32_t carry = in[i];
    for (auto& d : digits) {
      carry += uint32_t(d) << 8;
      d = uint8_t(carry % 58);
      carry /= 58;
    }
    while (carry) {
      digits.push_back(uint8_t(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kB58[*it]);
  return out;
}

std::optional<Bytes> base58_decode(std::string_view text) {
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  std::vector<uint8_t> bytes;  // little-endian
  for (size_t i = zeros; i < text.size(); ++i) {
    const char* p = std::find(kB58, kB58 + 58, text[i]);
    if (p == kB58 + 58 || text[i] == '\0') return std::nullopt;
    // The mirror of encoding: number * 58 + digit, kept in base 256. "5R" has digits 4 and 24, and
    // 4 * 58 + 24 = 256 gives bytes [0, 1], reversed to 01 00.
    uint32_t carry = uint32_t(p - kB58);
    for (auto& b : bytes) {
      carry += uint32_t(b) * 58;
      b = uint8_t(carry);
      carry >>= 8;
    }
    while (carry) {
      bytes.push_back(uint8_t(carry));
      carry >>= 8;
    }
  }
  Bytes out(zeros, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

std::string base32_encode(ByteSpan in) {
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (uint8_t b : in) {
    // Bits already written are never cleared. They drift off the top of buf, and the mask with 31
    // hides those still there.
    buf = (buf << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kB32[(buf >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // The last bits are filled up with zeros on the right and no '=' is added. For the byte 0xFF the
  // loop writes 31 as '7', then the remaining 111 becomes 11100 = 28, written as '4'.
  if (bits > 0) out.push_back(kB32[(buf << (5 - bits)) & 31]);
  return out;
}

std::optional<Bytes> base32_decode(std::string_view text) {
  Bytes out;
  uint32_t buf = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'a' && c <= 'z') v = c - 'a';
    else if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return std::nullopt;
    buf = (buf << 5) | uint32_t(v);
    bits += 5;
    if (bits >= 8) {
      // The cast drops bits of earlier bytes that are still in buf. "74" gives 31 * 32 + 28 =
      // 1020, and 1020 >> 2 = 255; the two bits left over are not output.
      out.push_back(uint8_t(buf >> (bits - 8)));
      bits -= 8;
    }
  }
  return out;
}

// ---------------------------------------------------------------- keys and peer ids

Bytes encode_public_key(const PublicKeyProto& key) {
  // PeerId::from_public_key works on these exact bytes, so changing the field order or the
  // encoding changes the ids made from them.
  ProtoWriter w;
  w.varint(1, uint64_t(key.type));
  w.bytes(2, key.data);
  return w.take();
}

Bytes encode_ed25519_public_key(const std::array<uint8_t, 32>& key) {
  return encode_public_key({KeyType::Ed25519, Bytes(key.begin(), key.end())});
}

Result<PublicKeyProto, std::string> decode_public_key(ByteSpan encoded) {
  ProtoReader r(encoded);
  PublicKeyProto k;
  bool have_type = false, have_data = false;
  // Fields with another number or wire type are skipped. If a field is repeated, the last one
  // counts.
  while (r.next()) {
    if (r.field() == 1 && r.is_varint()) {
      // Checked before the cast so that k.type holds a value from 0 to 3.
      if (r.as_varint() > 3) return Err(std::string("unknown key type"));
      k.type = KeyType(r.as_varint());
      have_type = true;
    } else if (r.field() == 2 && r.is_bytes()) {
      k.data.assign(r.as_bytes().begin(), r.as_bytes().end());
      have_data = true;
    }
  }
  // The loop also ends on malformed input, so ok() has to be asked even when both fields were
  // seen.
  if (!r.ok() || !have_type || !have_data) return Err(std::string("malformed public key"));
  if (k.type == KeyType::Ed25519 && k.data.size() != 32)
    return Err(std::string("Ed25519 public key must be 32 bytes"));
  return k;
}

namespace {
constexpr uint8_t kIdentityCode = 0x00;
constexpr uint8_t kSha256Code = 0x12;
// An encoded Ed25519 key takes 2 bytes for the type, 2 for the data header and 32 for the key.
// These 36 bytes fit, so such ids carry the key itself.
constexpr size_t kMaxInlineKeyLength = 42;
}  // namespace

// Both text forms in parse end here, as do the p2p values of binary multiaddresses, so the rules
// for a valid id are kept in this one place.
Result<PeerId, std::string> PeerId::from_bytes(ByteSpan mh) {
  auto code = read_uvarint(mh);
  if (code.status != VarintStatus::Ok) return Err(std::string("invalid multihash"));
  auto len = read_uvarint(mh.subspan(code.length));
  if (len.status != VarintStatus::Ok) return Err(std::string("invalid multihash"));
  size_t body = mh.size() - code.length - len.length;
  // The match must be exact: trailing bytes are refused as well as missing ones.
  if (len.value != body) return Err(std::string("invalid multihash length"));
  if (code.value == kIdentityCode) {
    if (body > kMaxInlineKeyLength) return Err(std::string("identity multihash too long"));
  } else if (code.value == kSha256Code) {
    if (body != 32) return Err(std::string("invalid sha2-256 multihash"));
  } else {
    return Err(std::string("unsupported multihash code"));
  }
  PeerId p;
  p.mh_.assign(mh.begin(), mh.end());
  return p;
}

Result<PeerId, std::string> PeerId::parse(std::string_view text) {
  if (text.empty()) return Err(std::string("empty peer id"));
  if (text.size() > kMaxPeerIdText) return Err(std::string("invalid peer id: too long"));
  // Base58 ids cannot start with 'b': an identity multihash begins with a zero byte, written '1',
  // and a sha2-256 one begins with "Qm". The first letter is therefore enough to choose the form.
  if (text[0] == 'b') {  // CIDv1, base32: 0x01, libp2p-key 0x72, multihash
    auto raw = base32_decode(text.substr(1));
    if (!raw || raw->size() < 3 || (*raw)[0] != 0x01 || (*raw)[1] != 0x72)
      return Err(std::string("invalid peer id"));
    return from_bytes(ByteSpan(*raw).subspan(2));
  }
  auto raw = base58_decode(text);
  if (!raw) return Err(std::string("invalid base58 peer id"));
  return from_bytes(*raw);
}

PeerId PeerId::from_public_key(ByteSpan encoded_key) {
  PeerId p;
  // The choice depends on length alone and must agree with the limit in from_bytes, or ids made
  // here would not parse again.
  if (encoded_key.size() <= kMaxInlineKeyLength) {
    p.mh_.push_back(kIdentityCode);
    put_uvarint(p.mh_, encoded_key.size());
    vesk_core::append(p.mh_, encoded_key);
  } else {
    // Long keys (RSA, ECDSA) are named by the sha2-256 of their encoding.
    p.mh_.push_back(kSha256Code);
    p.mh_.push_back(32);
    // The buffer gets its final size, 2 header bytes plus 32, before the hash is written straight
    // into it.
    p.mh_.resize(34);
    crypto_hash_sha256(p.mh_.data() + 2, encoded_key.data(), encoded_key.size());
  }
  return p;
}

PeerId PeerId::random() {
  // The random bytes take the place of a public key. No key pair is generated, so there is no
  // private key to go with the id.
  return from_ed25519(vesk_core::os_random_array<32>());
}

std::optional<Bytes> PeerId::embedded_public_key() const {
  // A sha2-256 id holds just a hash, from which the key cannot be recovered, so it gives nothing.
  // The same goes for an empty id.
  if (mh_.size() < 2 || mh_[0] != kIdentityCode) return std::nullopt;
  auto len = read_uvarint(ByteSpan(mh_).subspan(1));
  if (len.status != VarintStatus::Ok) return std::nullopt;
  return Bytes(mh_.begin() + 1 + len.length, mh_.end());
}

// ---------------------------------------------------------------- multiaddr

namespace {

struct ProtoInfo {
  Proto code;
  const char* name;
  int size;  // bytes; -1 = varint-length-prefixed; 0 = no value
};
// Both parsers and both writers take their value layout from this table. A new protocol needs a
// row here, and also cases in value_from_text and value_to_text unless it has no value or is a DNS
// name.
constexpr ProtoInfo kProtos[] = {
    {Proto::Ip4, "ip4", 4},         {Proto::Tcp, "tcp", 2},          {Proto::Dns, "dns", -1},
    {Proto::Dns4, "dns4", -1},      {Proto::Dns6, "dns6", -1},       {Proto::DnsAddr, "dnsaddr", -1},
    {Proto::Ip6, "ip6", 16},        {Proto::Udp, "udp", 2},          {Proto::P2pCircuit, "p2p-circuit", 0},
    {Proto::P2p, "p2p", -1},        {Proto::Tls, "tls", 0},          {Proto::Quic, "quic", 0},
    {Proto::QuicV1, "quic-v1", 0},  {Proto::Ws, "ws", 0},            {Proto::Wss, "wss", 0},
};

const ProtoInfo* by_name(std::string_view n) {
  // An accepted alias. The part is stored under the p2p code, so it prints as "p2p".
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

// Returns the bare value bytes; the length prefix of variable-sized values is added later by
// to_bytes.
Result<Bytes, std::string> value_from_text(const ProtoInfo& p, std::string_view v) {
  switch (p.code) {
    case Proto::Ip4: {
      Bytes b(4);
      // inet_pton needs a NUL-terminated string, which a string_view does not promise.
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
      // from_chars stops at the first non-digit without an error, so "80x" is caught by comparing
      // ptr with the end.
      if (ec != std::errc() || ptr != v.data() + v.size() || port > 65535 || v.empty())
        return Err(bad("bad port '" + std::string(v) + "'"));
      // Ports are stored big-endian: 4001 becomes 0x0F 0xA1.
      return Bytes{uint8_t(port >> 8), uint8_t(port)};
    }
    case Proto::P2p: {
      auto id = PeerId::parse(v);
      if (!id) return Err(bad("bad peer id: " + id.error()));
      return id->bytes();
    }
    // Protocols without a value never get here, as parse skips them. A '/' need not be looked for,
    // because parse has already split the text there.
    default:  // dns names: the same rule as the binary form
      if (v.empty()) return Err(bad("empty dns name"));
      for (char c : v)
        if (uint8_t(c) < 0x20) return Err(bad("bad dns name"));
      return Bytes(v.begin(), v.end());
  }
}

// Relies on the value sizes set by the parsers: 4, 16 and 2 bytes for ip4, ip6 and ports. Nothing
// is checked again here.
std::string value_to_text(const MultiaddrPart& part) {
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
      // An id given in its base32 form therefore prints in base58.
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
      // One '/' at the end is allowed, while an empty name in the middle, as in "/tcp/80//ws", is
      // an error.
      if (slash == std::string_view::npos) break;  // trailing '/'
      return Err(bad("empty protocol name"));
    }
    const ProtoInfo* p = by_name(name);
    if (!p) return Err(bad("unknown protocol '" + std::string(name) + "'"));
    // pos now stands at the start of the value, or of the next name if this protocol has no value.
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
    // For -1 this wraps to a huge number, which the branch below replaces before it is used.
    size_t size = size_t(p->size);
    if (p->size < 0) {
      auto len = read_uvarint(bin.subspan(pos));
      if (len.status != VarintStatus::Ok) return Err(bad("bad value length"));
      pos += len.length;
      size = size_t(len.value);
    }
    // Compared with the remainder, so a huge length in the input cannot overflow pos + size. It
    // must come before the iterators below are formed.
    if (size > bin.size() - pos) return Err(bad("truncated value"));
    MultiaddrPart part{p->code, Bytes(bin.begin() + pos, bin.begin() + pos + size)};
    pos += size;
    if (part.proto == Proto::P2p && !PeerId::from_bytes(part.value)) return Err(bad("bad peer id"));
    if (p->size < 0 && part.proto != Proto::P2p) {
      if (part.value.empty()) return Err(bad("empty dns name"));  // as in the text form
      // A '/' inside a name would make to_string produce text that parses into different parts.
      for (uint8_t c : part.value)
        if (c == '/' || c < 0x20) return Err(bad("bad dns name"));
    }
    m.parts_.push_back(std::move(part));
    if (m.parts_.size() > kMaxMultiaddrParts) return Err(bad("too many components"));
  }
  if (m.parts_.empty()) return Err(bad("no components"));
  return m;
}

// Accepts exactly what from_bytes accepts; the difference is that the reason for a failure is
// dropped.
std::optional<Multiaddr> Multiaddr::from_bytes_lenient(ByteSpan bin) {
  auto m = from_bytes(bin);
  if (!m) return std::nullopt;
  return std::move(*m);
}

Multiaddr Multiaddr::tcp(std::string_view ip, uint16_t port) {
  Multiaddr m;
  // A colon occurs in ip6 text but not in ip4 text, so it decides the family.
  bool v6 = ip.find(':') != std::string_view::npos;
  auto v = value_from_text(*by_code(uint64_t(v6 ? Proto::Ip6 : Proto::Ip4)), ip);
  // An ip that does not parse yields the all-zero address of its family, since this function has
  // no way to report an error.
  m.parts_.push_back({v6 ? Proto::Ip6 : Proto::Ip4, v ? *v : Bytes(v6 ? 16 : 4, 0)});
  m.parts_.push_back({Proto::Tcp, Bytes{uint8_t(port >> 8), uint8_t(port)}});
  return m;
}

std::string Multiaddr::to_string() const {
  std::string s;
  for (auto& part : parts_) {
    s += '/';
    // The lookup cannot return null: part codes come from the table or are constants listed in it.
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
    // Fixed-size values go without a prefix, as from_bytes takes their size from the table.
    if (by_code(uint64_t(part.proto))->size < 0) put_uvarint(out, part.value.size());
    vesk_core::append(out, part.value);
  }
  return out;
}

std::optional<PeerId> Multiaddr::peer_id() const {
  // The first p2p part that holds a valid id wins, wherever it stands in the address.
  for (auto& part : parts_)
    if (part.proto == Proto::P2p) {
      auto id = PeerId::from_bytes(part.value);
      if (id) return *id;
    }
  return std::nullopt;
}

Multiaddr Multiaddr::without_peer_id() const {
  Multiaddr m = *this;
  // Works on a copy and removes a p2p part at the very end; one further forward stays.
  if (!m.parts_.empty() && m.parts_.back().proto == Proto::P2p) m.parts_.pop_back();
  return m;
}

Multiaddr Multiaddr::with_peer_id(const PeerId& id) const {
  // Taking off a trailing id first means it is replaced, not followed by a second one.
  Multiaddr m = without_peer_id();
  m.parts_.push_back({Proto::P2p, id.bytes()});
  return m;
}

std::optional<std::string> Multiaddr::first_ip() const {
  for (auto& part : parts_)
    if (part.proto == Proto::Ip4 || part.proto == Proto::Ip6) return value_to_text(part);
  return std::nullopt;
}

std::optional<Multiaddr::TcpTarget> Multiaddr::tcp_target() const {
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
      // The flag is true for names that must be resolved and false for literal addresses. A
      // dnsaddr host falls to the default and gives no target.
      return TcpTarget{value_to_text(host), port, true};
    default:
      return std::nullopt;
  }
}

}  // namespace vesk_p2p

#include "vesk_blake3/blake3.hpp"

namespace vesk_p2p {

vesk_sqisign::ed25519::KeyPair keypair_from_seed(ByteSpan seed) {
  // Hashing brings a seed of any length to the fixed size of an Ed25519 secret. The same seed
  // gives the same key, so a change here would change every identity derived from a seed.
  auto secret = vesk_blake3::hash(seed);
  auto kp = vesk_sqisign::ed25519::keypair_from_seed(secret);
  // Has to come after the key pair is derived, which reads the secret.
  vesk_core::secure_wipe(secret);
  return kp;
}

std::string peer_id_string(ByteSpan seed) {
  return PeerId::from_ed25519(keypair_from_seed(seed).public_key).to_base58();
}

}  // namespace vesk_p2p
