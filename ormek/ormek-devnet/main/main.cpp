// ormek-devnet: starts N ormek-node processes on 127.0.0.1 (node 0 produces), waits for
// their APIs, prints where they answer, and on Ctrl-C or SIGTERM passes the signal to
// every node and waits for their clean exits.
//
//   ormek-devnet [--nodes N] [--dir DIR] [--p2p-base PORT] [--api-base PORT] [--node-exe PATH]
//                [--committee K] [--netns N [--delay MS [--jitter MS]]]
//   ormek-devnet [--dir DIR] partition --nodes LIST --seconds S
//                                            cuts the nodes of LIST for S seconds, then heals
//   ormek-devnet [--dir DIR] keys              the devnet's public keys (made on first use)
//   ormek-devnet [--dir DIR] sign KEY TEXT     Ed25519 signature of TEXT, 128 hex digits
//   ormek-devnet [--dir DIR] sign-tx KEY JSON  the SignedTx JSON of one transaction
//   ormek-devnet [--dir DIR] disclose --node N --subject HEX --from A --to B [--check-node M]
//                                            a sealed tax disclosure of HEX's records, checked
// KEY: a devnet key name (master, bridge-admin, bridge-relayer, usds-bridge-admin,
// usds-bridge-relayer) or a key file's path.
//
// Exit status: 0 when every node stopped cleanly after a stop signal (a verb: when it did
// its work); 1 otherwise (a devnet already running on the directory is refused); 64 for a
// bad command line. The nodes stop with this program, however it ends.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "ormek_devnet/devnet.hpp"
#include "ormek_devnet/disclose.hpp"
#include "ormek_devnet/netns.hpp"
#include "loopback_relay.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/bytes.hpp"

namespace {

namespace fs = std::filesystem;

// Output that never stops the program: with the reader of a pipe gone (`scripts/run | tee`
// and Ctrl-C end tee first) a write fails, and the devnet still has its nodes to stop.
template <typename... T>
void say(std::FILE* f, fmt::format_string<T...> format, T&&... args) {
  const std::string text = fmt::format(format, std::forward<T>(args)...);
  [[maybe_unused]] const size_t n = std::fwrite(text.data(), 1, text.size(), f);
}

constexpr const char* kUsage =
    "usage: ormek-devnet [--nodes N] [--dir DIR] [--p2p-base PORT] [--api-base PORT] [--node-exe PATH]\n"
    "                    [--txgen N]   (the producer generates test transactions, up to N a block)\n"
    "                    [--committee K]   (nodes 0 .. K-1 vote; default: every node)\n"
    "                    [--netns N [--delay MS [--jitter MS]]]   (root, Linux: N nodes, each in a\n"
    "                    network namespace of its own on one bridge, each link delayed MS +- MS\n"
    "                    each way; APIs forwarded to 127.0.0.1)\n"
    "       ormek-devnet [--dir DIR] partition --nodes LIST --seconds S\n"
    "                    (a netns devnet: the nodes of LIST, e.g. 1,4,5, cut off for S seconds)\n"
    "       ormek-devnet [--dir DIR] keys | sign KEY TEXT | sign-tx KEY JSON\n"
    "                    KEY: master, bridge-admin, bridge-relayer, usds-bridge-admin,\n"
    "                    usds-bridge-relayer, or a key file's path\n"
    "       ormek-devnet [--dir DIR] disclose --node N --subject WALLET --from HEIGHT --to HEIGHT\n"
    "                    [--check-node M]   (a tax disclosure from node N's chain log, sealed by\n"
    "                    the devnet's court, checked against node M's event roots; M: N + 1)\n";

void print_keys(const ormek_devnet::DevnetKeys& k) {
  say(stdout, "\U0001f511 devnet keys in {} (0600, made once)\n", k.dir.string());
  say(stdout, "  master wallet {} (key {})\n", k.master_wallet, k.master_public);
  say(stdout, "  bridge admin {} \u00b7 relayer {}\n", k.bridge_admin, k.bridge_relayer);
  say(stdout, "  usds bridge admin {} \u00b7 relayer {}\n", k.usds_bridge_admin, k.usds_bridge_relayer);
  say(stdout, "  bridge vault seed {}\n", k.vault_seed.string());
}

// A decimal u64 (0 allowed, no sign, no leading "+").
std::optional<uint64_t> height_number(const std::string& s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > UINT64_MAX) return std::nullopt;
  return uint64_t(v);
}

