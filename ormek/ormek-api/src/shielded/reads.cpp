// The shielded pool's read routes over one ledger snapshot each, with the per-snapshot
// memos that keep repeated reads of one state from repeating the work.
#include "ormek_api/shielded_reads.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "ormek_api/envelope.hpp"
#include "ormek_api/json_text.hpp"
#include "ormek_api/query_record.hpp"
#include "ormek_api/shapes/common.hpp"
#include "ormek_api/shapes/door.hpp"
#include "ormek_api/shielded.hpp"
#include "ormek_api/shielded_ort1.hpp"
#include "ormek_api/shielded_routes.hpp"
#include "ormek_shield/note_cipher.hpp"
#include "ormek_state/ledger.hpp"
#include "ormek_state/shielded.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_api::shielded {

namespace {

using ormek_state::Ciphertext;
using ormek_state::CowVec;
using ormek_state::OrmekState;
using ormek_state::ShieldedPool;
using vesk_http::Request;
using vesk_http::Response;

constexpr std::string_view kNetwork = "ormek-g3";
constexpr std::string_view kBadCm = "cm must be 64 hex chars (32 bytes)";
constexpr std::string_view kBadPrefix = "p must be exactly 2 hex chars (one byte)";
constexpr std::string_view kBadWallet = "wallet must be 64-hex";
constexpr std::string_view kNotRegistered = "wallet has not registered a shielded address";

// ---------------------------------------------------------------- small writers

void append_hex(std::string& out, const uint8_t* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
}
std::string hex_of(const Hash32& h) {
  std::string s;
  s.reserve(64);
  append_hex(s, h.data(), 32);
  return s;
}
// A JSON array of quoted hex values.
template <class Range>
std::string hex_array(const Range& values, size_t reserve = 0) {
  std::string out;
  out.reserve(2 + reserve * 67);
  out.push_back('[');
  bool first = true;
  for (const Hash32& v : values) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    append_hex(out, v.data(), 32);
    out.push_back('"');
  }
  out.push_back(']');
  return out;
}

// Exact pairs of hex digits of either case, nothing else (no prefix, no sign, no space).
std::optional<std::vector<uint8_t>> strict_hex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = uint8_t(hi << 4 | lo);
  }
  return out;
}

u128 add_saturating(u128 a, u128 b) { return a > ~u128(0) - b ? ~u128(0) : a + b; }

const OrmekState& empty_ledger() {
  static const OrmekState empty;
  return empty;
}

// ---------------------------------------------------------------- choosing an epoch

enum class Source : uint8_t { LiveV1, LiveV7, Archive };

struct Served {
  Source source = Source::LiveV1;
  uint32_t number = 0;  // the epoch number served (the requested one)
  const CowVec<Hash32>* notes = nullptr;
  const CowVec<Ciphertext>* ciphertexts = nullptr;
  const ormek_state::EpochArchive* sealed = nullptr;  // Archive only
  ormek_state::PoolGeneration generation = ormek_state::PoolGeneration::V1;  // the notes' own
};

uint32_t live_epoch(const ShieldedPool& pool) { return pool.v1_closed && pool.v7 ? pool.v7->epoch : pool.epoch; }

// The generation a query names: "v1" or "v7"; anything else is refused.
vesk_core::Result<std::optional<ormek_state::PoolGeneration>, std::string> generation_named(
    const std::optional<std::string>& text) {
  if (!text) return std::optional<ormek_state::PoolGeneration>();
  if (*text == "v1") return std::optional(ormek_state::PoolGeneration::V1);
  if (*text == "v7") return std::optional(ormek_state::PoolGeneration::V7);
  return vesk_core::Err(fmt::format("unknown variant `{}`, expected `v1` or `v7`", *text));
}

