#include "ormek_grandpa/gossip/wire.hpp"

#include <string_view>

#include "vesk_core/hex.hpp"

namespace ormek_grandpa::gossip {

std::vector<uint8_t> write(const Wire& w) { return vesk_codec::to_json(w); }

std::optional<Wire> read(std::span<const uint8_t> bytes) {
  // Messages carry hexadecimal text and integers only: the arena needs no more than the
  // message itself.
  auto r = vesk_codec::from_json<Wire>(bytes, bytes.size() * 2 + 4096);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

namespace {
bool starts_with(std::span<const uint8_t> bytes, std::string_view start) {
  return bytes.size() >= start.size() &&
         std::string_view(reinterpret_cast<const char*>(bytes.data()), start.size()) == start;
}
}  // namespace

bool written_as_commit(std::span<const uint8_t> bytes) { return starts_with(bytes, R"({"grandpa":"commit",)"); }
bool written_as_neighbor(std::span<const uint8_t> bytes) { return starts_with(bytes, R"({"grandpa":"neighbor",)"); }

WireVote wv(const Hash& target_hash, uint64_t target_number, const VoterId& id, const Sig& sig) {
  return WireVote{vesk_core::hex_encode(target_hash), target_number, vesk_core::hex_encode(id),
                  vesk_core::hex_encode(sig)};
}

std::vector<uint8_t> encode_vote(uint64_t set_id, uint64_t round, const SignedMessage& m) {
  VoteMsg v{set_id, round, uint8_t(m.message.kind), wv(m.message.target_hash, m.message.target_number, m.id, m.signature)};
  return write(Wire{std::move(v)});
}

std::optional<Hash> decode_hash(const std::string& text) {
  Hash h{};
  if (!vesk_core::hex_decode_into(text, h).ok()) return std::nullopt;
  return h;
}

std::optional<Parts> parts(const WireVote& v) {
  Parts p;
  p.number = v.number;
  if (!vesk_core::hex_decode_into(v.hash, p.hash).ok()) return std::nullopt;
  if (!vesk_core::hex_decode_into(v.id, p.id).ok()) return std::nullopt;
  if (!vesk_core::hex_decode_into(v.sig, p.sig).ok()) return std::nullopt;
  return p;
}

}  // namespace ormek_grandpa::gossip
