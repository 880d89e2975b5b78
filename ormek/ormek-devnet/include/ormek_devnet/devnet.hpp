// A local devnet: N ormek-node processes on 127.0.0.1, each with its own home, data
// directories, ports, peer-id file and bootstrap list (every other node). Node 0 is the
// producer; its Ed25519 key is made once in its data directory and pinned by every node.
// Callers: the `ormek-devnet` program (scripts/run) and tests that need real nodes.
//
// Threads: a Devnet belongs to one thread. Children run in their own process group, so
// a terminal's Ctrl-C reaches only the devnet, which passes it on once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ormek_devnet/keys.hpp"
#include "vesk_core/result.hpp"

namespace ormek_devnet {

namespace fs = std::filesystem;
using EnvList = std::vector<std::pair<std::string, std::string>>;

// The devnet's final depth in DAG mode (ORMEK_DAG_FINAL_DEPTH): small, so a transfer is
// applied within a second of its block at the default 100 ms tick.
// The braid prunes its records below the final height less this depth, and every block's
// topology commitment reads the 32 heights below it: at 16 (final height 16 below the tip,
// records kept from 32 below) the producer's window and every follower's are whole at every
// point of the braid's pruning beat. Below 16 a window is cut on part of that beat, so a
// producer and a follower that prune at different heights commit to different windows.
inline constexpr uint64_t kDagFinalDepth = 16;

struct Options {
  size_t nodes = 3;
  fs::path dir;               // empty: default_dir()
  uint16_t p2p_base = 19710;  // node i listens on p2p_base + i
  uint16_t api_base = 18710;  // node i serves its API on api_base + i
  fs::path node_exe;          // the ormek-node executable
  EnvList extra_env;          // given to every node after the devnet's own settings
  // Blocks settle through the braid (ORMEK_DAG=1), final at kDagFinalDepth blocks below
  // the selected tip; false: a straight-line chain.
  bool dag = true;
  // Per node, its bootstrap list (multiaddrs); empty: every other node's P2P port.
  std::vector<std::vector<std::string>> bootstrap;
  // Per node, settings given after extra_env (a committee member's own signing seed);
  // empty: none.
  std::vector<EnvList> node_env;
  // The producer's test-transaction generator (ORMEK_TXGEN on node 0: up to this many a
  // block, three blocks' worth kept pending); 0: none.
  uint64_t txgen = 0;
  // The memory the devnet's nodes share, each sizing its caches from an equal part of it
  // (ORMEK_NODE_MEMORY_BYTES); 0: this process's memory ceiling.
  uint64_t machine_memory = 0;
  // Finality by GRANDPA with every node a committee member (ORMEK_FINALITY_PROTOCOL
  // grandpa, ORMEK_FINALITY_COMMITTEE the members' Ed25519 keys, each node its own
  // ORMEK_FINALITY_SIGN_SEED), so /v1/integrity shows finalized_height rising. Needs the
  // braid (`dag`). Devnet::start fills `committee_seeds`.
  bool grandpa = true;
  // The committee's size with `grandpa`: nodes 0 .. committee - 1 are its members and vote,
  // the others follow it (the committee's keys, no seed of their own); 0: every node.
  size_t committee = 0;
  // Per member, its committee signing seed (64 hex digits); empty: no GRANDPA settings.
  std::vector<std::string> committee_seeds = {};
  // Per node, a command the node is started under (`launch[i]... node_exe start`); empty:
  // node_exe itself. Tests start each node in its own network namespace this way, behind
  // relays that can cut the links between nodes.
  std::vector<std::vector<std::string>> launch;
  // The devnet's keys (public halves): every node gets ORMEK_DEVNET_MASTER_WALLET (its
  // genesis names that master), node 0 the two bridges' admins and relayers and the vault
  // seed, with the vault's ledger in its home. Devnet::start fills it from
  // ensure_devnet_keys; unset: none of these settings.
  std::optional<DevnetKeys> keys = std::nullopt;
  // Each node asks for SIGTERM when the thread that started it ends, so a starter that dies
  // (even by SIGKILL) leaves no node running. The ormek-devnet program sets it; a caller
  // that starts nodes from a thread that ends before them must not.
  bool stop_with_parent = false;
};

struct NodePlan {
  size_t index = 0;
  bool producer = false;
  fs::path home;      // <dir>/node-<i>
  fs::path data_dir;  // where the node keeps chain.log, snapshots and keys
  fs::path log;       // the node's standard output and error
  uint16_t p2p_port = 0;
  uint16_t api_port = 0;
  EnvList env;        // the settings this node gets (besides the inherited environment)
  std::vector<std::string> argv;  // the command line; argv[0] is an executable's path
};

// $HOME/ormek-data/devnet (HOME must be absolute; otherwise /tmp/ormek-data/devnet).
fs::path default_dir();

// The node's data directory under a node home (the node keeps its files there).
fs::path node_data_dir(const fs::path& home);

// The plan of every node. `producer_key_hex` is node 0's Ed25519 public key (64 hex).
// With `keys`, the master and bridge settings come before `extra_env`. Errors: no nodes, a port range that would pass 65535, bootstrap lists, per-node settings,
// committee seeds given for another number of members, launch commands for another number
// of nodes, a committee larger than the devnet, a seed that is not 64 hex digits.
vesk_core::Result<std::vector<NodePlan>, std::string> plan(const Options& options, const std::string& producer_key_hex);

// Makes (first run) or loads node 0's producer keys in `data_dir` and returns the Ed25519
// public key as 64 lower-case hex digits. The secret stays in its 0600 file.
vesk_core::Result<std::string, std::string> producer_key(const fs::path& data_dir);

// Makes (first run) or loads a node's GRANDPA signing seed in `data_dir`
// ("finality-seed", 64 hex digits, 0600, never overwritten), so a restarted devnet keeps
// its committee and each member its guard files.
vesk_core::Result<std::string, std::string> committee_seed(const fs::path& data_dir);

// What a node from outside the devnet needs to join it as a follower, one NAME='value'
// line each (shell syntax; no value holds a quote or a line end): every node as bootstrap,
// the pinned producer, the settings the devnet's followers share, and a value for each
// setting the dashboard's own node fills by default, so the joiner runs as the devnet's
// nodes do (an empty value where they leave a braid setting unset). Then what a dashboard
// on this machine reads to stay on the devnet: node 0's API as the node of its web surface,
// wallet and miner, every node's API as a mining upstream, and each outside source it would
// otherwise ask (status feed and node, ledger, live tip, anchors, DNS-over-HTTPS
// resolvers, integrity monitor) pointed at node 0's API, releases and the assistant's
// set-up off. Lines starting with "#" are comments.
std::string join_env(const Options& options, const std::vector<NodePlan>& nodes);
// join_env written to <dir>/join.env (through a .tmp sibling).
vesk_core::Result<fs::path, std::string> write_join_env(const Options& options, const std::vector<NodePlan>& nodes);

// The environment a child gets: the inherited one without any ORMEK_* or HOME entry
// (so a shell's settings cannot turn every node into a producer), then `env`.
std::vector<std::string> child_environment(const std::vector<std::string>& inherited, const EnvList& env);

class Devnet {
 public:
  Devnet(const Devnet&) = delete;
  Devnet& operator=(const Devnet&) = delete;
  Devnet(Devnet&&) noexcept;
  Devnet& operator=(Devnet&&) = delete;
  // Children still running are killed (SIGKILL) and reaped.
  ~Devnet();

