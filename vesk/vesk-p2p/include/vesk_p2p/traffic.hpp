// What the hosts of this process sent and received, by kind: gossip data per topic (and,
// of what came in, the copies that were already seen), each gossipsub control kind, and
// request-response per protocol. Bytes are those of the encoded frames and streams, before
// Yamux and Noise add theirs. Counted on the network threads, read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vesk_p2p {

struct TrafficCount {
  uint64_t messages = 0;
  uint64_t bytes = 0;
  void add(uint64_t n) {
    ++messages;
    bytes += n;
  }
};

struct TrafficInOut {
  TrafficCount in, out;
  // Of `in`: copies of messages this host had seen (dropped, never delivered again).
  TrafficCount in_seen;
  // Of `out`: the copies of this host's own publishes (the rest forwarded others' messages
  // or answered an IWANT). Gossip topics only.
  TrafficCount out_own;
};

struct Traffic {
  // Gossipsub control. An RPC that carries several kinds counts once in each.
  TrafficInOut ihave, iwant, graft, prune, subscriptions;
  std::map<std::string, TrafficInOut, std::less<>> topics;     // gossip messages
  std::map<std::string, TrafficInOut, std::less<>> protocols;  // requests out and in; answers in `in`/`out` too
  // The message ids IHAVEs carried, by topic: `messages` counts ids, `bytes` their bytes.
  std::map<std::string, TrafficInOut, std::less<>> ihave_ids;
};

// The counts since the process started.
Traffic traffic_in_process();

namespace traffic {
enum class Control { IHave, IWant, Graft, Prune, Subscriptions };
enum class Way { In, Out, InSeen, OutOwn };
void count_control(Control kind, Way way, uint64_t bytes);
void count_topic(std::string_view topic, Way way, uint64_t bytes);
void count_protocol(std::string_view protocol, Way way, uint64_t bytes);
// `ids` message ids of `bytes` bytes in all, told (Out) or heard (In) in IHAVEs of `topic`.
void count_ihave_ids(std::string_view topic, Way way, uint64_t ids, uint64_t bytes);
}  // namespace traffic

}  // namespace vesk_p2p
