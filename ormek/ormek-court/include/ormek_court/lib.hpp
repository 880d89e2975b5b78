// The court as one value: its seal keys, docket, bench, register of cases and rulings,
// and its disclosure orders. Every act is a method that checks its preconditions,
// changes the records and appends its docket events stamped with the caller's time.
//
// A failed act changes nothing and appends nothing, except the disclosure refusals under
// an Article, which are recorded. No clock, no I/O, no lock: the owner keeps the court
// behind one write lock for every act. Memory only; nothing survives a restart.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <vesk_core/bytes.hpp>
#include <vesk_core/result.hpp>
#include <vesk_sqisign/secret.hpp>

#include "ormek_court/bench.hpp"
#include "ormek_court/constitution.hpp"
#include "ormek_court/disclosure.hpp"
#include "ormek_court/docket.hpp"
#include "ormek_court/export.hpp"
#include "ormek_court/ruling.hpp"

namespace ormek_court {

using vesk_core::Hash32;

// The court's SQIsign (NIST level 5) seal key pair. The secret key never leaves the
// court: it is read only by the seal and wiped when the keys are released.
struct CourtKeys {
  vesk_core::Bytes public_key;           // 129 bytes
  vesk_sqisign::SecretBytes secret_key;  // 705 bytes

  // vesk_sqisign::keygen_from_seed: the same seed always gives the same pair (~0.5 s).
  static CourtKeys from_seed(const Hash32& seed);
};

// A refused court act; text() is what the error displays.
struct CourtError {
  enum class Kind : uint8_t { Refused, Bench, Ruling, Disclosure, NoSuchOrder, NoMajority, BadText, RequestTime };

  Kind kind = Kind::NoSuchOrder;
  Article article = Article::PrivacyByDefault;  // Refused
  std::string reason;                           // Refused: the reason; BadText: the field
  BenchError bench;                             // Bench
  RulingError ruling;                           // Ruling
  DisclosureError disclosure;                   // Disclosure
  uint32_t votes_for = 0, panel = 0;            // NoMajority
  uint64_t requested_ts = 0, now = 0;           // RequestTime

  static CourtError refused(Article a, std::string reason);
  static CourtError of(BenchError e);
  static CourtError of(RulingError e);
  static CourtError of(DisclosureError e);
  static CourtError no_such_order();
  static CourtError no_majority(uint32_t votes_for, uint32_t panel);
  static CourtError bad_text(std::string field);
  static CourtError request_time(uint64_t requested_ts, uint64_t now);

  std::string text() const;
  friend bool operator==(const CourtError&, const CourtError&) = default;
};

class SupremeCourt {
 public:
  template <class T>
  using Result = vesk_core::Result<T, CourtError>;

  // Keys from the seed, the panel lottery and the pseudonyms keyed by it, everything else
  // empty; no entry.
  static SupremeCourt from_seed(const Hash32& seed);
  // The same court with keys already derived from `seed` (from_seed's slow step done once).
  static SupremeCourt with_keys(const Hash32& seed, CourtKeys keys);

  Result<void> appoint(const Hash32& wallet, Rank rank, uint64_t ts);
  // Logs ContemptRecorded (zero bytes for no case). Never fails.
  void record_contempt(const Hash32& wallet, const Hash32& case_id, std::string_view reason, uint64_t ts);
  // Gives the recipient the Aeresborger credential and logs the conferral; the bench's
  // refusal (no seat, already honoured) changes nothing. The conferral rule is the caller's.
  Result<void> confer_honour(events::HonourConferred honour, uint64_t ts);
  // Files (or, for the identical filing, re-files) a case and logs CaseFiled.
  Result<Hash32> file_case(const Hash32& plaintiff, const std::optional<Hash32>& defendant, Article article,
                           std::string_view claim, uint64_t ts);
  // Seats max(panel_size, 3) members drawn for the case; returns them in draw order.
  Result<std::vector<Hash32>> hear(const Hash32& case_id, uint64_t panel_size, uint64_t ts);
  // A first-instance ruling: the whole panel votes and the yes votes must outnumber the no.
  Result<Hash32> rule(const Hash32& case_id, Verdict verdict, std::string_view holding, std::span<const Vote> votes,
                      std::span<const Hash32> cites, uint64_t ts);
  Result<Hash32> appeal(const Hash32& case_id, const Hash32& appellant, uint64_t ts);
  // The en-banc bench votes (yes = reverse); true when reversed. Two thirds of the bench
  // and a majority also overrule the appealed ruling's precedent.
  Result<bool> decide_appeal(const Hash32& case_id, std::span<const Vote> votes, std::string_view holding,
                             uint64_t ts);

  // Grants a disclosure order by a panel of three drawn for its id, or refuses it. Docket
  // entries of this act carry `issued_height` as their time mark. `issued_ts` is the
  // court's clock: a request stating a time more than kRequestClockSkewSecs from it is
  // refused (RequestTime, nothing recorded), and the order expires by it, not by the
  // stated time, so no stated time makes an order outlive its capped lifetime.
  Result<Hash32> order_disclosure(const DisclosureRequest& request, const std::optional<Hash32>& case_id,
                                  std::span<const Vote> votes, uint64_t issued_height, uint64_t issued_ts);
  // The owner's revocation: the id joins `revoked` (known order or not) and
  // DisclosureRevoked is logged. Exports under a revoked id are refused from then on.
  Result<void> revoke_disclosure(const Hash32& order_id, std::string_view reason, uint64_t ts);
  // A sealed packet under a granted order, over the court root as it stood before this
  // call; then the packet root is recorded in `exported` (replacing an earlier export's)
  // and DisclosureExported logged at `ts`. `now` is the expiry check and the seal's time.
  // A revoked id is refused before the order is looked up; any failure changes nothing.
  Result<DisclosurePacket> export_disclosure(const Hash32& order_id, std::span<const BlockEvents> blocks,
                                             std::span<const OfferedGrant> grants, uint64_t ts, uint64_t now);

  // BLAKE3("ormek-court/root/v3" || constitution hash || docket root || bench root ||
  // cases root || precedents root || orders root): 211 bytes in.
  Hash32 court_root() const;
  std::string court_root_hex() const;
  // BLAKE3("ormek-court/orders" || per order ascending: id, expires_ts u64, votes_for
  // u32, exported packet root or zeros, revoked byte).
  Hash32 orders_root() const;

  const Docket& docket() const noexcept { return docket_; }
  const Bench& bench() const noexcept { return bench_; }
  const Register& court_register() const noexcept { return register_; }
  const std::map<Hash32, DisclosureOrder>& orders() const noexcept { return orders_; }
  const std::map<Hash32, Hash32>& exported() const noexcept { return exported_; }
  const std::set<Hash32>& revoked() const noexcept { return revoked_; }
  const vesk_core::Bytes& public_key() const noexcept { return keys_.public_key; }

 private:
  SupremeCourt(const Hash32& seed, CourtKeys keys);

  Docket docket_;
  CourtKeys keys_;
  Hash32 pseudonym_key_;
  Bench bench_;
  Register register_;
  std::map<Hash32, DisclosureOrder> orders_;
  std::map<Hash32, Hash32> exported_;
  std::set<Hash32> revoked_;
};

}  // namespace ormek_court
