/*
 * Derives an authoring identity, makes and checks the MACs of entries, and keeps one head per
 * name. `author` and `verifies` both go through `mac_of`, so a change to its byte layout makes
 * entries signed earlier fail the check. `root` and `digest` are built on `fingerprint`, which
 * omits the MAC: two heads that differ only in `sig` look the same in both. Since the map is
 * ordered by name, equal heads give an equal root however they were merged.
 */
#include "vesk_dezuro/sov.hpp"

#include <cstdio>
#include <cstring>

#include "vesk_blake3/blake3.hpp"

namespace vesk_dezuro::sov {
namespace {

// Needs 12 writable bytes at `p`. Version 1.2.3 becomes 01 00 00 00 02 00 00 00 03 00 00 00, on
// any host byte order.
void put_ver(uint8_t* p, const Ver& v) noexcept {
  vesk_core::store_le32(p, v.major);
  vesk_core::store_le32(p + 4, v.minor);
  vesk_core::store_le32(p + 8, v.patch);
}

// The MAC of an entry's facts under `mac_key`, as authored by `id`.
Hash32 mac_of(const Hash32& mac_key, const Hash32& id, std::string_view name, const Ver& ver, const Hash32& content,
              uint64_t ts) noexcept {
  // Offsets: version 0, content 12, ts 44, id 52, 84 bytes in all. The name goes in first without
  // a length; as the tail has a fixed size, the boundary between them is still unambiguous.
  uint8_t tail[12 + 32 + 8 + 32];
  put_ver(tail, ver);
  std::memcpy(tail + 12, content.data(), 32);
  vesk_core::store_le64(tail + 44, ts);
  std::memcpy(tail + 52, id.data(), 32);
  vesk_blake3::Hasher h = vesk_blake3::Hasher::keyed(mac_key);
  h.update(name).update(ByteSpan(tail, sizeof tail));
  Hash32 sig = h.finalize();
  // The hasher's state comes from the MAC key, so it is wiped once the result is out.
  vesk_core::secure_wipe(&h, sizeof h);
  return sig;
}

}  // namespace

std::string Ver::display() const {
  // The longest text has three ten-digit numbers: 1 + 30 + 2 = 33 characters plus the terminator,
  // so it is not cut and `n` is its true length.
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "v%u.%u.%u", unsigned(major), unsigned(minor), unsigned(patch));
  return std::string(buf, size_t(n));
}

// Here the producer (offset 44) precedes ts (offset 76), the reverse of the order in `mac_of`; the
// two layouts are not interchangeable.
Hash32 VersionEntry::fingerprint() const noexcept {
  uint8_t tail[12 + 32 + 32 + 8];
  put_ver(tail, ver);
  std::memcpy(tail + 12, content.data(), 32);
  std::memcpy(tail + 44, producer.data(), 32);
  vesk_core::store_le64(tail + 76, ts);
  return vesk_blake3::Hasher().update(name).update(ByteSpan(tail, sizeof tail)).finalize();
}

NodeIdentity NodeIdentity::from_seed(ByteSpan seed) noexcept {
  NodeIdentity me;
  me.mac_key = vesk_blake3::hash(seed);
  me.id = vesk_blake3::hash(me.mac_key);
  return me;
}

VersionEntry NodeIdentity::author(std::string_view name, Ver ver, const Hash32& content, uint64_t ts) const {
  VersionEntry e;
  e.name = std::string(name);
  e.ver = ver;
  e.content = content;
  e.producer = id;
  e.ts = ts;
  e.sig = mac_of(mac_key, id, name, ver, content, ts);
  return e;
}

// The MAC is computed with this identity's own `id`, not with `e.producer`, so a changed producer
// would not show in it and is compared separately. The single & evaluates both sides.
bool NodeIdentity::verifies(const VersionEntry& e) const noexcept {
  const Hash32 want = mac_of(mac_key, id, e.name, e.ver, e.content, e.ts);
  const bool sig_ok = vesk_core::ct_equal(want, e.sig);
  return (e.producer == id) & sig_ok;
}

void Manifest::put(VersionEntry e) {
  auto it = entries.find(e.name);
  if (it == entries.end()) {
    std::string key = e.name;
    entries.emplace(std::move(key), std::move(e));
    return;
  }
  VersionEntry& h = it->second;
  // Time decides before version: against a head with ts 10 and v1.0.0, an entry with ts 9 and
  // v2.0.0 is dropped.
  if (e.ts != h.ts) {
    if (e.ts > h.ts) h = std::move(e);
    return;
  }
  if (h.ver != e.ver) {
    if (e.ver > h.ver) h = std::move(e);
    return;
  }
  // Equal content falls through, so an entry differing only in producer or sig still replaces the
  // head.
  if (h.content > e.content) return;
  if (h == e) return;
  h = std::move(e);
}

// A name listed twice yields its head twice.
std::vector<VersionEntry> Manifest::entries_for(std::span<const std::string> names) const {
  std::vector<VersionEntry> out;
  for (const std::string& n : names) {
    auto it = entries.find(n);
    if (it != entries.end()) out.push_back(it->second);
  }
  return out;
}

Hash32 Manifest::root() const noexcept {
  vesk_blake3::Hasher h;
  for (const auto& [name, head] : entries) h.update(name).update(head.fingerprint());
  return h.finalize();
}

std::map<std::string, Hash32> Manifest::digest() const {
  std::map<std::string, Hash32> out;
  // The source map is walked in the same key order, so each new key belongs at the end and the
  // hint spares the search.
  for (const auto& [name, head] : entries) out.emplace_hint(out.end(), name, head.fingerprint());
  return out;
}

}  // namespace vesk_dezuro::sov
