/*
 * Converts small auxiliary records to and from text: the peers manifest, the backfill request,
 * state roots, a release digest and tip-proof errors. Writers push members through a JsonWriter
 * over a Sink, or let a record description drive the codec. Readers take a JsonReader standing at
 * one value and return false once the reader holds the error. Both directions of the endpoint
 * member rest on one pair of socket address functions, so its written and accepted forms are
 * settled there. Nothing is kept between calls.
 */
#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "ormek_header/handshake_forms.hpp"
#include "ormek_header/small_records.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_header::aux {

namespace {

using vesk_codec::JsonReader;
using vesk_codec::JsonWriter;

// A 32-byte key written as standard Base64 with padding (44 characters).
struct Base64Key {
  // The loop turns the first 30 bytes into ten groups of four characters and leaves i at 30. The
  // code after it assumes exactly two bytes remain, giving three characters and one '=', 44 in
  // all. A key of another length would need a different tail.
  static void json_write(JsonWriter& w, const std::array<uint8_t, 32>& k) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    s.reserve(44);
    size_t i = 0;
    for (; i + 3 <= k.size(); i += 3) {
      const uint32_t v = (uint32_t(k[i]) << 16) | (uint32_t(k[i + 1]) << 8) | k[i + 2];
      for (int sh = 18; sh >= 0; sh -= 6) s += kAlphabet[(v >> sh) & 63];
    }
    // The two bytes fill the top 16 bits of a 24-bit group, so the third character carries four
    // data bits and two zero bits. Bytes 255, 255 give v = 0xFFFF00, indexes 63, 63, 60, and the
    // text "//8=".
    const uint32_t v = (uint32_t(k[i]) << 16) | (uint32_t(k[i + 1]) << 8);  // 32 = 30 + 2
    s += kAlphabet[(v >> 18) & 63];
    s += kAlphabet[(v >> 12) & 63];
    s += kAlphabet[(v >> 6) & 63];
    s += '=';
    w.string(s);
  }
};

// Has a write side only; the manifest's endpoint is read by read_endpoint instead.
struct SocketAddressText {
  static void json_write(JsonWriter& w, const SocketAddress& a) { w.string(socket_address_text(a)); }
};

}  // namespace

// The two keys have different forms: public_key is Base64 text, while preshared_key uses the
// Bytes<32> codec that read_preshared_key also reads with. Changing either codec changes the
// manifest format.
constexpr auto vesk_codec_describe(vesk_codec::Tag<WgPeer>) {
  using namespace vesk_codec;
  return record<WgPeer>("WgPeer", field<&WgPeer::public_key, Base64Key>("public_key"),
                        field<&WgPeer::preshared_key, Optional<vesk_codec::Bytes<32>>>("preshared_key"),
                        field<&WgPeer::endpoint, Optional<SocketAddressText>>("endpoint"),
                        field<&WgPeer::allowed_ips, List<Text>>("allowed_ips"),
                        field<&WgPeer::persistent_keepalive, Optional<U16>>("persistent_keepalive"));
}

// ---- handshake

void write_handshake(JsonWriter& w, const EphemeralSessionHandshakeV0& h) { vesk_codec::Nested::json_write(w, h); }

// Goes through the same Nested codec as write_handshake, so the written and read forms of the
// member stay in step.
bool read_optional_handshake(JsonReader& r, std::optional<EphemeralSessionHandshakeV0>& out) {
  return vesk_codec::Optional<vesk_codec::Nested>::json_read(r, out);
}

// ---- socket addresses

std::string socket_address_text(const SocketAddress& a) {
  // INET6_ADDRSTRLEN covers the longest text of either family with its terminator, so inet_ntop
  // has room in both branches.
  char buf[INET6_ADDRSTRLEN] = {};
  std::string out;
  if (!a.v6) {
    inet_ntop(AF_INET, a.ip.data(), buf, sizeof buf);
    out = buf;
  } else {
    inet_ntop(AF_INET6, a.ip.data(), buf, sizeof buf);  // RFC 5952 form, lower case
    out = "[";
    out += buf;
    // The scope is printed as a decimal number: fe80::1 with scope 3 and port 51820 becomes
    // "[fe80::1%3]:51820".
    if (a.scope_id != 0) out += "%" + std::to_string(a.scope_id);
    out += "]";
  }
  return out + ":" + std::to_string(a.port);
}

