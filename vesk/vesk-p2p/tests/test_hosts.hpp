// Hosts on 127.0.0.1 for tests: construction, waiting for events, one request.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "vesk_core/random.hpp"
#include "vesk_p2p/host.hpp"

namespace vesk_p2p::testing {

using namespace std::chrono_literals;

inline constexpr char kProto[] = "/ormek/backfill/1";

inline std::unique_ptr<Host> make_host(std::function<void(HostConfig&)> tune = {}) {
  HostConfig cfg;
  cfg.identity_seed = vesk_core::os_random_array<32>();
  cfg.request_protocols = {kProto};
  cfg.handshake_timeout = 1500ms;
  if (tune) tune(cfg);
  auto h = Host::create(cfg);
  EXPECT_TRUE(h.ok());
  return std::move(*h);
}

template <class T>
std::optional<T> wait_for(Host& h, std::chrono::milliseconds wait, std::function<bool(const T&)> pred = [](const T&) { return true; }) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto e = h.next_event(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!e) break;
    if (auto* t = std::get_if<T>(&*e); t && pred(*t)) return *t;
  }
  return std::nullopt;
}

inline uint16_t port_of(const Multiaddr& m) {
  auto t = m.tcp_target();
  return t ? t->port : 0;
}

// A request from `client` to `server` answered with `answer`; returns the response.
inline std::optional<Bytes> round_trip(Host& client, Host& server, const Bytes& req, const Bytes& answer) {
  auto id = client.send_request(server.local_peer_id(), kProto, req);
  // Requests of other peers (say, one being dropped) may still be queued: skip them.
  auto in = wait_for<event::InboundRequest>(server, 5s);
  while (in && in->peer != client.local_peer_id()) in = wait_for<event::InboundRequest>(server, 5s);
  if (!in || in->request != req) return std::nullopt;
  server.respond(in->id, answer);
  std::optional<Bytes> got;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!got && std::chrono::steady_clock::now() < deadline) {
    auto e = client.next_event(500ms);
    if (!e) continue;
    if (auto* r = std::get_if<event::Response>(&*e); r && r->id == id) got = r->response;
    if (auto* f = std::get_if<event::OutboundFailure>(&*e); f && f->id == id) return std::nullopt;
  }
  return got;
}

}  // namespace vesk_p2p::testing
