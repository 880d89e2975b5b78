// Kademlia server state: the routing table (256 buckets of 20 keyed by SHA-256 of
// the peer id bytes), a bounded in-memory record and provider store, and the request
// handler. Owned by the host's network thread; not thread-safe.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vesk_p2p/identity.hpp"
#include "vesk_p2p/multiaddr.hpp"

namespace vesk_p2p::kad {

inline constexpr size_t kBucketSize = 20;
inline constexpr size_t kBuckets = 256;
inline constexpr size_t kMaxMessage = 1 << 20;  // largest Kademlia message accepted
// How long a stored record lives (the common libp2p default); its publisher may
// replace it meanwhile, nobody else.
inline constexpr std::chrono::hours kRecordTtl{36};
// How long a provider announcement lives unless its provider announces again.
inline constexpr std::chrono::hours kProviderTtl{48};

using Key = std::array<uint8_t, 32>;  // SHA-256 of a key or peer id bytes
Key key_of(ByteSpan raw);
// Index of the bucket for `other` seen from `local` (255 = farthest half), or -1
// when equal.
int bucket_index(const Key& local, const Key& other);
// XOR distance compare: true when a is closer to target than b.
bool closer(const Key& target, const Key& a, const Key& b);

enum class MessageType : uint32_t { PutValue = 0, GetValue = 1, AddProvider = 2, GetProviders = 3, FindNode = 4, Ping = 5 };

struct PeerRecord {
  PeerId id;
  std::vector<Multiaddr> addrs;
};

struct Record {
  Bytes key;
  Bytes value;
  std::string time_received;
};

struct Message {
  MessageType type = MessageType::Ping;
  Bytes key;
  std::optional<Record> record;
  std::vector<PeerRecord> closer_peers;
  std::vector<PeerRecord> provider_peers;
};
Bytes encode(const Message& m);
vesk_core::Result<Message, std::string> decode(ByteSpan bytes);

class RoutingTable {
 public:
  explicit RoutingTable(const PeerId& local);
  // Adds or refreshes a peer; false when its bucket is full (the peer is left out).
  bool insert(const PeerId& peer, std::vector<Multiaddr> addrs);
  void remove(const PeerId& peer);
  bool contains(const PeerId& peer) const;
  std::vector<PeerRecord> closest(const Key& target, size_t count) const;
  std::vector<PeerId> all() const;
  size_t size() const;

 private:
  struct Entry {
    PeerRecord record;
    Key key;  // hashed once, at insertion
  };
  PeerId local_;
  Key local_key_;
  std::array<std::list<Entry>, kBuckets> buckets_;
};

// Orders byte strings (record and provider keys) by content, then length.
struct BytesLess {
  bool operator()(const Bytes& a, const Bytes& b) const noexcept {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
      if (a[i] != b[i]) return a[i] < b[i];
    return a.size() < b.size();
  }
};

class Store {
 public:
  using Clock = std::chrono::steady_clock;
  Store(size_t max_records, size_t max_value_bytes, size_t max_providers);
  // Stores a record for kRecordTtl. False when the value is too large, the store is
  // full, or a live record under the key belongs to another publisher.
  bool put(Record r, const PeerId& publisher, Clock::time_point now = Clock::now());
  // The live record under the key (expired ones are dropped on the way).
  std::optional<Record> get(const Bytes& key, Clock::time_point now = Clock::now());
  // Adds or renews (kProviderTtl from now) a provider of the key. False when the store
  // or the key's list is full even after dropping expired announcements.
  bool add_provider(const Bytes& key, PeerRecord provider, Clock::time_point now = Clock::now());
  // The live providers of the key (expired ones are dropped on the way).
  std::vector<PeerRecord> providers(const Bytes& key, Clock::time_point now = Clock::now());

 private:
  struct Stored {
    Record record;
    PeerId publisher;
    Clock::time_point expires;
  };
  struct Provider {
    PeerRecord record;
    Clock::time_point expires;
  };
  void expire(Clock::time_point now);
  void expire_providers(Clock::time_point now);
  size_t max_records_, max_value_, max_providers_;
  std::map<Bytes, Stored, BytesLess> records_;
  std::map<Bytes, std::vector<Provider>, BytesLess> providers_;
  size_t provider_count_ = 0;
};

// Answers one request from `from`: the answer, nullopt when none is due (ADD_PROVIDER),
// or an error for a request that cannot be served (malformed record).
vesk_core::Result<std::optional<Message>, std::string> handle_request(const Message& req, const PeerId& from, RoutingTable& table,
                                      Store& store, const PeerId& local);

// Addresses of `peer` in a FIND_NODE answer, dialable ones only (IP and TCP).
std::vector<Multiaddr> addresses_of(const std::vector<PeerRecord>& found, const PeerId& peer);

}  // namespace vesk_p2p::kad
