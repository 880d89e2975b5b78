// The stablecoin bridge: checks, the durable lock feed, the two queues, administration.
#include <algorithm>
#include <cstring>
#include <utility>

#include "ormek_api/envelope.hpp"
#include "ormek_api/usds_bridge.hpp"
#include "ormek_state/ledger.hpp"
#include "ormek_tx/tx.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"

namespace ormek_api::usds_bridge {

namespace sr = signed_requests;
using Kind = UsdsBridgeError::Kind;

namespace {

UsdsBridgeError err(Kind k) { return UsdsBridgeError{k, 0, {}}; }

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_hex(std::string_view s) { return std::all_of(s.begin(), s.end(), is_hex_digit); }

// One line of the feed file: the record as the feed shows it, less `settled`, plus the
// registry key that settles it.
struct FeedRecord {
  uint64_t id = 0;
  std::string from;
  u128 amount = 0;
  std::string dest_polygon_address, tx_hash;
  uint64_t ts_ms = 0;
  std::string key;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<FeedRecord>) {
  using T = FeedRecord;
  return vesk_codec::record<T>("UsdsFeedRecord", vesk_codec::field<&T::id, vesk_codec::U64>("id"),
                               vesk_codec::field<&T::from, vesk_codec::Text>("from"),
                               vesk_codec::field<&T::amount, vesk_codec::NumU128>("amount"),
                               vesk_codec::field<&T::dest_polygon_address, vesk_codec::Text>("dest_polygon_address"),
                               vesk_codec::field<&T::tx_hash, vesk_codec::Text>("tx_hash"),
                               vesk_codec::field<&T::ts_ms, vesk_codec::U64>("ts_ms"),
                               vesk_codec::field<&T::key, vesk_codec::Text>("key"));
}

bool lower_hex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string gave_up(std::string_view label, uint32_t attempts, double age_s, const Hash32& id) {
  char secs[48];
  std::snprintf(secs, sizeof secs, "%.1f", age_s);
  std::string s = "\u2717 usds bridge ";
  s.append(label);
  s.append(" gave up after ");
  s.append(std::to_string(attempts));
  s.append(" attempts / ");
  s.append(secs);
  s.append("s hash=");
  s.append(hex_lower(id));
  s.push_back('\n');
  return s;
}

ormek_tx::OrmekTx send_tx(const Hash32& from, const Hash32& to, u128 amount) {
  ormek_tx::Send s;
  s.from = from;
  s.to = to;
  s.amount = amount;
  s.token = USDS_TOKEN_ID;
  s.fee = 0;
  return ormek_tx::OrmekTx(s);
}

}  // namespace

std::string UsdsBridgeError::text() const {
  switch (kind) {
    case Kind::BadWallet: return "wallet address must be 64-hex";
    case Kind::ZeroAmount: return "amount must be > 0";
    case Kind::BadSig: return std::string(sr::kBadSigText);
    case Kind::SigMismatch: return std::string(sr::kMismatchClaimed);
    case Kind::StaleNonce: return std::string(sr::kStaleNonceText);
    case Kind::BadDest: return "dest_polygon_address must be a 20-byte hex address: 40 hex digits, with or without 0x";
    case Kind::BadBurn: return "polygon_burn_tx must be a Polygon transaction hash: 64 hex digits, with or without 0x";
    case Kind::NoRelayer:
      return "USDS bridge has no relayer configured yet \u2014 locking would deposit into a vault nobody can mint "
             "against";
    case Kind::Paused: return "USDS bridge is paused by the admin wallet";
    case Kind::NotAdmin: return "actor does not match the configured admin wallet";
    case Kind::NotRelayer: return "actor does not match the currently configured relayer wallet";
    case Kind::AlreadyUnlocked: return "this polygon_burn_tx has already been unlocked \u2014 refusing a double-unlock";
    case Kind::QueueFull: return pending::full_text(kQueueName);
    case Kind::AlreadyApplied: return "already applied at height " + std::to_string(height);
    case Kind::FeedWrite: return "the lock could not be recorded, nothing was queued: " + detail;
    case Kind::AdminWrite: return bridge_admin::not_recorded_text(detail);
  }
  return "unknown error";
}

Result<void> verify_sig(const Hash32& wallet, std::string_view message, std::string_view sig) {
  switch (sr::verify_sig(wallet, message, sig)) {
    case sr::SigCheck::Ok: return {};
    case sr::SigCheck::BadSig: return vesk_core::Err(err(Kind::BadSig));
    case sr::SigCheck::SigMismatch: return vesk_core::Err(err(Kind::SigMismatch));
  }
  return vesk_core::Err(err(Kind::SigMismatch));
}

std::string lock_message(std::string_view from, u128 amount, std::string_view trimmed_dest, uint64_t req_nonce) {
  sr::Message m("usds_bridge_lock");
  m.text(from).num(amount).text(trimmed_dest);
  return std::move(m).finish(req_nonce);
}
std::string unlock_message(std::string_view to, u128 amount, std::string_view polygon_burn_tx, uint64_t req_nonce) {
  sr::Message m("usds_bridge_unlock");
  m.text(to).num(amount).text(polygon_burn_tx);
  return std::move(m).finish(req_nonce);
}
std::string pause_message(bool paused, uint64_t req_nonce) {
  sr::Message m("usds_bridge_pause");
  m.text(paused ? "true" : "false");
  return std::move(m).finish(req_nonce);
}
std::string rotate_message(std::string_view new_relayer, uint64_t req_nonce) {
  sr::Message m("usds_bridge_rotate_relayer");
  m.text(new_relayer);
  return std::move(m).finish(req_nonce);
}

std::optional<std::string_view> checked_dest(std::string_view dest) {
  std::string_view t = vesk_core::trim_unicode_whitespace(dest);
  std::string_view digits = t.starts_with("0x") ? t.substr(2) : t;
  if (digits.size() != 40 || !all_hex(digits)) return std::nullopt;
  return t;
}

bool burn_form_ok(std::string_view polygon_burn_tx) {
  std::string_view t = vesk_core::trim_unicode_whitespace(polygon_burn_tx);
  if (t.starts_with("0x") || t.starts_with("0X")) t.remove_prefix(2);
  return t.size() == 64 && all_hex(t);
}

std::string normalised_burn(std::string_view polygon_burn_tx) {
  std::string_view t = vesk_core::trim_unicode_whitespace(polygon_burn_tx);
  std::string_view rest = (t.starts_with("0x") || t.starts_with("0X")) ? t.substr(2) : t;
  if (rest.empty() || !all_hex(rest)) return std::string(t);
  std::string out(rest);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
  return out;
}

Hash32 burn_key(std::string_view polygon_burn_tx) {
  const std::string burn = normalised_burn(polygon_burn_tx);
  vesk_blake3::Hasher h;
  h.update(vesk_core::as_bytes(kBurnKeyContext));
  const uint8_t tag = kBurnKeyTag;
  h.update(vesk_core::ByteSpan(&tag, 1));
  h.update(vesk_core::as_bytes(burn));
  return h.finalize();
}

UsdsBridgeSettings UsdsBridgeSettings::from_env() {
  UsdsBridgeSettings s;
  if (auto v = vesk_core::env_get(std::string(kAdminEnv).c_str())) s.admin = hex32(*v);
  if (auto v = vesk_core::env_get(std::string(kRelayerEnv).c_str())) s.relayer = hex32(*v);
  return s;
}

std::string UsdsBridgeBridge::LockPolicy::gave_up_line(const pending::Entry<Extra>& e, double age_s, const Hash32&) {
  return gave_up("lock", e.attempts, age_s, e.id);
}
std::string UsdsBridgeBridge::UnlockPolicy::gave_up_line(const pending::Entry<Extra>& e, double age_s,
                                                         const Hash32&) {
  return gave_up("unlock", e.attempts, age_s, e.id);
}

size_t UsdsBridgeBridge::KeyHash::operator()(const Hash32& h) const noexcept {
  size_t v;
  std::memcpy(&v, h.data(), sizeof v);
  return v;
}

vesk_core::Result<std::shared_ptr<UsdsBridgeBridge>, std::string> UsdsBridgeBridge::open(
    const std::filesystem::path& data_dir, UsdsBridgeSettings settings, Now now, std::FILE* err, WallMs wall_ms) {
  const auto path = data_dir / kFeedFileName;
  auto admin_file = bridge_admin::AdminFile::open(data_dir / bridge_admin::kUsdsFileName);
  if (!admin_file.ok()) return vesk_core::Err(std::move(admin_file).error());
  auto feed = lock_feed::LockFeedFile::open(path);
  if (!feed.ok()) return vesk_core::Err(std::move(feed).error());
  auto lines = feed->take_lines();
  std::vector<Stored> stored;
  stored.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    auto bad = [&](std::string why) {
      return vesk_core::Err(path.string() + ": line " + std::to_string(i + 1) + ": " + why);
    };
    auto r = vesk_codec::from_json<FeedRecord>(lines[i].text);
    if (!r.ok()) return bad("not a lock record (" + r.error().message + ")");
    auto key = hex32(r->key);
    if (!key || !lower_hex64(r->key)) return bad("\"key\" is not 64 lower-case hex digits");
    if (!lower_hex64(r->tx_hash)) return bad("\"tx_hash\" is not 64 lower-case hex digits");
    Stored s;
    s.record = UsdsLockRecord{r->id, std::move(r->from), r->amount, std::move(r->dest_polygon_address),
                              std::move(r->tx_hash), r->ts_ms, false};
    s.key = *key;
    stored.push_back(std::move(s));
  }
  std::shared_ptr<UsdsBridgeBridge> b(
      new UsdsBridgeBridge(std::move(*feed), std::move(settings), std::move(now), err, std::move(wall_ms)));
  {
    vesk_core::MutexLock l(b->locks_mu_);
    for (auto& s : stored) {
      b->by_key_.emplace(s.key, b->locks_.size());
      b->locks_.push_back(std::move(s));
    }
    b->next_lock_id_ = b->feed_.last_id() + 1;
  }
  // The last admin act's state stands over the settings.
  bridge_admin::install(*b, std::move(*admin_file));
  return b;
}

