// The court bridge: construction from the environment (seal seed, seat and honours
// lists, archive capacity, share-link base), the block-event archive and the packet store.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>

#include "ormek_api/court.hpp"
#include "ormek_court/merkle.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/atomic_file.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/settings.hpp"
#include "vesk_core/text.hpp"

namespace ormek_api::court {

namespace {

using ormek_court::Rank;
namespace events = ormek_court::events;

// Hashed into the seed every node without a configured one shares (42 bytes).
constexpr std::string_view kDerivedSeedLabel = "ormek-court/derived-seal-seed/unconfigured";
// Any edit of the label changes derived_seed() on each node that relies on it; this stops an edit
// that alters the length.
static_assert(kDerivedSeedLabel.size() == 42);

constexpr std::string_view kDerivedSealReason =
    "seal is derived, not operator-provided: this court's signature authenticates nothing";
constexpr std::string_view kFoundingCitation = "conferred at the founding of the court";

// A variable's value when set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  auto v = vesk_core::env_get(name);
  // A value that is not UTF-8 counts as unset, so callers fall back to their default.
  if (!v || !vesk_core::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::optional<Hash32> seed_from_file(const std::string& path) {
  // A seed is 64 hexadecimal characters: the bound keeps a device or an endless pipe named
  // by mistake from being read forever.
  auto bytes = vesk_core::read_file(path, 64 * 1024);
  // Read errors, invalid text and malformed hex all end as none, without telling the caller which
  // it was.
  if (!bytes.ok()) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  vesk_core::secure_wipe(*bytes);
  if (!vesk_core::is_valid_utf8(text)) return std::nullopt;
  auto seed = hex32(vesk_core::trim_unicode_whitespace(text));
  // The trimmed text is a view into this buffer, so the wipe has to wait until hex32 has parsed
  // it.
  vesk_core::secure_wipe(text);
  return seed;
}

// The two configured sources in order; none when neither gives a seed.
std::optional<Hash32> configured_seed() {
  // A file that gives no seed is not final: the lookup goes on to the variable below.
  if (auto path = env_text("ORMEK_COURT_SEAL_SEED_FILE"))
    if (auto s = seed_from_file(*path)) return s;
  if (auto v = env_text("ORMEK_COURT_SEAL_SEED")) return hex32(*v);
  return std::nullopt;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) { return vesk_core::trim_unicode_whitespace(s); }

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty input gives one empty piece.
// The pieces are views into `s` and must not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::optional<Rank> rank_from_text(std::string_view lowered) {
  if (lowered == "clerk") return Rank::Clerk;
  if (lowered == "advocate") return Rank::Advocate;
  if (lowered == "magistrate") return Rank::Magistrate;
  if (lowered == "justice") return Rank::Justice;
  if (lowered == "chief" || lowered == "chiefjustice" || lowered == "chief_justice") return Rank::ChiefJustice;
  return std::nullopt;
}

void warn(std::FILE* out, const std::string& line) {
  // A null stream silences the warnings.
  if (!out) return;
  std::string l = "\xE2\x9A\xA0 " + line + "\n";
  std::fwrite(l.data(), 1, l.size(), out);
  std::fflush(out);
}

}  // namespace

size_t HashOf32::operator()(const Hash32& h) const noexcept {
  uint64_t v;
  std::memcpy(&v, h.data(), sizeof v);
  return size_t(v);
}

uint64_t now_s() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A system clock set before 1970 yields 0 instead of wrapping to a huge unsigned number.
  return s < 0 ? 0 : uint64_t(s);
}

std::string refused_block_line(uint64_t height) {
  return "\xE2\x9A\xA0 court archive REFUSED block H=" + std::to_string(height) +
         " \xE2\x80\x94 its events do not hash to header.event_log_root; disclosure coverage will not advance";
}

// ---- seat and honours lists

