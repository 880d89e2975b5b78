// The `start` verb: start-up on the calling thread, then the node body on its runtime.
#include "ormek_node/runtime/start.hpp"

#include <chrono>

#include "fmt/format.h"
#include "ormek_grandpa/gossip/wire.hpp"
#include "ormek_handshake/handshake.hpp"
#include "ormek_node/keys/node_keys.hpp"
#include "ormek_node/runtime/node_body.hpp"
#include "ormek_node/runtime/side_mesh.hpp"
#include "ormek_node/runtime/startup.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/random.hpp"
#include "vesk_p2p/network/config.hpp"

namespace ormek_node {

namespace {
uint64_t unix_now_ms() {
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : uint64_t(ms);
}
}  // namespace

vesk_core::Result<int, StartFailure> run_start(const std::vector<std::string>& args, StartIo io) {
  (void)args;
  using namespace runtime;
  auto plan = plan_start(vesk_core::settings::Env::from_process(), ormek_net::OrmekNetConfig::defaults());
  if (!plan.ok()) return vesk_core::Err(StartFailure{1, plan.error()});
  print_banner_head(io.err, *plan);
  auto relay = auto_side_mesh(plan->config.db_path, plan->local_peer_id, real_side_mesh_env());

  std::string peerid_line;
  if (auto r = vesk_p2p::network::publish_ormek_peerid(plan->local_peer_id); !r.ok())
    peerid_line = fmt::format("   (peerid publish failed: {})\n", r.error());
  else
    peerid_line = fmt::format("   peerid published:{}\n", vesk_p2p::network::ormek_peerid_path().string());
  print_banner_body(io.err, *plan, peerid_line);

  // Identity key and the session handshake signed with it.
  std::array<uint8_t, 32> key{};
  if (auto loaded = node_keys::load_or_create_identity_key(plan->config.db_path, io.err); loaded.ok()) {
    key = loaded->key;
  } else {
    // A key file we cannot read is never replaced: this run signs with a key of its own.
    fmt::print(io.err, "\u26a0 sync-auth: {} \u2014 using ephemeral (sessions won't survive restart)\n",
               loaded.error().message);
    vesk_core::os_random(key);
  }
  auto handshake = std::make_shared<const ormek_header::aux::EphemeralSessionHandshakeV0>(
      ormek_handshake::mint_node_handshake(plan->local_peer_id, unix_now_ms(), key));
  vesk_core::secure_wipe(key);
  fmt::print(io.err, "   sync-auth:       H2 handshake minted (ValidatorPeer, 12h) \u00b7 enforce={}\n",
             plan->require_handshake);
  std::fflush(io.err);

  if (plan->config.transport.kind == ormek_net::TransportKind::Kind::Tor)
    return vesk_core::Err(StartFailure{
        1, "ORMEK_TRANSPORT=tor selected, but this build carries no Tor support; rebuild with it or "
           "choose another transport"});

  BodyInputs in;
  in.swarm_config.node_id = plan->node_id;
  in.swarm_config.listen_addr = plan->listen_addr;
  in.swarm_config.bootstrap_peers = plan->config.bootstrap_peers;
  in.swarm_config.topics.assign(std::begin(kTopics), std::end(kTopics));
  // A vote re-sent by many nodes is one gossip message: each copy past the first is
  // dropped unread instead of flooding the mesh again.
  in.swarm_config.content_id_topics = {"/ormek/g3/finality-votes"};
  // Votes may wait; blocks and block requests may not.
  in.swarm_config.bulk_topics = {"/ormek/g3/finality-votes"};
  // A "neighbor" tells the sender's own peers its round; relayed or told in IHAVEs to
  // anyone else it is bytes for nothing (every node sends its own each tick).
  in.swarm_config.neighbours_only = [](std::string_view topic, vesk_core::ByteSpan data) {
    return topic == "/ormek/g3/finality-votes" && ormek_grandpa::gossip::written_as_neighbor(data);
  };
  // Voters that finalise on the same precommits write the same commit: once one of them
  // has flooded it (and gossip carries it on), the others' copies would only repeat it.
  in.swarm_config.unless_seen = [](std::string_view topic, vesk_core::ByteSpan data) {
    return topic == "/ormek/g3/finality-votes" && ormek_grandpa::gossip::written_as_commit(data);
  };
  in.node_id = plan->node_id;
  in.p2p_port = plan->config.p2p_port;
  in.require_handshake = plan->require_handshake;
  in.handshake = std::move(handshake);
  in.relay = std::move(relay);
  return run_node_body(std::move(in), io);
}

}  // namespace ormek_node