UsdsBridgeBridge::UsdsBridgeBridge(lock_feed::LockFeedFile feed, UsdsBridgeSettings settings, Now now,
                                   std::FILE* err, WallMs wall_ms)
    : admin_(settings.admin),
      wall_ms_(wall_ms ? std::move(wall_ms) : WallMs([] { return now_ms(); })),
      relayer_(settings.relayer),
      feed_(std::move(feed)),
      pending_locks_(now, err),
      pending_unlocks_(now, err) {}

Result<void> UsdsBridgeBridge::check_nonce(const Hash32& wallet, uint64_t req_nonce,
                                          std::optional<uint64_t>* previous) {
  if (!nonces_.check_and_record(wallet, req_nonce, previous)) return vesk_core::Err(err(Kind::StaleNonce));
  return {};
}

Result<void> UsdsBridgeBridge::admit(const Hash32& wallet, bool unlock) const {
  const auto a = unlock ? pending_unlocks_.admit(wallet) : pending_locks_.admit(wallet);
  if (a != pending::Admission::Ok) return vesk_core::Err(err(Kind::QueueFull));
  return {};
}

std::optional<uint64_t> UsdsBridgeBridge::applied_at(const ormek_state::OrmekState* ledger, const Hash32& key) const {
  if (!ledger) return std::nullopt;
  return pending::key_applied_at(*ledger, key);
}

