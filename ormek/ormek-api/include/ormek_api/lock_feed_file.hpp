// The bridges' lock feeds on disk: an append-only file of JSON lines, one lock record a
// line, each a JSON object whose "id" member is an unsigned 64-bit number, ids strictly
// ascending. A record is on disk (written and fsynced) before the lock is answered, so a
// relayer never learns of a lock that a restart forgets, and ids continue after one.
//
// Opening reads every whole line back. A last line without its line end is what a crash
// in the middle of an append leaves: it is dropped and the file cut back to the last
// whole line (that lock was never answered). Any other bad line is an error naming the
// file and the line; nothing is cut then.
//
// The file knows lines and ids only; each bridge reads and writes its own record shape.
// Below the file: the bodies, query and answers of the administration routes and feeds,
// the same on both bridges.
//
// Threading: none inside. The owner serialises append (the bridges append while holding
// the lock of their lock list, so ids are taken and written in one order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_codec/codecs.hpp"
#include "vesk_codec/describe.hpp"
#include "vesk_core/result.hpp"

namespace ormek_api::lock_feed {

// A longer line is refused by append and reported by open as a bad line.
inline constexpr size_t kMaxLineBytes = size_t(1) << 16;

struct FeedLine {
  uint64_t id = 0;
  std::string text;  // the JSON object, without the line end
};

class LockFeedFile {
 public:
  // Opens `path`, creating it (mode 0600, the directory fsynced) when absent. Errors:
  // "{path}: {why}" for the file, "{path}: line {n}: {why}" for a bad whole line.
  static vesk_core::Result<LockFeedFile, std::string> open(const std::filesystem::path& path);

  LockFeedFile(LockFeedFile&& o) noexcept;
  LockFeedFile& operator=(LockFeedFile&& o) noexcept;
  LockFeedFile(const LockFeedFile&) = delete;
  LockFeedFile& operator=(const LockFeedFile&) = delete;
  ~LockFeedFile();

  // The whole lines read at open, in file order (handed over once; empty afterwards).
  std::vector<FeedLine> take_lines() { return std::move(lines_); }
  // The id of the last line (read or appended), 0 when the file has none.
  uint64_t last_id() const { return last_id_; }
  // Lines dropped at open because they were torn (0 or 1).
  size_t torn_dropped() const { return torn_dropped_; }
  const std::filesystem::path& path() const { return path_; }

  // Writes `line` and its line end, then fsyncs, before returning. `line` must be one
  // JSON object whose "id" is `id`, id above last_id(), without a line end, at most
  // kMaxLineBytes. On a failed write the file is cut back to what it held; after a failed
  // fsync the file is not trusted again and every later append fails.
  vesk_core::Result<void, std::string> append(uint64_t id, std::string_view line);

 private:
  LockFeedFile() = default;

  std::filesystem::path path_;
  int fd_ = -1;
  uint64_t size_ = 0;  // bytes of whole lines in the file
  uint64_t last_id_ = 0;
  size_t torn_dropped_ = 0;
  bool broken_ = false;
  std::vector<FeedLine> lines_;
};

// Why `line` is not a feed line: "" when it is a JSON object with an unsigned 64-bit "id"
// (stored in *id), else the reason. Pure.
std::string check_line(std::string_view line, uint64_t* id);

// The most records one feed answer carries; a poller asks again from the last id it got.
inline constexpr size_t kMaxFeedPage = 10000;

// ---- What the two bridges' administration routes and feeds share: the bodies, the
// query, the answers. Bodies decode by the API's JSON body rules (other members ignored,
// a repeated or missing member refused); the texts reach the bridge as sent.

// POST {bridge}/pause.
struct BridgePauseRequest {
  std::string admin;
  bool paused = false;
  std::string sig;
  uint64_t req_nonce = 0;
  bool operator==(const BridgePauseRequest&) const = default;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<BridgePauseRequest>) {
  using T = BridgePauseRequest;
  return vesk_codec::record<T>("BridgePauseRequest", vesk_codec::field<&T::admin, vesk_codec::Text>("admin"),
                               vesk_codec::field<&T::paused, vesk_codec::Bool>("paused"),
                               vesk_codec::field<&T::sig, vesk_codec::Text>("sig"),
                               vesk_codec::field<&T::req_nonce, vesk_codec::U64>("req_nonce"));
}

// POST {bridge}/rotate_relayer.
struct BridgeRotateRelayerRequest {
  std::string admin, new_relayer, sig;
  uint64_t req_nonce = 0;
  bool operator==(const BridgeRotateRelayerRequest&) const = default;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<BridgeRotateRelayerRequest>) {
  using T = BridgeRotateRelayerRequest;
  return vesk_codec::record<T>("BridgeRotateRelayerRequest", vesk_codec::field<&T::admin, vesk_codec::Text>("admin"),
                               vesk_codec::field<&T::new_relayer, vesk_codec::Text>("new_relayer"),
                               vesk_codec::field<&T::sig, vesk_codec::Text>("sig"),
                               vesk_codec::field<&T::req_nonce, vesk_codec::U64>("req_nonce"));
}

// GET {bridge}/locks?since=N: 0 when absent; other keys ignored; a repeated or
// non-decimal since refused (decode with ormek_api::extract_query_record).
struct LocksSinceQuery {
  std::optional<uint64_t> since;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<LocksSinceQuery>) {
  using T = LocksSinceQuery;
  return vesk_codec::record<T>(
      "LocksSinceQuery",
      vesk_codec::field<&T::since, vesk_codec::Optional<vesk_codec::U64>>("since", vesk_codec::Presence::OptionalNamed));
}

// The plain answers of the pause and rotate routes, keys in ascending byte order:
// {"ok":true,"paused":P}, {"ok":true,"relayer":"<new_relayer as sent>"},
// {"error":"<text>","ok":false}.
std::string pause_answer(bool paused);
std::string rotate_answer(std::string_view new_relayer);
std::string refused_answer(std::string_view text);

}  // namespace ormek_api::lock_feed
