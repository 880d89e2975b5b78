// The GRANDPA gossip messages on "/ormek/g3/finality-votes": one JSON object whose member
// "grandpa" names the kind, the kind's members beside it, in this order when written:
//   "vote"      "set", "round", "phase", "v"
//   "commit"    "set", "round", "hash", "number", "pc"
//   "catch_up"  "set", "round", "base_hash", "base_number", "pv", "pc"
//   "neighbor"  "set", "round", "at"
// and a vote ("v", and each element of "pv"/"pc") as {"hash","number","id","sig"} with
// lower-case hexadecimal text. The reader takes members in any order, skips undeclared ones,
// refuses duplicates, missing members, non-integers and out-of-range integers, also takes
// the positional array form, and refuses nesting of 128 levels. Hexadecimal text is decoded
// only when a vote is taken into use (parts()). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ormek_grandpa/signed.hpp"
#include "vesk_codec/codec.hpp"

namespace ormek_grandpa::gossip {

inline constexpr char kTopic[] = "/ormek/g3/finality-votes";

struct WireVote {
  std::string hash;
  uint64_t number = 0;
  std::string id;
  std::string sig;
  bool operator==(const WireVote&) const = default;
};

struct VoteMsg {
  uint64_t set = 0, round = 0;
  uint8_t phase = 0;
  WireVote v;
  bool operator==(const VoteMsg&) const = default;
};
struct CommitMsg {
  uint64_t set = 0, round = 0;
  std::string hash;
  uint64_t number = 0;
  std::vector<WireVote> pc;
  bool operator==(const CommitMsg&) const = default;
};
struct CatchUpMsg {
  uint64_t set = 0, round = 0;
  std::string base_hash;
  uint64_t base_number = 0;
  std::vector<WireVote> pv, pc;
  bool operator==(const CatchUpMsg&) const = default;
};
struct NeighborMsg {
  uint64_t set = 0, round = 0, at = 0;
  bool operator==(const NeighborMsg&) const = default;
};

struct Wire : std::variant<VoteMsg, CommitMsg, CatchUpMsg, NeighborMsg> {
  using std::variant<VoteMsg, CommitMsg, CatchUpMsg, NeighborMsg>::variant;
  uint64_t set() const { return std::visit([](auto& m) { return m.set; }, *this); }
  uint64_t round() const { return std::visit([](auto& m) { return m.round; }, *this); }
};

constexpr auto vesk_codec_describe(vesk_codec::Tag<WireVote>) {
  using namespace vesk_codec;
  return record<WireVote>("WireVote", field<&WireVote::hash, Text>("hash"), field<&WireVote::number, U64>("number"),
                          field<&WireVote::id, Text>("id"), field<&WireVote::sig, Text>("sig"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<VoteMsg>) {
  using namespace vesk_codec;
  return record<VoteMsg>("Vote", field<&VoteMsg::set, U64>("set"), field<&VoteMsg::round, U64>("round"),
                         field<&VoteMsg::phase, U8>("phase"), field<&VoteMsg::v, Nested>("v"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<CommitMsg>) {
  using namespace vesk_codec;
  return record<CommitMsg>("Commit", field<&CommitMsg::set, U64>("set"), field<&CommitMsg::round, U64>("round"),
                           field<&CommitMsg::hash, Text>("hash"), field<&CommitMsg::number, U64>("number"),
                           field<&CommitMsg::pc, List<Nested>>("pc"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<CatchUpMsg>) {
  using namespace vesk_codec;
  return record<CatchUpMsg>("CatchUp", field<&CatchUpMsg::set, U64>("set"), field<&CatchUpMsg::round, U64>("round"),
                            field<&CatchUpMsg::base_hash, Text>("base_hash"),
                            field<&CatchUpMsg::base_number, U64>("base_number"),
                            field<&CatchUpMsg::pv, List<Nested>>("pv"), field<&CatchUpMsg::pc, List<Nested>>("pc"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<NeighborMsg>) {
  using namespace vesk_codec;
  return record<NeighborMsg>("Neighbor", field<&NeighborMsg::set, U64>("set"),
                             field<&NeighborMsg::round, U64>("round"), field<&NeighborMsg::at, U64>("at"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<Wire>) {
  using namespace vesk_codec;
  return internal_enum<Wire>("Wire", "grandpa", variant<VoteMsg>("vote"), variant<CommitMsg>("commit"),
                             variant<CatchUpMsg>("catch_up"), variant<NeighborMsg>("neighbor"));
}

// Compact JSON of any message.
std::vector<uint8_t> write(const Wire& w);
// One message, or nullopt (the refusal is silent by design: nobody is told why).
std::optional<Wire> read(std::span<const uint8_t> bytes);
// Whether the payload starts as this system's writer starts a "commit" (a "neighbor"),
// without reading it: a cheap look for callers that treat the kind apart (commits are
// hurried along; a neighbor message goes no further than the sender's own peers). Other
// spellings of the kind answer false (and are still read as that kind by read()).
bool written_as_commit(std::span<const uint8_t> bytes);
bool written_as_neighbor(std::span<const uint8_t> bytes);

WireVote wv(const Hash& target_hash, uint64_t target_number, const VoterId& id, const Sig& sig);
// A "vote" message of a signed round message; empty only should writing ever fail.
std::vector<uint8_t> encode_vote(uint64_t set_id, uint64_t round, const SignedMessage& m);

// A decoded vote: 32-byte hash and id, 64-byte signature (hex of either case).
struct Parts {
  Hash hash{};
  uint64_t number = 0;
  VoterId id{};
  Sig sig{};
  SignedVote as_vote() const { return {hash, number, sig, id}; }
};
std::optional<Parts> parts(const WireVote& v);
std::optional<Hash> decode_hash(const std::string& text);

}  // namespace ormek_grandpa::gossip