Result<UsdsLockRecord> UsdsBridgeBridge::submit_lock(std::string_view from, u128 amount,
                                                     std::string_view dest_polygon_address, std::string_view sig,
                                                     uint64_t req_nonce, const ormek_state::OrmekState* ledger) {
  {
    vesk_core::MutexLock l(relayer_mu_);
    if (!relayer_) return vesk_core::Err(err(Kind::NoRelayer));
  }
  if (paused_.load()) return vesk_core::Err(err(Kind::Paused));
  const auto wallet = hex32(from);
  if (!wallet) return vesk_core::Err(err(Kind::BadWallet));
  if (amount == 0) return vesk_core::Err(err(Kind::ZeroAmount));
  const auto dest = checked_dest(dest_polygon_address);
  if (!dest) return vesk_core::Err(err(Kind::BadDest));
  if (auto a = admit(*wallet, false); !a.ok()) return vesk_core::Err(std::move(a).error());
  const std::string message = lock_message(from, amount, *dest, req_nonce);
  if (auto v = verify_sig(*wallet, message, sig); !v.ok()) return vesk_core::Err(std::move(v).error());
  const Hash32 key = sr::request_key(message);
  if (auto h = applied_at(ledger, key)) return vesk_core::Err(UsdsBridgeError{Kind::AlreadyApplied, *h, {}});
  std::optional<uint64_t> previous_nonce;
  if (auto n = check_nonce(*wallet, req_nonce, &previous_nonce); !n.ok()) return vesk_core::Err(std::move(n).error());

  ormek_tx::OrmekTx tx = send_tx(*wallet, USDS_BRIDGE_VAULT_WALLET, amount);
  const Hash32 id = ormek_tx::OrmekTx::hash(tx);
  UsdsLockRecord out;
  {
    // The record is durable before the transaction can be handed out: a lock that lands
    // always has its record, and a record whose lock never lands stays unsettled.
    vesk_core::MutexLock l(locks_mu_);
    if (auto it = by_key_.find(key); it != by_key_.end()) {
      // This very request was recorded before the node restarted (its nonce forgotten).
      out = locks_[it->second].record;
    } else {
      FeedRecord fr{next_lock_id_, std::string(from), amount, std::string(*dest), hex_lower(id), wall_ms_(),
                    hex_lower(key)};
      const std::string line = vesk_codec::to_json_string(fr);
      if (auto w = feed_.append(fr.id, line); !w.ok()) {
        // Nothing is queued, so the nonce is the wallet's again.
        nonces_.give_back(*wallet, req_nonce, previous_nonce);
        return vesk_core::Err(UsdsBridgeError{Kind::FeedWrite, 0, std::move(w).error()});
      }
      ++next_lock_id_;
      out = UsdsLockRecord{fr.id, std::move(fr.from), amount, std::move(fr.dest_polygon_address),
                           std::move(fr.tx_hash), fr.ts_ms, false};
      by_key_.emplace(key, locks_.size());
      locks_.push_back(Stored{out, key});
    }
  }
  // A queue filled since admission leaves this record unsettled; the wallet is not debited.
  (void)pending_locks_.queue(key, std::move(tx), *wallet);
  return out;
}

