// Kademlia: message codec, routing table, record store, request handler.
#include "kad.hpp"

#include <sodium.h>

#include <algorithm>

namespace vesk_p2p::kad {

using vesk_core::Err;
using vesk_core::Result;

Key key_of(ByteSpan raw) {
  Key k;
  crypto_hash_sha256(k.data(), raw.data(), raw.size());
  return k;
}

// Finds the highest bit in which the two keys differ, reading from the most significant byte. A
// difference of 0x80 in byte 0 gives 255 - (0 + 24 - 24) = 255; 0x01 there gives 255 - (0 + 31 -
// 24) = 248; 0x01 in byte 31 gives 0.
int bucket_index(const Key& local, const Key& other) {
  for (int i = 0; i < 32; ++i) {
    uint8_t x = local[size_t(i)] ^ other[size_t(i)];
    // __builtin_clz is undefined for zero, hence the test. It counts over 32 bits, so the 24 bits
    // above the byte are taken off.
    if (x) return 255 - (i * 8 + __builtin_clz(unsigned(x)) - 24);
  }
  return -1;
}

bool closer(const Key& target, const Key& a, const Key& b) {
  for (size_t i = 0; i < 32; ++i) {
    uint8_t da = a[i] ^ target[i], db = b[i] ^ target[i];
    if (da != db) return da < db;
  }
  // Equal distances must give false: std::partial_sort in RoutingTable::closest needs a strict
  // ordering.
  return false;
}

// ------------------------------------------------------------------ codec

namespace {

void encode_peer(ProtoWriter& w, uint32_t field, const PeerRecord& p) {
  // The peer is built in its own writer because a nested message goes into the outer one as a
  // single length-prefixed field.
  ProtoWriter x;
  x.bytes(1, p.id.bytes());
  for (auto& a : p.addrs) x.bytes(2, a.to_bytes());
  w.bytes(field, x.out());
}

std::optional<PeerRecord> decode_peer(ByteSpan in) {
  ProtoReader r(in);
  std::optional<PeerId> id;
  PeerRecord p;
  while (r.next()) {
    if (r.field() == 1 && r.is_bytes()) {
      auto x = PeerId::from_bytes(r.as_bytes());
      if (x) id = *x;
    } else if (r.field() == 2 && r.is_bytes() && p.addrs.size() < 32) {
      if (auto a = Multiaddr::from_bytes_lenient(r.as_bytes())) p.addrs.push_back(*a);
    }
  }
  // An address that does not parse is merely skipped, but a peer without a valid id is dropped
  // whole, since nothing could refer to it.
  if (!r.ok() || !id) return std::nullopt;
  p.id = *id;
  return p;
}

}  // namespace

Bytes encode(const Message& m) {
  ProtoWriter w;
  w.varint(1, uint64_t(m.type));
  if (!m.key.empty()) w.bytes(2, m.key);
  if (m.record) {
    ProtoWriter r;
    r.bytes(1, m.record->key);
    r.bytes(2, m.record->value);
    if (!m.record->time_received.empty()) r.string(5, m.record->time_received);
    w.bytes(3, r.out());
  }
  for (auto& p : m.closer_peers) encode_peer(w, 8, p);
  for (auto& p : m.provider_peers) encode_peer(w, 9, p);
  return w.take();
}

Result<Message, std::string> decode(ByteSpan bytes) {
  Message m;
  ProtoReader r(bytes);
  bool have_type = false;
  while (r.next()) {
    switch (r.field()) {
      case 1:
        // The bound matches the last enumerator, Ping = 5, and is tested before the cast so that
        // `type` holds a named value.
        if (!r.is_varint() || r.as_varint() > 5) return Err(std::string("unknown message type"));
        m.type = MessageType(r.as_varint());
        have_type = true;
        break;
      case 2:
        if (r.is_bytes()) m.key.assign(r.as_bytes().begin(), r.as_bytes().end());
        break;
      case 3: {
        if (!r.is_bytes()) break;
        // A fresh record is used for each field 3, so a repeated one replaces the earlier record
        // instead of mixing with it.
        Record rec;
        ProtoReader x(r.as_bytes());
        while (x.next()) {
          if (x.field() == 1 && x.is_bytes()) rec.key.assign(x.as_bytes().begin(), x.as_bytes().end());
          if (x.field() == 2 && x.is_bytes()) rec.value.assign(x.as_bytes().begin(), x.as_bytes().end());
          if (x.field() == 5 && x.is_bytes()) rec.time_received = x.as_string();
        }
        if (!x.ok()) return Err(std::string("malformed record"));
        m.record = std::move(rec);
        break;
      }
      case 8:
      case 9:
        if (r.is_bytes()) {
          auto p = decode_peer(r.as_bytes());
          auto& list = r.field() == 8 ? m.closer_peers : m.provider_peers;
          // An undecodable peer is skipped without failing the message, and entries past 64 in
          // either list are ignored.
          if (p && list.size() < 64) list.push_back(std::move(*p));
        }
        break;
      default:
        break;
    }
  }
  if (!r.ok()) return Err(std::string("malformed message"));
  // Proto3 writers may omit a field whose value is zero, and PutValue is 0. Without this line a
  // message with no type would keep the struct's default, Ping.
  if (!have_type) m.type = MessageType::PutValue;  // proto3 default
  return m;
}

// ------------------------------------------------------------------ routing table

RoutingTable::RoutingTable(const PeerId& local) : local_(local), local_key_(key_of(local.bytes())) {}

bool RoutingTable::insert(const PeerId& peer, std::vector<Multiaddr> addrs) {
  Key k = key_of(peer.bytes());
  int idx = bucket_index(local_key_, k);
  // The hash equals our own, so this is the local peer, which is not kept in the table.
  if (idx < 0) return false;
  auto& bucket = buckets_[size_t(idx)];
  for (auto it = bucket.begin(); it != bucket.end(); ++it)
    if (it->record.id == peer) {
      // A sighting without addresses still refreshes the peer's position but does not erase the
      // addresses already known.
      if (!addrs.empty()) it->record.addrs = std::move(addrs);
      // Splicing relinks the list node without copying the entry. The loop must end here, as the
      // iterator now stands at the tail.
      bucket.splice(bucket.end(), bucket, it);  // most recently seen last
      return true;
    }
  // A full bucket keeps its present peers and turns the newcomer away. Known peers have already
  // returned above, so they can be refreshed even when the bucket is full.
  if (bucket.size() >= kBucketSize) return false;
  bucket.push_back({{peer, std::move(addrs)}, k});
  return true;
}

void RoutingTable::remove(const PeerId& peer) {
  // The bucket follows from the id alone, exactly as in insert, so only one bucket has to be
  // searched.
  int idx = bucket_index(local_key_, key_of(peer.bytes()));
  if (idx < 0) return;
  buckets_[size_t(idx)].remove_if([&](const Entry& e) { return e.record.id == peer; });
}

bool RoutingTable::contains(const PeerId& peer) const {
  int idx = bucket_index(local_key_, key_of(peer.bytes()));
  if (idx < 0) return false;
  for (auto& e : buckets_[size_t(idx)])
    if (e.record.id == peer) return true;
  return false;
}

std::vector<PeerRecord> RoutingTable::closest(const Key& target, size_t count) const {
  // Sorting pointers avoids copying every record; only the chosen ones are copied out. The
  // pointers stay valid because nothing changes the lists during the call.
  std::vector<const Entry*> all;
  for (auto& b : buckets_)
    for (auto& e : b) all.push_back(&e);
  size_t n = std::min(count, all.size());
  // Only the first n places are put in order, nearest first, which is cheaper than a full sort
  // when count is small.
  std::partial_sort(all.begin(), all.begin() + std::ptrdiff_t(n), all.end(),
                    [&](const Entry* a, const Entry* b) { return closer(target, a->key, b->key); });
  std::vector<PeerRecord> out;
  for (size_t i = 0; i < n; ++i) out.push_back(all[i]->record);
  return out;
}

std::vector<PeerId> RoutingTable::all() const {
  std::vector<PeerId> out;
  for (auto& b : buckets_)
    for (auto& e : b) out.push_back(e.record.id);
  return out;
}

size_t RoutingTable::size() const {
  size_t n = 0;
  for (auto& b : buckets_) n += b.size();
  return n;
}

// ------------------------------------------------------------------ store

Store::Store(size_t max_records, size_t max_value_bytes, size_t max_providers)
    : max_records_(max_records), max_value_(max_value_bytes), max_providers_(max_providers) {}

void Store::expire(Clock::time_point now) {
  for (auto it = records_.begin(); it != records_.end();)
    it = it->second.expires <= now ? records_.erase(it) : std::next(it);
}

bool Store::put(Record r, const PeerId& publisher, Clock::time_point now) {
  if (r.value.size() > max_value_) return false;
  auto it = records_.find(r.key);
  // A lapsed record is removed before the publisher check, so its former owner no longer blocks
  // others from using the key.
  if (it != records_.end() && it->second.expires <= now) {
    records_.erase(it);
    it = records_.end();
  }
  if (it != records_.end() && it->second.publisher != publisher) return false;
  // Replacing a live record does not grow the map, so the limit applies to new keys only. The full
  // sweep is left until space is actually needed.
  if (it == records_.end() && records_.size() >= max_records_) {
    expire(now);
    if (records_.size() >= max_records_) return false;
  }
  // The key is copied first because the right side of the assignment is evaluated before the left,
  // so r.key would already have been moved from when used as the index.
  Bytes key = r.key;
  records_[key] = Stored{std::move(r), publisher, now + kRecordTtl};
  return true;
}

std::optional<Record> Store::get(const Bytes& key, Clock::time_point now) {
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  if (it->second.expires <= now) {
    records_.erase(it);
    return std::nullopt;
  }
  return it->second.record;
}

void Store::expire_providers(Clock::time_point now) {
  for (auto it = providers_.begin(); it != providers_.end();) {
    auto& list = it->second;
    size_t before = list.size();
    std::erase_if(list, [&](const Provider& p) { return p.expires <= now; });
    // provider_count_ is the total over all the lists, so every removal has to be subtracted here
    // and in providers(). Otherwise the limit in add_provider would be reached too early.
    provider_count_ -= before - list.size();
    it = list.empty() ? providers_.erase(it) : std::next(it);
  }
}

bool Store::add_provider(const Bytes& key, PeerRecord provider, Clock::time_point now) {
  // Renewal is tried before any limit, so a provider already listed can extend its entry even when
  // the store is full.
  if (auto it = providers_.find(key); it != providers_.end())
    for (auto& p : it->second)
      if (p.record.id == provider.id) {
        p.record.addrs = std::move(provider.addrs);
        p.expires = now + kProviderTtl;
        return true;
      }
  // The key is looked up again on each call because expire_providers may erase its list, which
  // would leave an earlier iterator dangling.
  auto full = [&] {
    auto it = providers_.find(key);
    return provider_count_ >= max_providers_ || (it != providers_.end() && it->second.size() >= kBucketSize);
  };
  if (full()) expire_providers(now);
  if (full()) return false;
  // operator[] creates a missing list, so it is used only after the checks; a refused announcement
  // leaves no empty list behind.
  providers_[key].push_back(Provider{std::move(provider), now + kProviderTtl});
  ++provider_count_;
  return true;
}

std::vector<PeerRecord> Store::providers(const Bytes& key, Clock::time_point now) {
  auto it = providers_.find(key);
  if (it == providers_.end()) return {};
  std::vector<PeerRecord> out;
  auto& list = it->second;
  size_t before = list.size();
  std::erase_if(list, [&](const Provider& p) { return p.expires <= now; });
  provider_count_ -= before - list.size();
  for (auto& p : list) out.push_back(p.record);
  // Dropping the emptied list keeps keys without providers from piling up in the map.
  if (list.empty()) providers_.erase(it);
  return out;
}

// ------------------------------------------------------------------ handler

Result<std::optional<Message>, std::string> handle_request(const Message& req, const PeerId& from,
                                                           RoutingTable& table, Store& store,
                                                           const PeerId& local) {
  (void)local;
  auto closest = [&](const Bytes& key) {
    // One extra peer is requested because the requester may be among the results. If it is, 21
    // less 1 leaves 20; if not, the resize below trims 21 to 20.
    auto list = table.closest(key_of(key), kBucketSize + 1);
    list.erase(std::remove_if(list.begin(), list.end(), [&](const PeerRecord& r) { return r.id == from; }), list.end());
    if (list.size() > kBucketSize) list.resize(kBucketSize);
    return list;
  };
  Message resp;
  resp.type = req.type;
  resp.key = req.key;
  switch (req.type) {
    case MessageType::Ping:
      return std::optional<Message>(resp);
    case MessageType::FindNode:
      resp.closer_peers = closest(req.key);
      return std::optional<Message>(resp);
    case MessageType::GetValue:
      if (req.key.empty()) return Err(std::string("GET_VALUE without a key"));
      // A missing record is not an error: the field stays empty and the closer peers let the
      // requester continue its search.
      resp.record = store.get(req.key);
      resp.closer_peers = closest(req.key);
      return std::optional<Message>(resp);
    case MessageType::PutValue:
      if (!req.record || req.record->key != req.key || req.key.empty())
        return Err(std::string("PUT_VALUE record does not match its key"));
      // The sender is recorded as publisher, which is what put() later compares when someone
      // writes to the same key.
      if (!store.put(*req.record, from)) return Err(std::string("record refused by the store"));
      // The answer to a stored PUT_VALUE is the request itself, record included, rather than
      // `resp`.
      return std::optional<Message>(req);
    case MessageType::GetProviders:
      if (req.key.empty()) return Err(std::string("GET_PROVIDERS without a key"));
      resp.provider_peers = store.providers(req.key);
      resp.closer_peers = closest(req.key);
      return std::optional<Message>(resp);
    case MessageType::AddProvider:
      for (auto& p : req.provider_peers)
        if (p.id == from) store.add_provider(req.key, p);  // only a peer may announce itself
      // No answer is due, so the requester is not told whether the store accepted the
      // announcement.
      return std::optional<Message>();
  }
  return Err(std::string("unknown message type"));
}

// Collects from every matching record in order and keeps duplicates. tcp_target() also accepts DNS
// names, so those are returned along with IP addresses. The trailing peer id is removed, as the
// caller already knows it.
std::vector<Multiaddr> addresses_of(const std::vector<PeerRecord>& found, const PeerId& peer) {
  std::vector<Multiaddr> out;
  for (const auto& r : found)
    if (r.id == peer)
      for (const auto& a : r.addrs)
        if (a.tcp_target()) out.push_back(a.without_peer_id());
  return out;
}

}  // namespace vesk_p2p::kad