// The epoch (generation, number) names. The open v1 epoch and the live v7 epoch may share
// a number, so each is tried only for its own generation (or for none named, v1 first),
// and a sealed epoch only when its stored generation is the one named.
std::optional<Served> choose_epoch(const ShieldedPool& pool, std::optional<uint32_t> requested,
                                   std::optional<ormek_state::PoolGeneration> generation = std::nullopt) {
  using G = ormek_state::PoolGeneration;
  const uint32_t e = requested.value_or(live_epoch(pool));
  const bool v1 = !generation || *generation == G::V1, v7 = !generation || *generation == G::V7;
  if (v1 && !pool.v1_closed && e == pool.epoch)
    return Served{Source::LiveV1, e, &pool.notes, &pool.note_ciphertexts, nullptr, G::V1};
  if (v7 && pool.v7 && e == pool.v7->epoch)
    return Served{Source::LiveV7, e, &pool.v7->notes, &pool.v7->ciphertexts, nullptr, G::V7};
  if (e < pool.archive.size()) {
    const auto& a = pool.archive[e];
    if (!generation || *generation == a.generation)
      return Served{Source::Archive, e, &a.notes, &a.ciphertexts, &a, a.generation};
  }
  return std::nullopt;
}

// The epoch a leaves or tags query names; none for a generation name that is neither.
template <class Query>
std::optional<Served> choose_for(const ShieldedPool& pool, const Query& q) {
  auto generation = generation_named(q.generation);
  if (!generation.ok()) return std::nullopt;
  return choose_epoch(pool, q.epoch, *generation);
}

// The page [from, end) of an epoch of `total` notes.
std::pair<uint64_t, uint64_t> page_of(uint64_t total, std::optional<uint64_t> from_q, std::optional<uint64_t> count_q) {
  const uint64_t from = from_q ? std::min(*from_q, total) : 0;
  uint64_t end = total;
  if (count_q) {
    const uint64_t sum = *count_q > UINT64_MAX - from ? UINT64_MAX : from + *count_q;
    end = std::min(total, sum);
  }
  return {from, end};
}

std::string no_such_epoch(const ShieldedPool& pool, uint32_t requested, std::optional<uint64_t> ts_ms) {
  const uint32_t live = live_epoch(pool);
  JsonObject o;
  o.u64("epoch", live).str("error", fmt::format("no such epoch {}; live epoch is {}", requested, live));
  o.boolean("ok", false);
  if (ts_ms) o.u64("ts_ms", *ts_ms);
  return o.done();
}

// ---------------------------------------------------------------- ORT1 records

void write_record(uint8_t* rec, const CowVec<Ciphertext>& cts, uint64_t p) {
  std::memset(rec, 0, ort1::kRecordBytes);
  if (p >= cts.size() || !cts[p]) return;  // kind 0
  const auto view = ormek_shield::note_cipher::tag_view(*cts[p]);
  if (!view) {
    rec[ort1::kRecordKindOffset] = uint8_t(ort1::Kind::Unreadable);
    return;
  }
  rec[ort1::kRecordKindOffset] = uint8_t(view->vt ? ort1::Kind::KeyAndTag : ort1::Kind::KeyOnly);
  if (view->vt) rec[ort1::kRecordTagOffset] = *view->vt;
  std::memcpy(rec + ort1::kRecordKeyOffset, view->eph_pk.data(), ort1::kKeyBytes);
}

// Every record of one epoch as one snapshot holds it, with the notes and ciphertexts they
// were computed from (shared, not copied), so a later snapshot can tell how much of them
// still holds.
struct EpochRecords {
  CowVec<Hash32> notes;
  CowVec<Ciphertext> ciphertexts;
  std::string bytes;  // kRecordBytes per note
};

// Leading positions whose record two epoch states give alike: same note, same
// ciphertext slot (present or not) and text.
template <class Built>
uint64_t common_prefix(const Built& old, const CowVec<Hash32>& notes, const CowVec<Ciphertext>& cts) {
  const uint64_t n = std::min(old.notes.size(), notes.size());
  uint64_t p = 0;
  for (; p < n; ++p) {
    if (!(old.notes[p] == notes[p])) break;
    const bool had = p < old.ciphertexts.size(), has = p < cts.size();
    if (had != has) break;
    if (had && !(old.ciphertexts[p] == cts[p])) break;
  }
  return p;
}

std::shared_ptr<const EpochRecords> build_records(const Served& s, const EpochRecords* reuse) {
  auto out = std::make_shared<EpochRecords>();
  out->notes = *s.notes;
  out->ciphertexts = *s.ciphertexts;
  const uint64_t total = s.notes->size();
  const uint64_t kept = reuse ? common_prefix(*reuse, *s.notes, *s.ciphertexts) : 0;
  out->bytes.resize(ort1::kRecordBytes * total);
  if (kept) std::memcpy(out->bytes.data(), reuse->bytes.data(), ort1::kRecordBytes * kept);
  for (uint64_t p = kept; p < total; ++p)
    write_record(reinterpret_cast<uint8_t*>(out->bytes.data()) + ort1::kRecordBytes * p, *s.ciphertexts, p);
  return out;
}