Result<Hash32> UsdsBridgeBridge::submit_unlock(std::string_view relayer, std::string_view to, u128 amount,
                                               std::string_view polygon_burn_tx, std::string_view sig,
                                               uint64_t req_nonce, const ormek_state::OrmekState* ledger) {
  if (paused_.load()) return vesk_core::Err(err(Kind::Paused));
  const auto actor = hex32(relayer);
  if (!actor) return vesk_core::Err(err(Kind::BadWallet));
  const auto recipient = hex32(to);
  if (!recipient) return vesk_core::Err(err(Kind::BadWallet));
  if (amount == 0) return vesk_core::Err(err(Kind::ZeroAmount));
  // A blank id would name one payout for every relayer that leaves it out.
  if (!burn_form_ok(polygon_burn_tx)) return vesk_core::Err(err(Kind::BadBurn));
  {
    vesk_core::MutexLock l(relayer_mu_);
    if (!relayer_ || *relayer_ != *actor) return vesk_core::Err(err(Kind::NotRelayer));
  }
  if (auto a = admit(*actor, true); !a.ok()) return vesk_core::Err(std::move(a).error());
  const std::string message = unlock_message(to, amount, polygon_burn_tx, req_nonce);
  if (auto v = verify_sig(*actor, message, sig); !v.ok()) return vesk_core::Err(std::move(v).error());
  const Hash32 key = burn_key(polygon_burn_tx);
  if (auto h = applied_at(ledger, key)) return vesk_core::Err(UsdsBridgeError{Kind::AlreadyApplied, *h, {}});
  std::optional<uint64_t> previous_nonce;
  if (auto n = check_nonce(*actor, req_nonce, &previous_nonce); !n.ok()) return vesk_core::Err(std::move(n).error());
  const std::string burn = normalised_burn(polygon_burn_tx);
  {
    vesk_core::MutexLock l(burns_mu_);
    if (!unlocked_burns_.insert(burn).second) return vesk_core::Err(err(Kind::AlreadyUnlocked));
  }
  if (pause_) pause_("unlock-queue");
  ormek_tx::OrmekTx tx = send_tx(USDS_BRIDGE_VAULT_WALLET, *recipient, amount);
  const Hash32 id = ormek_tx::OrmekTx::hash(tx);
  if (pending_unlocks_.queue(key, std::move(tx), *actor) != pending::Admission::Ok) {
    // The queue filled since admission: the burn and the nonce are given back, so the
    // same request succeeds once there is room.
    {
      vesk_core::MutexLock l(burns_mu_);
      unlocked_burns_.erase(burn);
    }
    nonces_.give_back(*actor, req_nonce, previous_nonce);
    return vesk_core::Err(err(Kind::QueueFull));
  }
  return id;
}

