// Planning and running the devnet's node processes.
#include "ormek_devnet/devnet.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "fmt/format.h"
#include "ormek_finality/producer_signing.hpp"
#include <cstring>

#include "vesk_core/atomic_file.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/secret_file.hpp"
#include "vesk_http_client/client.hpp"
#include "vesk_platform/memory.hpp"

// POSIX leaves this declaration to the program. It is where spawn takes the variables a node may
// inherit.
extern char** environ;

namespace ormek_devnet {

namespace ps = ormek_finality::producer_signing;
using vesk_core::Err;

// A missing, empty or relative HOME falls back to /tmp, so the result is absolute and does not
// depend on the working directory. HOME=/home/u gives /home/u/ormek-data/devnet; HOME=work gives
// /tmp/ormek-data/devnet.
fs::path default_dir() {
  fs::path home = "/tmp";
  if (auto h = vesk_core::env_get("HOME"); h && fs::path(*h).is_absolute()) home = *h;
  return home / "ormek-data" / "devnet";
}

// The node keeps its chain data under $HOME/ormek-data/snap/dezuro.
fs::path node_data_dir(const fs::path& home) { return home / "ormek-data" / "snap" / "dezuro"; }

// Turns the options into one NodePlan per node without creating files or processes. The list sizes
// are checked up front because the loop further down indexes the per-node lists with i and does no
// checks of its own.
vesk_core::Result<std::vector<NodePlan>, std::string> plan(const Options& o, const std::string& producer_key_hex) {
  if (o.nodes == 0) return Err(std::string("a devnet needs at least one node"));
  // The highest port used is base + nodes - 1, so a sum of exactly 65536 still fits: base 65533
  // with 3 nodes takes 65533 to 65535. The sums are made in size_t, which keeps them from wrapping
  // at 16 bits. Base 0 is refused because binding port 0 lets the kernel choose one, and the peers
  // could not be told which.
  if (size_t(o.p2p_base) + o.nodes > 65536 || size_t(o.api_base) + o.nodes > 65536 || o.p2p_base == 0 ||
      o.api_base == 0)
    return Err(fmt::format("ports {}..{} and {}..{} do not fit below 65536", o.p2p_base, size_t(o.p2p_base) + o.nodes - 1,
                           o.api_base, size_t(o.api_base) + o.nodes - 1));
  // An empty outer list means the default for every node; otherwise there must be exactly one
  // entry per node. The same rule holds for node_env and launch.
  if (!o.bootstrap.empty() && o.bootstrap.size() != o.nodes)
    return Err(fmt::format("{} bootstrap lists for {} nodes", o.bootstrap.size(), o.nodes));
  if (!o.node_env.empty() && o.node_env.size() != o.nodes)
    return Err(fmt::format("{} per-node settings lists for {} nodes", o.node_env.size(), o.nodes));
  if (!o.launch.empty() && o.launch.size() != o.nodes)
    return Err(fmt::format("{} launch commands for {} nodes", o.launch.size(), o.nodes));
  // All three conditions must hold, or the plan carries no finality settings and reports no error.
  // start() fills in missing seeds before it calls plan, so there the seeds are present whenever
  // grandpa and dag are both on.
  const bool grandpa = o.grandpa && o.dag && !o.committee_seeds.empty();
  // Zero means the amount is measured here. It is split evenly further down with integer division
  // and a floor of 1 byte: 16 GiB over 4 nodes gives each 4 GiB.
  const uint64_t machine_memory = o.machine_memory ? o.machine_memory : vesk_platform::memory_ceiling_bytes();
  std::string committee;
  if (o.committee > o.nodes) return Err(fmt::format("a committee of {} in a devnet of {} nodes", o.committee, o.nodes));
  if (grandpa) {
    // A committee of 0 stands for all nodes.
    const size_t members = o.committee ? o.committee : o.nodes;
    if (o.committee_seeds.size() != members)
      return Err(fmt::format("{} committee seeds for {} {}", o.committee_seeds.size(), members,
                             o.committee ? "members" : "nodes"));
    // The keys are joined in seed order, so the key at position k belongs to node k, which is
    // handed seed k below. Every node receives this same list.
    for (const auto& hex : o.committee_seeds) {
      auto seed = ps::parse_hex64(hex);
      if (!seed) return Err(std::string("a committee seed is not 64 hex digits"));
      const auto key = vesk_sqisign::ed25519::keypair_from_seed(*seed);
      // Only the public half is needed from here on, so the decoded seed does not stay in memory
      // past the derivation.
      vesk_core::secure_wipe(*seed);
      if (!committee.empty()) committee += ',';
      committee += vesk_core::hex_encode(vesk_core::ByteSpan(key.public_key));
    }
  }
  const fs::path dir = o.dir.empty() ? default_dir() : o.dir;
  std::vector<NodePlan> out;
  for (size_t i = 0; i < o.nodes; ++i) {
    NodePlan n;
    n.index = i;
    // Node 0 is the sole producer. start() relies on this when it makes the producer key in node
    // 0's directory, and so does join_env, which takes the last node as its model follower.
    n.producer = i == 0;
    n.home = dir / fmt::format("node-{}", i);
    n.data_dir = node_data_dir(n.home);
    n.log = n.home / "node.log";
    // The port check at the top guarantees that neither cast truncates.
    n.p2p_port = uint16_t(o.p2p_base + i);
    n.api_port = uint16_t(o.api_base + i);
    std::string boot;
    if (!o.bootstrap.empty()) {
      for (const auto& addr : o.bootstrap[i]) {
        if (!boot.empty()) boot += ',';
        boot += addr;
      }
    } else {
      // Without given lists each node is pointed at all the others but not at itself. With three
      // nodes from base 9000, node 1 gets ports 9000 and 9002. A lone node gets an empty value.
      for (size_t j = 0; j < o.nodes; ++j) {
        if (j == i) continue;
        if (!boot.empty()) boot += ',';
        boot += fmt::format("/ip4/127.0.0.1/tcp/{}", o.p2p_base + j);
      }
    }
    // Order matters in this list: child_environment lets the last entry for a name win, so
    // whatever is appended later overrides what stands here.
    n.env = {
        {"HOME", n.home.string()},
        {"ORMEK_DB_PATH", (n.home / "db").string()},
        {"ORMEK_NODE_ID", fmt::format("devnet-{}", i)},
        // Each node publishes its own peer id: a shared file would let the last node to
        // start overwrite the others' and point a co-located node at the wrong peer.
        {"ORMEK_PEERID_FILE", (n.home / "peerid").string()},
        {"ORMEK_TRANSPORT", "direct"},
        // A devnet is for this machine alone: its nodes listen on loopback only.
        {"ORMEK_LISTEN_HOST", "127.0.0.1"},
        {"ORMEK_P2P_PORT", std::to_string(n.p2p_port)},
        {"ORMEK_BOOTSTRAP_PEERS", boot},
        {"ORMEK_MONEY_API", fmt::format("127.0.0.1:{}", n.api_port)},
        {"ORMEK_TRUSTED_PRODUCER_ID_HEX", producer_key_hex},
        {"ORMEK_PRODUCER", n.producer ? "1" : "0"},
    };
    // Nodes that share a machine share its memory: each sizes its caches from its part.
    n.env.emplace_back("ORMEK_NODE_MEMORY_BYTES", std::to_string(std::max<uint64_t>(machine_memory / o.nodes, 1)));
    if (o.dag) {
      n.env.emplace_back("ORMEK_DAG", "1");
      n.env.emplace_back("ORMEK_DAG_FINAL_DEPTH", std::to_string(kDagFinalDepth));
    }
    if (o.nodes == 1) n.env.emplace_back("ORMEK_SOLO_MINT", "1");
    if (n.producer && o.txgen != 0) n.env.emplace_back("ORMEK_TXGEN", std::to_string(o.txgen));
    if (o.keys) {
      // Every node builds the same genesis, so every node is told its master.
      n.env.emplace_back("ORMEK_DEVNET_MASTER_WALLET", o.keys->master_wallet);
      // Only the producer is told the bridge wallets and the vault files; the other nodes get just
      // the master wallet from the keys.
      if (n.producer) {
        n.env.emplace_back("ORMEK_BRIDGE_ADMIN_WALLET", o.keys->bridge_admin);
        n.env.emplace_back("ORMEK_BRIDGE_RELAYER_WALLET", o.keys->bridge_relayer);
        n.env.emplace_back("ORMEK_USDS_BRIDGE_ADMIN_WALLET", o.keys->usds_bridge_admin);
        n.env.emplace_back("ORMEK_USDS_BRIDGE_RELAYER_WALLET", o.keys->usds_bridge_relayer);
        n.env.emplace_back("ORMEK_BRIDGE_VAULT_SEED", o.keys->vault_seed.string());
        n.env.emplace_back("ORMEK_BRIDGE_VAULT_LEDGER", (n.home / "bridge-vault-notes.jsonl").string());
      }
    }
    if (grandpa) {
      n.env.emplace_back("ORMEK_FINALITY_PROTOCOL", "grandpa");
      n.env.emplace_back("ORMEK_FINALITY_COMMITTEE", committee);
      // With a committee of 3 among 5 nodes, nodes 0 to 2 get a seed, while nodes 3 and 4 get the
      // committee list alone.
      if (i < o.committee_seeds.size()) n.env.emplace_back("ORMEK_FINALITY_SIGN_SEED", o.committee_seeds[i]);
    }
    // Shared extras come after the built-in settings and per-node ones after both. ORMEK_DAG in
    // extra_env therefore replaces the value set above, and the same name in node_env[i] replaces
    // that again for node i.
    for (const auto& kv : o.extra_env) n.env.push_back(kv);
    if (!o.node_env.empty())
      for (const auto& kv : o.node_env[i]) n.env.push_back(kv);
    // A launch command is a prefix to the node's own command: {"/usr/bin/nice", "-n", "5"} gives
    // nice -n 5 <node_exe> start. spawn executes the first word with no PATH search, so it has to
    // be a path.
    if (!o.launch.empty()) n.argv = o.launch[i];
    n.argv.push_back(o.node_exe.string());
    n.argv.emplace_back("start");
    out.push_back(std::move(n));
  }
  return out;
}

// Returns the seed kept in data_dir as hex text, making it on the first run. The answer is read
// back from the file even when it was just generated, so two runs that race to create it end up
// with the same seed. Keeping the file keeps the node's committee key the same across restarts.
vesk_core::Result<std::string, std::string> committee_seed(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return Err(fmt::format("creating {}: {}", data_dir.string(), ec.message()));
  const fs::path path = data_dir / "finality-seed";
  if (!fs::exists(path, ec)) {
    std::array<uint8_t, 32> seed{};
    // Fewer bytes than asked for count as failure, so a partly filled seed is never written.
    if (::getrandom(seed.data(), seed.size(), 0) != ssize_t(seed.size()))
      return Err(fmt::format("committee seed: no random bytes: {}", std::strerror(errno)));
    std::string hex = vesk_core::hex_encode(vesk_core::ByteSpan(seed));
    vesk_core::secure_wipe(seed);
    // Never a torn or readable seed; a seed another run made meanwhile is kept.
    auto made = vesk_core::create_secret_file_once(path, vesk_core::as_bytes(hex));
    vesk_core::secure_wipe(hex);
    if (!made.ok() && made.error().errno_value != EEXIST)
      return Err(fmt::format("committee seed {}: {}", path.string(), std::strerror(made.error().errno_value)));
  }
  auto raw = vesk_core::read_file(path);
  if (!raw.ok()) return Err("committee seed: " + raw.error().message);
  std::string text(raw->begin(), raw->end());
  vesk_core::secure_wipe(*raw);
  // A damaged file is reported and left in place; replacing it would silently change the node's
  // committee key. The text is wiped before the error return, since it may still hold part of a
  // seed.
  if (!ps::parse_hex64(text)) {
    vesk_core::secure_wipe(text);
    return Err(fmt::format("committee seed: {} is not 64 hex digits", path.string()));
  }
  return text;
}

// Makes sure the producer's keys exist in data_dir and returns the public key as hex, derived
// afresh from the stored seed. plan passes it to every node as the producer to trust. The private
// directory comes first because the key files go into it.
vesk_core::Result<std::string, std::string> producer_key(const fs::path& data_dir) {
  if (auto made = vesk_core::create_private_dir(data_dir); !made.ok())
    return Err(fmt::format("creating {}: {}", data_dir.string(), std::strerror(made.error().errno_value)));
  auto own = ps::ensure_own_keys(data_dir);
  if (!own.ok()) return Err("producer keys: " + own.error());
  auto seed = vesk_core::read_file(data_dir / ps::SEED_FILE);
  if (!seed.ok()) return Err("producer keys: " + seed.error().message);
  std::string text(seed->begin(), seed->end());
  auto parsed = ps::parse_hex64(text);
  // Both copies of the text are wiped before the parse result is looked at, so the error return
  // leaves none behind either.
  vesk_core::secure_wipe(text);
  vesk_core::secure_wipe(*seed);
  if (!parsed) return Err(fmt::format("producer keys: {} is not 64 hex digits", (data_dir / ps::SEED_FILE).string()));
  auto key = vesk_sqisign::ed25519::keypair_from_seed(*parsed);
  vesk_core::secure_wipe(*parsed);
  return vesk_core::hex_encode(vesk_core::ByteSpan(key.public_key));
}

// Builds the "NAME=value" strings for a node: first what is inherited, then the planned settings
// on top. Inherited ORMEK_ variables and HOME are dropped, so a setting in the starter's shell
// cannot change a node unless the plan repeats it; others, such as PATH, pass through.
std::vector<std::string> child_environment(const std::vector<std::string>& inherited, const EnvList& env) {
  std::vector<std::string> out;
  for (const auto& e : inherited) {
    // rfind with position 0 tests for a prefix without searching the whole string. The '=' in
    // "HOME=" lets names such as HOMEPAGE through.
    if (e.rfind("ORMEK_", 0) == 0 || e.rfind("HOME=", 0) == 0) continue;
    out.push_back(e);
  }
  for (const auto& [k, v] : env) {
    const std::string prefix = k + "=";
    // Erasing before appending leaves one entry per name, with the last value given. The '=' in
    // the prefix keeps ORMEK_DAG from also removing ORMEK_DAG_FINAL_DEPTH.
    std::erase_if(out, [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    out.push_back(prefix + v);
  }
  return out;
}

// The source must be left owning nothing, because its destructor still runs: the descriptor
// becomes -1 and the moved-from pids_ is empty. Otherwise returning a Devnet from start() would
// kill its nodes and close its lock.
Devnet::Devnet(Devnet&& o) noexcept
    : options_(std::move(o.options_)), lock_fd_(std::exchange(o.lock_fd_, -1)), nodes_(std::move(o.nodes_)),
      pids_(std::move(o.pids_)), status_(std::move(o.status_)) {}

// Kills and reaps whatever still runs, with no chance for a node to shut down in order; for that,
// call signal_all and wait_all first. Skipping pids of 0 is essential, as kill(0, ...) would hit
// the caller's own process group.
Devnet::~Devnet() {
  for (size_t i = 0; i < pids_.size(); ++i) {
    if (pids_[i] <= 0) continue;
    ::kill(pids_[i], SIGKILL);
    int st = 0;
    ::waitpid(pids_[i], &st, 0);
  }
  // A flock belongs to the open file description, which the nodes share, so the lock goes away
  // only when the last process holding a copy has closed it.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

namespace {

// Takes <dir>/devnet.lock. Refused while anyone holds it: a running devnet's starter or
// any of its nodes (they inherit it), whose process ids the file lists.
vesk_core::Result<int, std::string> take_devnet_lock(const fs::path& dir) {
  // The error code is not examined here: a directory that could not be made shows up as the open
  // error below.
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path path = dir / "devnet.lock";
  // The file is opened without truncation, because when the lock is refused the holder's process
  // list must still be there to read. Close-on-exec keeps the lock out of unrelated programs;
  // spawn clears the flag for the nodes.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Err(fmt::format("opening {}: {}", path.string(), std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  // Saved at once, since pread and close may overwrite errno.
  const int e = errno;
  std::string held;
  char buf[512];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  // EWOULDBLOCK alone means that someone else holds the lock; any other error is a failure of the
  // locking itself.
  if (e != EWOULDBLOCK) return Err(fmt::format("locking {}: {}", path.string(), std::strerror(e)));
  // "812\n813\n" becomes "812 813". If the read failed, n is negative, the loop does not run and
  // the message falls back to its general wording.
  for (ssize_t i = 0; i < n; ++i) held += buf[i] == '\n' ? ' ' : buf[i];
  while (!held.empty() && held.back() == ' ') held.pop_back();
  return Err(fmt::format("a devnet is still running on {} ({}): stop it first (Ctrl-C where it runs, or kill "
                         "those processes), then start again",
                         dir.string(), held.empty() ? "its processes hold devnet.lock" : "processes " + held));
}

}  // namespace

// Lists the starter first, then the running nodes, one per line, for the message take_devnet_lock
// gives when refused. The file is rewritten in place, as the lock sits on this very file and a
// replacement would not carry it. A failed write costs only that message, so it is not reported.
void Devnet::write_lock_pids() {
  if (lock_fd_ < 0) return;
  std::string text = fmt::format("{}", ::getpid());
  for (const pid_t p : pids_)
    if (p > 0) text += fmt::format("\n{}", p);
  text += '\n';
  if (::ftruncate(lock_fd_, 0) == 0) {
    [[maybe_unused]] const ssize_t w = ::pwrite(lock_fd_, text.data(), text.size(), 0);
  }
}

// Starts node i and returns once its exec has succeeded or failed. The slot must be free: start()
// begins with zeros and restart() checks, because overwriting a live pid would lose the only means
// to signal and reap that process.
vesk_core::Result<void, std::string> Devnet::spawn(size_t i) {
  const auto& n = nodes_[i];
  // This has to come before the fork, because the child opens its log inside n.home.
  if (auto made = vesk_core::create_private_dir(n.home / "db"); !made.ok())
    return Err(fmt::format("node {}: creating {}: {}", i, n.home.string(), std::strerror(made.error().errno_value)));
  std::vector<std::string> inherited;
  for (char** e = environ; e && *e; ++e) inherited.emplace_back(*e);
  const auto envs = child_environment(inherited, n.env);
  // These arrays only point into envs and n.argv, so neither may change or go away before execve.
  // Both need the closing null pointer.
  std::vector<char*> envp;
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string& exe = n.argv.front();
  std::vector<char*> argv;
  for (const auto& a : n.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Everything the child needs is made before the fork: between fork and exec it makes
  // only async-signal-safe calls. A failed exec (or a log that does not open) reports
  // its errno through a close-on-exec pipe.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Err(fmt::format("node {}: pipe: {}", i, std::strerror(errno)));
  const char* log = n.log.c_str();
  // Taken before the fork so that the child can compare it with getppid and notice a starter that
  // has already died.
  const pid_t parent = ::getpid();
  const bool stop_with_parent = options_.stop_with_parent;
  const int lock = lock_fd_;
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Err(fmt::format("node {}: starting {}: {}", i, exe, std::strerror(e)));
  }
  if (pid == 0) {
    // Its own process group (a terminal's Ctrl-C reaches only the devnet, which passes it
    // on once), every signal at its default, none blocked.
    ::setpgid(0, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Exec resets caught signals by itself but keeps ignored ones ignored, and it keeps the
    // blocked mask too, so both are cleared by hand. The calls that fail, as for SIGKILL, do no
    // harm.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // In its own background group, a node that read from the terminal would be stopped by SIGTTIN;
    // /dev/null gives it end of file instead.
    const int in = ::open("/dev/null", O_RDONLY);
    // Not close-on-exec: the node's standard output (its block lines, the vault's line)
    // goes to the log too, and no file the node opens later can take descriptor 1.
    const int out = ::open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
    int e = 0;
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(1, 2) < 0) e = errno;
    // If the starter ran with a standard descriptor closed, open may have returned 0, 1 or 2
    // itself. Closing that number would undo the redirection.
    if (in > 2) ::close(in);
    if (out > 2) ::close(out);
    // The node holds the devnet's lock while it runs, whatever becomes of its starter.
    if (e == 0 && lock >= 0) ::fcntl(lock, F_SETFD, 0);
    // Without this option the nodes go on running when the starter dies before its destructor can
    // run. Linux ties the death signal to the thread that forked, so with the option on, spawn
    // must be called from a thread that lives as long as the nodes should.
    if (e == 0 && stop_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);  // the starter died before the request took
    }
    if (e == 0) {
      ::execve(exe.c_str(), argv.data(), envp.data());
      e = errno;
    }
    // Reached only on failure; after a successful exec the pipe closes with nothing written. The
    // child leaves through _exit because a normal exit would run the starter's exit handlers and
    // flush its copied buffers a second time.
    [[maybe_unused]] const ssize_t w = ::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  ::setpgid(pid, pid);  // also here: a signal sent to the group right away finds it
  int e = 0;
  ssize_t got;
  // The parent's write end is closed by now, otherwise this read would never see end of file. Zero
  // bytes mean the exec went through; a whole int is the child's errno.
  while ((got = ::read(report[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // The failed child is reaped here and its pid is never stored, so poll and the destructor do not
  // meet it.
  if (got == sizeof e) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    return Err(fmt::format("node {}: starting {}: {}", i, exe, std::strerror(e)));
  }
  pids_[i] = pid;
  // Clears the status of an earlier run, which poll would otherwise return for the new process.
  status_[i].reset();
  write_lock_pids();
  return {};
}

// Prepares everything the nodes share, then starts them in index order. Every error return
// destroys d, which kills the nodes already started and gives up this process's hold on the lock.
vesk_core::Result<Devnet, std::string> Devnet::start(const Options& options) {
  Devnet d;
  d.options_ = options;
  if (d.options_.dir.empty()) d.options_.dir = default_dir();
  // The lock comes before any key or seed is made, so two starters on one directory cannot both go
  // on to write there.
  auto lock = take_devnet_lock(d.options_.dir);
  if (!lock.ok()) return Err(lock.error());
  d.lock_fd_ = *lock;
  // This must be the same path plan gives node 0, since the producer finds its keys there. The key
  // is needed before planning because every node's settings contain it.
  const fs::path node0 = node_data_dir(d.options_.dir / "node-0");
  auto key = producer_key(node0);
  if (!key.ok()) return Err(key.error());
  if (!d.options_.keys) {
    auto keys = ensure_devnet_keys(d.options_.dir);
    if (!keys.ok()) return Err(keys.error());
    d.options_.keys = std::move(*keys);
  }
  if (d.options_.grandpa && d.options_.dag && d.options_.committee_seeds.empty()) {
    // Capping the number avoids making seed directories for nodes that do not exist; plan still
    // refuses the oversized committee. A committee of 7 with 4 nodes makes 4 seeds here and then
    // fails there.
    const size_t members = d.options_.committee ? std::min(d.options_.committee, d.options_.nodes) : d.options_.nodes;
    for (size_t i = 0; i < members; ++i) {
      auto seed = committee_seed(node_data_dir(d.options_.dir / fmt::format("node-{}", i)));
      if (!seed.ok()) return Err(seed.error());
      d.options_.committee_seeds.push_back(std::move(*seed));
    }
  }
  auto p = plan(d.options_, *key);
  if (!p.ok()) return Err(p.error());
  d.nodes_ = std::move(*p);
  if (auto j = write_join_env(d.options_, d.nodes_); !j.ok()) return Err(j.error());
  // Sized before the first spawn, which writes to both by index. Pid 0 means no process, and an
  // empty status means no exit seen yet.
  d.pids_.assign(d.nodes_.size(), 0);
  d.status_.assign(d.nodes_.size(), std::nullopt);
  for (size_t i = 0; i < d.nodes_.size(); ++i) {
    if (auto s = d.spawn(i); !s.ok()) return Err(s.error());  // the destructor stops the others
  }
  return d;
}

// A pid is cleared only by poll or wait, so a node that has exited still counts as running until
// one of them has reaped it. The new process reuses the same plan and appends to the same log.
vesk_core::Result<void, std::string> Devnet::restart(size_t i) {
  if (i >= nodes_.size()) return Err(fmt::format("no node {}", i));
  if (pids_[i] > 0) return Err(fmt::format("node {} is still running", i));
  return spawn(i);
}

namespace {
// Follows the shell's convention: exit(3) gives 3, and death by SIGKILL (9) gives 137.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return 1;
}
}  // namespace

// Never blocks. An empty result means that the node still runs or that the index is out of range.
// The status is stored because waitpid hands it out only once; later calls return the stored one.
std::optional<int> Devnet::poll(size_t i) {
  if (i >= pids_.size()) return std::nullopt;
  if (pids_[i] > 0) {
    int st = 0;
    const pid_t r = ::waitpid(pids_[i], &st, WNOHANG);
    // 0 means still running and -1 an error; both leave the slot as it is.
    if (r == pids_[i]) {
      status_[i] = decode_status(st);
      pids_[i] = 0;
    }
  }
  return status_[i];
}

// Blocks until node i ends; i must be a valid index, as it is not checked here. A node that poll
// has already reaped yields its stored status at once.
int Devnet::wait(size_t i) {
  if (pids_[i] > 0) {
    int st = 0;
    // A signal handled by the starter, such as Ctrl-C, interrupts waitpid, so the call is
    // repeated.
    while (::waitpid(pids_[i], &st, 0) < 0 && errno == EINTR) {
    }
    status_[i] = decode_status(st);
    pids_[i] = 0;
  }
  return status_[i].value_or(0);
}

// Waiting in index order is enough whatever order the nodes exit in, because the kernel keeps an
// ended child's status until it is collected. Entry i of the result is node i's.
std::vector<int> Devnet::wait_all() {
  std::vector<int> out;
  for (size_t i = 0; i < nodes_.size(); ++i) out.push_back(wait(i));
  return out;
}

// A positive pid has not been reaped, so the kernel cannot have given the number to another
// process. Only the node itself is signalled, not its group.
void Devnet::signal(size_t i, int sig) {
  if (i < pids_.size() && pids_[i] > 0) ::kill(pids_[i], sig);
}

void Devnet::signal_all(int sig) {
  for (size_t i = 0; i < pids_.size(); ++i) signal(i, sig);
}

vesk_core::Result<void, std::string> Devnet::wait_for_apis(std::chrono::milliseconds limit,
                                                           const std::function<bool()>& stop_asked) {
  // One deadline covers all the nodes together, so time spent on node 0 is taken from the others.
  // It is checked after a failed request, which gives each node reached at least one try.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    vesk_http_client::PostRequest req;
    req.url = fmt::format("http://127.0.0.1:{}/v1/health", nodes_[i].api_port);
    req.allow_private = true;
    // Keeps one silent node from holding up the loop: a stop request or a passed deadline is
    // noticed after about this long plus the 100 ms pause.
    req.timeout = std::chrono::milliseconds(1000);
    while (true) {
      if (stop_asked && stop_asked()) return Err(std::string("stopped before every API answered"));
      // A crashed node ends the wait at once instead of using up the limit. poll reaps it as well,
      // so a later wait(i) returns the stored status.
      if (auto st = poll(i))
        return Err(fmt::format("node {} exited with status {} before its API answered (see {})", i, *st,
                               nodes_[i].log.string()));
      if (vesk_http_client::post(req).ok()) break;  // any answer: the server is up
      if (std::chrono::steady_clock::now() >= deadline)
        return Err(fmt::format("node {}: no API on 127.0.0.1:{} within {} s (see {})", i, nodes_[i].api_port,
                               limit.count() / 1000, nodes_[i].log.string()));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // polling a child's port
    }
  }
  return {};
}

}  // namespace ormek_devnet

namespace ormek_devnet {

namespace {

// Per-node settings a joiner brings itself.
constexpr std::string_view kPerNode[] = {"ORMEK_BRIDGE_ADMIN_WALLET", "ORMEK_BRIDGE_RELAYER_WALLET",
    "ORMEK_USDS_BRIDGE_ADMIN_WALLET", "ORMEK_USDS_BRIDGE_RELAYER_WALLET",
    "HOME", "ORMEK_DB_PATH", "ORMEK_NODE_ID", "ORMEK_PEERID_FILE", "ORMEK_P2P_PORT", "ORMEK_MONEY_API",
    "ORMEK_FINALITY_SIGN_SEED", "ORMEK_BOOTSTRAP_PEERS", "ORMEK_PRODUCER", "ORMEK_TXGEN", "ORMEK_SOLO_MINT",
    "ORMEK_BRIDGE_VAULT_SEED", "ORMEK_BRIDGE_VAULT_LEDGER"};

// The settings a dashboard's own node fills when unset, with what a devnet node runs with
// when the devnet leaves them unset: the node's own default, or an empty value where the
// unset state is the behaviour (no GHOSTDAG ordering, no court). The bridge wallets stay
// unset (a joiner's node has none and refuses a blank one). The
// genesis time and the produce tick only matter to a producer and stay the joiner's.
constexpr std::pair<std::string_view, std::string_view> kFilledByJoiners[] = {
    {"ORMEK_TRANSPORT", "direct"},
    {"ORMEK_DAG", "0"},
    {"ORMEK_DAG_GHOSTDAG_K", ""},
    {"ORMEK_DAG_PENDING_MAX_TIP_LAG", "512"},
    {"ORMEK_FINALITY_GATE", "off"},
    {"ORMEK_FINALITY_CHECKPOINT_INTERVAL", "32"},
    {"ORMEK_FINALITY_COMMITTEE", ""},
    {"ORMEK_EMISSION_ADAPTIVE", "0"},
    {"ORMEK_RATE_ADAPTIVE", "0"},
    {"ORMEK_RATE_MIN", "8"},
    {"ORMEK_RATE_MAX", "60"},
    {"ORMEK_RATE_TARGET_LATENCY_MS", "2000"},
    {"ORMEK_PRODUCE_GRACE_MS", "4000"},
    {"ORMEK_SHARE_EASE_BITS", "0"},
    {"ORMEK_PAY_SHARE_POOL", "0"},
    {"ORMEK_MINING_CREDIT_WINDOW", "20"},
    {"ORMEK_HYBRID_CHECKPOINT_INTERVAL", "128"},
    {"ORMEK_HYBRID_ENFORCE", "0"},
    {"ORMEK_FEED_EVERY", "1"},
    {"ORMEK_SEARCH_INDEX", "1"},
    {"ORMEK_SERVE_HEADERS_CAP", "32768"},
    {"ORMEK_SERVE_HOT_TTL_MS", "750"},
    {"ORMEK_SERVE_EXPENSIVE_THROTTLE_MS", "120"},
    {"ORMEK_SERVE_FULL_INFLIGHT", "3"},
    {"ORMEK_SERVE_FULL_PER_PEER", "1"},
    {"ORMEK_COURT_BENCH", ""},
    {"ORMEK_COURT_HONOURS", ""},
    {"ORMEK_COURT_PUBLIC_BASE", ""},
};

}  // namespace

// Builds the file in layers, each overriding the one before: fixed values for a joiner, the
// defaults of kFilledByJoiners, a follower's real settings, then the dashboard's addresses.
std::string join_env(const Options& options, const std::vector<NodePlan>& nodes) {
  std::vector<std::pair<std::string, std::string>> lines;
  // A repeated name keeps its first position but takes the newest value: ORMEK_DAG starts as "0"
  // and becomes "1" when the devnet runs with dag.
  auto put = [&](std::string_view name, std::string_view value) {
    for (auto& [n, v] : lines)
      if (n == name) {
        v = std::string(value);
        return;
      }
    lines.emplace_back(std::string(name), std::string(value));
  };
  std::string boot;
  // Unlike the lists in plan, this one names every node, since a joiner is none of them.
  for (const auto& n : nodes) {
    if (!boot.empty()) boot += ',';
    boot += fmt::format("/ip4/127.0.0.1/tcp/{}", n.p2p_port);
  }
  put("ORMEK_BOOTSTRAP_PEERS", boot);
  put("ORMEK_PRODUCER", "0");
  for (const auto& [name, value] : kFilledByJoiners) put(name, value);
  // A follower's settings (node 0 is the producer, so the last node when there are others).
  if (!nodes.empty()) {
    // With a single node this is the producer, so kPerNode also has to name the producer's own
    // settings. It names ORMEK_BOOTSTRAP_PEERS and ORMEK_PRODUCER too, which protects the two
    // values put above.
    for (const auto& [name, value] : nodes.back().env) {
      bool per_node = false;
      for (auto p : kPerNode) per_node = per_node || name == p;
      if (!per_node) put(name, value);
    }
  }
  (void)options;
  // The dashboard's side. A source that answers elsewhere with files the node does not
  // serve gets node 0's URL all the same: a miss on this machine, never a public host.
  if (!nodes.empty()) {
    const std::string node = fmt::format("http://127.0.0.1:{}", nodes.front().api_port);
    std::string upstreams;
    for (const auto& n : nodes)
      upstreams += fmt::format("{}http://127.0.0.1:{}", upstreams.empty() ? "" : ",", n.api_port);
    const std::string resolver = fmt::format("127.0.0.1:{}", nodes.front().api_port);
    const std::pair<std::string_view, std::string> dashboard[] = {
        {"ORMEK_NODE_URL", node},
        {"ORMEK_MINE_NODE", node},
        {"ORMEK_MINE_URL", node + "/v1/mine"},
        {"ORMEK_MINING_UPSTREAMS", upstreams},
        {"ORMEK_FEED_URL", node},
        {"ORMEK_STATUS_API", node + "/api/v1/status"},
        {"ORMEK_LEDGER_URL", node},
        {"ORMEK_LEDGER_TIP_URL", node + "/ormek-ledger-tip.json"},
        {"ORMEK_LIVE_TIP_URL", node + "/ormek-tip-live.json"},
        {"ORMEK_ANCHOR_URL", node + "/ormek-tip-anchor.txt"},
        {"ORMEK_ANCHOR_KEY_URL", node + "/ormek-anchor-key.json"},
        {"ORMEK_INTEGRITY_MONITOR_URL", node + "/ormek-integrity.json"},
        {"ORMEK_TOP_DOH_CLOUDFLARE", resolver},
        {"ORMEK_TOP_DOH_GOOGLE", resolver},
        {"ORMEK_TOP_DOH_QUAD9", resolver},
        {"ORMEK_TOP_RELEASE_BASE", node},
        {"ORMEK_TOP_FLEET_NODE", fmt::format("127.0.0.1:{}", nodes.front().p2p_port)},
        {"ORMEK_TOP_NO_AUTOUPDATE", "1"},
        {"ORMEK_AI_AUTOSETUP", "0"},
    };
    // Applied last, so these addresses win even over a value that came in through extra_env.
    for (const auto& [name, value] : dashboard) put(name, value);
  }
  std::string out =
      "# Settings for a node or a dashboard that joins this devnet: source it (set -a; . join.env)\n"
      "# and give the node its own data directory, ports and name.\n";
  // The single quotes make a shell take spaces and $ literally. An empty value is written as '',
  // which sets the variable instead of leaving it unset.
  for (const auto& [n, v] : lines) out += fmt::format("{}='{}'\n", n, v);
  return out;
}

// Uses the same fallback directory as plan, so the file lands beside the node directories. The
// atomic write means that a shell sourcing it meanwhile reads either the old file or the new one
// in full.
vesk_core::Result<fs::path, std::string> write_join_env(const Options& options, const std::vector<NodePlan>& nodes) {
  const fs::path dir = options.dir.empty() ? default_dir() : options.dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(fmt::format("create {}: {}", dir.string(), ec.message()));
  const fs::path p = dir / "join.env";
  if (auto w = vesk_core::write_file_atomic(p, join_env(options, nodes)); !w.ok()) return Err(w.error().to_string());
  return p;
}

}  // namespace ormek_devnet
