// The shielded note scanner's page logic without the network: readers of the node's
// answers (the packed tags frame, the leaves pages, the single-leaf check, the anchor and
// the nullifier list), the choice of candidate positions and leaf ranges from a tags
// frame, and the trial opening of a page's envelopes on oneTBB's pool.
//
// Every reader is a pure function of its input: an answer it refuses gives a ScanError,
// never undefined behaviour, and nothing is kept between calls. The opening functions
// change only the note store they are handed, which the caller owns. Thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_core/result.hpp"

namespace ormek_shield::wallet_v7 {
class AccountV7;
struct NoteStoreV7;
struct OwnedNoteV7;
}  // namespace ormek_shield::wallet_v7
namespace ormek_shield::wallet {
struct NoteStore;
}  // namespace ormek_shield::wallet
namespace vesk_swarm_secret {
struct SecretIdentity;
}  // namespace vesk_swarm_secret
namespace vesk_http_client {
class Client;
}  // namespace vesk_http_client

namespace ormek_top::shield_scan {

using Wire32 = std::array<uint8_t, 32>;

// The highest epoch number the scanner follows; a node naming a higher one fails the cycle.
inline constexpr uint64_t kMaxEpoch = 65535;
// The largest answer body any reader takes (the fetcher's decoding limit).
inline constexpr uint64_t kMaxBodyBytes = uint64_t(256) << 20;
// Tags pages are asked for this many positions at a time.
inline constexpr uint32_t kTagsPageCount = 8192;
// A candidate brings in its whole 16-leaf block; adjacent blocks are fetched together up
// to this many leaves per request.
inline constexpr uint64_t kBlockLeaves = 16;
inline constexpr uint64_t kMaxRangeLeaves = 4096;

// One fetched HTTP answer: the body (already decompressed), the number of body bytes as
// received, the status code.
struct Fetched {
  std::vector<uint8_t> body;
  uint64_t wire_size = 0;
  uint16_t status = 0;
};

enum class ScanError {
  Status,         // "the node answered with a status other than 200"
  TooLarge,       // "the answer is larger than 256 MiB"
  NotJson,        // "the answer is not JSON"
  Refused,        // "the node refused the request"
  EpochTooHigh,   // "the node names an epoch above 65535"
  BadTagFrame,    // "the tags frame is malformed"
  OtherEpoch,     // "the answer is for another epoch"
  OtherPosition,  // "the answer starts at another position"
  BadLeavesPage,  // "the leaves page is malformed"
  PageOverrun,    // "the page runs past the end of its epoch"
  NoAdvance,      // "the page advances nothing before the end of its epoch"
  NoLeavesArray,  // "the leaf answer has no leaves array"
  NoNullifiers,   // "the nullifier answer has no nullifiers array"
};
// The display text of an error (as in the comments above).
std::string_view message(ScanError error);

template <class T>
using ScanResult = vesk_core::Result<T, ScanError>;

// A 32-byte value from an even-length hex text (either letter case) of exactly 64 digits;
// none for anything else.
std::optional<Wire32> wire32(std::string_view text);

// ------------------------------------------------------------------ tags frame

// One position of a tags frame. Kind 0: no envelope; 2: `view_tag` is valid; any other
// kind: an envelope to try without a tag check.
struct TagEntry {
  Wire32 eph_pk{};
  uint8_t kind = 0;
  uint8_t view_tag = 0;
};
inline constexpr uint8_t kKindNoEnvelope = 0;
inline constexpr uint8_t kKindTagged = 2;

struct TagFrame {
  uint32_t epoch = 0;
  uint64_t from = 0;
  uint64_t total = 0;
  std::vector<TagEntry> entries;  // position from + i
};

// The packed frame (layout in ormek_api/shielded_ort1.hpp, shared with the node's writer)
// asked for `epoch`: BadTagFrame unless the length is exactly 28 + 34 x count, the magic
// is there and from + count neither overflows nor passes total; OtherEpoch for another
// epoch; NoAdvance for count 0 below total; TooLarge above kMaxBodyBytes.
ScanResult<TagFrame> decode_tag_frame(std::span<const uint8_t> body, uint32_t epoch);

// What a tags request gave: a frame, or a reason to read this page without tags
// (Fallback: a status other than 200, or a 200 answer that is neither a frame nor a JSON
// refusal).
struct TagsAnswer {
  enum class Kind { Frame, Fallback } kind = Kind::Fallback;
  TagFrame frame;
};
// Refused for a JSON answer with "ok" false; the errors of decode_tag_frame for a body
// that starts with the magic.
ScanResult<TagsAnswer> read_tags_answer(const Fetched& answer, uint32_t epoch);

// The positions of a frame worth fetching for `identity`, ascending: kind 0 is skipped,
// kind 2 only when the view tag computed from the entry's key matches, any other kind
// always.
std::vector<uint64_t> tag_candidates(const TagFrame& frame, const vesk_swarm_secret::SecretIdentity& identity);

// A half-open range of leaf positions [from, to).
struct LeafRange {
  uint64_t from = 0;
  uint64_t to = 0;
  friend bool operator==(const LeafRange&, const LeafRange&) = default;
};

// What a frame's checks settled about a page of leaves: `entries[i]` is the frame's entry
// for position page.from + i, `ruled_out[i]` whether its view tag ruled the identity of the
// checks out. An envelope text that carries exactly that key and tag cannot open for the
// identity (its own tag check fails the same way), so it need not be tried.
struct TagRuling {
  std::vector<TagEntry> entries;
  std::vector<uint8_t> ruled_out;
};

// The same checks handed out in position order a chunk at a time while the later chunks
// are still being checked on oneTBB's pool, so the caller can fetch the first candidates'
// leaves meanwhile. The frame and the identity must outlive it; the destructor stops the
// checks not yet begun and waits for the running ones. Used by one thread.
class TagChecks {
 public:
  // Entries per chunk: big enough that taking one costs nothing beside its X25519
  // products, small enough that a page's first candidates are known early and a caller
  // that helps is soon back at its requests.
  static constexpr size_t kChunk = 64;
  // A frame that ends its epoch has no frame checked behind it: its last kChunk entries
  // per thread go in chunks this small, so that the threads run out of work together.
  static constexpr size_t kTailChunk = 16;