uint64_t seat_from_roll(SupremeCourt& court, std::string_view roll, std::FILE* warnings) {
  uint64_t seated = 0, index = 0;
  for (std::string_view raw : split(roll, ',')) {
    std::string_view entry = trim(raw);
    if (entry.empty()) continue;
    // Blank entries take no number: in "a,,b" the warnings call b entry 1.
    const uint64_t i = index++;
    size_t colon = entry.find(':');
    std::string_view wallet_text = trim(entry.substr(0, colon));
    // Only a missing colon means justice silently. "wallet:" has an empty rank text, which is
    // unknown, so it is warned about and then seated as justice.
    std::string_view rank_text = colon == std::string_view::npos ? std::string_view("justice") : trim(entry.substr(colon + 1));
    auto wallet = hex32(wallet_text);
    if (!wallet) {
      warn(warnings, "ORMEK_COURT_BENCH entry " + std::to_string(i) + " is not a 64-hex wallet, skipped: " +
                         vesk_core::settings::debug_quoted(wallet_text));
      continue;
    }
    std::string lowered = ascii_lower(rank_text);
    auto rank = rank_from_text(lowered);
    if (!rank) {
      warn(warnings, "ORMEK_COURT_BENCH entry " + std::to_string(i) + " has unknown rank " +
                         vesk_core::settings::debug_quoted(lowered) + ", seating as justice");
      rank = Rank::Justice;
    }
    // A refusal by the court skips this entry only; it is not counted and the rest of the roll is
    // still read.
    if (auto r = court.appoint(*wallet, *rank, 0); !r.ok()) {
      warn(warnings, "ORMEK_COURT_BENCH could not seat " + std::string(wallet_text) + ": " + r.error().text());
      continue;
    }
    ++seated;
  }
  return seated;
}

// Fills the bench up to three members of magistrate rank or higher with wallets hashed from label,
// counter and seed, so the same seed proposes the same wallets in the same order. At most 17
// candidates are tried, which bounds the loop when appointments are refused.
uint64_t top_up_bench(SupremeCourt& court, const Hash32& seed) {
  uint64_t added = 0;
  for (unsigned i = 0; i <= 16; ++i) {
    // Tested before each candidate: with one named justice and no refusals, counters 0 and 1 are
    // seated and the loop ends at 2.
    if (court.bench().at_least(Rank::Magistrate).size() >= 3) break;
    uint8_t in[16 + 1 + 32];
    // Copies the 16 characters without the terminating zero; the counter byte follows directly.
    std::memcpy(in, "ormek-court/seat", 16);
    in[16] = uint8_t(i);
    std::memcpy(in + 17, seed.data(), 32);
    Hash32 candidate = vesk_blake3::hash(vesk_core::ByteSpan(in, sizeof in));
    if (court.appoint(candidate, Rank::Magistrate, 0).ok()) ++added;
  }
  return added;
}