// The leaves reply's two lists over a whole epoch, each element followed by a comma, so
// any page is one slice of each: leaves at a fixed width, ciphertexts through offsets.
constexpr size_t kLeafChars = 67;  // '"', 64 hex digits, '"', ','

struct EpochLeaves {
  CowVec<Hash32> notes;
  CowVec<Ciphertext> ciphertexts;
  std::string leaves;
  std::string cts;
  std::vector<uint64_t> ct_at;  // where each ciphertext's element starts, and the end

  std::string_view leaf_page(uint64_t from, uint64_t end) const {
    if (from >= end) return {};
    return std::string_view(leaves).substr(from * kLeafChars, (end - from) * kLeafChars - 1);
  }
  // The ciphertexts of [from, end) that the list holds.
  std::string_view ct_page(uint64_t from, uint64_t end) const {
    const uint64_t stop = std::min<uint64_t>(end, ct_at.size() - 1);
    if (from >= stop) return {};
    return std::string_view(cts).substr(ct_at[from], ct_at[stop] - ct_at[from] - 1);
  }
};

std::shared_ptr<const EpochLeaves> build_leaves(const Served& s, const EpochLeaves* reuse) {
  auto out = std::make_shared<EpochLeaves>();
  out->notes = *s.notes;
  out->ciphertexts = *s.ciphertexts;
  const uint64_t total = s.notes->size(), listed = s.ciphertexts->size();
  const uint64_t kept = reuse ? common_prefix(*reuse, *s.notes, *s.ciphertexts) : 0;
  out->leaves.resize(kLeafChars * total);
  if (kept) std::memcpy(out->leaves.data(), reuse->leaves.data(), kLeafChars * kept);
  for (uint64_t p = kept; p < total; ++p) {
    char* at = out->leaves.data() + kLeafChars * p;
    std::string hex;
    hex.reserve(64);
    append_hex(hex, (*s.notes)[p].data(), 32);
    at[0] = '"';
    std::memcpy(at + 1, hex.data(), 64);
    at[65] = '"';
    at[66] = ',';
  }
  // Ciphertexts past the notes never show in a page: they are left out.
  const uint64_t shown = std::min(total, listed);
  const uint64_t kept_cts = std::min(kept, shown);
  out->ct_at.reserve(shown + 1);
  if (kept_cts) {
    out->ct_at.assign(reuse->ct_at.begin(), reuse->ct_at.begin() + std::ptrdiff_t(kept_cts));
    out->cts.assign(reuse->cts, 0, reuse->ct_at[kept_cts]);
  }
  for (uint64_t p = kept_cts; p < shown; ++p) {
    out->ct_at.push_back(out->cts.size());
    const auto& ct = (*s.ciphertexts)[p];
    if (ct) append_json_string(out->cts, *ct);
    else out->cts += "null";
    out->cts.push_back(',');
  }
  out->ct_at.push_back(out->cts.size());
  return out;
}

// ---------------------------------------------------------------- per-snapshot memo

using EpochKey = std::pair<Source, uint32_t>;

struct SnapshotMemo {
  std::weak_ptr<const OrmekState> of;
  std::once_flag nullifiers_once;
  std::string nullifiers_head;  // the nullifiers reply up to its "ts_ms" value
  std::mutex mu;
  std::map<EpochKey, std::shared_ptr<const EpochRecords>> records;   // this snapshot's
  std::map<EpochKey, std::shared_ptr<const EpochRecords>> previous;  // the one before's
  // At most kLeafEpochs epochs' lists (45 MB for a full epoch of sealed envelopes, so
  // this snapshot's and the last's hold 180 MB at most); others are written for their
  // request alone.
  std::map<EpochKey, std::shared_ptr<const EpochLeaves>> leaves;
  std::map<EpochKey, std::shared_ptr<const EpochLeaves>> previous_leaves;
};
constexpr size_t kLeafEpochs = 2;

std::mutex g_memo_mu;
std::shared_ptr<SnapshotMemo> g_memo;

