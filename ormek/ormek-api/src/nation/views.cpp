// The nation reads: welfare status, one citizen's record, the gauge feeds and the cover
// contract. Each reads one ledger-copy snapshot, so every value of an answer comes from
// the same state. The whole-ledger answers are kept per ledger snapshot (and tip height):
// the copy is immutable and replaced whole, so an answer built once serves every reader
// until the next block.
#include <memory>

#include "ormek_api/envelope.hpp"
#include "ormek_api/json_text.hpp"
#include "ormek_api/nation.hpp"
#include "ormek_api/shapes/nation.hpp"
#include "ormek_bank/welfare.hpp"
#include "ormek_oracle/oracle.hpp"
#include "ormek_state/ledger.hpp"
#include "ormek_vm/talus_cover.hpp"
#include "vesk_core/thread_annotations.hpp"

namespace ormek_api::nation {

namespace {

namespace talus = ormek_vm::contracts::talus_cover;
namespace welfare = ormek_bank::welfare;

// A wallet counts as a citizen when its slot under this id is not zero.
constexpr Hash32 kCitizenRegistry = ormek_oracle::filled(0x0B);
constexpr Hash32 kWelfareClaims = ormek_oracle::filled(0x77);
// Only reported in the status answer; changing it here does not alter what a claim pays.
constexpr u128 kStipendGlyphs = 10'000'000'000;
// The lowest treasury balance at which citizen_json calls a claim payable; a balance of exactly
// this amount is enough.
constexpr u128 kMinTreasury = 10'000'000'000;
// Counted in blocks, and sent to clients as max_age_blocks along with the freshness it decides.
constexpr uint64_t kGaugeMaxAge = 3'000'000;
constexpr size_t kPolicyWindow = 50;

constexpr std::string_view kTrigger =
    "a claim pays min(cover, pool) when the on-chain earth.k_resid reading (GaugePush) exceeds the on-chain "
    "earth.k_p99 reading on a date inside the policy window";

// Writes null instead of leaving the key out, so the answer has the same keys whether or not the
// value is set.
void opt_hex(JsonObject& o, std::string_view key, const std::optional<Hash32>& v) {
  if (v) o.str(key, hex_lower(*v));
  else o.raw(key, "null");
}

u128 treasury(const ormek_state::OrmekState& s) { return s.balance_of(welfare::WELFARE_TREASURY, ormek_state::NATIVE); }

using Ledger = std::shared_ptr<const ormek_state::OrmekState>;

// The last answer built, with the snapshot it was built from (held, so its address
// cannot be reused by another snapshot while it is the key).
class Memo {
 public:
  // Gives the kept text when both snapshot and height match, and builds a new one otherwise. The
  // lock is not held while building, so a slow build does not block readers; two threads that miss
  // together may both build, and the last to finish leaves its answer in the memo. The ledger must
  // not be null.
  template <class Build>
  std::string get(const Ledger& ledger, uint64_t h, Build build) {
    {
      vesk_core::MutexLock l(mu_);
      // Snapshots are compared by pointer, not by content. Before the first build ledger_ is null
      // and matches no real snapshot, so text_ is never read while empty.
      if (ledger_ == ledger && h_ == h) return *text_;
    }
    auto text = std::make_shared<const std::string>(build(*ledger, h));
    vesk_core::MutexLock l(mu_);
    // The three members change under one lock, so no reader can find a text paired with another
    // answer's snapshot or height.
    ledger_ = ledger;
    h_ = h;
    text_ = text;
    // Returns this call's own text, which fits the ledger and height it was given even if another
    // thread replaces the memo right after.
    return *text;
  }

