// ormek-api-mine-once: one round of mining against a node, for trying the mining routes
// by hand: fetch a challenge for WALLET, scan nonces on this thread until a lane-A word
// meets the block target (or the share target, when the node takes shares), build the
// solution with its VDF proof and submit it once; the node's answer is printed.
//
//   ormek-api-mine-once URL WALLET [seconds]
//       URL     the node's API, http://host:port (for example http://127.0.0.1:8645)
//       WALLET  64 lower-case hex digits: the header commits to this exact text
//       seconds how long to wait for the node's first block and scan before giving up
//               (default 120)
//
// Exit status: 0 when the solution was accepted, 1 when it was not or the node could not
// be asked, 2 on a usage error.
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "ormek_api/envelope.hpp"
#include "ormek_api/shapes/mining.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_core/env.hpp"
#include "vesk_miner/client.hpp"
#include "vesk_miner/miner.hpp"
#include "vesk_miner/pow.hpp"
#include "vesk_vdf/vdf.hpp"

namespace {

struct Endpoint {
  std::string host, port;
};

// "http://host:port" with an optional trailing "/": the host and port, else nothing.
std::optional<Endpoint> parse_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
  url.remove_prefix(scheme.size());
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  const size_t colon = url.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == url.size()) return std::nullopt;
  Endpoint e{std::string(url.substr(0, colon)), std::string(url.substr(colon + 1))};
  // A TCP port, 1 to 65535: the resolver would take a larger number modulo 65536 and the
  // exchange would go to another port than the one written.
  if (e.port.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : e.port) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + unsigned(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  if (e.host.find('/') != std::string::npos) return std::nullopt;
  return e;
}

struct Reply {
  unsigned status = 0;  // 0: no answer
  std::string body;
  std::string error;
};

// One HTTP/1.1 exchange (Connection: close, 30 s socket time-outs).
Reply exchange(const Endpoint& at, const std::string& method, const std::string& target, const std::string& body = {}) {
  Reply out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(at.host.c_str(), at.port.c_str(), &hints, &found); rc != 0) {
    out.error = fmt::format("cannot resolve {}: {}", at.host, ::gai_strerror(rc));
    return out;
  }
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    out.error = fmt::format("cannot connect to {}:{}", at.host, at.port);
    return out;
  }
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}:{}\r\nConnection: close\r\n", method, target, at.host, at.port);
  if (method == "POST") req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  req += "\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    const ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      out.error = "the connection closed while sending";
      return out;
    }
    off += size_t(n);
  }
  std::string raw;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0 && raw.size() < (1u << 20);) raw.append(buf, size_t(n));
  ::close(fd);
  const size_t head = raw.find("\r\n\r\n");
  if (head == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0 || raw.size() < 12) {
    out.error = "no HTTP answer";
    return out;
  }
  out.status = unsigned(std::atoi(raw.c_str() + 9));
  out.body = raw.substr(head + 4);
  // A chunked body (the server's choice): joined.
  if (raw.substr(0, head).find("Transfer-Encoding: chunked") != std::string::npos) {
    std::string joined;
    for (size_t at_ = 0;;) {
      const size_t eol = out.body.find("\r\n", at_);
      if (eol == std::string::npos) break;
      const size_t len = std::strtoul(out.body.c_str() + at_, nullptr, 16);
      if (len == 0 || eol + 2 + len > out.body.size()) break;
      joined.append(out.body, eol + 2, len);
      at_ = eol + 2 + len + 2;
    }
    out.body = std::move(joined);
  }
  return out;
}

