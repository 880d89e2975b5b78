// What the devnet's process tests share: free loopback ports, whole-file reads, one HTTP
// exchange with a node's API and the few JSON members the tests read.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fmt/format.h"
#include "ormek_devnet/devnet.hpp"
#include "ormek_chain_log/chain_log.hpp"

namespace ormek_devnet::test {

inline bool port_free(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The directory of the ports' claims: one file per port handed out, flock-ed by the test
// process that drew it for as long as it runs.
inline constexpr const char* kPortClaims = "/tmp/ormek-test-ports";

// Claims `port` against every other test process: a lock on its file, held (the descriptor
// stays open) until this process ends. Two devnet tests that run at once draw from the
// same range, and neither binds a port at the moment it is drawn, so a free port alone
// could go to both.
inline bool claim_port(uint16_t port) {
  static const bool dir = [] {
    ::mkdir(kPortClaims, 0777);
    ::chmod(kPortClaims, 01777);  // any user's tests may claim; none removes another's file
    return true;
  }();
  (void)dir;
  const std::string path = std::string(kPortClaims) + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;
}

// A base port whose next `n` ports are free, were not handed out before in this process
// and are claimed by no other test process: nothing is bound between two draws (the p2p
// and API ranges of one devnet, a test's extra port), so a free port alone could come out
// twice.
inline uint16_t free_base(size_t n, std::mt19937& rng) {
  static std::mutex mu;
  static std::set<uint16_t> given;
  std::lock_guard lock(mu);
  for (int tries = 0; tries < 200; ++tries) {
    const uint16_t base = uint16_t(std::uniform_int_distribution<int>(20000, 29000)(rng));
    bool ok = true;
    for (size_t i = 0; i < n && ok; ++i) ok = !given.contains(uint16_t(base + i)) && port_free(uint16_t(base + i));
    if (!ok) continue;
    // A port claimed here stays claimed even when a later one of the range is not: it is
    // then marked given and never drawn again by this process.
    for (size_t i = 0; i < n && ok; ++i) {
      ok = claim_port(uint16_t(base + i));
      if (ok) given.insert(uint16_t(base + i));
    }
    if (!ok) continue;
    return base;
  }
  return 0;
}

// A TCP connection to 127.0.0.1:port whose reads and writes give up after `timeout_s`
// (a fault then fails a test instead of hanging it); -1 when nothing listens.
inline int connect_loopback(uint16_t port, int timeout_s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether devnet_options found a directory and both port ranges.
inline bool usable(const Options& o) { return !o.dir.empty() && o.p2p_base != 0 && o.api_base != 0; }

// A devnet of `nodes` nodes in a fresh /tmp/<prefix>-XXXXXX on free port ranges, node 0
// minting after a 1 s grace (DAG mode, the devnet's default), without the devnet's GRANDPA
// committee unless a test turns it on. On failure `dir` is empty or a base port is 0.
inline Options devnet_options(const std::string& prefix, size_t nodes, std::mt19937& rng) {
  Options o;
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return o;
  o.nodes = nodes;
  o.dir = tmpl;
  o.node_exe = ORMEK_NODE_EXE;
  o.p2p_base = free_base(nodes, rng);
  o.api_base = free_base(nodes, rng);
  o.grandpa = false;
  // A lone producer's newest blocks never become final (nothing is minted above them once
  // it stops), so its settle step always runs the whole grace: 3 s instead of 15.
  o.extra_env = {{"ORMEK_PRODUCE_GRACE_MS", "1000"}, {"ORMEK_SHUTDOWN_GRACE_MS", "3000"}};
  return o;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One HTTP/1.1 exchange on 127.0.0.1 (Connection: close): the body of a 200 answer, or
// nothing (no server, another status, a time-out of 5 s).
inline std::optional<std::string> http(uint16_t port, const std::string& method, const std::string& target,
                                const std::string& body = "") {
  const int fd = connect_loopback(port, 5);
  if (fd < 0) return std::nullopt;
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, target, port);
  if (method == "POST") req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  req += "\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    const ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    off += size_t(n);
  }
  std::string raw;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, size_t(n));
  ::close(fd);
  if (raw.rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
  const size_t head = raw.find("\r\n\r\n");
  if (head == std::string::npos) return std::nullopt;
  std::string out = raw.substr(head + 4);
  if (raw.substr(0, head).find("chunked") != std::string::npos) {
    // De-chunk: size line, data, CRLF, until the zero chunk.
    std::string plain;
    for (size_t p = 0;;) {
      const size_t eol = out.find("\r\n", p);
      if (eol == std::string::npos) break;
      const size_t len = std::stoul(out.substr(p, eol - p), nullptr, 16);
      if (len == 0) break;
      plain += out.substr(eol + 2, len);
      p = eol + 2 + len + 2;
    }
    out = plain;
  }
  return out;
}

// The text of a JSON member's value up to the next ',' or '}' at its own level (numbers,
// strings, flat objects are enough here).
inline std::optional<std::string> member(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const size_t p = json.find(key);
  if (p == std::string::npos) return std::nullopt;
  size_t i = p + key.size(), depth = 0;
  const size_t start = i;
  for (; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && depth-- == 0) break;
    if (c == ',' && depth == 0) break;
  }
  return json.substr(start, i - start);
}

struct Integrity {
  uint64_t height = 0;
  std::string roots, supply;
  bool operator==(const Integrity&) const = default;
};

inline std::optional<Integrity> integrity(uint16_t api) {
  auto body = http(api, "GET", "/v1/integrity");
  if (!body) return std::nullopt;
  auto h = member(*body, "applied_height"), r = member(*body, "roots"), s = member(*body, "native_supply");
  if (!h || !r || !s || *h == "null") return std::nullopt;
  return Integrity{std::stoull(*h), *r, *s};
}

// Polls every 200 ms (a child's state; nothing else tells us) until `pred` holds.
template <class Pred>
bool poll_until(std::chrono::seconds limit, Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

inline std::string tx_status(uint16_t api, const std::string& id_hex) {
  auto body = http(api, "GET", "/v1/transactions/" + id_hex);
  if (!body) return "";
  auto s = member(*body, "status");
  return s ? *s : "";
}

// The block hashes of a node's chain log, one per height from 0.
inline std::vector<vesk_core::Hash32> chain_hashes(const std::filesystem::path& data_dir) {
  std::vector<vesk_core::Hash32> out;
  auto r = ormek_chain_log::chain_log::ChainLog::replay(data_dir, [&](ormek_chain_log::block::Block&& b) {
    if (b.height() == out.size()) out.push_back(b.hash());
  });
  EXPECT_TRUE(r.ok());
  return out;
}

// The processes whose parent is `parent`.
inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so read after the last ')'.
    const std::string stat = slurp(fmt::format("/proc/{}/stat", name));
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == parent) out.push_back(pid_t(std::stol(name)));
  }
  ::closedir(d);
  return out;
}

}  // namespace ormek_devnet::test