 private:
  vesk_core::Mutex mu_;
  Ledger ledger_ GUARDED_BY(mu_);
  uint64_t h_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<const std::string> text_ GUARDED_BY(mu_);
};

// Declared ahead because the public functions below name them; the unnamed namespace reopened
// later is the same one, so the definitions there match.
std::string build_status(const ormek_state::OrmekState& s, uint64_t h);
std::string build_gauge(const ormek_state::OrmekState& s, uint64_t h);
std::string build_talus(const ormek_state::OrmekState& s, uint64_t h);

}  // namespace

std::string nation_status_json(const AppState& state) {
  // One memo for the whole process, shared by all callers. Each of the three cached answers needs
  // its own, because the key does not say which builder made the text.
  static Memo memo;
  const uint64_t h = tip_height(state);
  return memo.get(state.state->load(), h, build_status);
}

std::string gauge_status_json(const AppState& state) {
  static Memo memo;
  const uint64_t h = tip_height(state);
  return memo.get(state.state->load(), h, build_gauge);
}

std::string talus_status_json(const AppState& state) {
  static Memo memo;
  // The height is fixed at 0 because build_talus ignores it; a new tip alone then does not force a
  // rebuild, only a new snapshot does.
  return memo.get(state.state->load(), 0, build_talus);
}

namespace {

// The u128 amounts go out as decimal strings, since many JSON readers hold numbers as doubles and
// lose digits above 2^53. The stipend of 100000000 in e8 units is 1 dollar, and 200 basis points
// are 2 percent.
std::string build_status(const ormek_state::OrmekState& s, uint64_t h) {
  JsonObject o;
  o.boolean("active", true)
      .u64("activation_height", 0)
      .u64("height", h)
      .str("treasury_glyphs", u128_decimal(treasury(s)))
      .str("treasury_wallet", hex_lower(welfare::WELFARE_TREASURY))
      .str("stipend_glyphs", u128_decimal(kStipendGlyphs))
      .str("payout_asset", "USDS")
      .str("stipend_usd_e8", "100000000")
      .str("oracle_price_usd_e8", u128_decimal(ormek_oracle::read_price(s)))
      .u64("oracle_price_height", ormek_oracle::read_price_height(s))
      .boolean("oracle_price_fresh", ormek_oracle::price_is_fresh(s, h));
  opt_hex(o, "oracle_feeder", ormek_oracle::read_feeder(s));
  o.u64("usds_live_height", 0).u64("claim_interval_blocks", welfare::CLAIM_INTERVAL).u64("welfare_bps", 200);
  opt_hex(o, "authority_wallet", s.master_wallet);
  o.str("financed_by", shapes::kFinancedBy);
  return o.done();
}

}  // namespace

std::optional<std::string> citizen_json(const AppState& state, std::string_view wallet) {
  const auto w = hex32(wallet);
  if (!w) return std::nullopt;
  // known_tip rather than tip_height, so that an unknown height stays distinct from height 0 in
  // the claim test below.
  const std::optional<uint64_t> tip = known_tip(state);
  const auto ledger = state.state->load();
  const ormek_state::OrmekState& s = *ledger;
  shapes::CitizenResponse r;
  r.wallet = std::string(wallet);
  r.citizen = s.contract_slot(kCitizenRegistry, *w) != Hash32{};
  r.last_claim_height = welfare::decode_claim_height(s.contract_slot(kWelfareClaims, *w));
  r.next_claim_height = welfare::next_claim_height(r.last_claim_height);
  const bool payable = treasury(s) >= kMinTreasury;
  // A last claim height of 0 is taken as no claim yet and needs no tip. After a claim the tip must
  // be known and at least next_claim_height: with a next height of 500, a tip of 500 passes, while
  // 499 or no tip does not.
  r.claimable_now = r.citizen && payable && (r.last_claim_height == 0 || (tip && *tip >= r.next_claim_height));
  return shapes::to_json_text(r);
}

namespace {

std::string build_gauge(const ormek_state::OrmekState& s, uint64_t h) {
  std::string feeds = "[";
  for (std::string_view name : ormek_oracle::KNOWN_FEEDS) {
    const Hash32 id = ormek_oracle::feed_id(name);
    shapes::GaugeFeedResponse f;
    f.name = std::string(name);
    f.feed = hex_lower(id);
    // A known feed without a reading is still listed, with its name and id and the response type's
    // defaults for the rest.
    if (auto g = ormek_oracle::read_gauge(s, id)) {
      // The double is for convenience and can round large values; value_e6 beside it is exact. A
      // stored 1500000 gives 1.5 and "1500000".
      f.value = double(g->value_e6) / 1'000'000.0;
      f.value_e6 = signed_dec(g->value_e6);
      f.reading_date = g->reading_date;
      f.height = g->height;
      f.nonce = g->nonce;
      f.attest_blake3 = hex_lower(g->attest_blake3);
      // A reading above h counts as age 0, where a plain unsigned subtraction would wrap to a huge
      // age. A reading at height 100 is still fresh at h 3000100, its age being exactly the
      // maximum, and no longer at 3000101.
      f.fresh = (h > g->height ? h - g->height : 0) <= kGaugeMaxAge;
    }
    // Longer than the opening bracket means a feed is already written, so a comma is due.
    if (feeds.size() > 1) feeds.push_back(',');
    feeds += shapes::to_json_text(f);
  }
  feeds.push_back(']');
  JsonObject o;
  o.u64("height", h)
      .str("live_height", std::to_string(ormek_oracle::gauge_live_height()))
      .boolean("live", ormek_oracle::gauge_active(h))
      .u64("max_age_blocks", kGaugeMaxAge);
  opt_hex(o, "feeder", ormek_oracle::read_feeder(s));
  o.raw("feeds", feeds).str("note", shapes::kGaugeNote);
  return o.done();
}

std::string build_talus(const ormek_state::OrmekState& s, uint64_t) {
  shapes::TalusStatusResponse r;
  r.symbol = "TALUS";
  r.name = "Talus K\u2295 Cover";
  r.token = hex_lower(talus::TALUS_TOKEN_ID);
  r.contract = hex_lower(talus::TALUS_CONTRACT_ID);
  r.decimals = 10;
  r.live = true;
  r.bootstrapped = talus::bootstrapped(s);
  // Left unset when the contract has no owner; intended_owner is filled in either case, so the two
  // can differ.
  if (auto o = talus::owner(s)) r.owner = hex_lower(*o);
  r.intended_owner = hex_lower(talus_intended_owner());
  r.paused = talus::paused(s);
  r.fee_bps = talus::fee_bps(s);
  r.total_supply = u128_decimal(talus::total_supply(s));
  r.circulating = u128_decimal(talus::circulating(s));
  r.reflect_pool = u128_decimal(talus::reflect_pool(s));
  r.pool_balance = u128_decimal(talus::pool_balance(s));
  r.pool_shares = u128_decimal(talus::pool_shares(s));
  r.nav_per_share_e10 = u128_decimal(talus::nav_per_share_e10(s));
  r.unstake_cooldown_blocks = talus::UNSTAKE_COOLDOWN;
  r.min_premium_bps = 100;
  const uint64_t count = talus::policy_count(s);
  // Keeps the newest policies: with 120 of them the list covers numbers 70 to 119, with 30 it
  // starts at 0. The comparison also keeps the unsigned subtraction from wrapping.
  const uint64_t first = count > kPolicyWindow ? count - kPolicyWindow : 0;
  r.policies.reserve(size_t(count - first));
  for (uint64_t n = first; n < count; ++n) {
    auto p = talus::policy(s, n);
    // A number without a policy is skipped, so the list can be shorter than the window. Each entry
    // carries its own n, which readers must use instead of its position.
    if (!p) continue;
    r.policies.push_back(shapes::TalusPolicyResponse{n, hex_lower(p->holder), u128_decimal(p->cover), p->from_date,
                                                     p->until_date, p->claimed});
  }
  r.trigger = std::string(kTrigger);
  r.calls.assign(std::begin(ormek_vm::contracts::talus_cover::METHOD_NAMES),
                 std::end(ormek_vm::contracts::talus_cover::METHOD_NAMES));
  return shapes::to_json_text(r);
}

}  // namespace

}  // namespace ormek_api::nation
