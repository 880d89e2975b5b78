// The devnet's namespaces, links and delay processes, and the partition verb's cut and heal.
#include "ormek_devnet/netns.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "fmt/format.h"
#include "vesk_core/atomic_file.hpp"
#include "vesk_platform/spawn.hpp"

namespace ormek_devnet::netns {

using vesk_core::Err;

namespace {

// Builds a small network out of Linux namespaces, one per node and one hub that joins them, and
// can cut nodes off and join them again. Network::create checks the shape, takes a machine-wide
// lock, clears leftovers and calls build, which feeds the batch texts to ip and starts the delay
// processes; apply then points the node launches into the namespaces, and the destructor takes it
// all down. set_cut and partition work from the devnet's directory instead: they need its lock
// held and its state file, which tells them how the links were wired.
constexpr const char* kStateFile = "netns.state";
// One lock for the whole machine, because namespace names are machine-wide: two devnets in
// different directories would still both want the same names.
constexpr const char* kMachineLock = "/run/ormek-devnet-netns.lock";
constexpr const char* kNetnsDir = "/run/netns";
constexpr uint32_t kMaxDelayMs = 10'000;

// Unix socket paths end up under <dir>/netns/vde-<i>/ctl, and wirefilter reads a plug as
// "path:tap://name": the directory must be short and hold nothing but these characters.
bool plain_path(const fs::path& p) {
  const std::string s = p.string();
  // The longest socket path stays well inside the 108 bytes Linux allows: 72 for the directory
  // plus 17 for /netns/vde-99/ctl makes 89.
  if (s.empty() || s.size() > 72 || s[0] != '/') return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+'))
      return false;
  return true;
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Runs a command to its end, its output in `log`: an error naming the command and quoting
// what it said when it fails.
vesk_core::Result<void, std::string> run(const std::vector<std::string>& argv, const fs::path& log) {
  // Each run empties the log first, so afterwards it holds this one command's output.
  // remove_leftovers depends on that to read back a list of process ids.
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Err(fmt::format("opening {}: {}", log.string(), std::strerror(errno)));
  vesk_platform::SpawnOptions so;
  so.output_fd = fd;
  // The command stays in this process's session, since it is waited for right here.
  so.new_session = false;
  auto pid = vesk_platform::spawn_program(argv, so);
  ::close(fd);
  if (!pid.ok()) return Err(pid.error());
  const int rc = vesk_platform::wait_program(*pid);
  if (rc == 0) return {};
  std::string said = slurp(log);
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  if (said.size() > 600) said = said.substr(0, 600) + "…";
  return Err(fmt::format("`{}` failed (status {}){}{}", joined(argv), rc, said.empty() ? "" : ": ", said));
}

// Looks in four fixed directories and ignores PATH, so the result does not depend on the
// environment the devnet was started from.
std::optional<fs::path> tool(const char* name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

fs::path work_dir(const fs::path& dir) { return dir / "netns"; }
fs::path vde_dir(const fs::path& dir, size_t i) { return work_dir(dir) / fmt::format("vde-{}", i); }

}  // namespace

std::string hub_name() { return std::string(kPrefix) + "hub"; }
std::string node_name(size_t i) { return fmt::format("{}{}", kPrefix, i); }
std::string node_address(size_t i) { return fmt::format("10.211.0.{}", 10 + i); }
// The leading 02 marks a locally administered unicast address. The index fills the last two bytes,
// high byte first: node 5 ends in 00:05 and node 258 would end in 01:02.
std::string node_mac(size_t i) { return fmt::format("02:6f:64:00:{:02x}:{:02x}", (i >> 8) & 0xff, i & 0xff); }
std::string hub_link(size_t i) { return fmt::format("v{}", i); }
std::string link_bridge(size_t i) { return fmt::format("b{}", i); }
std::string tap_a(size_t i) { return fmt::format("ta{}", i); }
std::string tap_b(size_t i) { return fmt::format("tb{}", i); }

// Run on a requested shape and again on one read from the state file, so the code that builds and
// cuts links can count on these bounds.
vesk_core::Result<void, std::string> check(const Shape& s) {
  if (s.nodes == 0 || s.nodes > kMaxNodes)
    return Err(fmt::format("a netns devnet has 1 to {} nodes, not {}", kMaxNodes, s.nodes));
  if (s.delay_ms > kMaxDelayMs) return Err(fmt::format("a link delay is at most {} ms", kMaxDelayMs));
  if (s.jitter_ms > s.delay_ms)
    return Err(fmt::format("a jitter of {} ms needs a delay of at least as much (delay {} ms)", s.jitter_ms, s.delay_ms));
  return {};
}

// Writes the hub's side of every link as input for one ip batch. Without a delay, v2 sits directly
// on the hub bridge. With one, node 2's traffic goes through v2, b2 and ta2, then the two delay
// processes, then tb2 and the hub bridge. Traffic between two nodes crosses both their links, so a
// 50 ms delay costs about 100 ms one way.
std::string hub_batch(const Shape& s) {
  std::string b = "link set lo up\n";
  b += fmt::format("link add {} type bridge\nlink set {} up\n", kHubBridge, kHubBridge);
  for (size_t i = 0; i < s.nodes; ++i) {
    const std::string v = hub_link(i);
    // The peer end is created inside the node's namespace, which must therefore exist before this
    // batch runs. Each node has a namespace of its own, so the same link name serves for all of
    // them.
    b += fmt::format("link add {} type veth peer name {} netns {}\n", v, kNodeLink, node_name(i));
    if (s.delay_ms == 0) {
      b += fmt::format("link set {} master {} up\n", v, kHubBridge);
      continue;
    }
    const std::string br = link_bridge(i), ta = tap_a(i), tb = tap_b(i);
    b += fmt::format("link add {} type bridge\nlink set {} up\n", br, br);
    b += fmt::format("tuntap add dev {} mode tap\ntuntap add dev {} mode tap\n", ta, tb);
    b += fmt::format("link set {} master {} up\n", ta, br);
    // v and ta share a bridge of their own and only tb joins the hub bridge. Putting v on the hub
    // bridge as well would open a path around the delay.
    b += fmt::format("link set {} master {} up\n", v, br);
    b += fmt::format("link set {} master {} up\n", tb, kHubBridge);
  }
  return b;
}

// Runs inside node i's namespace after the hub batch, which is what puts the link there.
std::string node_batch(const Shape& s, size_t i) {
  std::string b = "link set lo up\n";
  b += fmt::format("link set {} address {}\n", kNodeLink, node_mac(i));
  b += fmt::format("addr add {}/24 dev {}\n", node_address(i), kNodeLink);
  b += fmt::format("link set {} up\n", kNodeLink);
  // Fixed neighbour entries for every other node make ARP unnecessary, so address lookup adds no
  // traffic or waiting of its own to a delayed or freshly healed link. They rely on node_mac
  // giving the same address that the other node sets on its link.
  for (size_t j = 0; j < s.nodes; ++j)
    if (j != i)
      b += fmt::format("neigh replace {} lladdr {} dev {} nud permanent\n", node_address(j), node_mac(j), kNodeLink);
  return b;
}

// One end of the filter is the switch's socket directory, the other is tb. A delay of 50 with a
// jitter of 10 becomes 50+10, and without jitter just 50.
std::vector<std::string> wirefilter_args(const Shape& s, size_t i, const fs::path& vde) {
  std::string d = std::to_string(s.delay_ms);
  if (s.jitter_ms != 0) d += fmt::format("+{}", s.jitter_ms);
  return {"-v", fmt::format("{}:tap://{}", vde.string(), tap_b(i)), "-d", d};
}

std::string state_text(const Shape& s) {
  return fmt::format("nodes {}\ndelay_ms {}\njitter_ms {}\n", s.nodes, s.delay_ms, s.jitter_ms);
}

// Reads back what state_text writes, in any line order. The node count is required, while an
// absent delay or jitter keeps the Shape's default. Unknown keys, repeated keys and blank lines
// are refused.
vesk_core::Result<Shape, std::string> parse_state(const std::string& text) {
  Shape s;
  std::set<std::string> seen;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t sp = line.find(' ');
    const std::string key = line.substr(0, sp), value = sp == std::string::npos ? "" : line.substr(sp + 1);
    // At most six digits, so the value is 999999 or less and neither stoul nor the narrowing to 32
    // bits can overflow. A line without a space has an empty value and fails here too.
    if (value.empty() || value.size() > 6 || value.find_first_not_of("0123456789") != std::string::npos)
      return Err(fmt::format("netns state: bad line \"{}\"", line));
    const uint32_t v = uint32_t(std::stoul(value));
    if (!seen.insert(key).second) return Err(fmt::format("netns state: {} given twice", key));
    if (key == "nodes") s.nodes = v;
    else if (key == "delay_ms") s.delay_ms = v;
    else if (key == "jitter_ms") s.jitter_ms = v;
    else return Err(fmt::format("netns state: unknown line \"{}\"", line));
  }
  if (!seen.contains("nodes")) return Err(std::string("netns state: no node count"));
  if (auto c = check(s); !c.ok()) return Err("netns state: " + c.error());
  return s;
}

// Keeps the order given: with four nodes, "3,1" yields 3 then 1, while "1,1", "4" and "1,,2" are
// errors.
vesk_core::Result<std::vector<size_t>, std::string> parse_node_list(const std::string& text, size_t nodes) {
  std::vector<size_t> out;
  std::set<size_t> seen;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (item.empty() || item.size() > 3 || item.find_first_not_of("0123456789") != std::string::npos)
      return Err(fmt::format("node list \"{}\": \"{}\" is not a node number", text, item));
    const size_t i = std::stoul(item);
    if (i >= nodes) return Err(fmt::format("node list \"{}\": no node {} (the devnet has {})", text, i, nodes));
    if (!seen.insert(i).second) return Err(fmt::format("node list \"{}\": node {} twice", text, i));
    out.push_back(i);
  }
  // getline yields no empty item after a final comma, so "1," would otherwise pass as node 1.
  // Testing out first also keeps back() from being called on an empty text.
  if (out.empty() || text.back() == ',') return Err(fmt::format("node list \"{}\": no nodes", text));
  return out;
}

// The delay programs are looked for only when asked for, so a devnet without delays, and the cut
// and heal verbs, need just ip.
vesk_core::Result<Tools, std::string> find_tools(bool delayed) {
#ifndef __linux__
  (void)delayed;
  return Err(std::string("a netns devnet needs Linux"));
#else
  if (::geteuid() != 0) return Err(std::string("a netns devnet needs root (it makes network namespaces and links)"));
  Tools t;
  auto ip = tool("ip");
  if (!ip) return Err(std::string("no ip command (Debian's iproute2)"));
  t.ip = *ip;
  if (delayed) {
    auto sw = tool("vde_switch"), wf = tool("wirefilter");
    if (!sw || !wf) return Err(std::string("a link delay needs vde_switch and wirefilter (Debian's vde2)"));
    t.vde_switch = *sw;
    t.wirefilter = *wf;
  }
  return t;
#endif
}

std::vector<std::string> existing_namespaces() {
  std::vector<std::string> out;
  std::error_code ec;
  // A directory that does not exist or cannot be read sets ec, and the list is then empty.
  for (fs::directory_iterator it(kNetnsDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(kPrefix)) out.push_back(name);
  }
  return out;
}

// Leaves the source with no lock, no processes and made_ false, so its destructor does nothing.
// Without the exchanges, the moved-from object would close the lock and delete the namespaces
// under the new owner.
Network::Network(Network&& o) noexcept
    : shape_(o.shape_), tools_(std::move(o.tools_)), dir_(std::move(o.dir_)),
      machine_lock_(std::exchange(o.machine_lock_, -1)), filters_(std::move(o.filters_)),
      filter_stdin_(std::move(o.filter_stdin_)), switch_pids_(std::move(o.switch_pids_)),
      made_(std::exchange(o.made_, false)) {}

Network::~Network() {
  // The lock goes last, so another devnet cannot start while this one's namespaces are still being
  // deleted.
  remove();
  if (machine_lock_ >= 0) ::close(machine_lock_);
}

namespace {

// Whatever a devnet of this prefix left: the processes still in its namespaces, then the
// namespaces (and with them every link and tap in them).
void remove_leftovers(const Tools& t, const fs::path& log) {
  // Processes are killed before the delete because ip netns del only removes the name; a process
  // still inside would keep the namespace and its links alive. The caller must hold the machine
  // lock, or these could be a running devnet's processes.
  for (const auto& ns : existing_namespaces()) {
    if (run({t.ip.string(), "netns", "pids", ns}, log).ok()) {
      std::istringstream in(slurp(log));
      for (std::string p; in >> p;)
        if (!p.empty() && p.size() < 10 && p.find_first_not_of("0123456789") == std::string::npos)
          ::kill(pid_t(std::stol(p)), SIGKILL);
    }
    (void)run({t.ip.string(), "netns", "del", ns}, log);
  }
}

}  // namespace

// Everything that can be refused without touching the system is tested first. The lock is taken
// before leftovers are looked for, since only its holder can tell that existing namespaces belong
// to no running devnet.
vesk_core::Result<Network, std::string> Network::create(const Shape& shape, const fs::path& dir) {
  if (auto c = check(shape); !c.ok()) return Err(c.error());
  auto tools = find_tools(shape.delay_ms != 0);
  if (!tools.ok()) return Err(tools.error());
  if (!plain_path(dir))
    return Err(fmt::format("a netns devnet's directory must be an absolute path of at most 72 letters, digits and "
                           "/._+- (its sockets live there): {}",
                           dir.string()));
  Network n;
  n.shape_ = shape;
  n.tools_ = *tools;
  n.dir_ = dir;
  // Close-on-exec matters here: a flock belongs to the open file, so a child that inherited the
  // descriptor would keep the lock after this process ended.
  n.machine_lock_ = ::open(kMachineLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (n.machine_lock_ < 0) return Err(fmt::format("opening {}: {}", kMachineLock, std::strerror(errno)));
  if (::flock(n.machine_lock_, LOCK_EX | LOCK_NB) != 0)
    return Err(fmt::format("another netns devnet runs on this machine (it holds {}): stop it first", kMachineLock));
  std::error_code ec;
  fs::create_directories(work_dir(dir), ec);
  if (ec) return Err(fmt::format("creating {}: {}", work_dir(dir).string(), ec.message()));
  if (!existing_namespaces().empty()) {
    std::fprintf(stderr, "ormek-devnet: removing the namespaces a netns devnet left when it was killed\n");
    remove_leftovers(n.tools_, work_dir(dir) / "leftovers.log");
    if (!existing_namespaces().empty())
      return Err(fmt::format("could not remove the namespaces {}* a devnet left (see `ip netns list`)", kPrefix));
  }
  // Set before build, so that a failure halfway still has its namespaces deleted; deleting ones
  // that were not reached fails harmlessly in remove.
  n.made_ = true;
  if (auto b = n.build(); !b.ok()) return Err(b.error());  // the destructor removes what was made
  return n;
}

vesk_core::Result<void, std::string> Network::build() {
  const fs::path work = work_dir(dir_), log = work / "ip.log";
  const std::string ip = tools_.ip.string();
  auto write = [&](const fs::path& p, const std::string& text) -> vesk_core::Result<void, std::string> {
    if (auto w = vesk_core::write_file_atomic(p, text); !w.ok()) return Err(w.error().to_string());
    return {};
  };
  // All namespaces come first, then the hub batch that creates the links across them, then the
  // node batches that configure the far ends.
  if (auto a = run({ip, "netns", "add", hub_name()}, log); !a.ok()) return a;
  for (size_t i = 0; i < shape_.nodes; ++i)
    if (auto a = run({ip, "netns", "add", node_name(i)}, log); !a.ok()) return a;
  const fs::path hub = work / "hub.batch";
  if (auto w = write(hub, hub_batch(shape_)); !w.ok()) return w;
  if (auto r = run({ip, "-n", hub_name(), "-batch", hub.string()}, log); !r.ok()) return r;
  for (size_t i = 0; i < shape_.nodes; ++i) {
    const fs::path b = work / fmt::format("node-{}.batch", i);
    if (auto w = write(b, node_batch(shape_, i)); !w.ok()) return w;
    if (auto r = run({ip, "-n", node_name(i), "-batch", b.string()}, log); !r.ok()) return r;
  }
  if (shape_.delay_ms != 0) {
    // Each delay process reads a console on its standard input and ends when it closes:
    // with the pipe's other end held here, they end with this process, however it ends.
    for (size_t i = 0; i < shape_.nodes; ++i) {
      const fs::path vde = vde_dir(dir_, i);
      std::error_code ec;
      // A control socket left by an earlier run would end the wait below at once, before the new
      // switch is listening.
      fs::remove_all(vde, ec);
      // The first pass starts the switch, the second the filter that connects to it.
      for (int which = 0; which < 2; ++which) {
        std::vector<std::string> argv = {ip, "netns", "exec", hub_name()};
        if (which == 0) {
          argv.insert(argv.end(), {tools_.vde_switch.string(), "--hub", "--tap", tap_a(i), "--sock", vde.string()});
        } else {
          argv.push_back(tools_.wirefilter.string());
          for (auto& a : wirefilter_args(shape_, i, vde)) argv.push_back(std::move(a));
        }
        const fs::path out = work / fmt::format("{}-{}.log", which == 0 ? "vde_switch" : "wirefilter", i);
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int console[2];
        // Close-on-exec keeps the write end out of children started later. If one of them held a
        // copy, this process's end would no longer close the console.
        if (fd < 0 || ::pipe2(console, O_CLOEXEC) != 0) {
          const int e = errno;
          if (fd >= 0) ::close(fd);
          return Err(fmt::format("node {}: delay process: {}", i, std::strerror(e)));
        }
        vesk_platform::SpawnOptions so;
        so.output_fd = fd;
        so.input_fd = console[0];
        auto pid = vesk_platform::spawn_program(argv, so);
        ::close(fd);
        ::close(console[0]);
        if (!pid.ok()) {
          ::close(console[1]);
          return Err(pid.error());
        }
        // The pid and the console are recorded before any waiting, so each error return below
        // leaves them for remove to clean up.
        filters_.push_back(*pid);
        filter_stdin_.push_back(console[1]);
        if (which == 0) {
          // wirefilter connects to the switch's control socket once, so it starts after it.
          const fs::path ctl = vde / "ctl";
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (!fs::exists(ctl, ec)) {
            // Polled on each turn, so a switch that dies is reported with its own output instead
            // of after the full ten seconds.
            if (vesk_platform::poll_program(*pid)) {
              // The process has already ended; zero makes remove skip it rather than signal a pid
              // that may since belong to something else.
              filters_.back() = 0;
              return Err(fmt::format("node {}: vde_switch ended at once: {}", i, slurp(out)));
            }
            if (std::chrono::steady_clock::now() > deadline)
              return Err(fmt::format("node {}: vde_switch made no socket in {} within 10 s", i, vde.string()));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a child's socket file
          }
        }
      }
    }
  }
  // Written once every link and delay process is in place. Cutting and healing read it to learn
  // the node count and which bridge a link belongs on.
  if (auto w = vesk_core::write_file_atomic(dir_ / kStateFile, state_text(shape_)); !w.ok())
    return Err(w.error().to_string());
  return {};
}

void Network::apply(Options& o) const {
  o.launch.assign(shape_.nodes, {});
  o.bootstrap.assign(shape_.nodes, {});
  o.node_env.resize(shape_.nodes);
  for (size_t i = 0; i < shape_.nodes; ++i) {
    o.launch[i] = {tools_.ip.string(), "netns", "exec", node_name(i)};
    for (size_t j = 0; j < shape_.nodes; ++j)
      if (j != i) o.bootstrap[i].push_back(fmt::format("/ip4/{}/tcp/{}", node_address(j), o.p2p_base + j));
    o.node_env[i].emplace_back("ORMEK_LISTEN_HOST", node_address(i));
  }
}

// Works on a network in any stage of building and does nothing the second time, as the lists are
// emptied and made_ is cleared.
void Network::remove() {
  // Closing the consoles first lets the delay processes end by themselves; stop_program then deals
  // with each one.
  for (int fd : filter_stdin_) ::close(fd);
  filter_stdin_.clear();
  for (pid_t& p : filters_)
    if (p > 0) vesk_platform::stop_program(std::exchange(p, 0), std::chrono::seconds(3));
  filters_.clear();
  if (!made_) return;
  made_ = false;
  const fs::path log = work_dir(dir_) / "remove.log";
  const std::string ip = tools_.ip.string();
  for (size_t i = 0; i < shape_.nodes; ++i) (void)run({ip, "netns", "del", node_name(i)}, log);
  (void)run({ip, "netns", "del", hub_name()}, log);
  std::error_code ec;
  fs::remove(dir_ / kStateFile, ec);
}

namespace {

struct Running {
  Shape shape;
  Tools tools;
};

// The netns devnet that runs on `dir`: its lock is held and its state file read.
vesk_core::Result<Running, std::string> running_on(const fs::path& dir) {
  const fs::path lock = dir / "devnet.lock";
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(fmt::format("no devnet on {} (no {})", dir.string(), lock.string()));
  // Getting the lock proves that nobody runs the devnet, and closing the descriptor gives it
  // straight back. The state file alone would not do, because a killed devnet leaves it behind.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  if (free) return Err(fmt::format("no devnet runs on {}", dir.string()));
  const fs::path state = dir / kStateFile;
  std::error_code ec;
  if (!fs::exists(state, ec)) return Err(fmt::format("the devnet on {} does not run on network namespaces (--netns)", dir.string()));
  auto shape = parse_state(slurp(state));
  if (!shape.ok()) return Err(shape.error());
  auto tools = find_tools(false);
  if (!tools.ok()) return Err(tools.error());
  return Running{*shape, *tools};
}

// Cutting takes the node's veth off its bridge and healing puts it back on the one hub_batch
// chose: the hub bridge without a delay, b2 for node 2 with one. Each listed node is detached on
// its own, so nodes 1 and 2 cut together cannot reach each other either. Addresses inside the
// nodes stay as they are.
vesk_core::Result<void, std::string> cut_or_heal(const Running& r, const fs::path& dir, const std::vector<size_t>& nodes,
                                                 bool cut) {
  const fs::path log = dir / "netns" / "partition.log";
  std::string first_error;
  for (size_t i : nodes) {
    if (i >= r.shape.nodes) return Err(fmt::format("no node {} (the devnet has {})", i, r.shape.nodes));
    std::vector<std::string> argv = {r.tools.ip.string(), "-n", hub_name(), "link", "set", "dev", hub_link(i)};
    if (cut) argv.emplace_back("nomaster");
    else argv.insert(argv.end(), {"master", r.shape.delay_ms == 0 ? std::string(kHubBridge) : link_bridge(i)});
    // Every node is tried: a heal must not stop at the first node that fails.
    if (auto x = run(argv, log); !x.ok() && first_error.empty()) first_error = x.error();
  }
  if (!first_error.empty()) return Err(first_error);
  return {};
}

}  // namespace

// A cut made here stays until a second call heals it; partition is the form that heals by itself.
vesk_core::Result<void, std::string> set_cut(const fs::path& dir, const std::vector<size_t>& nodes, bool cut) {
  auto r = running_on(dir);
  if (!r.ok()) return Err(r.error());
  return cut_or_heal(*r, dir, nodes, cut);
}

vesk_core::Result<void, std::string> partition(const fs::path& dir, const std::vector<size_t>& nodes, uint32_t seconds,
                                               const std::function<void()>& on_cut) {
  auto r = running_on(dir);
  if (!r.ok()) return Err(r.error());
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the first link is cut, so a Ctrl-C from here on stays pending instead of ending
  // the process with nodes still detached.
  pthread_sigmask(SIG_BLOCK, &stop, &old);
  auto cut = cut_or_heal(*r, dir, nodes, true);
  if (cut.ok()) {
    if (on_cut) on_cut();
    // The cut lasts its time, or until a stop signal: either way the heal follows.
    timespec left{time_t(seconds), 0};
    // A pending or arriving stop signal is taken here and used up, so that one does not end the
    // process once the old mask returns. Zero seconds only checks for a signal and goes straight
    // on to heal.
    while (::sigtimedwait(&stop, nullptr, &left) < 0 && errno == EINTR) {
    }
  }
  // Runs after a failed cut too, since some of the listed nodes may have been detached before or
  // after the one that failed.
  auto heal = cut_or_heal(*r, dir, nodes, false);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The cut's error comes first, with the healing error added when both fail, so the reader learns
  // that nodes may still be detached.
  if (!cut.ok()) return Err(cut.error() + (heal.ok() ? "" : "; healing: " + heal.error()));
  if (!heal.ok()) return Err("healing: " + heal.error());
  return {};
}

}  // namespace ormek_devnet::netns