bool canonical_wallet(std::string_view w) {
  if (w.size() != 64) return false;
  for (char c : w)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: ormek-api-mine-once URL WALLET [seconds]\n");
    return 2;
  }
  const auto at = parse_url(argv[1]);
  if (!at) {
    std::fprintf(stderr, "URL must be http://host:port, not %s\n", argv[1]);
    return 2;
  }
  const std::string wallet = argv[2];
  if (!canonical_wallet(wallet)) {
    std::fprintf(stderr, "WALLET must be 64 lower-case hex digits (the mining header commits to this exact text)\n");
    return 2;
  }
  // The whole text is the number ("5s" and "1e3" are refused, not read as 5 and 1).
  const std::optional<uint64_t> given = argc == 4 ? vesk_core::parse_unsigned(argv[3]) : std::optional<uint64_t>(120);
  if (!given || *given == 0) {
    std::fprintf(stderr, "seconds must be a positive whole number\n");
    return 2;
  }
  const unsigned long long seconds = *given;

  // A devnet just started has no tip for a while: that wait counts against the same seconds.
  // A number of seconds past what the clock can count waits as long as it can.
  const auto started = std::chrono::steady_clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::time_point::max() - started);
  const auto stop = seconds >= static_cast<unsigned long long>(room.count())
                        ? std::chrono::steady_clock::time_point::max()
                        : started + std::chrono::seconds(static_cast<int64_t>(seconds));
  Reply got = exchange(*at, "GET", "/api/v1/mining/challenge?wallet=" + wallet + "&rig=mine-once&v=1");
  if (got.status == 503) std::fprintf(stderr, "the node has no tip to mine on yet (503); waiting for its first block\n");
  while (got.status == 503) {
    if (std::chrono::steady_clock::now() >= stop) {
      std::fprintf(stderr, "the node had no tip to mine on within %llu s\n", seconds);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    got = exchange(*at, "GET", "/api/v1/mining/challenge?wallet=" + wallet + "&rig=mine-once&v=1");
  }
  if (got.status != 200) {
    std::fprintf(stderr, "challenge: %s\n", got.status ? fmt::format("status {}: {}", got.status, got.body).c_str()
                                                       : got.error.c_str());
    return 1;
  }
  auto challenge = vesk_codec::from_json<vesk_miner::client::Challenge>(got.body);
  if (!challenge.ok()) {
    std::fprintf(stderr, "challenge does not decode: %s\n", challenge.error().message.c_str());
    return 1;
  }
  const auto& c = *challenge;
  const uint64_t reach = c.share_target > c.blake4_target ? c.share_target : c.blake4_target;
  std::printf("challenge: height %llu, block target %llu, share target %llu, VDF %llu / %llu squarings\n",
              (unsigned long long)c.height, (unsigned long long)c.blake4_target, (unsigned long long)c.share_target,
              (unsigned long long)c.vdf_t, (unsigned long long)c.share_vdf_t);

  const auto header = vesk_miner::client::build_header(c, wallet);
  uint64_t nonce = std::random_device{}() | uint64_t(std::random_device{}()) << 32;
  const auto start = std::chrono::steady_clock::now();
  uint64_t hashes = 0;
  uint64_t word = 0;
  for (;; ++nonce) {
    word = vesk_miner::pow::lane_a_word(header, nonce);
    ++hashes;
    if (word <= reach) break;
    if ((hashes & 0xFFFF) == 0 && std::chrono::steady_clock::now() >= stop) {
      std::fprintf(stderr, "no solution in %llu s (%llu hashes); the node asks for a word at or below %llu\n", seconds,
                   (unsigned long long)hashes, (unsigned long long)reach);
      return 1;
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const bool block = word <= c.blake4_target;
  std::printf("found nonce %llu (word %llu, a %s) after %llu hashes in %.2f s\n", (unsigned long long)nonce,
              (unsigned long long)word, block ? "block solve" : "share", (unsigned long long)hashes, secs);

  vesk_miner::client::Submission s;
  s.height = c.height;
  s.wallet = wallet;
  s.block = vesk_miner::block_for_nonce(header, nonce, vesk_vdf::ModSquaring::bench_2048(), block ? c.vdf_t : c.share_vdf_t);
  const Reply answer = exchange(*at, "POST", "/api/v1/mining/submit", ormek_api::shapes::to_json_text(s));
  if (answer.status != 200) {
    std::fprintf(stderr, "submit: %s\n", answer.status ? fmt::format("status {}: {}", answer.status, answer.body).c_str()
                                                       : answer.error.c_str());
    return 1;
  }
  std::printf("submit: %s\n", answer.body.c_str());
  return answer.body.find("\"accepted\":true") != std::string::npos ? 0 : 1;
}
