// The privacy court's read views (status, constitution, docket, bench, precedents, roots,
// packet verification) and the answer to a disclosure order. All travel as envelope data.
// Values the court bridge already formats (hex ids, rank and article names) are text here;
// a docket entry's court event is written by the court's own codec and carried as RawJson.
#pragma once

#include "ormek_api/shapes/common.hpp"

namespace ormek_api::shapes {

// These notes are string_views over literals, which live for the whole program, so they can be
// copied into answers at any time. The text reaches clients word for word, so an edit here changes
// the API's output. This one must agree with committed_on_chain in CourtStatus.
inline constexpr std::string_view kCourtNoteRoot =
    "court_root is computed and served but NOT yet committed into contract_state_root; that changes what the "
    "producer emits and needs an operator decision.";
inline constexpr std::string_view kCourtNoteMemory =
    "The docket and the block archive are in memory: a node restart empties both.";
// This concerns the share_url of PacketLink: the URL itself is the permission, so logging or
// forwarding it hands over read access.
inline constexpr std::string_view kCourtNoteShareLink =
    "A share link is a bearer capability. Anyone holding the URL can read the packet until it expires or is revoked.";
// The counts this refers to are the `events` member of HeightRoot. Two nodes that agree at a
// height with events 0 have shown nothing; agreement at a height with events 3 does count.
inline constexpr std::string_view kCourtNoteEmptyRoot =
    "An all-zero event_log_root means the block carried NO events. Two witnesses agreeing on it is not evidence: "
    "every empty block has that same root. Cross-check agreement counts only on heights where events > 0.";
// The bound of 4 follows from the usual Byzantine rule n >= 3f + 1: tolerating a single faulty
// node, f = 1, already takes 3 * 1 + 1 = 4 nodes.
inline constexpr std::string_view kRootsNote =
    "Each root is what THIS node committed at that height. Ask a second, independently-operated node the same "
    "question and compare; agreement across operators is the cross-check. It is not BFT while n < 4.";
inline constexpr std::string_view kVerifyCaveat =
    "These roots come from this node's own archive. An independent recipient should re-run the same check against "
    "block roots they obtained from a source they trust.";
// A hex escape in C++ swallows every hex digit that follows it. The last one here is ended by the
// space; putting a letter from a to f or a digit directly behind it would change the character or
// fail to compile.
inline constexpr std::string_view kAttestedEmptyNote =
    "This packet discloses ZERO records. `valid: true` means the court's seal over an empty result is genuine and "
    "bound to this order \xE2\x80\x94 not that any record was checked.";

// Where the court's seal key came from: derived by the node, or from a seed the operator gave.
enum class SealKeySource : uint8_t { Derived, Operator };
constexpr auto vesk_codec_describe(vesk_codec::Tag<SealKeySource>) {
  // The names are given without their enumerators, so they match by position: Derived is 0 and
  // "derived", Operator is 1 and "operator". A new enumerator needs its name at the same place in
  // this list, and reordering one side alone would swap the meanings.
  return vesk_codec::unit_enum<SealKeySource>("SealKeySource", "derived", "operator");
}

// GET /v1/court/status. `notes` always holds the four fixed notes, in their order.
struct CourtStatus {
  uint32_t constitution_version = 0;
  std::string constitution_hash;
  // A count only; the articles themselves are served by ConstitutionView.
  uint64_t articles = 0;
  std::string court_root;
  uint64_t docket_entries = 0;
  std::string docket_head, docket_root;
  uint64_t bench_size = 0, live_precedents = 0, open_cases = 0;
  std::string court_pubkey;
  // The default is a real claim about the key, not an "unknown" state, so a filler that has an
  // operator's seed must set this explicitly.
  SealKeySource seal = SealKeySource::Derived;
  // Height 0 is a valid number and could not mark an empty archive, hence the optionals. Both
  // should be set or cleared together, as one bound alone describes no range.
  std::optional<uint64_t> archive_from, archive_to;  // null while the archive is empty
  uint64_t archive_blocks = 0;
  // Starts at the cautious value. It is not computed from archive_gaps, so the filler must set
  // both from the same view of the archive or the answer contradicts itself.
  bool archive_contiguous = false;
  uint64_t archive_gaps = 0, archive_empty_blocks = 0, archive_capacity = 0, packets_held = 0, named_seats = 0,
           derived_seats = 0;
  std::vector<std::string> honoured;
  bool committed_on_chain = false;
  // Each default-built status already holds the notes, so a filler should leave this alone;
  // assigning or appending changes the fixed set. The explicit std::string is needed because a
  // string_view does not convert to a string implicitly.
  std::vector<std::string> notes = {std::string(kCourtNoteRoot), std::string(kCourtNoteMemory),
                                    std::string(kCourtNoteShareLink), std::string(kCourtNoteEmptyRoot)};
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<CourtStatus>) {
  using T = CourtStatus;
  using namespace codec;
  // `seal` goes through Nested because the enum has its own description above, which supplies its
  // written name. The archive bounds keep their keys and show null when unset.
  return vesk_codec::record<T>(
      "CourtStatus", ORMEK_SHAPE_FIELD(T, constitution_version, U32), ORMEK_SHAPE_FIELD(T, constitution_hash, Text),
      ORMEK_SHAPE_FIELD(T, articles, U64), ORMEK_SHAPE_FIELD(T, court_root, Text),
      ORMEK_SHAPE_FIELD(T, docket_entries, U64), ORMEK_SHAPE_FIELD(T, docket_head, Text),
      ORMEK_SHAPE_FIELD(T, docket_root, Text), ORMEK_SHAPE_FIELD(T, bench_size, U64),
      ORMEK_SHAPE_FIELD(T, live_precedents, U64), ORMEK_SHAPE_FIELD(T, open_cases, U64),
      ORMEK_SHAPE_FIELD(T, court_pubkey, Text), ORMEK_SHAPE_FIELD(T, seal, Nested),
      ORMEK_SHAPE_FIELD(T, archive_from, Optional<U64>), ORMEK_SHAPE_FIELD(T, archive_to, Optional<U64>),
      ORMEK_SHAPE_FIELD(T, archive_blocks, U64), ORMEK_SHAPE_FIELD(T, archive_contiguous, Bool),
      ORMEK_SHAPE_FIELD(T, archive_gaps, U64), ORMEK_SHAPE_FIELD(T, archive_empty_blocks, U64),
      ORMEK_SHAPE_FIELD(T, archive_capacity, U64), ORMEK_SHAPE_FIELD(T, packets_held, U64),
      ORMEK_SHAPE_FIELD(T, named_seats, U64), ORMEK_SHAPE_FIELD(T, derived_seats, U64),
      ORMEK_SHAPE_FIELD(T, honoured, Texts), ORMEK_SHAPE_FIELD(T, committed_on_chain, Bool),
      ORMEK_SHAPE_FIELD(T, notes, Texts));
}

// One article of the constitution; `numeral` is its Roman numeral ("I" to "XII").
struct ArticleView {
  // `numeral` is ready-made text, so this shape neither converts nor checks it, and sorting by it
  // would be wrong: "IX" comes before "V" as text.
  std::string numeral, name, text;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<ArticleView>) {
  using T = ArticleView;
  using namespace codec;
  return vesk_codec::record<T>("ArticleView", ORMEK_SHAPE_FIELD(T, numeral, Text), ORMEK_SHAPE_FIELD(T, name, Text),
                               ORMEK_SHAPE_FIELD(T, text, Text));
}
// GET /v1/court/constitution.
struct ConstitutionView {
  uint32_t version = 0;
  std::string hash;
  // Written in vector order; the filler has to add the articles in the order they should be read.
  std::vector<ArticleView> articles;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<ConstitutionView>) {
  using T = ConstitutionView;
  using namespace codec;
  return vesk_codec::record<T>("ConstitutionView", ORMEK_SHAPE_FIELD(T, version, U32), ORMEK_SHAPE_FIELD(T, hash, Text),
                               ORMEK_SHAPE_FIELD(T, articles, List<Nested>));
}

// One docket entry; `event` is the court event in its own JSON form (kind first).
struct DocketEntryView {
  uint64_t seq = 0, height = 0;
  // `kind` is given here and again inside `event`, which lets a reader filter entries without
  // opening the event. Both must come from the same event, as nothing compares them.
  std::string kind, leaf;
  // The text is inserted without parsing, so it has to be one complete JSON value; a broken one
  // would make the whole answer invalid.
  RawJson event;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<DocketEntryView>) {
  using T = DocketEntryView;
  using namespace codec;
  // Raw and not Text for the event: the text {"kind":"x"} appears as a nested object, while Text
  // would quote and escape it into a string that clients must parse a second time.
  return vesk_codec::record<T>("DocketEntryView", ORMEK_SHAPE_FIELD(T, seq, U64), ORMEK_SHAPE_FIELD(T, height, U64),
                               ORMEK_SHAPE_FIELD(T, kind, Text), ORMEK_SHAPE_FIELD(T, leaf, Text),
                               ORMEK_SHAPE_FIELD(T, event, Raw));
}
// GET /v1/court/docket. The histogram (event kind name -> count) is written with its keys
// in ascending byte order, whatever order the counts were gathered in.
struct DocketView {
  // Held apart from entries.size(), so an answer can carry part of the docket and still report its
  // full length.
  uint64_t total = 0;
  std::string head, root;
  // False until a check has succeeded, so a filler that forgets it understates rather than
  // overstates what was verified.
  bool chain_verified = false;
  // std::map provides the promised key order, since std::string compares its characters as
  // unsigned bytes. Inserting "b" and then "a" still writes "a" first; an unordered_map here would
  // break that.
  std::map<std::string, uint32_t> histogram;
  std::vector<DocketEntryView> entries;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<DocketView>) {
  using T = DocketView;
  using namespace codec;
  return vesk_codec::record<T>("DocketView", ORMEK_SHAPE_FIELD(T, total, U64), ORMEK_SHAPE_FIELD(T, head, Text),
                               ORMEK_SHAPE_FIELD(T, root, Text), ORMEK_SHAPE_FIELD(T, chain_verified, Bool),
                               ORMEK_SHAPE_FIELD(T, histogram, TextMap<U32>),
                               ORMEK_SHAPE_FIELD(T, entries, List<Nested>));
}

// One seated member; `rank` and `credentials` are the court's names for them.
struct JusticeView {
  std::string wallet, rank;
  // Starts false, so a member is shown as able to sit only when the filler says so.
  bool may_sit = false;
  std::vector<std::string> credentials;
  // upheld_bps is stored, not derived here from upheld and reversed; set the three from the same
  // tally.
  uint32_t panels_sat = 0, upheld = 0, reversed = 0, upheld_bps = 0;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<JusticeView>) {
  using T = JusticeView;
  using namespace codec;
  return vesk_codec::record<T>("JusticeView", ORMEK_SHAPE_FIELD(T, wallet, Text), ORMEK_SHAPE_FIELD(T, rank, Text),
                               ORMEK_SHAPE_FIELD(T, may_sit, Bool), ORMEK_SHAPE_FIELD(T, credentials, Texts),
                               ORMEK_SHAPE_FIELD(T, panels_sat, U32), ORMEK_SHAPE_FIELD(T, upheld, U32),
                               ORMEK_SHAPE_FIELD(T, reversed, U32), ORMEK_SHAPE_FIELD(T, upheld_bps, U32));
}
// GET /v1/court/bench: `chief` is null while the bench has no chief justice.
struct BenchView {
  // Not taken from members.size(), so both have to be filled from the same state of the bench.
  uint64_t size = 0;
  std::optional<std::string> chief;
  std::vector<JusticeView> members;
  std::string bench_root;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<BenchView>) {
  using T = BenchView;
  using namespace codec;
  // A bench without a chief still writes the key, as "chief":null, so the object keeps its shape.
  return vesk_codec::record<T>("BenchView", ORMEK_SHAPE_FIELD(T, size, U64), ORMEK_SHAPE_FIELD(T, chief, Optional<Text>),
                               ORMEK_SHAPE_FIELD(T, members, List<Nested>), ORMEK_SHAPE_FIELD(T, bench_root, Text));
}

// One element of GET /v1/court/precedents (the data is an array of these).
struct PrecedentView {
  std::string ruling, article, holding;
  uint64_t set_height = 0;
  // Nothing links this to overruled_by. When a precedent is overruled the filler has to update
  // both, or the answer would show a live precedent that names the ruling which replaced it.
  bool live = false;
  std::optional<std::string> overruled_by;  // null while the precedent stands
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<PrecedentView>) {
  using T = PrecedentView;
  using namespace codec;
  return vesk_codec::record<T>("PrecedentView", ORMEK_SHAPE_FIELD(T, ruling, Text), ORMEK_SHAPE_FIELD(T, article, Text),
                               ORMEK_SHAPE_FIELD(T, holding, Text), ORMEK_SHAPE_FIELD(T, set_height, U64),
                               ORMEK_SHAPE_FIELD(T, live, Bool), ORMEK_SHAPE_FIELD(T, overruled_by, Optional<Text>));
}

// The event count travels beside the root because the root alone does not tell a reader whether
// the height is usable as evidence.
struct HeightRoot {
  uint64_t height = 0;
  std::string event_log_root;
  uint32_t events = 0;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<HeightRoot>) {
  using T = HeightRoot;
  using namespace codec;
  return vesk_codec::record<T>("HeightRoot", ORMEK_SHAPE_FIELD(T, height, U64), ORMEK_SHAPE_FIELD(T, event_log_root, Text),
                               ORMEK_SHAPE_FIELD(T, events, U32));
}
// GET /v1/court/roots.
struct RootsView {
  std::string node;
  // Null rather than 0 when there is no bound, as in CourtStatus.
  std::optional<uint64_t> archive_from, archive_to;
  std::vector<HeightRoot> roots;
  // A height without a root belongs here and not in `roots` with an empty text, so that "not
  // archived" stays distinct from "archived, but without events".
  std::vector<uint64_t> missing;  // heights without an archived root
  std::string note = std::string(kRootsNote);
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<RootsView>) {
  using T = RootsView;
  using namespace codec;
  return vesk_codec::record<T>("RootsView", ORMEK_SHAPE_FIELD(T, node, Text),
                               ORMEK_SHAPE_FIELD(T, archive_from, Optional<U64>),
                               ORMEK_SHAPE_FIELD(T, archive_to, Optional<U64>),
                               ORMEK_SHAPE_FIELD(T, roots, List<Nested>), ORMEK_SHAPE_FIELD(T, missing, List<U64>),
                               ORMEK_SHAPE_FIELD(T, note, Text));
}

// GET /v1/court/packet/:root/verify. `attested_empty_note` carries kAttestedEmptyNote
// exactly when the packet attests an empty result (`attest_empty` keeps the two together).
struct VerifyView {
  // False by default, so a result abandoned halfway never reads as a successful check. `error` is
  // a separate member and setting it does not touch this one.
  bool valid = false;
  std::optional<std::string> error;
  std::string order_id;
  uint32_t records = 0;
  bool attested_empty = false;
  std::optional<std::string> attested_empty_note;
  uint32_t records_proven = 0, fields_recomputed = 0, fields_attested = 0;
  uint64_t heights_checked = 0;
  // Lists the heights themselves, not just a number as heights_checked does, so a recipient knows
  // which roots to look for elsewhere.
  std::vector<uint64_t> heights_unknown;
  std::string court_pubkey, constitution_hash, seal;
  std::string caveat = std::string(kVerifyCaveat);

