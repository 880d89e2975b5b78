// GRANDPA finality inside the node: whether it runs (`enabled`), the start-up that builds the
// voter set, guard, transport, spine tree and environment and starts the voter thread
// "ormek-grandpa" and the tick thread "ormek-grandpa-tick" (the kernel shows 15 bytes of
// it), and the handle the main loop keeps: it feeds the transport and the preferred block,
// and takes finalised blocks and needed-block lists from two channels.
//
// Threads: the handle and `apply_final` belong to the main loop; the voter thread owns the
// voter and its streams; the tick thread only calls `GossipTransport::tick`. The environment,
// transport, guard and spine tree are shared by reference count and carry their own locks.
// Dropping the handle leaves both threads running until the process ends (entries finalised
// afterwards are lost); `stop()` ends and joins them for a clean stop.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ormek_deruvarav/braid.hpp"
#include "ormek_finality/config.hpp"
#include "ormek_grandpa/env.hpp"
#include "ormek_grandpa/gossip/transport.hpp"
#include "vesk_grandpa/voter_set.hpp"

namespace ormek_grandpa::grandpa_node {

using Hash = std::array<uint8_t, 32>;

inline constexpr const char* GUARD_FILE = "grandpa-guard.json";
inline constexpr const char* ROUND_FILE = "grandpa-round.json";
inline constexpr const char* TOPIC = "/ormek/g3/finality-votes";
inline constexpr uint64_t SET_ID = 1;
inline constexpr uint64_t DEFAULT_GOSSIP_MS = 250;

// True when ORMEK_FINALITY_PROTOCOL is exactly "grandpa" (byte for byte).
bool enabled();

// ORMEK_GRANDPA_GOSSIP_MS: decimal digits after an optional "+"; anything else (unset,
// empty, signs alone, blanks, above 64 bits) gives 250. 0 is kept.
uint64_t gossip_ms_from_env();
uint64_t parse_gossip_ms(const char* value);

// One voter per distinct committee key; each committee entry adds weight 1 to its key.
std::optional<vesk_grandpa::VoterSet> voter_set_from(
    const std::vector<ormek_finality::observer::env_config::CommitteeMember>& committee);

// (block hash, block number, round) for every block the voter finalises, in order.
struct Finalized {
  Hash hash{};
  uint64_t number = 0;
  uint64_t round = 0;
};

// The GRANDPA-final block not yet applied to the braid; owned by the main loop.
struct Pending {
  uint64_t height = 0;
  Hash hash{};
  bool operator==(const Pending&) const = default;
};
using PendingFinal = std::optional<Pending>;

// Where every line of this module goes (standard error in the node).
using Log = std::function<void(const std::string&)>;
void log_stderr(const std::string& line);

// A finalised entry becomes the pending final unless one of equal or greater height is held.
void take_finalized(PendingFinal& pending, const Finalized& f);

// Applies the pending final to the braid (`Braid::set_certified`) and clears it unless the
// braid cannot place it yet (outcomes 2 and 3). Returns the outcome code 0–5 when a pending
// final was tried.
std::optional<int> apply_final(ormek_deruvarav::Braid& braid, PendingFinal& pending, const Log& log = log_stderr);

// The block this node prefers to vote for: the selected tip while no block is parked; else
// the spine block nine heights below the lowest parked one (none when the spine lacks it).
// Nothing (no change) when the braid has no selected tip of known height.
std::optional<std::optional<vesk_grandpa::Block>> preferred_from(const ormek_deruvarav::Braid& braid);

// The preferred block held to what this node has applied to its ledger (and written to its
// chain log), `settled`: a vote names only blocks that survive a restart of every voter, so
// the round they were cast in can still complete afterwards (a block above the ledger lives
// only in memory, and a restarted producer mints other blocks in its place). A preferred
// block above `settled`, or none, becomes `settled` itself. The cap holds only while the
// braid settles blocks on its own (by depth or quorum); where only GRANDPA's certificates
// settle it, the cap would stop both, and the preferred block is left as it is.
std::optional<std::optional<vesk_grandpa::Block>> durable_preferred(
    const ormek_deruvarav::Braid& braid, std::optional<std::optional<vesk_grandpa::Block>> preferred,
    std::optional<vesk_grandpa::Block> settled);

// One block the ledger applied: its hash, its spine parent and its height.
struct SettledLink {
  Hash hash{};
  Hash parent{};
  uint64_t number = 0;
};

struct Threads;

class GrandpaNode {
 public:
  using Publish = std::function<void(std::vector<uint8_t>)>;

  // Builds everything and starts both threads; nothing when GRANDPA cannot run here (the
  // reason is logged). `publish` sends a payload on the finality topic; its failures are
  // ignored. `context` is the genesis header hash, `base` the settled tip. `settled`: the
  // ledger's blocks up to `base`, oldest first (the tip's window). When the saved completed
  // round stands on one of them, the voter resumes from that round's base rather than from
  // `base`: the tree holds the blocks from there up, so the round's votes and those of the
  // round after it (cast on blocks up to each voter's own ledger) still count. A voter that
  // signed votes but has no such round resumes from the window's oldest block.
  static std::optional<GrandpaNode> start(Publish publish, const Hash& context, const vesk_grandpa::Block& base,
                                          const std::filesystem::path& data_dir, const Log& log = log_stderr,
                                          const std::vector<SettledLink>& settled = {});

  GrandpaNode(GrandpaNode&&) noexcept;
  GrandpaNode& operator=(GrandpaNode&&) = delete;
  ~GrandpaNode();

  // Recomputes the preferred block from the braid and stores it in the environment.
  void set_preferred(const ormek_deruvarav::Braid& braid);
  // The same, held to the ledger's tip `settled` (durable_preferred).
  void set_preferred(const ormek_deruvarav::Braid& braid, std::optional<vesk_grandpa::Block> settled);
  // Ends the voter and tick threads and waits for them.
  void stop();

  std::shared_ptr<ormek_grandpa::OrmekEnv> env;
  std::shared_ptr<ormek_grandpa::gossip::GossipTransport> transport;
  ormek_grandpa::Channel<Finalized>::Receiver finalized_rx;
  ormek_grandpa::Channel<std::vector<Hash>>::Receiver needed_rx;

 private:
  GrandpaNode(std::shared_ptr<ormek_grandpa::OrmekEnv> e, std::shared_ptr<ormek_grandpa::gossip::GossipTransport> t,
              ormek_grandpa::Channel<Finalized>::Receiver f, ormek_grandpa::Channel<std::vector<Hash>>::Receiver n,
              std::shared_ptr<Threads> th);
  std::shared_ptr<Threads> threads_;
};

}  // namespace ormek_grandpa::grandpa_node