// Reads entries of the form wallet:order:grade:citation, or wallet:order:citation for the order
// that has no grade. A refused entry is warned about and skipped. Commas separate entries, so a
// citation cannot contain one.
uint64_t confer_from_roll(SupremeCourt& court, std::string_view roll, std::FILE* warnings) {
  uint64_t conferred = 0;
  for (std::string_view raw : split(roll, ',')) {
    std::string_view entry = trim(raw);
    if (entry.empty()) continue;
    std::vector<std::string_view> parts = split(entry, ':');
    auto recipient = hex32(parts[0]);
    if (!recipient) {
      warn(warnings, "ORMEK_COURT_HONOURS: " + vesk_core::settings::debug_quoted(entry) +
                         " does not start with a 64-hex wallet");
      continue;
    }
    // Without an order field the entry means "knight", and so does any text the prefixes below do
    // not match.
    std::string order_text = ascii_lower(parts.size() >= 2 ? parts[1] : std::string_view("knight"));
    const bool elefant = order_text.starts_with("ele") || order_text.starts_with("\xC3\xA6re") ||
                         order_text.starts_with("aere");
    // Puts a citation that itself contains colons back together, counting fields from 1. For
    // "W:knight:Ridder:for a: b", join_from(4) gives "for a: b"; with fewer fields than asked for
    // it gives none.
    auto join_from = [&](size_t first) -> std::optional<std::string> {
      if (parts.size() < first) return std::nullopt;
      std::string out;
      for (size_t k = first - 1; k < parts.size(); ++k) {
        if (k != first - 1) out += ':';
        out += parts[k];
      }
      return out;
    };
    std::string grade;
    std::optional<std::string> citation;
    if (elefant) {
      citation = join_from(3);
    } else {
      // Taken as written, not lowered, and compared exactly below: "ridder" is refused where
      // "Ridder" passes.
      grade = parts.size() >= 3 ? std::string(parts[2]) : std::string("Ridder");
      if (parts.size() == 3) citation = std::string();
      else citation = join_from(4);
    }
    // A missing and a blank citation end up the same, with the founding text.
    if (!citation || trim(*citation).empty()) citation = std::string(kFoundingCitation);

    uint32_t approvals = 0;
    // Counts the bench from justice rank up, without the recipient, who cannot approve their own
    // honour. Magistrates seated by top_up_bench() do not count.
    for (const auto& w : court.bench().at_least(Rank::Justice)) approvals += w != *recipient;
    const bool cosigned = true;
    const std::string_view order_name = elefant ? "Elefantordenen" : "Ridderkorset";
    const uint32_t needed = elefant ? 3 : 1;
    // With the co-signature fixed at true, Ridderkorset depends only on its grade, while
    // Elefantordenen still needs three approvals. On a bench of three justices that includes the
    // recipient, approvals is 2: the first can be conferred, the second is refused.
    bool allowed = elefant ? (approvals >= 3 && cosigned && grade.empty())
                           : ((approvals >= 1 || cosigned) &&
                              (grade == "Ridder" || grade == "Kommand\xC3\xB8r" || grade == "Storkors"));
    std::optional<std::string> refusal;
    if (!allowed) {
      refusal = ormek_court::CourtError::refused(
                    ormek_court::Article::PromotionByDeeds,
                    "the conferral rule refuses this: " + std::string(order_name) + " needs " + std::to_string(needed) +
                        " distinct approvals" +
                        (elefant ? " AND the operator's co-signature" : " OR the operator's co-signature") +
                        " and a rank valid for the order (got " + std::to_string(approvals) +
                        " approvals, operator_cosigned=true, rank=" + vesk_core::settings::debug_quoted(grade) + ")")
                    .text();
    } else {
      events::HonourConferred honour{std::string(order_name), grade, *recipient, *citation, Hash32{}, approvals,
                                     cosigned};
      // The court can still refuse what passed the rule above; both refusals end in the same
      // warning.
      if (auto r = court.confer_honour(std::move(honour), 0); !r.ok()) refusal = r.error().text();
    }
    if (refusal) {
      warn(warnings, "ORMEK_COURT_HONOURS refused for " + hex_lower(*recipient) + ": " + *refusal);
      continue;
    }
    ++conferred;
  }
  return conferred;
}

// ---- construction

Hash32 CourtBridge::derived_seed() { return vesk_blake3::hash(kDerivedSeedLabel); }

// Reads the configuration again on each call, so it reports the present environment and not the
// seed an existing bridge was built with.
bool CourtBridge::derived_seal() { return !configured_seed().has_value(); }

CourtBridge::CourtBridge(SupremeCourt court, uint64_t capacity, std::string public_base, uint64_t named,
                         uint64_t derived)
    : court_(std::move(court)),
      archive_capacity_(capacity),
      public_base_(std::move(public_base)),
      named_seats_(named),
      derived_seats_(derived) {}

std::shared_ptr<CourtBridge> CourtBridge::create(BridgeOptions options) {
  // Read once and used for both the seed and the derived flag, so the two cannot disagree if the
  // configuration changes meanwhile.
  std::optional<Hash32> configured = configured_seed();
  const bool derived = !configured;
  const Hash32 seed = configured ? *configured : derived_seed();
  SupremeCourt court = options.keys ? SupremeCourt::with_keys(seed, options.keys(seed)) : SupremeCourt::from_seed(seed);

  const uint64_t named = seat_from_roll(court, env_text("ORMEK_COURT_BENCH").value_or(""), options.warnings);
  // Runs after the named seats, so only what is missing is filled, and before the honours, whose
  // approvals are counted from the seated bench.
  const uint64_t added = top_up_bench(court, seed);
  // A court on the shared seed records this in its own log at creation.
  if (derived) court.record_contempt(Hash32{}, Hash32{}, kDerivedSealReason, 0);
  confer_from_roll(court, env_text("ORMEK_COURT_HONOURS").value_or(""), options.warnings);

  uint64_t capacity = kDefaultArchiveBlocks;
  if (auto v = env_text("ORMEK_COURT_ARCHIVE_BLOCKS"))
    if (auto n = vesk_core::parse_unsigned(*v)) capacity = *n;
  std::string base = env_text("ORMEK_COURT_PUBLIC_BASE").value_or(std::move(options.default_public_base));

  return std::shared_ptr<CourtBridge>(new CourtBridge(std::move(court), capacity, std::move(base), named, added));
}