  // Call this instead of assigning the two members. The last call wins: attest_empty(true)
  // followed by attest_empty(false) leaves the flag false and the note absent. It does not change
  // `valid`, which says nothing about how many records there were.
  void attest_empty(bool empty) {
    attested_empty = empty;
    // The explicit optional gives both branches of the conditional a common type and makes the
    // string from the string_view. Assigning nullopt also clears a note left by an earlier call.
    attested_empty_note = empty ? std::optional<std::string>(kAttestedEmptyNote) : std::nullopt;
  }
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<VerifyView>) {
  using T = VerifyView;
  using namespace codec;
  // Neither optional uses the omit policy, so a successful check of a packet with records shows
  // "error":null and "attested_empty_note":null.
  return vesk_codec::record<T>(
      "VerifyView", ORMEK_SHAPE_FIELD(T, valid, Bool), ORMEK_SHAPE_FIELD(T, error, Optional<Text>),
      ORMEK_SHAPE_FIELD(T, order_id, Text), ORMEK_SHAPE_FIELD(T, records, U32), ORMEK_SHAPE_FIELD(T, attested_empty, Bool),
      ORMEK_SHAPE_FIELD(T, attested_empty_note, Optional<Text>), ORMEK_SHAPE_FIELD(T, records_proven, U32),
      ORMEK_SHAPE_FIELD(T, fields_recomputed, U32), ORMEK_SHAPE_FIELD(T, fields_attested, U32),
      ORMEK_SHAPE_FIELD(T, heights_checked, U64), ORMEK_SHAPE_FIELD(T, heights_unknown, List<U64>),
      ORMEK_SHAPE_FIELD(T, court_pubkey, Text), ORMEK_SHAPE_FIELD(T, constitution_hash, Text),
      ORMEK_SHAPE_FIELD(T, seal, Text), ORMEK_SHAPE_FIELD(T, caveat, Text));
}

// The answer of POST /v1/court/disclosure/order and /v1/court/disclosure/self.
struct PacketLink {
  std::string packet_root, order_id, share_url, csv_url, verify_url;
  // 64 bits wide here but 32 in VerifyView, so copying the count from this shape to that one can
  // narrow it.
  uint64_t records = 0;
  // There is no accompanying note member in this shape, unlike VerifyView; the flag alone tells a
  // client that zero records means an attested empty result.
  bool attested_empty = false;
  uint32_t redacted_fields = 0;
  bool counterparties_in_clear = false;
  // expires_ts and expires_in_secs are stored separately with no link between them, so take both
  // from one reading of the clock to keep them in step.
  uint64_t expires_ts = 0, expires_in_secs = 0, from_height = 0, to_height = 0;
  // A plain string, so having no warning is written as "" and not as null or a missing key.
  std::string purpose, court_pubkey, constitution_hash, warning;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<PacketLink>) {
  using T = PacketLink;
  using namespace codec;
  return vesk_codec::record<T>(
      "PacketLink", ORMEK_SHAPE_FIELD(T, packet_root, Text), ORMEK_SHAPE_FIELD(T, order_id, Text),
      ORMEK_SHAPE_FIELD(T, share_url, Text), ORMEK_SHAPE_FIELD(T, csv_url, Text), ORMEK_SHAPE_FIELD(T, verify_url, Text),
      ORMEK_SHAPE_FIELD(T, records, U64), ORMEK_SHAPE_FIELD(T, attested_empty, Bool),
      ORMEK_SHAPE_FIELD(T, redacted_fields, U32), ORMEK_SHAPE_FIELD(T, counterparties_in_clear, Bool),
      ORMEK_SHAPE_FIELD(T, expires_ts, U64), ORMEK_SHAPE_FIELD(T, expires_in_secs, U64),
      ORMEK_SHAPE_FIELD(T, from_height, U64), ORMEK_SHAPE_FIELD(T, to_height, U64), ORMEK_SHAPE_FIELD(T, purpose, Text),
      ORMEK_SHAPE_FIELD(T, court_pubkey, Text), ORMEK_SHAPE_FIELD(T, constitution_hash, Text),
      ORMEK_SHAPE_FIELD(T, warning, Text));
}

}  // namespace ormek_api::shapes