bool same_owner(const std::weak_ptr<const OrmekState>& a, const Snapshot& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

std::shared_ptr<SnapshotMemo> memo_for(const Snapshot& snap) {
  std::shared_ptr<SnapshotMemo> old;
  std::lock_guard lock(g_memo_mu);
  if (g_memo && same_owner(g_memo->of, snap)) return g_memo;
  auto fresh = std::make_shared<SnapshotMemo>();
  fresh->of = snap;
  if (g_memo) {
    std::lock_guard inner(g_memo->mu);
    fresh->previous = g_memo->records;
    // Records two snapshots back still help when the one in between was never read.
    for (const auto& [k, v] : g_memo->previous) fresh->previous.try_emplace(k, v);
    fresh->previous_leaves = g_memo->leaves.empty() ? g_memo->previous_leaves : g_memo->leaves;
  }
  old = std::exchange(g_memo, fresh);
  return g_memo;
}

std::shared_ptr<const EpochRecords> records_for(const Snapshot& snap, const Served& s) {
  auto memo = memo_for(snap);
  const EpochKey key{s.source, s.number};
  std::lock_guard lock(memo->mu);
  if (auto it = memo->records.find(key); it != memo->records.end()) return it->second;
  const EpochRecords* reuse = nullptr;
  if (auto it = memo->previous.find(key); it != memo->previous.end()) reuse = it->second.get();
  auto built = build_records(s, reuse);
  memo->records.emplace(key, built);
  return built;
}

std::shared_ptr<const EpochLeaves> leaves_for(const Snapshot& snap, const Served& s) {
  auto memo = memo_for(snap);
  const EpochKey key{s.source, s.number};
  std::lock_guard lock(memo->mu);
  if (auto it = memo->leaves.find(key); it != memo->leaves.end()) return it->second;
  const EpochLeaves* reuse = nullptr;
  if (auto it = memo->previous_leaves.find(key); it != memo->previous_leaves.end()) reuse = it->second.get();
  auto built = build_leaves(s, reuse);
  if (memo->leaves.size() < kLeafEpochs) memo->leaves.emplace(key, built);
  return built;
}

// ---------------------------------------------------------------- HTTP

Response octets(std::string body) {
  Response r;
  r.status = 200;
  r.body = std::move(body);
  r.set_header("Content-Type", "application/octet-stream");
  return r;
}

Snapshot load(const AppState& state) {
  Snapshot s = state.state ? state.state->load() : nullptr;
  if (!s) s = Snapshot(Snapshot{}, &empty_ledger());  // no ledger yet: an empty one
  return s;
}

}  // namespace

// ---------------------------------------------------------------- replies

std::string anchor_reply(const OrmekState& ledger, uint64_t ts_ms) {
  const ShieldedPool& pool = ledger.shielded;
  std::string sealed = "[";
  for (size_t i = 0; i < pool.archive.size(); ++i) {
    const auto& a = pool.archive[i];
    if (i) sealed.push_back(',');
    JsonObject o;
    o.str("anchor", hex_of(a.root)).u64("epoch", i).u64("notes", a.notes.size());
    sealed += o.done();
  }
  sealed.push_back(']');
  std::string v7 = "null";
  if (pool.v7) {
    JsonObject o;
    o.str("anchor", hex_of(pool.v7->root_memoized())).u64("epoch", pool.v7->epoch).u64("notes", pool.v7->notes.size());
    o.str("value_locked", u128_decimal(pool.v7->value_locked));
    v7 = o.done();
  }
  const u128 locked = add_saturating(pool.value_locked_v1, pool.v7 ? pool.v7->value_locked : 0);
  JsonObject o;
  o.str("anchor", hex_of(pool.current_root_memoized())).u64("capacity", ormek_state::kEpochCapacity);
  o.u64("epoch", pool.epoch).str("network", kNetwork).u64("notes", pool.notes.size());
  o.u64("nullifiers", pool.nullifiers.size()).boolean("ok", true).u64("registered", pool.addresses.size());
  o.raw("sealed_epochs", sealed).u64("ts_ms", ts_ms).boolean("v1_live", !pool.v1_closed).raw("v7", v7);
  o.str("value_locked", u128_decimal(locked));
  return o.done();
}