int run_disclose(const fs::path& dir, const std::vector<std::string>& words) {
  ormek_devnet::DiscloseOptions o;
  o.devnet_dir = dir;
  bool node = false, subject = false, from = false, to = false;
  for (size_t i = 1; i < words.size(); i += 2) {
    const std::string& a = words[i];
    if (i + 1 >= words.size()) {
      say(stderr, "ormek-devnet: {} needs a value\n{}", a, kUsage);
      return 64;
    }
    const std::string& v = words[i + 1];
    std::optional<uint64_t> n = height_number(v);
    if (a == "--node" && n && *n < 64) {
      o.node = size_t(*n);
      node = true;
    } else if (a == "--check-node" && n && *n < 64) {
      o.check_node = size_t(*n);
    } else if (a == "--from" && n) {
      o.from_height = *n;
      from = true;
    } else if (a == "--to" && n) {
      o.to_height = *n;
      to = true;
    } else if (a == "--subject" && v.size() == 64 && vesk_core::hex_decode_into(v, o.subject).ok()) {
      subject = true;
    } else {
      say(stderr, "ormek-devnet: bad argument {} {}\n{}", a, v, kUsage);
      return 64;
    }
  }
  if (!node || !subject || !from || !to) {
    say(stderr, "ormek-devnet: disclose needs --node, --subject, --from and --to\n{}", kUsage);
    return 64;
  }
  auto d = ormek_devnet::disclose(o);
  if (!d.ok()) {
    say(stderr, "ormek-devnet: {}\n", d.error());
    return 1;
  }
  say(stdout, "{}", ormek_devnet::disclosure_report(*d, o.check_node.value_or(o.node + 1)));
  return d->verified ? 0 : 1;
}

std::optional<uint64_t> number(const std::string& s, uint64_t max);

// partition --nodes LIST --seconds S: the cut holds for S seconds (or until Ctrl-C), then heals.
int run_partition(const fs::path& dir, const std::vector<std::string>& words) {
  std::optional<std::vector<size_t>> nodes;
  std::optional<uint64_t> seconds;
  for (size_t i = 1; i < words.size(); i += 2) {
    if (i + 1 >= words.size()) {
      say(stderr, "ormek-devnet: {} needs a value\n{}", words[i], kUsage);
      return 64;
    }
    const std::string& a = words[i];
    const std::string& v = words[i + 1];
    if (a == "--nodes") {
      auto list = ormek_devnet::netns::parse_node_list(v, ormek_devnet::netns::kMaxNodes);
      if (!list.ok()) {
        say(stderr, "ormek-devnet: {}\n", list.error());
        return 64;
      }
      nodes = *list;
    } else if (a == "--seconds" && (seconds = number(v, 86'400))) {
    } else {
      say(stderr, "ormek-devnet: bad argument {} {}\n{}", a, v, kUsage);
      return 64;
    }
  }
  if (!nodes || !seconds) {
    say(stderr, "ormek-devnet: partition needs --nodes and --seconds\n{}", kUsage);
    return 64;
  }
  std::string list;
  for (size_t n : *nodes) list += (list.empty() ? "" : ",") + std::to_string(n);
  auto cut = [&] {
    say(stdout, "\u2702 ormek-devnet: node(s) {} cut off for {} s\n", list, *seconds);
    std::fflush(stdout);
  };
  if (auto r = ormek_devnet::netns::partition(dir, *nodes, uint32_t(*seconds), cut); !r.ok()) {
    say(stderr, "ormek-devnet: {}\n", r.error());
    return 1;
  }
  say(stdout, "\u2713 ormek-devnet: healed\n");
  return 0;
}

// The verbs that do not start a devnet.
int run_verb(const fs::path& dir, const std::vector<std::string>& words) {
  const std::string& verb = words[0];
  if (verb == "partition") return run_partition(dir, words);
  if (verb == "keys" && words.size() == 1) {
    auto keys = ormek_devnet::ensure_devnet_keys(dir);
    if (!keys.ok()) {
      say(stderr, "ormek-devnet: {}\n", keys.error());
      return 1;
    }
    print_keys(*keys);
    return 0;
  }
  if ((verb == "sign" || verb == "sign-tx") && words.size() == 3) {
    auto seed = ormek_devnet::load_key_file(ormek_devnet::resolve_key(dir, words[1]));
    if (!seed.ok()) {
      say(stderr, "ormek-devnet: {}\n", seed.error());
      return 1;
    }
    if (verb == "sign") {
      say(stdout, "{}\n", ormek_devnet::sign_text(*seed, words[2]));
      vesk_core::secure_wipe(*seed);
      return 0;
    }
    auto signed_tx = ormek_devnet::sign_tx_json(*seed, words[2]);
    vesk_core::secure_wipe(*seed);
    if (!signed_tx.ok()) {
      say(stderr, "ormek-devnet: {}\n", signed_tx.error());
      return 1;
    }
    say(stdout, "{}\n", *signed_tx);
    return 0;
  }
  if (verb == "disclose") return run_disclose(dir, words);
  say(stderr, "ormek-devnet: bad command {}\n{}", verb, kUsage);
  return 64;
}

std::optional<uint64_t> number(const std::string& s, uint64_t max) {
  if (s.empty() || s.size() > 6) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v == 0 || v > max) return std::nullopt;
  return v;
}

// The ormek-node beside this program in the build tree, else the one in PATH.
fs::path default_node_exe() {
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (auto candidate : {self.parent_path() / "ormek-node", self.parent_path().parent_path() / "ormek-node" / "ormek-node"})
      if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return "ormek-node";
}

}  // namespace