// ---- the archive

bool CourtBridge::record_block(uint64_t height, const Hash32& event_log_root,
                               std::vector<ormek_events::OrmekEvent> events) {
  return archive_sealed(height, event_log_root, std::make_shared<const BlockEvents>(BlockEvents::seal(height, std::move(events))));
}

bool CourtBridge::record_block(uint64_t height, const Hash32& event_log_root,
                               std::vector<ormek_events::OrmekEvent> events, std::span<const Hash32> leaves) {
  // When the counts differ the leaves cannot belong to these events, so the root is computed from
  // the events themselves.
  if (leaves.size() != events.size()) return record_block(height, event_log_root, std::move(events));
  auto b = std::make_shared<BlockEvents>();
  // The root comes from the given leaves alone and the events are not hashed again: callers must
  // pass the leaf hashes of exactly these events, in the same order.
  b->root = ormek_court::merkle::root(leaves);
  b->events = std::move(events);
  b->height = height;
  return archive_sealed(height, event_log_root, std::move(b));
}

bool CourtBridge::archive_sealed(uint64_t height, const Hash32& event_log_root,
                                 std::shared_ptr<const BlockEvents> sealed) {
  // Nothing enters the archive unless the computed root equals the header's; a refused block
  // leaves the archive and its generation as they were.
  if (sealed->root != event_log_root) return false;
  const uint64_t capacity = archive_capacity_;
  return archive_.write([&](Archive& a) {
    // Taken before `sealed` may be moved from below.
    const bool empty = sealed->events.empty();
    auto [it, fresh] = a.blocks.try_emplace(height, sealed);
    if (!fresh) {
      // empty_blocks counts archived blocks without events, so a replaced block's share is removed
      // first. Replacing an empty block by one with two events lowers it by 1.
      a.empty_blocks -= it->second->events.empty();
      it->second = std::move(sealed);
    }
    a.empty_blocks += empty;
    // Answers remembered under the old generation stop matching in roots_memo() from here on.
    ++a.generation;
    // Drops the lowest heights first. With capacity 3 and blocks 5, 6, 7, adding 8 drops 5, while
    // adding 2 drops 2 itself.
    while (a.blocks.size() > capacity) {
      a.empty_blocks -= a.blocks.begin()->second->events.empty();
      a.blocks.erase(a.blocks.begin());
    }
  });
}

std::optional<std::pair<uint64_t, uint64_t>> CourtBridge::coverage() const {
  auto c = archive_.read([](const Archive& a) -> std::optional<std::pair<uint64_t, uint64_t>> {
    if (a.blocks.empty()) return std::nullopt;
    // Only the lowest and highest heights held; gaps between them do not show.
    return std::pair{a.blocks.begin()->first, a.blocks.rbegin()->first};
  });
  return c ? *c : std::nullopt;
}

std::vector<std::shared_ptr<const BlockEvents>> CourtBridge::blocks_in(uint64_t from, uint64_t to) const {
  if (from > to) return {};
  auto got = archive_.read([&](const Archive& a) {
    std::vector<std::shared_ptr<const BlockEvents>> out;
    // Both ends are included, and heights that are not archived are passed over. The shared
    // pointers keep the blocks alive for the caller even if the archive evicts them later.
    for (auto it = a.blocks.lower_bound(from); it != a.blocks.end() && it->first <= to; ++it)
      out.push_back(it->second);
    return out;
  });
  return got ? std::move(*got) : std::vector<std::shared_ptr<const BlockEvents>>{};
}