Result<void> UsdsBridgeBridge::set_paused(std::string_view admin, bool paused, std::string_view sig,
                                          uint64_t req_nonce) {
  const auto actor = hex32(admin);
  if (!actor) return vesk_core::Err(err(Kind::BadWallet));
  if (!admin_ || *admin_ != *actor) return vesk_core::Err(err(Kind::NotAdmin));
  if (auto v = verify_sig(*actor, pause_message(paused, req_nonce), sig); !v.ok())
    return vesk_core::Err(std::move(v).error());
  return commit_admin(*actor, req_nonce, paused, std::nullopt);
}

Result<void> UsdsBridgeBridge::commit_admin(const Hash32& admin, uint64_t req_nonce, std::optional<bool> paused,
                                            std::optional<Hash32> relayer) {
  vesk_core::MutexLock a(admin_mu_);
  std::optional<uint64_t> previous;
  if (auto n = check_nonce(admin, req_nonce, &previous); !n.ok()) return vesk_core::Err(std::move(n).error());
  bridge_admin::AdminState next;
  if (admin_file_.state()) next.marks = admin_file_.state()->marks;
  // The recorded mark holds even where the nonce table forgot the admin.
  if (req_nonce <= next.mark(admin)) {
    nonces_.give_back(admin, req_nonce, previous);
    return vesk_core::Err(err(Kind::StaleNonce));
  }
  {
    vesk_core::MutexLock l(relayer_mu_);
    next.relayer = relayer ? relayer : relayer_;
  }
  next.paused = paused.value_or(paused_.load());
  next.raise_mark(admin, req_nonce);
  if (auto w = admin_file_.commit(next); !w.ok()) {
    nonces_.give_back(admin, req_nonce, previous);
    return vesk_core::Err(UsdsBridgeError{Kind::AdminWrite, 0, std::move(w).error()});
  }
  if (relayer) {
    vesk_core::MutexLock l(relayer_mu_);
    relayer_ = *relayer;
  }
  if (paused) paused_.exchange(*paused);
  return {};
}

