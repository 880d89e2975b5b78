// GossipTransport: carries the GRANDPA messages of "/ormek/g3/finality-votes". It checks
// every vote (membership and signature, under the voter set and context it was given)
// before it keeps or forwards it, buffers votes per round and replays a round's buffer to
// each new subscriber, answers a peer that is behind with a "catch_up" of the last
// completed round (at most once per second), and keeps that round in grandpa-round.json.
// tick() sends a "neighbor", then again only the held votes of its current and previous
// round that some peer still needs: a peer is known by its "neighbor" messages (its round)
// and by the votes it sent; a vote goes out again while a peer in that round or behind is
// not known to hold it. A vote sent, or taken in from gossip (which carries it to every
// peer alike), counts as held by every such peer. What a peer is
// known to hold is forgotten kResendTicks ticks later: a peer still in that round by then
// (restarted, or it lost them) gets the round's votes again. A peer whose round goes back
// (a restart) is known to hold nothing; one silent for kPeerTicks ticks is forgotten.
// Bounds: rounds outside my_round − 8 … my_round + 64 are dropped; per round, kind and voter
// at most two distinct messages are kept (the second is evidence of an equivocation);
// commits and catch-ups with a non-member, more than two votes of one voter or more votes
// than twice the voters are dropped, and commits below threshold weight too. Their
// signatures are checked by the voter's thread, which a flood of forged ones can outrun:
// at most kMaxGlobalQueued of them wait per subscriber, the oldest dropped first.
// Thread-safe: two locks, never held together (`inner` for all gossip state, the round-file
// lock for the path and its writes); publish is never called with `inner` held.
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ormek_grandpa/channel.hpp"
#include "ormek_grandpa/gossip/wire.hpp"
#include "ormek_grandpa/signed.hpp"
#include "vesk_grandpa/voter_set.hpp"

namespace ormek_grandpa {

struct GlobalCommit {
  uint64_t round = 0;
  Commit commit;
};
using GlobalMsg = std::variant<GlobalCommit, CatchUp>;

namespace gossip {

struct CompletedRound {
  uint64_t round = 0;
  Hash base_hash{};
  uint64_t base_number = 0;
  std::vector<SignedMessage> votes;
};

// Who may vote and on which chain: what the transport checks votes against.
struct VoteChecks {
  std::shared_ptr<const vesk_grandpa::VoterSet> voters;
  Hash context{};
};

// Messages and bytes of the topic's payloads by kind, taken in (every copy on_wire is
// given) and sent (every publish). `Resent`: votes the tick sent again (out only; they
// are not counted under their kind).
struct TrafficCount {
  uint64_t messages = 0;
  uint64_t bytes = 0;
};
struct Traffic {
  enum Kind : size_t { Prevote, Precommit, PrimaryPropose, Commit, Neighbor, CatchUp, Resent, kKinds };
  static constexpr std::array<const char*, kKinds> kNames{"prevote", "precommit", "propose", "commit",
                                                          "neighbor", "catch-up", "resent"};
  std::array<TrafficCount, kKinds> in{}, out{};
};

class GossipTransport {
 public:
  static constexpr uint64_t kRoundsBehind = 8;
  static constexpr uint64_t kRoundsAhead = 64;
  // Peers tracked from their "neighbor" messages, and how many ticks one stays tracked
  // without being heard. An author is free to mint, so the table is bounded; a full table
  // gives way to its stalest entry.
  static constexpr size_t kMaxPeers = 256;
  static constexpr uint64_t kPeerTicks = 8;
  static constexpr uint64_t kResendTicks = 4;
  static constexpr size_t kMaxGlobalQueued = 4096;

  using Publish = std::function<void(std::vector<uint8_t>)>;

  static std::shared_ptr<GossipTransport> create(uint64_t set_id, Publish publish, VoteChecks checks,
                                                 const TimeSource& time = system_time());

  // --- the voter environment's side ---
  Channel<SignedMessage>::Receiver subscribe_round(uint64_t round);
  void broadcast_round(uint64_t round, const SignedMessage& m);
  Channel<GlobalMsg>::Receiver subscribe_global();
  void broadcast_global(uint64_t round, const Commit& commit);
  void note_completed(uint64_t round, const Hash& base_hash, uint64_t base_number, const std::vector<SignedMessage>& votes);

  // --- the node's side ---
  std::optional<uint64_t> use_round_file(const std::filesystem::path& path);
  // `from`: the peer that wrote the payload (its gossip author); empty when unknown, and
  // then the payload teaches nothing about who holds what.
  void on_wire(std::span<const uint8_t> payload, std::string_view from = {});
  void tick();
  std::optional<CompletedRound> completed() const;
  std::optional<uint64_t> completed_round() const;
  uint64_t my_round() const;
  // (target number, kind byte, first byte of the voter id) per buffered message.
  std::vector<std::tuple<uint64_t, uint8_t, uint8_t>> round_summary(uint64_t round) const;
  // Takes an own vote into the buffers (re-announcement after a restart) and publishes it.
  void reannounce(uint64_t round, const SignedMessage& m);

