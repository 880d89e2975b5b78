// A deliberately minimal libp2p dialer on blocking sockets, for tests that must
// misbehave at a chosen layer (garbage, stalls, stream floods, oversized frames).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "vesk_core/random.hpp"
#include "vesk_p2p/codec.hpp"
#include "vesk_p2p/noise.hpp"
#include "vesk_sqisign/ed25519.hpp"
#include "yamux.hpp"

namespace vesk_p2p::testing {

class RawClient {
 public:
  // `from`: a loopback source address other than 127.0.0.1 (the host counts pending
  // handshakes per address); `rcvbuf`: a small receive buffer, for a peer that
  // stops reading and should make the host's queue grow quickly.
  explicit RawClient(uint16_t port, const char* from = nullptr, int rcvbuf = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (from) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      inet_pton(AF_INET, from, &src.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(fd_); }
  bool connected() const { return connected_; }

  bool send(ByteSpan b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size()); }
  // Sends without waiting longer than `wait` for room; false when the host stopped
  // reading or closed.
  bool send_for(ByteSpan b, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    size_t off = 0;
    while (off < b.size()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, int(left)) <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
      ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) {
        if (errno == EAGAIN) continue;
        return false;
      }
      off += size_t(n);
    }
    return true;
  }
  // Encrypts plaintext into Noise frames without sending (to send a burst at once).
  void seal(ByteSpan pt, Bytes& wire) {
    for (size_t off = 0; off < pt.size();) {
      size_t n = std::min(pt.size() - off, noise::kMaxPlaintext);
      size_t at = wire.size();
      wire.resize(at + 2);
      tx_.encrypt({}, pt.subspan(off, n), wire);
      size_t len = wire.size() - at - 2;
      wire[at] = uint8_t(len >> 8);
      wire[at + 1] = uint8_t(len);
      off += n;
    }
  }
  // Reads exactly n bytes into the buffer; false on EOF, error or time-out.
  bool need(size_t n, std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (buf_.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(left)) <= 0) return false;
      uint8_t tmp[65536];
      ssize_t got = recv(fd_, tmp, sizeof tmp, 0);
      if (got <= 0) return false;
      buf_.insert(buf_.end(), tmp, tmp + got);
    }
    return true;
  }
  Bytes take(size_t n) {
    Bytes out(buf_.begin(), buf_.begin() + std::ptrdiff_t(n));
    buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(n));
    return out;
  }
  // True when the peer closes (EOF or reset) within `wait`, discarding any data.
  bool closed_by_peer(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, int(left)) <= 0) return false;
      uint8_t tmp[65536];
      ssize_t got = recv(fd_, tmp, sizeof tmp, 0);
      if (got <= 0) return true;
    }
  }

  static Bytes ms(std::string_view p) {
    Bytes b;
    put_uvarint(b, p.size() + 1);
    vesk_core::append(b, vesk_core::as_bytes(p));
    b.push_back('\n');
    return b;
  }
  // Reads one multistream message from the raw buffer.
  std::optional<std::string> read_ms() {
    if (!need(1)) return std::nullopt;
    size_t len = buf_[0];
    if (!need(1 + len)) return std::nullopt;
    auto m = take(1 + len);
    return std::string(m.begin() + 1, m.end() - 1);
  }

  // Negotiates /noise and runs the Noise XX handshake as initiator.
  // `lazy`: the first Noise message goes out with the multistream proposal, before
  // the listener has answered (as optimistic dialers do).
  bool secure(bool lazy = false) {
    auto st = noise::DhKeyPair::generate();
    noise::Handshake hs(true, st);
    auto frame = [](Bytes m) {
      Bytes f(2 + m.size());
      f[0] = uint8_t(m.size() >> 8);
      f[1] = uint8_t(m.size());
      std::copy(m.begin(), m.end(), f.begin() + 2);
      return f;
    };
    Bytes hello = ms("/multistream/1.0.0");
    vesk_core::append(hello, ms("/noise"));
    if (lazy) vesk_core::append(hello, frame(hs.write_message({})));
    if (!send(hello) || read_ms() != "/multistream/1.0.0" || read_ms() != "/noise") return false;
    if (!lazy && !send(frame(hs.write_message({})))) return false;
    if (!need(2)) return false;
    size_t len = (size_t(buf_[0]) << 8) | buf_[1];
    if (!need(2 + len)) return false;
    auto m2 = take(2 + len);
    if (!hs.read_message(ByteSpan(m2).subspan(2))) return false;
    Bytes msg = vesk_core::to_bytes(noise::kStaticKeyPrefix);
    vesk_core::append(msg, st.public_key);
    auto sig = vesk_sqisign::ed25519::sign(id_, msg);
    if (!send(frame(hs.write_message(noise::make_payload(encode_ed25519_public_key(id_.public_key), sig))))) return false;
    auto [s, r] = hs.split();
    tx_ = s;
    rx_ = r;
    return true;
  }
  bool send_plain(ByteSpan pt) {
    Bytes wire{0, 0};
    tx_.encrypt({}, pt, wire);
    wire[0] = uint8_t((wire.size() - 2) >> 8);
    wire[1] = uint8_t(wire.size() - 2);
    return send(wire);
  }
  // Decrypts Noise frames until `n` plaintext bytes are buffered.
  bool need_plain(size_t n, std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
    while (plain_.size() < n) {
      if (!need(2, wait)) return false;
      size_t len = (size_t(buf_[0]) << 8) | buf_[1];
      if (!need(2 + len, wait)) return false;
      auto f = take(2 + len);
      if (!rx_.decrypt({}, ByteSpan(f).subspan(2), plain_)) return false;
    }
    return true;
  }
  Bytes take_plain(size_t n) {
    Bytes out(plain_.begin(), plain_.begin() + std::ptrdiff_t(n));
    plain_.erase(plain_.begin(), plain_.begin() + std::ptrdiff_t(n));
    return out;
  }
  // Full upgrade to Yamux.
  bool upgrade(bool lazy = false) {
    if (!secure(lazy)) return false;
    Bytes hello = ms("/multistream/1.0.0");
    vesk_core::append(hello, ms("/yamux/1.0.0"));
    if (!send_plain(hello)) return false;
    // Two multistream answers: header and protocol.
    for (int i = 0; i < 2; ++i) {
      if (!need_plain(1)) return false;
      size_t len = plain_[0];
      if (!need_plain(1 + len)) return false;
      take_plain(1 + len);
    }
    return true;
  }
  bool send_frame(uint8_t type, uint16_t flags, uint32_t sid, uint32_t len, ByteSpan payload = {}) {
    Bytes f(yamux::kHeaderSize);
    yamux::encode_header(f.data(), {type, flags, sid, len});
    vesk_core::append(f, payload);
    return send_plain(f);
  }
  // Next Yamux frame header (payload, if any, is skipped).
  std::optional<yamux::Header> next_frame(std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
    if (!need_plain(yamux::kHeaderSize, wait)) return std::nullopt;
    auto h = yamux::decode_header(take_plain(yamux::kHeaderSize));
    if (h && h->type == yamux::kData && h->length) {
      if (!need_plain(h->length, wait)) return std::nullopt;
      take_plain(h->length);
    }
    return h;
  }
  PeerId peer_id() const { return PeerId::from_ed25519(id_.public_key); }

 private:
  int fd_ = -1;
  bool connected_ = false;
  Bytes buf_, plain_;
  vesk_sqisign::ed25519::KeyPair id_ = vesk_sqisign::ed25519::keypair_from_seed(vesk_core::os_random_array<32>());
  noise::CipherState tx_, rx_;
};

}  // namespace vesk_p2p::testing