Result<void> UsdsBridgeBridge::rotate_relayer(std::string_view admin, std::string_view new_relayer,
                                              std::string_view sig, uint64_t req_nonce) {
  const auto actor = hex32(admin);
  if (!actor) return vesk_core::Err(err(Kind::BadWallet));
  if (!admin_ || *admin_ != *actor) return vesk_core::Err(err(Kind::NotAdmin));
  const auto next = hex32(new_relayer);
  if (!next) return vesk_core::Err(err(Kind::BadWallet));
  if (auto v = verify_sig(*actor, rotate_message(new_relayer, req_nonce), sig); !v.ok())
    return vesk_core::Err(std::move(v).error());
  return commit_admin(*actor, req_nonce, std::nullopt, *next);
}

std::string UsdsBridgeBridge::relayer_source() const {
  vesk_core::MutexLock l(admin_mu_);
  return std::string(admin_file_.source());
}

std::vector<UsdsLockRecord> UsdsBridgeBridge::locks_since(uint64_t since, const ormek_state::OrmekState* ledger,
                                                          size_t limit) const {
  std::vector<std::pair<UsdsLockRecord, Hash32>> page;
  {
    vesk_core::MutexLock l(locks_mu_);
    // Ids ascend along the list: start at the first id above `since`.
    auto first = std::upper_bound(locks_.begin(), locks_.end(), since,
                                  [](uint64_t s, const Stored& r) { return s < r.record.id; });
    const size_t n = std::min<size_t>(size_t(locks_.end() - first), limit);
    page.reserve(n);
    for (auto it = first; it != first + ptrdiff_t(n); ++it) page.emplace_back(it->record, it->key);
  }
  std::vector<UsdsLockRecord> out;
  out.reserve(page.size());
  for (auto& [rec, key] : page) {
    rec.settled = ledger && pending::key_applied(*ledger, key);
    out.push_back(std::move(rec));
  }
  return out;
}

uint64_t UsdsBridgeBridge::lock_count() const {
  vesk_core::MutexLock l(locks_mu_);
  return locks_.size();
}

std::optional<std::string> UsdsBridgeBridge::relayer_hex() const {
  vesk_core::MutexLock l(relayer_mu_);
  if (!relayer_) return std::nullopt;
  return hex_lower(*relayer_);
}

std::optional<std::string> UsdsBridgeBridge::admin_hex() const {
  if (!admin_) return std::nullopt;
  return hex_lower(*admin_);
}

std::vector<pending::Handed> UsdsBridgeBridge::snapshot_for_mint(const ormek_state::OrmekState& frontier,
                                                                 const ormek_state::OrmekState& applied) {
  auto out = pending_locks_.snapshot_for_mint(frontier, applied);
  auto more = pending_unlocks_.snapshot_for_mint(frontier, applied);
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return out;
}

std::vector<pending::Handed> UsdsBridgeBridge::snapshot_for_mint() {
  auto out = pending_locks_.snapshot_for_mint();
  auto more = pending_unlocks_.snapshot_for_mint();
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return out;
}

void UsdsBridgeBridge::confirm_applied(std::span<const Hash32> keys) {
  if (keys.empty()) return;
  pending_locks_.confirm_applied(keys);
  pending_unlocks_.confirm_applied(keys);
}

size_t UsdsBridgeBridge::pending_len() const { return pending_locks_.pending_len() + pending_unlocks_.pending_len(); }

std::string UsdsBridgeBridge::startup_line() const {
  std::string s = "\U0001F309 usds bridge: admin=";
  s += admin_hex().value_or("UNSET");
  s += " relayer=";
  s += relayer_hex().value_or("UNSET (locks will be rejected)");
  s.push_back('\n');
  return s;
}

}  // namespace ormek_api::usds_bridge