  TagChecks(const TagFrame& frame, const vesk_swarm_secret::SecretIdentity& identity);
  ~TagChecks();
  TagChecks(const TagChecks&) = delete;
  TagChecks& operator=(const TagChecks&) = delete;
  // Waits for the next chunk (checking it on this thread when no other one has taken it)
  // and appends its candidates; false, with nothing appended, once every chunk was given.
  bool next(std::vector<uint64_t>& candidates);
  // The entries given so far: positions below frame.from + checked() are all decided.
  uint64_t checked() const;
  // The ruling of the positions of `range` (which must end at or below frame.from +
  // checked()); positions outside the frame are never ruled out.
  TagRuling ruling(LeafRange range) const;

  struct Run;

 private:
  std::unique_ptr<Run> run_;
};

// The 16-leaf blocks of the candidates (ascending positions below `total`), each cut at
// `total`, adjacent blocks merged while a range spans at most kMaxRangeLeaves leaves.
std::vector<LeafRange> candidate_ranges(std::span<const uint64_t> candidates, uint64_t total);

// ------------------------------------------------------------------ leaves pages

struct LeavesPage {
  uint64_t from = 0;
  uint64_t total = 0;
  std::vector<Wire32> leaves;            // positions from, from + 1, ...
  std::vector<std::string> ciphertexts;  // the texts of "ciphertexts" in order
  bool v7 = false;                       // "generation" is "v7"
};
// A leaves answer for `epoch`: Status, TooLarge, NotJson; Refused unless "ok" is true;
// OtherEpoch; BadLeavesPage unless "from" and "total" are numbers and every element of
// "leaves" is a 32-byte hex text; PageOverrun when from + count passes total.
ScanResult<LeavesPage> read_leaves_page(const Fetched& answer, uint32_t epoch);
// A page of a range picked from tags: as above, and OtherPosition unless it starts at
// `from`.
ScanResult<LeavesPage> read_range_page(const Fetched& answer, uint32_t epoch, uint64_t from);
// A whole-rest page read at the cursor `from`: as read_range_page, and NoAdvance for a page
// without leaves below the epoch's total.
ScanResult<LeavesPage> read_rest_page(const Fetched& answer, uint32_t epoch, uint64_t from);

// The single-leaf check at `position`: the leaf's digest, or none (no leaf there, a
// refusal, another position, an empty list or an element that is no 32-byte hex text).
// Status, TooLarge, NotJson, and NoLeavesArray when the answer otherwise holds but
// "leaves" is not an array.
ScanResult<std::optional<Wire32>> read_leaf_answer(const Fetched& answer, uint64_t position);

// ------------------------------------------------------------------ anchor, nullifiers

struct AnchorAnswer {
  uint64_t epoch = 0;
  std::map<uint64_t, std::string> sealed;  // sealed epoch -> anchor text (last one wins)
  uint64_t notes = 0;
  uint64_t capacity = 0;
  uint64_t registered = 0;
  uint64_t nullifiers = 0;
  unsigned __int128 value_locked = 0;
  std::optional<uint64_t> v7_epoch;
  uint64_t v7_notes = 0;
  uint32_t highest_epoch = 0;  // the larger of epoch and v7_epoch
};
// Status, TooLarge, NotJson; Refused for "ok" false; EpochTooHigh when the highest epoch
// passes kMaxEpoch. Missing or malformed fields read as 0 (v7_epoch: absent).
ScanResult<AnchorAnswer> read_anchor_answer(const Fetched& answer);

struct NullifiersAnswer {
  std::set<Wire32> spent;        // the elements that are 32-byte hex texts
  std::optional<uint64_t> count;  // "count" when it is a number
};
// Status, TooLarge, NotJson; NoNullifiers without a "nullifiers" array.
ScanResult<NullifiersAnswer> read_nullifiers_answer(const Fetched& answer);

// ------------------------------------------------------------------ trial opening

// Trial-opens every envelope text (tag check, then the sealed box) on oneTBB's pool and
// records the ones that open into `store` in text order, once per text: the store ends
// exactly as NoteStoreV7::scan_ciphertexts leaves it. Returns the number recorded.
size_t open_page_v7(const ormek_shield::wallet_v7::AccountV7& account, std::span<const std::string> ciphertexts,
                    ormek_shield::wallet_v7::NoteStoreV7& store);
// The same for a v1 epoch with the note-encryption identity of the wallet seed (the end
// state of NoteStore::scan_ciphertexts).
size_t open_page_v1(const vesk_swarm_secret::SecretIdentity& identity, std::span<const std::string> ciphertexts,
                    ormek_shield::wallet::NoteStore& store);

// The owned notes of one page, by absolute leaf position.
struct PageNotes {
  std::map<uint64_t, uint64_t> values;                                    // v1 or v7
  std::map<uint64_t, ormek_shield::wallet_v7::OwnedNoteV7> notes_v7;      // v7 only
  PageNotes();
  ~PageNotes();
  PageNotes(PageNotes&&) noexcept;
  PageNotes& operator=(PageNotes&&) noexcept;
};
// Opens the page's envelopes with fresh stores (v7 with the account of `account_v7_seed`,
// v1 with the identity of `enc_seed` and the account of `account_seed`), places the notes
// among the page's leaves and gives each placed note under page.from + its position.
// `v7` says which pool generation the page belongs to. With a `ruling` of checks made with
// the identity of `enc_seed`, the texts it rules out are not tried; the notes are the same.
PageNotes page_notes(const LeavesPage& page, bool v7, const Wire32& enc_seed, const Wire32& account_seed,
                     const Wire32& account_v7_seed, const TagRuling* ruling = nullptr);

// The texts of a leaves answer's "ciphertexts" array as views into `body` (escapes still
// in), read without a full JSON parse: the first such key, then an array of strings only;
// none for anything else. A guess to begin work on, never a reading of the answer.
std::optional<std::vector<std::string_view>> quick_ciphertexts(std::span<const uint8_t> body);

// The trial openings of a whole-rest page begun on oneTBB's pool before the answer is read
// (texts from quick_ciphertexts, the identity of `v7` as page_notes takes it). notes() gives
// what page_notes gives for the page read from that answer: the early openings when the
// page holds exactly those texts and `v7` is unchanged, the page opened anew otherwise.
// The body and the seeds must outlive it; the destructor waits for the openings and wipes
// them.
class EarlyOpenings {
 public:
  EarlyOpenings(std::span<const uint8_t> body, bool v7, const Wire32& enc_seed, const Wire32& account_v7_seed);
  ~EarlyOpenings();
  EarlyOpenings(const EarlyOpenings&) = delete;
  EarlyOpenings& operator=(const EarlyOpenings&) = delete;
  PageNotes notes(const LeavesPage& page, bool v7, const Wire32& enc_seed, const Wire32& account_seed,
                  const Wire32& account_v7_seed);
  // Whether notes() took the early openings (for tests and benches).
  bool reused() const;

