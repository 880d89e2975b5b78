// The node's asynchronous body: swarm, emission controller, chain boot, services, then
// the main loop until a stop. Runs on the runtime built by run_start.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ormek_header/handshake_forms.hpp"

#include "ormek_node/runtime/side_mesh.hpp"
#include "ormek_node/runtime/start.hpp"
#include "vesk_p2p/network/config.hpp"

namespace ormek_node::runtime {

// What start-up hands the body, by value.
struct BodyInputs {
  vesk_p2p::network::NetworkConfig swarm_config;
  std::string node_id;
  uint16_t p2p_port = 0;
  bool require_handshake = false;
  // The side-mesh relay, when ormek0 is up.
  std::shared_ptr<RelayContext> relay;
  // The session handshake signed at start-up, sent with every backfill request.
  std::shared_ptr<const ormek_header::aux::EphemeralSessionHandshakeV0> handshake;
};

// Builds a runtime with one worker thread per processor, runs the body on it and returns
// the body's result: 0 after a clean stop, or the failure (status and text).
vesk_core::Result<int, StartFailure> run_node_body(BodyInputs inputs, StartIo io);

}  // namespace ormek_node::runtime