  std::vector<uint8_t> catch_up_wire(uint64_t round, const Hash& base_hash, uint64_t base_number,
                                     const std::vector<SignedMessage>& votes) const;
  void maybe_catch_up(uint64_t peer_round);
  uint64_t set_id() const noexcept { return set_id_; }
  const VoteChecks& checks() const noexcept { return checks_; }
  // Total buffered messages over all rounds, and payloads remembered for them (for tests and
  // the flood bound).
  size_t buffered() const;
  size_t remembered() const;
  // Peers tracked, and the held-vote marks kept for them over all rounds (the memory bound).
  size_t peers() const;
  size_t known_marks() const;
  Traffic traffic() const;

 private:
  struct PayloadHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct RoundBuf {
    std::vector<SignedMessage> messages;
    std::vector<Channel<SignedMessage>::Sender> subscribers;
  };
  // What this node knows of one peer: its round (from its last "neighbor"), the tick it
  // was last heard at, and per round the tick at which it was last known to hold each
  // buffered message (by its index in the round's buffer). A round's marks never
  // outnumber its buffer.
  struct PeerView {
    static constexpr uint64_t kNever = ~uint64_t{0};
    uint64_t round = 0;
    uint64_t heard = 0;
    std::map<uint64_t, std::vector<uint64_t>> known;
    bool holds(uint64_t r, size_t i, uint64_t now) const {
      auto it = known.find(r);
      if (it == known.end() || i >= it->second.size() || it->second[i] == kNever) return false;
      return now - it->second[i] < kResendTicks;
    }
    void mark(uint64_t r, size_t i, size_t buffer_size, uint64_t now) {
      auto& v = known[r];
      if (v.size() < buffer_size) v.resize(buffer_size, kNever);
      if (i < v.size()) v[i] = now;
    }
  };
  struct Inner {
    std::vector<Channel<GlobalMsg>::Sender> global_subscribers;
    std::optional<CompletedRound> completed;
    std::optional<Clock::time_point> last_catch_up;
    std::map<uint64_t, RoundBuf> rounds;
    uint64_t my_round = 0;
    // The exact bytes of every vote payload whose message went into the buffers, with its
    // round. Every tick of every peer sends again all it holds, so most payloads arrive
    // many times over; the same bytes again are answered from here without reading them
    // (an equal message written differently still takes the full path). One entry per
    // buffered message at most; removed with its round.
    struct Remembered {
      uint64_t round = 0;
      size_t index = 0;  // in the round's buffer
    };
    std::unordered_map<std::string, Remembered, PayloadHash, std::equal_to<>> payloads;
    std::unordered_map<std::string, PeerView, PayloadHash, std::equal_to<>> peers;
    uint64_t ticks = 0;
    // Takes one checked message into the buffers; lock held. True when it was appended.
    bool accept(uint64_t round, const SignedMessage& m);
    void remember(std::span<const uint8_t> payload, uint64_t round);
    // The peer, when tracked, holds message `index` of the round.
    void holds(std::string_view peer, uint64_t round, size_t index);
    // A peer's "neighbor": tracks it (evicting the stalest when full) at its round.
    void heard(std::string_view peer, uint64_t round);
    // Every tracked peer in the round or behind now holds message `index` of it.
    void sent(uint64_t round, size_t index);
    // Drops the marks of rounds below `floor` (their buffers are gone).
    void forget_below(uint64_t floor);
  };

  GossipTransport(uint64_t set_id, Publish publish, VoteChecks checks, const TimeSource& time)
      : publish_(std::move(publish)), set_id_(set_id), checks_(std::move(checks)), time_(time) {}
  bool vote_ok(uint64_t round, const SignedMessage& m) const;
  bool structure_ok(const std::vector<SignedVote>& a, const std::vector<SignedVote>* b) const;
  void send_global(const GlobalMsg& g);
  void count(bool out, size_t kind, size_t bytes);
  // Publishes and counts.
  void send(size_t kind, std::vector<uint8_t> bytes);
  void write_round_file(const CompletedRound& c);

  Publish publish_;
  uint64_t set_id_;
  VoteChecks checks_;
  const TimeSource& time_;
  mutable std::mutex inner_mu_;
  Inner inner_;
  std::mutex file_mu_;
  std::optional<std::filesystem::path> round_file_;
  // Messages then bytes, per kind, in then out.
  std::array<std::atomic<uint64_t>, 4 * Traffic::kKinds> counts_{};
};

}  // namespace gossip
}  // namespace ormek_grandpa