uint64_t CourtBridge::court_time() const {
  auto c = coverage();
  // An empty archive gives 0, the same answer as one whose highest block is 0.
  return c ? c->second : 0;
}

// ---- the packet store

vesk_core::Result<Hash32, std::string> CourtBridge::store(DisclosurePacket packet) {
  // Drawn before the packet is accepted, so a refused one leaves a gap; only the order of the
  // numbers matters.
  auto next = store_seq_.write([](uint64_t& s) { return ++s; });
  const uint64_t seq = next ? *next : now_s();
  // Both ids are copied out first, because the packet is moved into the map below.
  const Hash32 order = packet.order.id;
  const Hash32 root = packet.seal.body.packet_root;
  auto out = packets_.write([&](PacketStore& p) -> vesk_core::Result<Hash32, std::string> {
    // The first packet for an order wins; the refusal names the root already held.
    if (auto it = p.find(order); it != p.end())
      return vesk_core::Err("a packet for order " + hex_lower(order) + " is already held (root " +
                            hex_lower(it->second.packet.seal.body.packet_root) +
                            "); refusing to replace it \xE2\x80\x94 request a fresh order instead");
    p.emplace(order, StoredPacket{std::move(packet), seq});
    // The packet with the lowest sequence number, the longest held, goes first. The map is not
    // ordered by it, hence the scan.
    while (p.size() > kMaxPackets) {
      auto lowest = std::min_element(p.begin(), p.end(),
                                     [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
      p.erase(lowest);
    }
    return root;
  });
  if (!out) return vesk_core::Err(std::string("packet store poisoned"));
  return std::move(*out);
}

std::vector<std::pair<Hash32, std::optional<Hash32>>> CourtBridge::orders_by_root(const Hash32& root) const {
  auto got = packets_.read([&](const PacketStore& p) {
    std::vector<std::pair<uint64_t, std::pair<Hash32, std::optional<Hash32>>>> found;
    for (const auto& [id, sp] : p) {
      if (sp.packet.seal.body.packet_root != root) continue;
      const auto& subjects = sp.packet.order.request.scope.subjects;
      std::optional<Hash32> subject;
      // Only the first subject of the scope is reported, and none when the scope names no subject.
      if (!subjects.empty()) subject = *subjects.begin();
      found.push_back({sp.seq, {id, subject}});
    }
    // Latest stored first; the sequence numbers serve this sort and are then dropped.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::pair<Hash32, std::optional<Hash32>>> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
  });
  return got ? std::move(*got) : std::vector<std::pair<Hash32, std::optional<Hash32>>>{};
}

bool CourtBridge::remove_packets(std::span<const Hash32> order_ids) {
  return packets_.write([&](PacketStore& p) {
    // Ids that are not held are ignored, and the result does not tell whether any was found.
    for (const auto& id : order_ids) p.erase(id);
  });
}

std::shared_ptr<const std::string> CourtBridge::roots_memo(uint64_t from, uint64_t to, uint64_t generation,
                                                          std::string_view node) const {
  std::lock_guard lock(memo_mu_);
  for (const auto& m : memo_)
    if (m.data && m.from == from && m.to == to && m.generation == generation && m.node == node) return m.data;
  return nullptr;
}

void CourtBridge::remember_roots(RootsMemo memo) const {
  std::lock_guard lock(memo_mu_);
  memo_[memo_next_] = std::move(memo);
  // The slots are used in a ring: once all are filled, the oldest answer is overwritten.
  memo_next_ = (memo_next_ + 1) % memo_.size();
}

uint64_t CourtBridge::now() const {
  std::function<uint64_t()> clock;
  {
    std::lock_guard lock(clock_mu_);
    // Copied under the lock and called after it is released, so a slow clock holds up nobody and
    // one that calls set_clock_for_test() does not deadlock.
    clock = clock_;
  }
  return clock ? clock() : now_s();
}

void CourtBridge::set_clock_for_test(std::function<uint64_t()> clock) {
  std::lock_guard lock(clock_mu_);
  // An empty function brings back the system time, since now() tests for it.
  clock_ = std::move(clock);
}

}  // namespace ormek_api::court
