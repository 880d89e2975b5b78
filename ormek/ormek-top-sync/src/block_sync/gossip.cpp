#include "ormek_top_sync/block_sync/gossip.hpp"

#include <cstring>

#include "ormek_header/header_decode.hpp"

namespace ormek_top_sync::block_sync::gossip {

namespace {

using vesk_codec::JsonValue;

bool is_record_frame(ByteSpan p) { return p.size() >= 10 && p[0] == 0xB5 && (p[1] == 1 || p[1] == 2); }

std::optional<uint64_t> value_height(const JsonValue& v) {
  if (auto it = v.members.find("header"); it != v.members.end() && it->second.kind == JsonValue::Kind::Object) {
    if (auto hi = it->second.members.find("height"); hi != it->second.members.end())
      if (auto n = verify::json_u64(hi->second)) return n;
  }
  if (auto it = v.members.find("header_json"); it != v.members.end() && it->second.kind == JsonValue::Kind::String) {
    auto h = ormek_header::decode_header_json_text(it->second.text);
    if (h.ok()) return h->height;
  }
  return std::nullopt;
}

Intake read_json(ByteSpan text) {
  Intake out;
  auto v = vesk_codec::from_json<JsonValue, vesk_codec::GenericJson>(std::span<const uint8_t>(text));
  if (!v.ok() || v->kind != JsonValue::Kind::Object) return out;
  if (v->members.count("sync_from")) return out;
  out.kind = Intake::Kind::Value;
  out.height = value_height(*v);
  out.value = std::move(*v);
  return out;
}

}  // namespace

Intake read_gossip_payload(ByteSpan payload) {
  if (!payload.empty() && payload[0] == 'Z') {
    auto body = verify::zstd_decompress_body(payload.subspan(1));
    if (!body) return {};
    return read_json(*body);
  }
  if (is_record_frame(payload)) {
    Intake out;
    out.kind = Intake::Kind::Record;
    uint64_t h = 0;
    for (int i = 9; i >= 2; --i) h = (h << 8) | payload[size_t(i)];
    out.height = h;
    return out;
  }
  return read_json(payload);
}

DrainPass drain_gossip(const std::function<std::optional<std::pair<std::string, Bytes>>()>& next,
                       const GossipSink& sink) {
  DrainPass pass;
  while (pass.taken < kMaxMessagesPerPass) {
    auto msg = next();
    if (!msg) break;
    ++pass.taken;
    const ByteSpan payload(msg->second);
    Intake in = read_gossip_payload(payload);
    if (in.kind == Intake::Kind::Drop) continue;
    if (in.height && *in.height > pass.announced) pass.announced = *in.height;
    if (pass.ingests >= kMaxIngestsPerPass) continue;
    ++pass.ingests;
    if (in.kind == Intake::Kind::Record) {
      if (sink.record) sink.record(payload);
    } else if (sink.value) {
      sink.value(in.value);
    }
  }
  return pass;
}

std::string_view peer_label(std::string_view addr, const BootstrapHosts& hosts) {
  for (size_t i = 0; i < hosts.address.size(); ++i)
    if (!hosts.address[i].empty() && addr.find(hosts.address[i]) != std::string_view::npos) return kBootstrapLabels[i];
  return "peer";
}

std::string connect_line(std::string_view label, std::string_view peer, std::string_view addr, uint64_t before,
                         uint64_t after) {
  std::string l(label);
  if (l.size() < 8) l.append(8 - l.size(), ' ');
  return "[mesh] \xEF\xBC\x8B" "CONNECT " + l + " " + std::string(peer) + " @ " + std::string(addr) + "   peers " +
         std::to_string(before) + "\xE2\x86\x92" + std::to_string(after);
}

std::string drop_line(std::string_view peer, uint64_t before, uint64_t after) {
  return "[mesh] \xEF\xBC\x8D" "DROP    " + std::string(peer) + "   peers " + std::to_string(before) + "\xE2\x86\x92" +
         std::to_string(after) + (after == 0 ? "   \xE2\x9A\xA0 MESH EMPTY \xE2\x80\x94 no peers" : "");
}

std::string dial_fail_line(std::string_view peer, std::string_view error) {
  return "[mesh] \xE2\x9C\x97" "DIAL-FAIL " + std::string(peer) + " \xE2\x80\x94 " + std::string(error);
}

std::string inbound_fail_line(std::string_view addr, std::string_view error) {
  return "[mesh] \xE2\x9C\x97" "INBOUND-FAIL " + std::string(addr) + " \xE2\x80\x94 " + std::string(error);
}

}  // namespace ormek_top_sync::block_sync::gossip
