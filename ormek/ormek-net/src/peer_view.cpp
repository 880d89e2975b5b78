#include "ormek_net/peer_view.hpp"

#include <boost/json.hpp>

#include "vesk_core/hex.hpp"
#include "vesk_codec/json_text.hpp"

namespace ormek_net {
namespace {


std::string hex_lower(const std::array<uint8_t, 32>& b) { return vesk_core::hex_encode(b); }

// An unsigned integer literal that fits 64 bits (no sign, fraction or exponent).
std::optional<uint64_t> as_u64(const boost::json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
  return std::nullopt;
}

}  // namespace

std::optional<std::array<uint8_t, 32>> hex32(std::string_view t) {
  while (t.starts_with("0x")) t.remove_prefix(2);
  if (t.size() != 64) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 32; ++i) {
    int h = nib(t[2 * i]), l = nib(t[2 * i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(h << 4 | l);
  }
  return out;
}

vesk_core::Bytes Heartbeat::encode() const {
  std::string o = "{";
  if (finalized) {
    o += "\"finalized\":";
    o += std::to_string(*finalized);
    o.push_back(',');
  }
  o += "\"height\":";
  o += std::to_string(height);
  o += ",\"network\":";
  vesk_codec::append_json_string(o, network);
  o += ",\"node\":";
  vesk_codec::append_json_string(o, node);
  o += ",\"peers\":";
  o += std::to_string(peers);
  o += ",\"started\":";
  o += started ? "true" : "false";
  if (tip_hash) {
    o += ",\"tip_hash\":\"";
    o += hex_lower(*tip_hash);
    o.push_back('"');
  }
  o += ",\"ts\":";
  o += std::to_string(ts);
  if (wallet_state_root) {
    o += ",\"wallet_state_root\":\"";
    o += hex_lower(*wallet_state_root);
    o.push_back('"');
  }
  o += "}";
  return vesk_core::to_bytes(o);
}

std::optional<Heartbeat> Heartbeat::decode(vesk_core::ByteSpan bytes) {
  boost::json::parse_options opts;
  opts.max_depth = 128;
  boost::system::error_code ec;
  boost::json::monotonic_resource mr;
  auto v = boost::json::parse(vesk_core::as_chars(bytes), ec, &mr, opts);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  // Duplicate names: the last occurrence counts.
  auto member = [&](std::string_view name) -> const boost::json::value* {
    const boost::json::value* found = nullptr;
    for (const auto& kv : o)
      if (kv.key() == name) found = &kv.value();
    return found;
  };
  auto height = as_u64(member("height"));
  if (!height) return std::nullopt;
  Heartbeat h;
  h.height = *height;
  auto text = [&](std::string_view n) {
    auto* m = member(n);
    return m && m->is_string() ? std::string(m->get_string()) : std::string();
  };
  auto hash = [&](std::string_view n) -> std::optional<std::array<uint8_t, 32>> {
    auto* m = member(n);
    return m && m->is_string() ? hex32(m->get_string()) : std::nullopt;
  };
  h.node = text("node");
  h.network = text("network");
  h.ts = as_u64(member("ts")).value_or(0);
  h.peers = as_u64(member("peers")).value_or(0);
  auto* st = member("started");
  h.started = st && st->is_bool() && st->get_bool();
  h.tip_hash = hash("tip_hash");
  h.wallet_state_root = hash("wallet_state_root");
  h.finalized = as_u64(member("finalized"));
  return h;
}

}  // namespace ormek_net