std::string nullifiers_reply(const Snapshot& ledger, uint64_t ts_ms) {
  auto memo = memo_for(ledger);
  std::call_once(memo->nullifiers_once, [&] {
    const auto& set = ledger->shielded.nullifiers;
    std::string list;
    list.reserve(2 + set.size() * 67);
    list.push_back('[');
    bool first = true;
    set.for_each([&](const Hash32& n) {
      if (!first) list.push_back(',');
      first = false;
      list.push_back('"');
      append_hex(list, n.data(), 32);
      list.push_back('"');
      return true;
    });
    list.push_back(']');
    memo->nullifiers_head = fmt::format(R"({{"count":{},"nullifiers":{},"ok":true,"ts_ms":)", set.size(), list);
  });
  std::string out;
  out.reserve(memo->nullifiers_head.size() + 24);
  out += memo->nullifiers_head;
  out += std::to_string(ts_ms);
  out.push_back('}');
  return out;
}

namespace {

// The reply of a served epoch's page [from, end), its lists sliced from `lists`: the
// object written with both lists empty, each list's elements then put inside its
// brackets. Five pieces: the frame's three parts around the two slices.
std::vector<vesk_http::SharedBytes> leaves_page(const ShieldedPool& pool, const Served& served,
                                                const ShieldedLeavesQuery& q, uint64_t from, uint64_t end,
                                                std::shared_ptr<const EpochLeaves> lists, uint64_t ts_ms) {
  const uint32_t live = live_epoch(pool);
  Hash32 root{};
  switch (served.source) {
    case Source::LiveV1: root = pool.current_root_memoized(); break;
    case Source::LiveV7: root = pool.v7->root_memoized(); break;
    case Source::Archive: root = served.sealed->root; break;
  }
  const uint32_t e = served.number;
  const bool sealed = served.source == Source::Archive;
  const std::string_view generation = served.generation == ormek_state::PoolGeneration::V7 ? "v7" : "v1";

  const std::string_view leaves = lists->leaf_page(from, end);
  const std::string_view cts = q.ciphertexts.value_or(1) != 0 ? lists->ct_page(from, end) : std::string_view();
  JsonObject o;
  o.str("anchor", hex_of(root)).u64("capacity", ormek_state::kEpochCapacity).raw("ciphertexts", "[]");
  o.u64("epoch", e).u64("from", from).str("generation", generation).raw("leaves", "[]");
  o.u64("live_epoch", live).boolean("ok", true).boolean("sealed", sealed).u64("total", served.notes->size());
  o.u64("ts_ms", ts_ms);
  auto frame = std::make_shared<const std::string>(o.done());
  constexpr std::string_view kCts = "\"ciphertexts\":[", kLeaves = "\"leaves\":[";
  const std::string_view text(*frame);
  const size_t at_cts = text.find(kCts) + kCts.size();
  const size_t at_leaves = text.find(kLeaves, at_cts) + kLeaves.size();
  std::vector<vesk_http::SharedBytes> out;
  out.reserve(5);
  out.push_back({frame, text.substr(0, at_cts)});
  out.push_back({lists, cts});
  out.push_back({frame, text.substr(at_cts, at_leaves - at_cts)});
  out.push_back({lists, leaves});
  out.push_back({std::move(frame), text.substr(at_leaves)});
  return out;
}

std::string joined(const std::vector<vesk_http::SharedBytes>& pieces) {
  size_t n = 0;
  for (const auto& p : pieces) n += p.bytes.size();
  std::string out;
  out.reserve(n);
  for (const auto& p : pieces) out.append(p.bytes);
  return out;
}

}  // namespace

// Without a snapshot to share them with, the epoch's lists are written for this reply.
std::string leaves_reply(const OrmekState& ledger, const ShieldedLeavesQuery& q, uint64_t ts_ms) {
  const ShieldedPool& pool = ledger.shielded;
  const auto served = choose_for(pool, q);
  if (!served) return no_such_epoch(pool, q.epoch.value_or(live_epoch(pool)), ts_ms);
  const auto [from, end] = page_of(served->notes->size(), q.from, q.count);
  return joined(leaves_page(pool, *served, q, from, end, build_leaves(*served, nullptr), ts_ms));
}

