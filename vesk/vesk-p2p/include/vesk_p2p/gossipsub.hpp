// Gossipsub v1.1 (with v1.0 fallback) settings and the pure pieces of its wire
// format: the RPC protobuf, strict signing and the default message id.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"
#include "vesk_p2p/identity.hpp"

namespace vesk_p2p {

inline constexpr char kMeshsub11[] = "/meshsub/1.1.0";
inline constexpr char kMeshsub10[] = "/meshsub/1.0.0";
// Signed messages are signed over this prefix followed by the message protobuf
// without its signature and key fields.
inline constexpr char kPubsubSignPrefix[] = "libp2p-pubsub:";

struct GossipsubConfig {
  size_t mesh_n = 6;             // D
  size_t mesh_n_low = 1;         // D_low
  size_t mesh_n_high = 8;        // D_high
  size_t mesh_outbound_min = 0;  // D_out
  std::chrono::milliseconds heartbeat_interval{500};
  std::chrono::milliseconds heartbeat_initial_delay{5000};
  size_t max_transmit_size = 1 << 20;
  size_t history_length = 5;  // heartbeats kept in the message cache
  size_t history_gossip = 3;  // heartbeats advertised in IHAVE
  std::chrono::seconds duplicate_cache_time{60};
  size_t gossip_lazy = 6;
  double gossip_factor = 0.25;
  bool flood_publish = true;
  std::chrono::seconds prune_backoff{60};
  size_t max_ihave_length = 5000;   // message ids per IHAVE/IWANT we act on
  size_t max_ihave_messages = 10;   // IHAVEs per peer per heartbeat we act on
  size_t max_subscriptions_per_peer = 1000;
  // Whether a delivered message's event carries its id's text (`message_id`). A caller
  // that never reads it turns it off and saves a string per delivery.
  bool deliver_message_ids = true;
  // Topics whose message id is their content's (content_message_id) instead of author and
  // sequence number: the same data published by many authors is one message, delivered and
  // forwarded once while its id is in the seen cache. Publishing such data again is not a
  // duplicate: the publisher's peers get it (and drop it if they hold it). Every other topic
  // keeps the default id, as js-libp2p computes it.
  std::vector<std::string> content_id_topics;
  // Topics whose messages may wait (votes): queued for each peer behind every other
  // gossip frame, and their stream's frames behind request-response frames on the
  // connection, each class under its own budget. Their ids go out in IHAVE once (in the
  // heartbeat after they came) and to gossip_lazy peers only: the application repairs
  // what a peer misses. One that comes straight from its author is not forwarded: flood
  // publishing gave it to every peer connected to the author, so its id goes to the mesh
  // in the next heartbeat's IHAVE instead (and to no outsider), and a mesh peer that lacks
  // it asks for it; copies relayed by others are forwarded as usual. Empty: one class, as
  // before.
  std::vector<std::string> bulk_topics;
  // Messages that speak of their author to its own peers only (a heartbeat of its state):
  // delivered, but never forwarded, told in an IHAVE or kept to answer an IWANT; their id
  // is still remembered as seen. Asked of every message published or taken in; unset:
  // no message is.
  std::function<bool(std::string_view topic, ByteSpan data)> neighbours_only;
  // Own publishes on a content-id topic that one copy serves everybody with (a finality
  // commit): when the same bytes were already seen (another author published them first,
  // and gossip carries them on) the publish is refused as "Duplicate" and nothing is sent.
  // Every other publish of seen content is sent again, as above. Unset: none.
  std::function<bool(std::string_view topic, ByteSpan data)> unless_seen;
  // The mesh of a bulk topic (D, D_low, D_high; D_out is at most D / 2 there). With
  // flood_publish its messages reach every connected peer from their author, so the mesh
  // only carries them on to peers not connected to it: a node that got one straight from
  // its author tells its mesh the id rather than sending a copy each mesh peer would drop
  // (with every voter publishing, such copies were most of a node's traffic).
  size_t bulk_mesh_n = 3;
  size_t bulk_mesh_n_low = 2;
  size_t bulk_mesh_n_high = 4;

