// TCP_INFO's byte counters come from the kernel's own header: the C library's copy of
// struct tcp_info stops before them (so this file includes no <netinet/tcp.h>).
#include "tcp_counts.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace ormek_devnet::test {

std::map<std::pair<uint16_t, uint16_t>, SocketBytes> socket_bytes(const std::set<uint16_t>& remote_ports) {
  std::map<std::pair<uint16_t, uint16_t>, SocketBytes> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(int(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    sockaddr_in peer{}, local{};
    socklen_t plen = sizeof peer, llen = sizeof local;
    if (::getpeername(int(fd), reinterpret_cast<sockaddr*>(&peer), &plen) != 0 || peer.sin_family != AF_INET) continue;
    if (!remote_ports.contains(ntohs(peer.sin_port))) continue;
    if (::getsockname(int(fd), reinterpret_cast<sockaddr*>(&local), &llen) != 0) continue;
    tcp_info info{};
    socklen_t ilen = sizeof info;
    if (::getsockopt(int(fd), IPPROTO_TCP, TCP_INFO, &info, &ilen) != 0) continue;
    out[{ntohs(local.sin_port), ntohs(peer.sin_port)}] = SocketBytes{info.tcpi_bytes_received, info.tcpi_bytes_acked};
  }
  ::closedir(d);
  return out;
}

}  // namespace ormek_devnet::test

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace ormek_devnet::test {

namespace {

// The socket inodes of a process, from its descriptors' links ("socket:[N]").
std::set<uint64_t> socket_inodes(pid_t pid) {
  std::set<uint64_t> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    char link[64] = {};
    const std::string path = dir + "/" + e->d_name;
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0 || std::strncmp(link, "socket:[", 8) != 0) continue;
    out.insert(std::strtoull(link + 8, nullptr, 10));
  }
  ::closedir(d);
  return out;
}

// NLMSG_OK with the remaining length kept signed (NLMSG_NEXT may take it below zero at the
// end of a reply), compared to the message's unsigned length only once it is known positive.
bool message_fits(const nlmsghdr* h, int left) {
  return left >= int(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= unsigned(left);
}

}  // namespace

std::map<uint64_t, SocketBytes> process_socket_bytes(pid_t pid) {
  std::map<uint64_t, SocketBytes> out;
  const std::set<uint64_t> mine = socket_inodes(pid);
  if (mine.empty()) return out;
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return out;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } ask{};
  ask.nlh.nlmsg_len = sizeof ask;
  ask.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  ask.req.idiag_ext = 1u << (INET_DIAG_INFO - 1);
  if (::send(fd, &ask, sizeof ask, 0) != ssize_t(sizeof ask)) {
    ::close(fd);
    return out;
  }
  std::vector<char> buf(1 << 16);
  for (bool done = false; !done;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    int left = int(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); message_fits(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (!mine.contains(m->idiag_inode)) continue;
      int alen = int(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
      for (auto* a = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(m) + 1); RTA_OK(a, alen);
           a = RTA_NEXT(a, alen)) {
        if (a->rta_type != INET_DIAG_INFO) continue;
        tcp_info info{};
        std::memcpy(&info, RTA_DATA(a), std::min<size_t>(RTA_PAYLOAD(a), sizeof info));
        out[m->idiag_inode] = SocketBytes{info.tcpi_bytes_received, info.tcpi_bytes_acked};
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace ormek_devnet::test