  struct Run;

 private:
  std::unique_ptr<Run> run_;
};

// ------------------------------------------------------------------ the scanner

// One HTTP GET: the answer of any status, or none when no answer came (or its coding could
// not be decoded).
using Fetcher = std::function<std::optional<Fetched>(const std::string& url)>;
// The monotonic clock the tags retry is measured on (tests pass a scaled one).
using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

// After a failed tags request the scanner reads whole-rest pages for this long.
inline constexpr std::chrono::seconds kTagsRetry{600};

// The summary of one successful cycle.
struct CycleSummary {
  unsigned __int128 balance = 0;       // owned notes whose scoped nullifier is not spent
  unsigned __int128 value_locked = 0;  // the anchor's
  unsigned __int128 balance_v7 = 0;    // the part of balance in v7 epochs
  uint64_t notes = 0;                  // owned notes, spent or not
  uint64_t spent = 0;                  // owned notes found spent
  uint64_t pool_notes = 0;
  uint64_t capacity = 0;
  uint64_t sealed_epochs = 0;  // distinct epochs in the anchor's sealed list
  uint64_t registered = 0;
  uint64_t nullifiers = 0;
  uint64_t v7_notes = 0;
  uint64_t bytes = 0;  // wire bytes of every answer of the cycle
  uint32_t epoch = 0;
  std::optional<uint32_t> v7_epoch;
  bool view_tags = false;  // the tags endpoint worked at the end of the cycle
};

enum class TagsMode { Untried, Working, FailedAt };

// Finds the wallet's notes in a node's shielded pool from public pool data only, epoch by
// epoch, and keeps what it found between cycles. Owned by one thread (or used under one
// lock) at a time; it holds no thread and no global. Non-copyable.
class ShieldedScanner {
 public:
  // `base` loses every trailing "/"; the wallet seed serves all three key roles.
  ShieldedScanner(std::string_view base, const Wire32& seed, MonoClock clock = {});
  ~ShieldedScanner();
  ShieldedScanner(const ShieldedScanner&) = delete;
  ShieldedScanner& operator=(const ShieldedScanner&) = delete;

