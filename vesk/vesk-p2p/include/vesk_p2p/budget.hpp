// What one peer may make this node hold or do: the per-peer budget. Every cap a
// remote peer can push against is named here, and the host enforces all of them at
// one choke point: a peer that exceeds any of them is disconnected, counted and
// logged once (Host::Impl::over_budget). Plain values; thread-safe to copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vesk_p2p {

// The resources of the budget, as carried in event::PeerOverBudget.
enum class Resource : uint8_t {
  QueuedBytes,          // bytes queued for the socket, control frames included
  InboundRequestBytes,  // bytes of unanswered inbound requests being read
  GossipQueueBytes,     // gossip frames waiting for the peer's stream
  Events,               // events from the peer not yet taken by the application
  EventBytes,           // payload bytes of those events
  Topics,               // subscriptions the peer announced
  TopicLength,          // one topic string
  WantIds,              // message ids served to the peer's IWANTs in one heartbeat
  BadMessages,          // gossip messages with a bad author, sequence number or signature
  PingFailures,         // consecutive failed pings
  UnreadAnswerBytes,    // request-response answers queued for the peer, not yet written
  HeldBytes,            // what the application holds of the peer's blocks and records
  FailedBodyCpu,        // the time the application spent on the peer's bodies that failed
};

std::string_view resource_name(Resource r) noexcept;

struct PeerBudget {
  // Per connection: a peer that stops reading fills this and is dropped. Stream
  // writers pause at 512 KiB queued, so only a peer that never reads reaches it.
  size_t max_queued_bytes = 8u << 20;
  // Per connection: the sum over its inbound requests still being read.
  size_t max_inbound_request_bytes = 64u << 20;
  size_t max_gossip_queue_bytes = 32u << 20;
  // Per peer: answers we queued for it that it has not yet read. Each answer is held
  // whole until written, so a peer that asks and never reads pins them all; one
  // answer alone never breaches (the node serves answers of up to 64 MiB).
  size_t max_unread_answer_bytes = 128u << 20;
  size_t max_queued_events = 8192;
  size_t max_queued_event_bytes = 64u << 20;
  size_t max_topics = 1000;
  size_t max_topic_length = 512;
  // js-libp2p asks for at most 5,000 ids per heartbeat; an honest peer stays below.
  size_t max_want_ids_per_heartbeat = 5000;
  // How often one peer is sent one cached message in answer to its IWANTs; further
  // asks for it are ignored (not a budget breach: a peer may simply have missed it).
  size_t max_retransmissions = 3;
  // Badly signed or malformed messages tolerated before the peer is dropped.
  size_t max_bad_messages = 16;
  // Consecutive failed pings before the connection is closed.
  size_t max_ping_failures = 2;
  // Incoming connections from one IP address still in their handshake.
  size_t max_pending_per_address = 8;
  // Per peer: bytes of what the peer sent that the application keeps past the message
  // (blocks waiting for their parents or their height, their records, answers waiting
  // to be applied), charged and released by the application (HeldBytes, held_bytes.hpp).
  // A range answer alone may be 64 MiB, and a peer may have several in flight.
  size_t max_held_bytes = 256u << 20;
  // Per peer: milliseconds the application spent decoding and checking the peer's block
  // bodies that failed (a genuine header over a forged body), counted by the application
  // and draining over time; an honest peer's bodies do not fail.
  uint64_t max_failed_body_cpu_ms = 2000;
};

}  // namespace vesk_p2p
