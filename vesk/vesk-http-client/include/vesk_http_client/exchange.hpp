// One raw HTTP exchange: the caller's request bytes written on a fresh connection (plain
// TCP, or TLS verified against the system's authorities), and every byte of the reply read
// back until the peer closes, a read fails or the reply passes a bound. The caller frames
// the request and parses the reply (the loopback web surface's node proxy). Blocking; any
// number may run at once on different threads. Never call it on an event loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vesk_core/result.hpp"

namespace vesk_http_client {

struct ExchangeTarget {
  std::string host;  // a name, or a numeric IPv4/IPv6 address (IPv6 with or without brackets)
  std::uint16_t port = 0;
  bool tls = false;  // TLS with SNI and host-name (or IP address) verification
};

struct ExchangeOptions {
  // Name resolution and connecting (every resolved address in turn, TLS handshake included)
  // together.
  std::chrono::milliseconds connect_timeout{6'000};
  std::chrono::milliseconds io_timeout{6'000};    // each read and each write
  std::size_t max_reply = std::size_t{64} << 20;  // reading stops once the reply passes this
  // The whole reply, counted from the request's last byte, within this time plus one
  // second for every `reply_rate` bytes already received (0: no allowance): a peer that
  // trickles bytes just inside io_timeout cannot hold the exchange for ever, while a large
  // reply still reaches a slow but steady reader.
  std::chrono::milliseconds reply_time{60'000};
  std::size_t reply_rate = std::size_t{1} << 20;
  // A PEM file of the authorities a TLS peer is checked against instead of the system's
  // (tests: their own authority). Verification itself is never switched off.
  std::string ca_file;
};

// How the reading ended.
enum class ExchangeEnd {
  closed,       // the peer closed the connection (TLS: with or without close_notify)
  read_failed,  // a read failed, waited longer than io_timeout or ran past reply_time; `why` says which
  too_large,    // the reply passed max_reply; `reply` holds its first max_reply bytes
};

struct Exchanged {
  std::string reply;  // the bytes received, as received
  ExchangeEnd end = ExchangeEnd::closed;
  std::string why;  // read_failed: the system's (or TLS layer's) words, e.g. "Connection timed out"
};

enum class ExchangeStage {
  connect,  // not resolved, refused, timed out, or the TLS handshake or verification failed
  write,    // the request did not go out whole
};

struct ExchangeError {
  ExchangeStage stage = ExchangeStage::connect;
  std::string why;  // the system's, resolver's or TLS layer's words
};

// Sends `request` as given and returns the reply, or why no reply could be read at all.
vesk_core::Result<Exchanged, ExchangeError> exchange(const ExchangeTarget& target, std::string_view request,
                                                     const ExchangeOptions& options = {});

}  // namespace vesk_http_client