  // Replaces the base URL (trailing "/" removed); false when it was already that one.
  // Nothing else is reset: the next cycle's checks decide whether the pool is the same.
  bool set_base(std::string_view base);
  const std::string& base() const;

  // One full scan step. None when any request or check of the cycle fails; what the cycle
  // took before the failure is kept (a failed last-leaf or sealed-anchor check instead
  // forgets everything, so the next cycle rescans from position 0 of epoch 0).
  std::optional<CycleSummary> cycle(const Fetcher& fetch);

  // The unspent v7 notes by epoch (epochs without any left are not listed), as of the last
  // cycle.
  std::vector<std::pair<uint32_t, std::vector<ormek_shield::wallet_v7::OwnedNoteV7>>> spendable_v7() const;

  // State for tests and views.
  TagsMode tags_mode() const;
  size_t generation_count() const;
  uint64_t cursor(uint32_t epoch) const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// The fetcher over a blocking client: a GET asking for zstd, a zstd answer decoded with
// `inflate` (none when that fails), any other body taken as sent. Statuses are not judged.
// The client must outlive the fetcher and is used only from the fetcher's thread.
Fetcher http_getter(vesk_http_client::Client& client);

// A Zstandard stream decoded to at most kMaxBodyBytes; none on any decoding error or for a
// longer output.
std::optional<std::vector<uint8_t>> inflate(std::span<const uint8_t> bytes);

}  // namespace ormek_top::shield_scan
