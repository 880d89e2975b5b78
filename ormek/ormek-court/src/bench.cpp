/*
 * Keeps the members of the bench in one table, draws panels from it and folds its state into one
 * hash. A wallet enters through an appointment, and the counter and honour updates touch only
 * wallets already seated. Drawing a panel changes nothing, so the caller must record the sitting,
 * and later its outcome, in separate calls. Refusals come back as error values, checked before the
 * first write. The root reads the ranks, credentials, counters, recusals and chief that the other
 * calls leave behind, so each such change alters it.
 */
#include "ormek_court/bench.hpp"

#include <algorithm>

#include <vesk_blake3/blake3.hpp>

namespace ormek_court {

namespace {

// Low byte first, whatever the host's byte order; only the low `bytes` bytes are kept, so 258 in 4
// bytes gives 2, 1, 0, 0.
void put_le(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void append(std::vector<uint8_t>& out, const Hash32& h) { out.insert(out.end(), h.begin(), h.end()); }

// {candidate}: the text in double quotes with backslash escapes.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Only the quote and the backslash are escaped; control characters pass through as they are.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

// a, b and c change meaning with the kind: for QuorumNotMet they are votes cast, eligible voters
// and votes needed, for PanelTooSmall-like shortages the size asked for and the number found.
std::string BenchError::text() const {
  using std::to_string;
  switch (kind) {
    case Kind::NotMember: return "not a member of the bench";
    case Kind::AlreadyMember: return "already a member of the bench";
    case Kind::PastChiefJustice: return "cannot promote past Chief Justice";
    case Kind::NotNextRank:
      return "promotion must be to the next rank (" + std::string(rank_name(next)) + "), not " +
             std::string(rank_name(requested));
    case Kind::MissingCredential: return "missing credential " + credential.text();
    case Kind::DeedsInsufficient: return "deeds insufficient: panels_sat " + to_string(a) + " < " + to_string(b);
    case Kind::UpheldRatioLow: return "upheld ratio " + to_string(a) + " bps < " + to_string(b) + " bps";
    case Kind::IneligibleVoter:
      return "voter " + text_arg +
             " is not eligible (not a member, below the electorate rank, the candidate, or a duplicate)";
    case Kind::QuorumNotMet:
      return "quorum not met: " + to_string(a) + " of " + to_string(b) + " eligible, need " + to_string(c);
    case Kind::SoloGrant: return "Art. VIII: a rank is never granted solo \xe2\x80\x94 zero votes";
    case Kind::ExamScoreOutOfRange: return "exam score " + to_string(a) + " bps is out of range";
    case Kind::NotGraduated: return quoted(text_arg) + " has not graduated from ORMEK University";
    case Kind::AlreadyHolds: return "already holds " + credential.text();
    case Kind::NotEnoughEligible:
      return "not enough eligible members for a panel of " + to_string(a) + ": have " + to_string(b);
  }
  return {};
}

// Share of rulings upheld, in basis points rounded down: 2 upheld and 1 reversed give 20000 / 3 =
// 6666. With no outcome yet it is the full 10000, which also avoids a division by zero.
uint64_t Justice::upheld_bps() const noexcept {
  const uint64_t total = uint64_t{upheld} + reversed;
  return total == 0 ? 10'000 : uint64_t{upheld} * 10'000 / total;
}

Hash32 Bench::panel_key_from_seed(const Hash32& court_seed) noexcept {
  return vesk_blake3::derive_key("ormek-court/panel-key", court_seed);
}

// A wallet already seated is refused whatever rank is asked for, so this call cannot promote.
vesk_core::Result<void, BenchError> Bench::appoint(const Hash32& wallet, Rank rank, uint64_t ts) {
  if (members_.count(wallet)) return vesk_core::Err(BenchError{BenchError::Kind::AlreadyMember});
  Justice j;
  j.wallet = wallet;
  j.rank = rank;
  j.appointed_ts = ts;
  if (rank == Rank::ChiefJustice) {
    // At most one Chief Justice: the sitting one steps down to Justice, keeping credentials and
    // counters, before chief_ is overwritten and the old wallet is lost.
    if (chief_) {
      auto it = members_.find(*chief_);
      if (it != members_.end()) it->second.rank = Rank::Justice;
    }
    chief_ = wallet;
  }
  // Ranks from Magistrate up start with all five courses and the bar admission; lower ranks start
  // with no credentials.
  if (rank >= Rank::Magistrate) {
    for (uint8_t c = 0; c < 5; ++c) j.credentials.insert(Credential::course(static_cast<Course>(c)));
    j.credentials.insert(Credential::bar_admitted());
  }
  members_.emplace(wallet, std::move(j));
  return {};
}

std::optional<Rank> Bench::rank_of(const Hash32& wallet) const {
  auto it = members_.find(wallet);
  if (it == members_.end()) return std::nullopt;
  return it->second.rank;
}

const Justice* Bench::member(const Hash32& wallet) const {
  auto it = members_.find(wallet);
  return it == members_.end() ? nullptr : &it->second;
}

std::vector<Hash32> Bench::at_least(Rank rank) const {
  std::vector<Hash32> out;
  for (const auto& [w, j] : members_)
    if (j.rank >= rank) out.push_back(w);
  return out;
}

// Each eligible member gets a hash score from the keyed seed and its wallet, and the n lowest
// scores sit, lowest first. The same key, id and eligible members always give the same panel; a
// different id reshuffles it.
vesk_core::Result<std::vector<Hash32>, BenchError> Bench::select_panel(const Hash32& id, uint64_t n) const {
  const Hash32 seed = vesk_blake3::keyed_hash(panel_key_, id);
  std::vector<std::pair<Hash32, Hash32>> scored;  // (score, wallet)
  for (const auto& [w, j] : members_) {
    if (j.rank < Rank::Magistrate || j.recused.count(id)) continue;
    uint8_t in[17 + 32 + 32];
    std::copy_n("ormek-court/panel", 17, in);
    std::copy(seed.begin(), seed.end(), in + 17);
    // 49 is the 17-byte label plus the 32-byte seed.
    std::copy(w.begin(), w.end(), in + 49);
    scored.emplace_back(vesk_blake3::hash(vesk_core::ByteSpan(in, sizeof in)), w);
  }
  // Must precede the loop below, which indexes scored up to n - 1.
  if (scored.size() < n) {
    BenchError e{BenchError::Kind::NotEnoughEligible};
    e.a = n;
    e.b = scored.size();
    return vesk_core::Err(std::move(e));
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<Hash32> panel;
  panel.reserve(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) panel.push_back(scored[i].second);
  return panel;
}

// Highest rank presides; between equal ranks the lower wallet wins, so the order of the panel does
// not matter.
std::optional<Hash32> Bench::presiding(std::span<const Hash32> panel) const {
  if (panel.empty()) return std::nullopt;
  // Unseated wallets rank below Clerk: -1.
  auto rank_value = [this](const Hash32& w) { auto r = rank_of(w); return r ? int(*r) : -1; };
  Hash32 best = panel[0];
  int best_rank = rank_value(best);
  for (size_t i = 1; i < panel.size(); ++i) {
    const int r = rank_value(panel[i]);
    if (r > best_rank || (r == best_rank && panel[i] <= best)) {
      best = panel[i];
      best_rank = r;
    }
  }
  return best;
}

// Unlike a drawn panel, this is every unrecused member of rank Justice or above, with no lottery
// and no minimum: the result can be empty.
std::vector<Hash32> Bench::en_banc(const Hash32& case_id) const {
  std::vector<Hash32> out;
  for (const auto& [w, j] : members_)
    if (j.rank >= Rank::Justice && !j.recused.count(case_id)) out.push_back(w);
  return out;
}

// Wallets without a seat are skipped silently, and a wallet listed twice is counted twice.
void Bench::record_panel(std::span<const Hash32> wallets) {
  for (const Hash32& w : wallets)
    if (auto it = members_.find(w); it != members_.end()) ++it->second.panels_sat;
}

void Bench::record_upheld(std::span<const Hash32> wallets) {
  for (const Hash32& w : wallets)
    if (auto it = members_.find(w); it != members_.end()) ++it->second.upheld;
}

void Bench::record_reversed(std::span<const Hash32> wallets) {
  for (const Hash32& w : wallets)
    if (auto it = members_.find(w); it != members_.end()) ++it->second.reversed;
}

vesk_core::Result<void, BenchError> Bench::record_honour(const Hash32& wallet) {
  auto it = members_.find(wallet);
  if (it == members_.end()) return vesk_core::Err(BenchError{BenchError::Kind::NotMember});
  if (it->second.has(Credential::aeresborger())) {
    BenchError e{BenchError::Kind::AlreadyHolds};
    e.credential = Credential::aeresborger();
    return vesk_core::Err(std::move(e));
  }
  it->second.credentials.insert(Credential::aeresborger());
  return {};
}

// Counts precede the variable-length lists, so entries cannot slide from one list or member into
// the next. A member with six credentials and no recusals takes 32 + 1 + 8 + 4 + 12 + 12 + 4 = 73
// bytes. Field order and widths are part of the hash: altering either changes every root.
Hash32 Bench::root() const {
  std::vector<uint8_t> in;
  const std::string_view label = "ormek-court/bench/v3";
  in.insert(in.end(), label.begin(), label.end());
  put_le(in, members_.size(), 8);
  for (const auto& [w, j] : members_) {
    append(in, w);
    in.push_back(static_cast<uint8_t>(j.rank));
    put_le(in, j.appointed_ts, 8);
    put_le(in, j.credentials.size(), 4);
    for (Credential c : j.credentials) {
      // Two bytes per credential: courses share the code 1 and are told apart by the second byte,
      // the others have their own code and a zero.
      if (c.is_course()) {
        in.push_back(1);
        in.push_back(c.value());
      } else {
        in.push_back(static_cast<uint8_t>(c.value() - 3));  // 5, 6, 7 -> 2, 3, 4
        in.push_back(0);
      }
    }
    put_le(in, j.panels_sat, 4);
    put_le(in, j.upheld, 4);
    put_le(in, j.reversed, 4);
    put_le(in, j.recused.size(), 4);
    for (const Hash32& c : j.recused) append(in, c);
  }
  // The flag tells an empty chair from a chief whose wallet is all zeros.
  in.push_back(chief_ ? 1 : 0);
  append(in, chief_ ? *chief_ : Hash32{});
  return vesk_blake3::hash(in);
}

}  // namespace ormek_court
