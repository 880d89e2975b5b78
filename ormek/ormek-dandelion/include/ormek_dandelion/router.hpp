// The Dandelion relay's decisions: whether a transaction starts or continues a stem
// through one peer, is fluffed (applied here and published on the transactions topic)
// or dropped as already seen, and the embargo fail-safe that fluffs a stem nobody
// fluffed. No thread, clock or socket: the caller passes the connected peers and the
// current instant to every call and carries out the effects through `RelayEffects`,
// so the whole behaviour runs under a fake clock in tests.
//
// Memory is bounded against a peer that streams fresh transactions: the seen set, the
// embargo table and the stash each keep at most a fixed number of entries (and bytes),
// dropping the oldest first.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "vesk_core/bytes.hpp"

namespace ormek_dandelion {

using Bytes = vesk_core::Bytes;
using Hash32 = vesk_core::Hash32;
using Instant = std::chrono::steady_clock::time_point;
// A peer by the text form of its id; the relay never needs more of it.
using PeerKey = std::string;

inline constexpr std::string_view kTxTopic = "/ormek/g3/txs";

struct Settings {
  std::chrono::seconds epoch{600};
  std::chrono::seconds embargo{30};
  std::chrono::seconds seen_ttl{300};
  double stem_probability = 0.9;
  double forward_probability = 0.75;
  uint8_t max_hops = 5;
  // Bounds (oldest out).
  size_t max_seen = 65536;
  size_t max_embargoed = 4096;
  size_t max_stash = 4096;
  size_t max_stash_bytes = size_t(64) << 20;
};

// Commands the relay serves, in the order they arrive. `bytes` is an encoded RelayedTx
// and `id` its relay id.
struct Local { Bytes bytes; Hash32 id{}; };
struct StemIn { Bytes bytes; Hash32 id{}; uint8_t hop = 0; };
struct FluffIn { Bytes bytes; Hash32 id{}; };
using Cmd = std::variant<Local, StemIn, FluffIn>;

struct Stem { PeerKey peer; uint8_t hop = 0; };
struct Fluff {};
struct Drop {};
// Nothing to do: the command was not admissible (a forged id or an undecodable or
// badly signed payload) and left no trace.
struct Ignore {};
// A transaction first seen on the topic: applied here, not published again.
struct Applied {};
using Action = std::variant<Stem, Fluff, Drop, Ignore, Applied>;

// What carrying out an action needs from the node.
class RelayEffects {
 public:
  virtual ~RelayEffects() = default;
  // Decodes the bytes and hands the transaction to the mempool or the shielded bridge;
  // failures end silently.
  virtual void apply_locally(const Bytes& relayed) = 0;
  // Publishes on the transactions topic; the error text on failure.
  virtual std::optional<std::string> publish(std::string_view topic, const Bytes& relayed) = 0;
  // Sends one encoded stem message to `peer`, not waiting for the outcome.
  virtual void send_stem(const PeerKey& peer, Bytes stem_message) = 0;
  // One line of the relay's log, without its line feed.
  virtual void log(const std::string& line) = 0;
};

// Relay ids are BLAKE3 outputs checked or computed here, so their first bytes hash well.
struct IdHash {
  size_t operator()(const Hash32& h) const noexcept {
    size_t v;
    static_assert(sizeof v <= 32);
    __builtin_memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

// The first 8 lower-case hex digits of a relay id.
std::string log_id(const Hash32& id);

// A uniform draw in [0, 1): a 64-bit random value shifted right by 11, times 2^-53.
double unit_draw(uint64_t random64) noexcept;

// The routing state: the stem peer of the current epoch and the seen set.
class DandelionRouter {
 public:
  using Random = std::function<uint64_t()>;
  DandelionRouter(Settings s, Instant now, Random random);

  // Marks `id` seen at `now`; false when it already was.
  bool mark_seen(const Hash32& id, Instant now);
  // The stem peer: kept for one epoch (connected or not), else a uniform pick from
  // `peers` (which must not be empty).
  PeerKey choose_stem_peer(const std::vector<PeerKey>& peers, Instant now);
  void clear_stem_peer() { stem_peer_.reset(); }
  // Forgets ids first seen at least seen_ttl ago.
  void expire_seen(Instant now);

  double draw() { return unit_draw(random_()); }
  const std::optional<PeerKey>& stem_peer() const { return stem_peer_; }
  size_t seen_size() const { return seen_.size(); }
  const Settings& settings() const { return s_; }

 private:
  uint64_t bounded(uint64_t n);

  Settings s_;
  Random random_;
  std::optional<PeerKey> stem_peer_;
  Instant epoch_started_;
  std::unordered_map<Hash32, Instant, IdHash> seen_;
  std::deque<std::pair<Instant, Hash32>> seen_order_;  // first-seen order
};

// The relay: routing decisions plus the embargo table and the stash of transactions
// this node stemmed. Only one task drives it; no lock.
class Relay {
 public:
  // `admissible` says whether a payload may be relayed at all (decodes as a relayed
  // transaction and, for a transparent one, its signature verifies); see
  // `relayed_payload_admissible`.
  using Admissible = std::function<bool(const Bytes&)>;
  Relay(Settings s, Instant now, DandelionRouter::Random random, RelayEffects& fx, Admissible admissible);

  // Decides on one command with the peers connected now, then carries it out.
  Action handle(Cmd cmd, const std::vector<PeerKey>& peers, Instant now);
  // The 5-second tick: force-fluffs stems stalled for the embargo, expires seen ids.
  void tick(Instant now);

  // Carries out one action.
  void act(const Action& a, const Hash32& id, const Bytes& bytes);
  // Applies locally, then publishes on the transactions topic.
  void fluff(const Bytes& bytes);

  const DandelionRouter& router() const { return router_; }
  size_t embargoed_size() const { return embargoed_.size(); }
  size_t stash_size() const { return stash_.size(); }
  size_t stash_bytes() const { return stash_bytes_; }
  bool stashed(const Hash32& id) const { return stash_.count(id) != 0; }
  bool embargoed(const Hash32& id) const { return embargoed_.count(id) != 0; }

 private:
  Action decide(Cmd& cmd, const std::vector<PeerKey>& peers, Instant now);
  // `applied_here`: this node already handed the transaction to its own mempool or bridge
  // (its own transaction); false for a stem it only passes on.
  void embargo(const Hash32& id, Instant now, uint8_t hop, bool applied_here);
  void unembargo(const Hash32& id) { embargoed_.erase(id); }
  void stash(const Hash32& id, const Bytes& bytes);
  std::optional<Bytes> unstash(const Hash32& id);

  DandelionRouter router_;
  RelayEffects& fx_;
  Admissible admissible_;
  struct Embargo { Instant at; uint8_t hop; uint64_t seq; bool applied_here; };
  std::unordered_map<Hash32, Embargo, IdHash> embargoed_;
  std::deque<std::pair<uint64_t, Hash32>> embargo_order_;  // insertion order (lazy)
  std::unordered_map<Hash32, std::pair<Bytes, uint64_t>, IdHash> stash_;
  std::deque<std::pair<uint64_t, Hash32>> stash_order_;  // insertion order (lazy)
  size_t stash_bytes_ = 0;
  uint64_t seq_ = 0;
};

// Decodes `bytes` as a relayed transaction; a transparent one must parse as one signed
// transaction whose signature verifies. Shielded requests pass: their bridge checks
// them when they are applied.
bool relayed_payload_admissible(const Bytes& bytes);

}  // namespace ormek_dandelion
