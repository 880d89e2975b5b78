#include "ormek_node/arms/peer_heights.hpp"

#include <boost/json.hpp>

#include "vesk_core/bytes.hpp"

namespace ormek_node::peer_heights {

namespace {

std::optional<boost::json::object> parse_object(vesk_core::ByteSpan payload) {
  boost::json::parse_options opts;
  opts.max_depth = 128;
  boost::system::error_code ec;
  auto v = boost::json::parse(vesk_core::as_chars(payload), ec, {}, opts);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

bool is_u64(const boost::json::value* v) {
  return v && (v->is_uint64() || (v->is_int64() && v->get_int64() >= 0));
}

}  // namespace

ormek_net::Heartbeat own_heartbeat(const std::string& node_id, uint64_t peers, bool started,
                                   const ormek_pipeline::block::ChainTip& tip, uint64_t unix_ms, std::optional<uint64_t> finalized) {
  ormek_net::Heartbeat hb;
  hb.node = node_id;
  hb.network = kNetwork;
  hb.ts = unix_ms;
  hb.peers = uint32_t(std::min<uint64_t>(peers, UINT32_MAX));
  hb.started = started;
  hb.height = tip.next_height();
  if (!tip.blocks.empty()) {
    hb.tip_hash = tip.tip_hash.value_or(vesk_core::Hash32{});
    hb.wallet_state_root = tip.blocks.back().header.wallet_state_root;
  }
  hb.finalized = finalized;
  return hb;
}

Agreement agreement(const ormek_net::Heartbeat& hb, const ormek_pipeline::block::ChainTip& tip) {
  Agreement a;
  if (hb.height == 0) return a;
  const ormek_chain_log::block::Block* b = tip.at(hb.height - 1);
  if (!b) return a;
  if (hb.tip_hash) a.tip = b->hash() == *hb.tip_hash;
  if (hb.wallet_state_root) a.state_root = b->header.wallet_state_root == *hb.wallet_state_root;
  return a;
}

std::optional<ormek_net::Heartbeat> decode_full(vesk_core::ByteSpan payload) {
  auto o = parse_object(payload);
  if (!o) return std::nullopt;
  auto str = [&](const char* k) { auto* v = o->if_contains(k); return v && v->is_string(); };
  auto u64 = [&](const char* k) { return is_u64(o->if_contains(k)); };
  auto* started = o->if_contains("started");
  if (!str("node") || !str("network") || !u64("peers") || !started || !started->is_bool() || !u64("height") ||
      !u64("ts"))
    return std::nullopt;
  auto hb = ormek_net::Heartbeat::decode(payload);
  if (hb && hb->node.size() > kMaxNodeText) return std::nullopt;
  return hb;
}

uint64_t announced_height(vesk_core::ByteSpan payload) {
  auto o = parse_object(payload);
  if (!o) return 0;
  auto* h = o->if_contains("height");
  if (!is_u64(h)) return 0;
  return h->is_uint64() ? h->get_uint64() : uint64_t(h->get_int64());
}

void HeightClaims::note(const std::string& peer, uint64_t height) {
  auto it = claims_.find(peer);
  if (it != claims_.end()) {
    it->second = height;
    return;
  }
  if (claims_.size() >= kMaxClaimants) return;
  claims_.emplace(peer, height);
}

uint64_t HeightClaims::highest() const {
  uint64_t top = 0;
  for (const auto& [_, h] : claims_) top = std::max(top, h);
  return top;
}

uint64_t HeightClaims::corroborated() const {
  uint64_t first = 0, second = 0;
  for (const auto& [_, h] : claims_) {
    if (h > first) {
      second = first;
      first = h;
    } else if (h > second) {
      second = h;
    }
  }
  return second;
}

}  // namespace ormek_node::peer_heights