// A leading '[' alone decides the family. Every refusal returns before the record is handed out,
// so a caller gets a complete address or none.
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress a;
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // The bound on close + 1 is tested before that character is read. In "[::1]:80" close is 4, so
    // the host is the three characters from 1 and the port starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    a.v6 = true;
    const size_t pct = host.find('%');
    if (pct != std::string_view::npos) {
      const std::string_view scope = host.substr(pct + 1);
      auto [p, ec] = std::from_chars(scope.data(), scope.data() + scope.size(), a.scope_id);
      // The whole scope must be one decimal number that fits 32 bits; an empty scope, a trailing
      // character or an interface name is refused. "%0" is accepted, but socket_address_text will
      // not print it again.
      if (scope.empty() || ec != std::errc() || p != scope.data() + scope.size()) return std::nullopt;
      host = host.substr(0, pct);
    }
  } else {
    // IPv6 without brackets also lands here: "::1:80" splits into "::1" and "80", and the host
    // then fails as IPv4.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Five digits at most keep p at or below 99999, so the sum cannot overflow before the range
  // test. Leading zeros within that length pass: "00080" is port 80.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + unsigned(c - '0');
  }
  if (p > 65535) return std::nullopt;
  a.port = uint16_t(p);
  // inet_pton needs a terminated string, which a string_view does not promise. For IPv4 it fills
  // only the first four bytes; the other twelve stay zero, which the defaulted equality relies on.
  const std::string h(host);
  if (inet_pton(a.v6 ? AF_INET6 : AF_INET, h.c_str(), a.ip.data()) != 1) return std::nullopt;
  return a;
}

// ---- manifest

vesk_core::Bytes write_peers_manifest(const std::vector<WgPeer>& peers) {
  return vesk_codec::to_json<vesk_codec::List<vesk_codec::Nested>>(peers, true);
}

// Null is a valid value and clears out. A wrong type or a broken string leaves out as it was,
// whereas text that is no address empties it, because the assignment comes before the test.
bool read_endpoint(JsonReader& r, std::optional<SocketAddress>& out) {
  const int c = r.peek();
  if (c == 'n') {
    if (!r.literal("null")) return false;
    out.reset();
    return true;
  }
  if (c != '"') return vesk_codec::detail::json_type_error(r, "socket address");
  std::string_view s;
  if (!r.str(s)) return false;
  out = parse_socket_address(s);
  if (!out) return r.fail_here("invalid socket address syntax");
  return true;
}

bool read_preshared_key(JsonReader& r, std::optional<std::array<uint8_t, 32>>& out) {
  return vesk_codec::Optional<vesk_codec::Bytes<32>>::json_read(r, out);
}

bool read_keepalive(JsonReader& r, std::optional<uint16_t>& out) {
  return vesk_codec::Optional<vesk_codec::U16>::json_read(r, out);
}

// ---- backfill request

vesk_core::Bytes write_backfill_request(const BackfillReq& q) {
  vesk_core::Bytes out;
  vesk_codec::Sink s(out);
  JsonWriter w(s);
  // The first four members are written unconditionally, so "from" is always the first and every
  // later key can pass false. A default request for 5 to 9 is
  // {"from":5,"to":9,"headers_only":false,"codec":0}.
  w.begin_object();
  w.key("from", true);
  w.u64(q.from);
  w.key("to", false);
  w.u64(q.to);
  w.key("headers_only", false);
  w.boolean(q.headers_only);
  w.key("codec", false);
  w.u64(q.codec);
  if (q.handshake) {
    w.key("handshake", false);
    write_handshake(w, *q.handshake);
  }
  if (q.zstd) {
    w.key("zstd", false);
    w.boolean(true);
  }
  // Presence is tested, not content: an empty list is still written, as is a max_bytes of 0. The
  // flags zstd and raw differ, being left out when false.
  if (q.by_hash) {
    w.key("by_hash", false);
    vesk_codec::List<vesk_codec::Text>::json_write(w, *q.by_hash);
  }
  if (q.raw) {
    w.key("raw", false);
    w.boolean(true);
  }
  if (q.max_bytes) {
    w.key("max_bytes", false);
    w.u64(*q.max_bytes);
  }
  w.end_object(false);
  // The sink is still alive at the return, so it is finished explicitly before out is handed over.
  s.finish();
  return out;
}

bool read_max_bytes(JsonReader& r, std::optional<uint64_t>& out) {
  return vesk_codec::Optional<vesk_codec::U64>::json_read(r, out);
}

bool read_by_hash(JsonReader& r, std::optional<std::vector<std::string>>& out) {
  return vesk_codec::Optional<vesk_codec::List<vesk_codec::Text>>::json_read(r, out);
}

bool read_flag(JsonReader& r, bool& out) { return vesk_codec::Bool::json_read(r, out); }

// ---- state roots, release digest