std::vector<vesk_http::SharedBytes> leaves_pieces(const Snapshot& ledger, const ShieldedLeavesQuery& q,
                                                  uint64_t ts_ms) {
  const ShieldedPool& pool = ledger->shielded;
  const auto served = choose_for(pool, q);
  if (!served) {
    auto text = std::make_shared<const std::string>(no_such_epoch(pool, q.epoch.value_or(live_epoch(pool)), ts_ms));
    const std::string_view bytes(*text);
    return {{std::move(text), bytes}};
  }
  const auto [from, end] = page_of(served->notes->size(), q.from, q.count);
  return leaves_page(pool, *served, q, from, end, leaves_for(ledger, *served), ts_ms);
}

std::string leaves_reply(const Snapshot& ledger, const ShieldedLeavesQuery& q, uint64_t ts_ms) {
  return joined(leaves_pieces(ledger, q, ts_ms));
}

TagsReply tags_reply(const Snapshot& ledger, const ShieldedTagsQuery& q) {
  const ShieldedPool& pool = ledger->shielded;
  const auto served = choose_for(pool, q);
  if (!served) return {false, no_such_epoch(pool, q.epoch.value_or(live_epoch(pool)), std::nullopt)};
  const uint64_t total = served->notes->size();
  const auto [from, end] = page_of(total, q.from, q.count);
  const uint64_t count = end - from;
  std::string body;
  body.reserve(ort1::body_bytes(count));
  auto put = [&](uint64_t v, size_t width) {
    for (size_t i = 0; i < width; ++i) body.push_back(char(uint8_t(v >> (8 * i))));
  };
  body += ort1::kMagic;
  put(served->number, 4);
  put(from, 8);
  put(total, 8);
  put(count, 4);
  if (count) {
    const auto records = records_for(ledger, *served);
    body.append(records->bytes, ort1::kRecordBytes * from, ort1::kRecordBytes * count);
  }
  return {true, std::move(body)};
}

std::string has_reply(const OrmekState& ledger, const std::string& cm, uint64_t ts_ms) {
  const auto bytes = strict_hex(cm);
  if (!bytes || bytes->size() != 32) return JsonObject().str("error", kBadCm).boolean("ok", false).u64("ts_ms", ts_ms).done();
  Hash32 c;
  std::memcpy(c.data(), bytes->data(), 32);
  JsonObject o;
  o.str("cm", cm).u64("epoch", ledger.shielded.epoch).boolean("ok", true);
  o.boolean("present", ledger.shielded.has_ever_held(c)).u64("ts_ms", ts_ms);
  return o.done();
}

std::string bucket_reply(const OrmekState& ledger, const std::string& p, uint64_t ts_ms) {
  const auto bytes = strict_hex(p);
  if (!bytes || bytes->size() != 1)
    return JsonObject().str("error", kBadPrefix).boolean("ok", false).u64("ts_ms", ts_ms).done();
  const auto cms = ledger.shielded.commitments_with_prefix(*bytes);
  std::string lower(p);
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  JsonObject o;
  o.u64("bits", 8).raw("cms", hex_array(cms, cms.size())).u64("count", cms.size());
  o.u64("epoch", ledger.shielded.epoch).boolean("ok", true).str("p", lower).u64("ts_ms", ts_ms);
  return o.done();
}

std::string address_reply(const OrmekState& ledger, const ShieldedBridge* bridge, const std::string& wallet_text,
                          uint64_t ts_ms) {
  const auto wallet = ormek_api::hex32(wallet_text);
  if (!wallet) return JsonObject().str("error", kBadWallet).boolean("ok", false).done();
  const ShieldedPool& pool = ledger.shielded;
  auto key_or_null = [](const std::optional<Hash32>& k) { return k ? "\"" + hex_of(*k) + "\"" : std::string("null"); };
  if (auto ps = pool.shielded_address(*wallet)) {
    JsonObject o;
    o.boolean("ok", true).raw("pk_encrypt", key_or_null(pool.encrypt_key(*wallet))).str("pk_shield", hex_of(*ps));
    o.u64("ts_ms", ts_ms).str("wallet", hex_of(*wallet));
    return o.done();
  }
  if (bridge) {
    if (auto queued = bridge->pending_registration_keys(*wallet)) {
      JsonObject o;
      o.boolean("ok", true).raw("pk_encrypt", key_or_null(queued->pk_encrypt)).str("pk_shield", hex_of(queued->pk_shield));
      o.str("registration", queued->in_block ? "in_flight" : "pending").str("status", "pending");
      o.u64("ts_ms", ts_ms).str("wallet", hex_of(*wallet));
      return o.done();
    }
  }
  std::string word = "null";
  if (bridge) {
    if (auto s = bridge->pending_registration(*wallet); s && s->kind == ShieldedStatus::Kind::Queued)
      word = s->in_frontier ? "\"in_flight\"" : "\"pending\"";
  }
  return JsonObject().str("error", kNotRegistered).boolean("ok", false).raw("registration", word).done();
}