  // Plans and starts every node. On an error the nodes started so far are stopped.
  // One devnet per directory: the devnet holds <dir>/devnet.lock (it lists the starter's
  // and the nodes' process ids), and so does each node as long as it runs, so a start on a
  // directory whose nodes still run (their starter gone or not) is refused, naming them.
  static vesk_core::Result<Devnet, std::string> start(const Options& options);

  const std::vector<NodePlan>& nodes() const { return nodes_; }
  // The options as started (the devnet's directory, keys and seeds filled in).
  const Options& options() const { return options_; }

  // Waits until every node's API answers, or a node exits, or the time is up, or
  // `stop_asked` (tried before each attempt, about every 100 ms) returns true; all but the
  // first are errors.
  vesk_core::Result<void, std::string> wait_for_apis(std::chrono::milliseconds limit,
                                                     const std::function<bool()>& stop_asked = {});

  // Sends `sig` to node i (or to every running node).
  void signal(size_t i, int sig);
  void signal_all(int sig);
  // Restarts node i after it ended (same plan).
  vesk_core::Result<void, std::string> restart(size_t i);

  // Node i's process id while it runs (0 once reaped), for tests reading /proc.
  pid_t pid(size_t i) const { return i < pids_.size() ? pids_[i] : 0; }

  // Reaps node i if it has ended: its status (exit code, or 128 + signal).
  std::optional<int> poll(size_t i);
  // Waits for node i / every node to end; the exit codes (128 + signal when signalled).
  int wait(size_t i);
  std::vector<int> wait_all();

 private:
  Devnet() = default;
  vesk_core::Result<void, std::string> spawn(size_t i);
  void write_lock_pids();

  Options options_;
  int lock_fd_ = -1;  // <dir>/devnet.lock, held (flock) from start to the destructor
  std::vector<NodePlan> nodes_;
  std::vector<pid_t> pids_;  // 0 once reaped
  std::vector<std::optional<int>> status_;
};

}  // namespace ormek_devnet
