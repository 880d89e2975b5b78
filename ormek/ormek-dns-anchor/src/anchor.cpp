#include "ormek_dns_anchor/anchor.hpp"

#include <map>

#include "vesk_sqisign/sqisign.hpp"

namespace ormek_dns_anchor {
namespace {
using vesk_core::Err;
using K = AnchorError::Kind;

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<vesk_core::Bytes> hex_decode(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  vesk_core::Bytes out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int h = nib(s[i]), l = nib(s[i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(h << 4 | l));
  }
  return out;
}

AnchorError error(K k, std::string text = {}, size_t len = 0) { return AnchorError{k, std::move(text), len}; }

}  // namespace

std::string AnchorError::to_string() const {
  switch (kind) {
    case K::MissingField: return "missing required field: " + text;
    case K::UnknownVersion: return "unknown version: " + text;
    case K::UnknownRecordType: return "unknown record type: " + text;
    case K::InvalidHeight: return "invalid height: " + text;
    case K::BadDigestLength: return "digest must be 64 hex chars, got " + std::to_string(length);
    case K::SignatureTooShort:
      return "signature too short: " + std::to_string(length) + " bytes (need \u2265200 for SQIsign L5 base64)";
    case K::BadKeyIdLength: return "key ID must be 16 hex chars, got " + std::to_string(length);
    case K::BadBlockHashLength: return "block_hash must be 64 hex chars, got " + std::to_string(length);
    case K::InvalidEpoch: return "invalid epoch: " + text;
    case K::NotSigned: return "not a signed anchor: missing block_hash and/or epoch (legacy roots-only record)";
    case K::BadSignatureBase64: return "signature is not valid base64";
    case K::SqiSignError: return "SQIsign verify error: " + text;
  }
  return {};
}

std::optional<vesk_core::Bytes> decode_base64(std::string_view s) {
  if (s.size() % 4) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  vesk_core::Bytes out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int pad = 0;
    if (last) pad = (s[i + 3] == '=') + (s[i + 2] == '=' && s[i + 3] == '=');
    int v[4];
    for (int k = 0; k < 4 - pad; ++k)
      if ((v[k] = val(s[i + k])) < 0) return std::nullopt;
    if (pad == 0 && last && (s[i + 2] == '=')) return std::nullopt;
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12);
    if (pad < 2) n |= uint32_t(v[2]) << 6;
    if (pad < 1) n |= uint32_t(v[3]);
    // Canonical: the bits below the last full byte must be zero.
    if (pad == 1 && (n & 0xFF)) return std::nullopt;
    if (pad == 2 && (n & 0xFFFF)) return std::nullopt;
    out.push_back(uint8_t(n >> 16));
    if (pad < 2) out.push_back(uint8_t(n >> 8));
    if (pad < 1) out.push_back(uint8_t(n));
  }
  return out;
}

vesk_core::Result<DnsAnchor, AnchorError> decode(std::string_view text) {
  std::map<std::string, std::string, std::less<>> kv;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    auto piece = trim(text.substr(start, end - start));
    if (auto eq = piece.find('='); eq != std::string_view::npos)
      kv[std::string(trim(piece.substr(0, eq)))] = std::string(trim(piece.substr(eq + 1)));
    start = end + 1;
  }
  auto get = [&](const char* k) -> const std::string* {
    auto it = kv.find(k);
    return it == kv.end() ? nullptr : &it->second;
  };
  DnsAnchor a;
  auto* v = get("v");
  if (!v) return Err(error(K::MissingField, "v"));
  if (*v != "ormek1") return Err(error(K::UnknownVersion, *v));
  auto* t = get("t");
  if (!t) return Err(error(K::MissingField, "t"));
  if (*t != "tip" && *t != "genesis") return Err(error(K::UnknownRecordType, *t));
  a.record_type = *t;
  auto* h = get("h");
  if (!h) return Err(error(K::MissingField, "h"));
  auto height = parse_u64(*h);
  if (!height) return Err(error(K::InvalidHeight, *h));
  a.height = *height;
  auto* d = get("d");
  if (!d) return Err(error(K::MissingField, "d"));
  if (d->size() != 64) return Err(error(K::BadDigestLength, {}, d->size()));
  a.digest = *d;
  auto* s = get("s");
  if (!s) return Err(error(K::MissingField, "s"));
  if (s->size() < 200) return Err(error(K::SignatureTooShort, {}, s->size()));
  a.signature = *s;
  auto* k = get("k");
  if (!k) return Err(error(K::MissingField, "k"));
  if (k->size() != 16) return Err(error(K::BadKeyIdLength, {}, k->size()));
  a.key_id = *k;
  if (auto* b = get("b")) {
    if (b->size() != 64) return Err(error(K::BadBlockHashLength, {}, b->size()));
    a.block_hash = *b;
  }
  if (auto* e = get("e")) {
    auto epoch = parse_u64(*e);
    if (!epoch) return Err(error(K::InvalidEpoch, *e));
    a.epoch = *epoch;
  }
  return a;
}

vesk_core::Result<vesk_core::Bytes, AnchorError> signed_message(const DnsAnchor& a) {
  if (!a.block_hash || !a.epoch) return Err(error(K::NotSigned));
  auto bh = hex_decode(*a.block_hash);
  if (!bh || bh->size() != 32) return Err(error(K::BadBlockHashLength, {}, a.block_hash->size()));
  auto dg = hex_decode(a.digest);
  if (!dg || dg->size() != 32) return Err(error(K::BadDigestLength, {}, a.digest.size()));
  vesk_core::Bytes msg = std::move(*bh);
  msg.insert(msg.end(), dg->begin(), dg->end());
  vesk_core::append_le64(msg, a.height);
  vesk_core::append_le64(msg, *a.epoch);
  return msg;
}

vesk_core::Result<bool, AnchorError> verify_signed_anchor(const DnsAnchor& a, vesk_core::ByteSpan public_key) {
  auto msg = signed_message(a);
  if (!msg) return Err(msg.error());
  auto sig = decode_base64(a.signature);
  if (!sig) return Err(error(K::BadSignatureBase64));
  auto r = vesk_sqisign::verify(*msg, *sig, public_key);
  if (!r) return Err(error(K::SqiSignError, r.error()));
  return *r;
}

}  // namespace ormek_dns_anchor