// ---------------------------------------------------------------- handlers

Response shielded_anchor_handler(const AppState& state, const Request&) {
  const Snapshot snap = load(state);
  return answer_bare(anchor_reply(*snap, now_ms()));
}

Response shielded_nullifiers_handler(const AppState& state, const Request&) {
  return answer_bare(nullifiers_reply(load(state), now_ms()));
}

Response shielded_leaves_handler(const AppState& state, const Request& req) {
  auto q = extract_query_record<ShieldedLeavesQuery>(req);
  if (!q.ok()) return std::move(q).error();
  if (auto g = generation_named(q->generation); !g.ok()) return vesk_http::query_rejection(g.error());
  // Sent from the snapshot memo's lists: a full epoch's page is tens of megabytes.
  Response r = answer_bare(std::string());
  r.shared = leaves_pieces(load(state), *q, now_ms());
  return r;
}

Response shielded_tags_handler(const AppState& state, const Request& req) {
  auto q = extract_query_record<ShieldedTagsQuery>(req);
  if (!q.ok()) return std::move(q).error();
  if (auto g = generation_named(q->generation); !g.ok()) return vesk_http::query_rejection(g.error());
  auto reply = tags_reply(load(state), *q);
  if (!reply.binary) return answer_bare(std::move(reply.body));
  return octets(std::move(reply.body));
}

Response shielded_has_commitment_handler(const AppState& state, const Request& req) {
  auto q = extract_query_record<ShieldedHasQuery>(req);
  if (!q.ok()) return std::move(q).error();
  const Snapshot snap = load(state);
  return answer_bare(has_reply(*snap, q->cm, now_ms()));
}

Response shielded_has_bucket_handler(const AppState& state, const Request& req) {
  auto q = extract_query_record<ShieldedBucketQuery>(req);
  if (!q.ok()) return std::move(q).error();
  const Snapshot snap = load(state);
  return answer_bare(bucket_reply(*snap, q->p, now_ms()));
}

Response shielded_door_handler(const AppState& state, const Request&) {
  return answer_bare(shapes::value_text(shapes::door_answer(shielded_bridge_of(state)->door_status(), now_ms())));
}

Response shielded_address_handler(const AppState& state, const Request& req) {
  auto q = extract_query_record<ShieldedAddressQuery>(req);
  if (!q.ok()) return std::move(q).error();
  const Snapshot snap = load(state);
  auto bridge = shielded_bridge_of(state);
  return answer_bare(address_reply(*snap, bridge.get(), q->wallet, now_ms()));
}

std::optional<vesk_http::SyncHandler> shielded_read_route(std::string_view name, const AppState& s) {
  using Fn = Response (*)(const AppState&, const Request&);
  static constexpr std::pair<std::string_view, Fn> kReads[] = {
      {"shielded_anchor_handler", shielded_anchor_handler},
      {"shielded_nullifiers_handler", shielded_nullifiers_handler},
      {"shielded_leaves_handler", shielded_leaves_handler},
      {"shielded_tags_handler", shielded_tags_handler},
      {"shielded_has_commitment_handler", shielded_has_commitment_handler},
      {"shielded_has_bucket_handler", shielded_has_bucket_handler},
      {"shielded_door_handler", shielded_door_handler},
      {"shielded_address_handler", shielded_address_handler},
  };
  if (name == "shielded_door_handler" && !shielded_bridge_of(s)) return std::nullopt;  // no window to report
  for (const auto& [n, fn] : kReads)
    if (n == name) return vesk_http::SyncHandler([s, fn = fn](const Request& r) { return fn(s, r); });
  return std::nullopt;
}

}  // namespace ormek_api::shielded
