// vesk_dezuro::sov: the versioned manifest of named artifacts.
//
// Each name has one head `VersionEntry` (content hash, version, author, time, MAC). Entries
// merge last-writer-wins on (ts, ver, content); the manifest condenses into one root.
// The manifest has no lock of its own: its owner serialises access. The other types are
// plain values.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_codec/codec.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/result.hpp"

namespace vesk_dezuro::sov {

using vesk_core::ByteSpan;
using vesk_core::Bytes;
using vesk_core::Hash32;

// A version number, ordered by major, then minor, then patch.
struct Ver {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
  // "v1.2.3".
  std::string display() const;
  auto operator<=>(const Ver&) const = default;
};

// One version of one named artifact.
struct VersionEntry {
  std::string name;   // UTF-8
  Ver ver;
  Hash32 content{};   // the artifact's content hash
  Hash32 producer{};  // the authoring node's public id
  uint64_t ts = 0;    // seconds since the Unix epoch
  Hash32 sig{};       // keyed BLAKE3 MAC over the other facts
  // Plain hash of name || major || minor || patch || content || producer || ts (LE); not sig.
  Hash32 fingerprint() const noexcept;
  bool operator==(const VersionEntry&) const = default;
};

// A node's authoring identity. The MAC key never leaves the process: this type has no
// JSON form.
struct NodeIdentity {
  Hash32 id{};       // public; the producer of every entry authored here
  Hash32 mac_key{};

  // mac_key = hash(seed), id = hash(mac_key). Any seed, the empty one too.
  static NodeIdentity from_seed(ByteSpan seed) noexcept;
  static NodeIdentity from_seed(std::string_view seed) noexcept { return from_seed(vesk_core::as_bytes(seed)); }

  // A new entry: producer = id, sig = keyed hash (mac_key) of
  // name || major || minor || patch || content || ts || id.
  VersionEntry author(std::string_view name, Ver ver, const Hash32& content, uint64_t ts) const;

  // Whether `e` was authored by this identity: its producer is `id` and its sig is the MAC
  // this identity would make (compared in constant time).
  bool verifies(const VersionEntry& e) const noexcept;
};

// The heads of every name, ordered by the names' bytes.
struct Manifest {
  std::map<std::string, VersionEntry> entries;

  // Merges `e`: the head of a name is the entry with the greatest (ts, ver, content);
  // between ties the later merged wins, and an entry equal to the head changes nothing.
  void put(VersionEntry e);
  // Copies of the heads of `names`, in list order; names without a head are skipped.
  std::vector<VersionEntry> entries_for(std::span<const std::string> names) const;
  // Plain hash of (name || fingerprint of its head) for every name in order; hash("") when empty.
  Hash32 root() const noexcept;
  // Name -> fingerprint of its head.
  std::map<std::string, Hash32> digest() const;
};

// ----------------------------------------------------------------------- JSON forms
constexpr auto vesk_codec_describe(vesk_codec::Tag<Ver>) {
  using namespace vesk_codec;
  return record<Ver>("Ver",
      field<&Ver::major, U32>("major"),
      field<&Ver::minor, U32>("minor"),
      field<&Ver::patch, U32>("patch"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<VersionEntry>) {
  using namespace vesk_codec;
  return record<VersionEntry>("VersionEntry",
      field<&VersionEntry::name, Text>("name"),
      field<&VersionEntry::ver, Nested>("ver"),
      field<&VersionEntry::content, vesk_codec::Bytes<32>>("content"),
      field<&VersionEntry::producer, vesk_codec::Bytes<32>>("producer"),
      field<&VersionEntry::ts, U64>("ts"),
      field<&VersionEntry::sig, vesk_codec::Bytes<32>>("sig"));
}
constexpr auto vesk_codec_describe(vesk_codec::Tag<Manifest>) {
  using namespace vesk_codec;
  return record<Manifest>("Manifest",
      field<&Manifest::entries, MapOf<Text, Nested>>("entries"));
}

// Compact JSON text of a manifest, and its reader (the reader's message on failure). The
// reader keeps the map keys as read; a key that differs from its entry's name is the
// caller's to judge.
Bytes manifest_to_json(const Manifest& m);
vesk_core::Result<Manifest, std::string> manifest_from_json(ByteSpan text);

}  // namespace vesk_dezuro::sov