std::string write_state_roots(const StateRoots& roots) {
  vesk_core::Bytes out;
  {
    // The inner block ends the sink's life before out is copied into the string below.
    vesk_codec::Sink s(out);
    JsonWriter w(s);
    w.begin_object();
    // Names, order and the Bytes<32> codec repeat the StateRoots description in the header; a
    // change to one needs the same change in the other to keep both forms equal.
    const std::pair<const char*, const std::array<uint8_t, 32>*> members[] = {
        {"wallet_state_root", &roots.wallet_state_root},
        {"dex_state_root", &roots.dex_state_root},
        {"event_log_root", &roots.event_log_root},
        {"contract_state_root", &roots.contract_state_root}};
    bool first = true;
    for (const auto& [name, value] : members) {
      w.key(name, first);
      vesk_codec::Bytes<32>::json_write(w, *value);
      first = false;
    }
    w.end_object(false);
  }
  return std::string(out.begin(), out.end());
}

// Type, hex syntax and length are checked in that order, and out is written only after all three
// pass. The text "abcd" decodes to two bytes and is refused with "got 2".
bool read_hex_digest32(JsonReader& r, std::array<uint8_t, 32>& out) {
  if (r.peek() != '"') return vesk_codec::detail::json_type_error(r, "a string");
  std::string_view s;
  if (!r.str(s)) return false;
  auto bytes = vesk_core::hex_decode(s);
  if (!bytes.ok()) return r.fail_here(bytes.error().to_string());
  if (bytes->size() != 32) return r.fail_here("blake3 hex must decode to 32 bytes, got " + std::to_string(bytes->size()));
  std::memcpy(out.data(), bytes->data(), 32);
  return true;
}

// ---- tip-proof error

std::string_view tip_proof_flavor_name(TipProofFlavor f) noexcept {
  switch (f) {
    case TipProofFlavor::Blake3Fingerprint: return "Blake3Fingerprint";
    case TipProofFlavor::SqiSignBlob: return "SqiSignBlob";
    case TipProofFlavor::StarkRecursive: return "StarkRecursive";
  }
  // Reached only for a value outside the enumerators. Leaving out a default case lets compilers
  // warn when a new flavor is not handled above.
  return {};
}

namespace {
// Bytes are printed in decimal: 1 and 255 give "[1, 255]", and an empty list gives "[]".
std::string byte_list(const vesk_core::Bytes& b) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(b[i]);
  }
  return s + "]";
}
}  // namespace

std::string debug_string(const TipProofError& e) {
  using K = TipProofError::Kind;
  switch (e.kind) {
    case K::WrongVersion:
      return "WrongVersion { expected: " + std::to_string(e.expected) + ", got: " + std::to_string(e.got) + " }";
    case K::WrongNetworkId:
      return "WrongNetworkId { expected: " + byte_list(e.expected_id) + ", got: " + byte_list(e.got_id) + " }";
    case K::SigLengthMismatch:
      return "SigLengthMismatch { flavor: " + std::string(tip_proof_flavor_name(e.flavor)) +
             ", expected: " + std::to_string(e.expected) + ", got: " + std::to_string(e.got) + " }";
    case K::Blake3Mismatch: return "Blake3Mismatch";
    case K::NotImplemented: return "NotImplemented(" + std::string(tip_proof_flavor_name(e.flavor)) + ")";
    case K::SqiSignInvalid: return "SqiSignInvalid";
    case K::SqiSignBackend: {
      std::string s = "SqiSignBackend(";
      // The backend text goes through the debug string writer here, while display_string appends
      // it unchanged.
      vesk_codec::append_debug_str(s, e.backend);
      return s + ")";
    }
  }
  return {};
}

std::string display_string(const TipProofError& e) {
  using K = TipProofError::Kind;
  switch (e.kind) {
    case K::WrongVersion:
      return "wrong version: expected " + std::to_string(e.expected) + ", got " + std::to_string(e.got);
    case K::WrongNetworkId:
      return "network id mismatch: expected " + byte_list(e.expected_id) + ", got " + byte_list(e.got_id);
    case K::SigLengthMismatch:
      return "signature length: flavor " + std::string(tip_proof_flavor_name(e.flavor)) + " expected " +
             std::to_string(e.expected) + ", got " + std::to_string(e.got);
    case K::Blake3Mismatch: return "blake3 fingerprint mismatch \u2014 wire bit-rot or non-canonical encoding";
    case K::NotImplemented: return "flavor not yet implemented: " + std::string(tip_proof_flavor_name(e.flavor));
    case K::SqiSignInvalid: return "sqisign signature did not verify under the producer key";
    case K::SqiSignBackend: return "sqisign backend error: " + e.backend;
  }
  return {};
}

}  // namespace ormek_header::aux