int main(int argc, char** argv) {
  ormek_devnet::Options o;
  ormek_devnet::netns::Shape shape;  // nodes 0: on 127.0.0.1
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "keys" || a == "sign" || a == "sign-tx" || a == "disclose" || a == "partition") {
      const fs::path dir = o.dir.empty() ? ormek_devnet::default_dir() : o.dir;
      return run_verb(dir, std::vector<std::string>(args.begin() + long(i), args.end()));
    }
    if (i + 1 >= args.size()) {
      std::fputs(kUsage, stderr);
      return 64;
    }
    const std::string v = args[++i];
    std::optional<uint64_t> n;
    if (a == "--nodes" && (n = number(v, 64))) o.nodes = *n;
    else if (a == "--p2p-base" && (n = number(v, 65535))) o.p2p_base = uint16_t(*n);
    else if (a == "--api-base" && (n = number(v, 65535))) o.api_base = uint16_t(*n);
    else if (a == "--txgen" && (n = number(v, 999'999))) o.txgen = *n;
    else if (a == "--committee" && (n = number(v, ormek_devnet::netns::kMaxNodes))) o.committee = *n;
    else if (a == "--netns" && (n = number(v, ormek_devnet::netns::kMaxNodes))) shape.nodes = o.nodes = *n;
    else if (a == "--delay" && (n = number(v, 10'000))) shape.delay_ms = uint32_t(*n);
    else if (a == "--jitter" && (n = number(v, 10'000))) shape.jitter_ms = uint32_t(*n);
    else if (a == "--dir") o.dir = fs::absolute(v);
    else if (a == "--node-exe") o.node_exe = v;
    else {
      say(stderr, "ormek-devnet: bad argument {} {}\n{}", a, v, kUsage);
      return 64;
    }
  }
  if (shape.nodes == 0 && (shape.delay_ms != 0 || shape.jitter_ms != 0)) {
    say(stderr, "ormek-devnet: --delay and --jitter need --netns N\n{}", kUsage);
    return 64;
  }
  if (shape.nodes != 0) {
    if (auto c = ormek_devnet::netns::check(shape); !c.ok()) {
      say(stderr, "ormek-devnet: {}\n", c.error());
      return 64;
    }
  }
  if (o.committee > o.nodes) {
    say(stderr, "ormek-devnet: a committee of {} in a devnet of {} nodes\n", o.committee, o.nodes);
    return 64;
  }
  if (o.node_exe.empty()) o.node_exe = default_node_exe();
  if (o.node_exe.is_relative() && o.node_exe.has_parent_path()) o.node_exe = fs::absolute(o.node_exe);
  if (!o.node_exe.has_parent_path()) {
    say(stderr, "ormek-devnet: no ormek-node beside this program; pass --node-exe PATH\n");
    return 1;
  }

  // A write to a pipe whose reader is gone fails instead of ending the program.
  ::signal(SIGPIPE, SIG_IGN);
  // The nodes stop when this program ends, however it ends.
  o.stop_with_parent = true;
  // Stop signals wait for sigwait below; children get a clean mask and their own group.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // On network namespaces: the namespaces and links first, each node's API forwarded from
  // 127.0.0.1 of this machine into its namespace. Both outlive the nodes (declared first) and
  // are removed on every way out of main, a stop signal's included.
  std::optional<ormek_devnet::netns::Network> network;
  std::unique_ptr<ormek_devnet::test::LoopbackRelay> api_relay;
  if (shape.nodes != 0) {
    if (o.dir.empty()) o.dir = ormek_devnet::default_dir();
    auto made = ormek_devnet::netns::Network::create(shape, o.dir);
    if (!made.ok()) {
      say(stderr, "ormek-devnet: {}\n", made.error());
      return 1;
    }
    network.emplace(std::move(*made));
    network->apply(o);
    std::vector<ormek_devnet::test::LoopbackRelay::LinkPlan> apis;
    for (size_t i = 0; i < o.nodes; ++i) {
      const auto port = uint16_t(o.api_base + i);
      apis.push_back({ormek_devnet::test::Endpoint::tcp(port),
                      ormek_devnet::test::Endpoint::tcp_in(ormek_devnet::netns::node_name(i), port)});
    }
    auto relay = ormek_devnet::test::LoopbackRelay::start(apis);
    if (!relay.ok()) {
      say(stderr, "ormek-devnet: forwarding the APIs: {}\n", relay.error());
      return 1;
    }
    api_relay = std::move(*relay);
  }
  auto net = ormek_devnet::Devnet::start(o);
  if (!net.ok()) {
    say(stderr, "ormek-devnet: {}\n", net.error());
    return 1;
  }
  const auto& nodes = net->nodes();
  say(stdout, "\U0001f310 ormek devnet: {} nodes under {}\n", nodes.size(), nodes[0].home.parent_path().string());
  if (const auto& keys = net->options().keys) print_keys(*keys);
  std::fflush(stdout);
  // A Ctrl-C or SIGTERM while the nodes start (a long replay, a node that never answers)
  // ends the wait at once and stops them as after it; SIGCHLD stays for the loop below.
  sigset_t stop_only;
  sigemptyset(&stop_only);
  sigaddset(&stop_only, SIGINT);
  sigaddset(&stop_only, SIGTERM);
  int early = 0;
  auto stop_asked = [&] {
    const timespec no_wait{0, 0};
    const int s = sigtimedwait(&stop_only, nullptr, &no_wait);
    if (s > 0) early = s;
    return s > 0;
  };
  if (auto up = net->wait_for_apis(std::chrono::seconds(120), stop_asked); !up.ok() && early == 0) {
    say(stderr, "ormek-devnet: {}\n", up.error());
    net->signal_all(SIGTERM);
    net->wait_all();
    return 1;
  }
  int got = 0;
  bool asked = false;
  auto stop_nodes = [&](int sig) {
    if (!asked) {
      say(stdout, "\u23f9 ormek-devnet: {} \u2014 stopping {} nodes\n", sig == SIGINT ? "SIGINT" : "SIGTERM", nodes.size());
      std::fflush(stdout);
      asked = true;
    }
    net->signal_all(sig);
  };
  if (early != 0) {
    stop_nodes(early);
  } else {
    for (const auto& n : nodes)
      say(stdout, "  node {}{}: API http://127.0.0.1:{} \u00b7 p2p {}:{}{} \u00b7 log {}\n", n.index,
          n.producer ? " (producer)" : "", n.api_port,
          network ? ormek_devnet::netns::node_address(n.index) : std::string("127.0.0.1"), n.p2p_port,
          network ? " in " + ormek_devnet::netns::node_name(n.index) : std::string(), n.log.string());
    if (network)
      say(stdout, "cut nodes off:  ormek-devnet --dir {} partition --nodes 1,2 --seconds 10\n", o.dir.string());
    say(stdout, "try:  curl -s http://127.0.0.1:{}/v1/integrity   (applied_height; finalized_height: GRANDPA)\n",
               nodes[0].api_port);
    const fs::path join = (o.dir.empty() ? ormek_devnet::default_dir() : o.dir) / "join.env";
    say(stdout, "join it (a follower of your own, e.g. a headless ormek-top): {}\n", join.string());
    {
      std::ifstream in(join);
      for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') say(stdout, "  {}\n", line);
    }
    say(stdout, "Ctrl-C stops every node.\n");
    std::fflush(stdout);
  }

  while (true) {
    if (sigwait(&stop, &got) != 0) continue;
    if (got == SIGCHLD) {
      bool all_done = true;
      for (size_t i = 0; i < nodes.size(); ++i) {
        auto st = net->poll(i);
        if (!st) {
          all_done = false;
        } else if (!asked) {
          say(stderr, "ormek-devnet: node {} exited with status {} \u2014 stopping the others (see {})\n", i, *st,
                     nodes[i].log.string());
          asked = true;
          net->signal_all(SIGTERM);
        }
      }
      if (all_done) break;
      continue;
    }
    stop_nodes(got);
  }
  int failed = 0;
  auto codes = net->wait_all();
  for (size_t i = 0; i < codes.size(); ++i) {
    if (codes[i] != 0) {
      ++failed;
      say(stderr, "ormek-devnet: node {} stopped with status {} (see {})\n", i, codes[i], nodes[i].log.string());
    }
  }
  if (failed == 0) say(stdout, "\u2713 ormek-devnet: every node stopped cleanly\n");
  return failed == 0 ? 0 : 1;
}