  // D_out <= D_low <= D <= D_high and 2 * D_out <= D, and 1 <= D_low <= D <= D_high for
  // bulk topics; the error names the inequality.
  vesk_core::Result<void, std::string> validate() const;
  // The defaults above with "VESK_GOSSIPSUB_MESH_N_LOW", "VESK_GOSSIPSUB_MESH_N_HIGH"
  // and "VESK_GOSSIPSUB_MESH_OUTBOUND_MIN" applied (unsigned decimal, optional "+";
  // anything else keeps the default).
  static GossipsubConfig from_env();
};

// One pubsub message as carried in an RPC.
struct PubsubMessage {
  std::optional<Bytes> from;  // author peer id bytes
  Bytes data;
  std::optional<Bytes> seqno;
  std::string topic;
  std::optional<Bytes> signature;
  std::optional<Bytes> key;
};

struct PubsubRpc {
  struct Sub { bool subscribe = false; std::string topic; };
  struct IHave { std::string topic; std::vector<Bytes> ids; };
  struct Prune { std::string topic; std::optional<uint64_t> backoff; };
  std::vector<Sub> subscriptions;
  std::vector<PubsubMessage> messages;
  std::vector<IHave> ihave;
  std::vector<Bytes> iwant;  // message ids (flattened)
  std::vector<std::string> graft;
  std::vector<Prune> prune;
  bool empty() const {
    return subscriptions.empty() && messages.empty() && ihave.empty() && iwant.empty() &&
           graft.empty() && prune.empty();
  }
};

Bytes encode_message(const PubsubMessage& m, bool with_signature = true);
// What the author signs: the prefix and the unsigned encoding, written into `out`
// (cleared first, so one buffer can be reused).
void signed_part(const PubsubMessage& m, Bytes& out);
// encode_rpc_frame of an RPC that carries just `m`, in one pass.
Bytes encode_message_frame(const PubsubMessage& m);
// The length past its length prefix of encode_message_frame's frame for a message this
// node signs (an Ed25519 author: `from_len` bytes of peer id, an 8-byte sequence number,
// a 64-byte signature, no key), from the topic's and the data's lengths alone. The router
// refuses to send a message whose frame is longer than max_transmit_size.
size_t signed_message_frame_body_size(size_t from_len, size_t topic_len, size_t data_len);
Bytes encode_rpc(const PubsubRpc& rpc);
// The RPC with its unsigned-varint length prefix, as written on a gossip stream.
Bytes encode_rpc_frame(const PubsubRpc& rpc);
vesk_core::Result<PubsubRpc, std::string> decode_rpc(ByteSpan bytes);
// The fields of a message that say whether it is worth decoding, as views of the input.
struct MessageHead {
  std::optional<ByteSpan> from, seqno;
  std::string_view topic;
  size_t bytes = 0;  // the message's encoding in the RPC
};
// The same, leaving out (uncopied) every message for which `skip` is true; the RPC is
// checked as a whole all the same.
vesk_core::Result<PubsubRpc, std::string> decode_rpc(ByteSpan bytes, const std::function<bool(const MessageHead&)>& skip);

// Author peer id text followed by the decimal big-endian sequence number. An author
// longer than a peer id (kMaxPeerIdBytes) is left out of the id, not encoded.
std::string default_message_id(const PubsubMessage& m);

// The id of a message on a content-id topic: "c" and 40 lower-case hexadecimal digits
// (the first 20 bytes of BLAKE3 over the topic, a zero byte and the data).
std::string content_message_id(std::string_view topic, ByteSpan data);

// Strict validation: author, 8-byte seqno, Ed25519 signature over the prefix and the
// unsigned encoding, key (when present) matching the author. Returns the author.
// `busy_author`: the author signs many messages, so its key's precomputed tables pay
// for themselves (the same verdict at about half the cost).
vesk_core::Result<PeerId, std::string> verify_signed_message(const PubsubMessage& m, bool busy_author = false);

}  // namespace vesk_p2p
