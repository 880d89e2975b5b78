// ormek-devnet-netns-bridge: started inside a fresh network namespace (`unshare -rn`)
// ahead of a node. On one host every node can reach every other's listening port, and
// nodes learn those ports from each other (identify, Kademlia) and dial them directly, so
// a relay between them could never cut a link. In its own namespace a node reaches only
// what this bridge opens there: each TCP port given (on every address of the namespace,
// so 127.0.0.x and 0.0.0.0 alike) is forwarded to a Unix socket of the test's relay (the
// file system is shared across namespaces), and each Unix socket given is forwarded to a
// TCP port of the node on 127.0.0.1.
//
//   ormek-devnet-netns-bridge [--tcp PORT=PATH]... [--unix PATH=PORT]... -- EXE [ARG]...
//
// It brings the namespace's loopback up, opens the forwarders in a child process (killed
// when the node ends) and then becomes EXE, so the caller's process id, signals and exit
// status are the node's own.
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "loopback_relay.hpp"

namespace {

using ormek_devnet::test::Endpoint;
using ormek_devnet::test::LoopbackRelay;

int usage(const char* why) {
  std::fprintf(stderr,
               "ormek-devnet-netns-bridge: %s\nusage: ormek-devnet-netns-bridge [--tcp PORT=PATH]... "
               "[--unix PATH=PORT]... -- EXE [ARG]...\n",
               why);
  return 2;
}

bool parse_port(const std::string& text, uint16_t& port) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long v = std::stoul(text);
  if (v == 0 || v > 65535) return false;
  port = uint16_t(v);
  return true;
}

bool loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq r{};
  std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &r) == 0;
  if (ok && !(r.ifr_flags & IFF_UP)) {
    r.ifr_flags = short(r.ifr_flags | IFF_UP);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &r) == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<LoopbackRelay::LinkPlan> links;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") break;
    if ((a != "--tcp" && a != "--unix") || i + 1 >= argc) return usage(("unknown argument " + a).c_str());
    const std::string arg = argv[++i];
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) return usage(("expected X=Y, got " + arg).c_str());
    uint16_t port = 0;
    if (a == "--tcp") {
      if (!parse_port(arg.substr(0, eq), port) || eq + 1 == arg.size()) return usage(("bad --tcp " + arg).c_str());
      links.push_back({Endpoint::tcp_any(port), Endpoint::unix_path(arg.substr(eq + 1))});
    } else {
      if (!parse_port(arg.substr(eq + 1), port) || eq == 0) return usage(("bad --unix " + arg).c_str());
      links.push_back({Endpoint::unix_path(arg.substr(0, eq)), Endpoint::tcp(port)});
    }
  }
  if (i + 1 >= argc) return usage("no program after --");
  if (!loopback_up()) {
    std::fprintf(stderr, "ormek-devnet-netns-bridge: bringing lo up: %s\n", std::strerror(errno));
    return 1;
  }

  // The forwarders run in a child (a relay has a thread, and a thread does not survive
  // the exec); the node starts once they listen, so its first dials find them.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return 1;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::close(ready[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);  // the node ended before the line above
    auto relay = LoopbackRelay::start(links);
    if (!relay.ok()) {
      std::fprintf(stderr, "ormek-devnet-netns-bridge: %s\n", relay.error().c_str());
      ::_exit(1);
    }
    const char b = 1;
    (void)!::write(ready[1], &b, 1);
    ::close(ready[1]);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char b = 0;
  ssize_t n;
  while ((n = ::read(ready[0], &b, 1)) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  if (n != 1) {
    std::fprintf(stderr, "ormek-devnet-netns-bridge: the forwarders did not start\n");
    return 1;
  }
  ::execv(argv[i + 1], argv + i + 1);
  std::fprintf(stderr, "ormek-devnet-netns-bridge: starting %s: %s\n", argv[i + 1], std::strerror(errno));
  return 127;
}
