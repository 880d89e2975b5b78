// The native bridge: checks, queues, the feed and the burns record.
#include "ormek_api/bridge.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "bridge_files.hpp"
#include "ormek_api/envelope.hpp"
#include "ormek_api/lock_feed_file.hpp"
#include "ormek_state/ledger.hpp"
#include "ormek_state/shielded.hpp"
#include "vesk_blake3/blake3.hpp"

namespace ormek_api::bridge {

namespace sr = signed_requests;
using K = BridgeErrorKind;

BridgeError BridgeError::of(BridgeErrorKind kind) {
  std::string_view t;
  switch (kind) {
    case K::BadWallet: t = "wallet address must be 64-hex"; break;
    case K::ZeroAmount: t = "amount must be > 0"; break;
    case K::BadSig: t = sr::kBadSigText; break;
    case K::SigMismatch: t = sr::kMismatchClaimed; break;
    case K::StaleNonce: t = sr::kStaleNonceText; break;
    case K::BadDest: t = "dest_polygon_address must be a 20-byte hex address: 40 hex digits, with or without 0x"; break;
    case K::BadBurn: t = "polygon_burn_tx must be a Polygon transaction hash: 64 hex digits, with or without 0x"; break;
    case K::NoRelayer:
      t = "bridge has no relayer configured yet \u2014 locking would deposit into a vault nobody can mint against";
      break;
    case K::Paused: t = "bridge is paused by the admin wallet"; break;
    case K::NotAdmin: t = "actor does not match the configured admin wallet"; break;
    case K::NotRelayer: t = "actor does not match the currently configured relayer wallet"; break;
    case K::AlreadyUnlocked: t = "this polygon_burn_tx has already been unlocked \u2014 refusing a double-unlock"; break;
    case K::NoVault:
      t = "bridge vault is not configured on this node \u2014 locking is unavailable (it will NOT fall back to a "
          "transparent send, which consensus retired)";
      break;
    case K::NoPreparedLock:
      t = "no prepared lock with this id \u2014 POST /v1/bridge/lock/prepare first to obtain the note commitments to "
          "sign";
      break;
    case K::TooManyPrepared: t = "too many prepared locks \u2014 try again later"; break;
    case K::InvalidAmount:
    case K::QueueFull:
    case K::AlreadyApplied:
    case K::Other: break;
  }
  return BridgeError{kind, std::string(t)};
}

BridgeError BridgeError::invalid_amount(u128 amount) {
  return BridgeError{K::InvalidAmount, "amount " + sr::dec(amount) + " is not a valid lock amount"};
}
BridgeError BridgeError::already_applied(uint64_t height) {
  return BridgeError{K::AlreadyApplied, fmt::format("already applied at height {}", height)};
}
BridgeError BridgeError::other(std::string text) { return BridgeError{K::Other, std::move(text)}; }

std::optional<Hash32> hex32(std::string_view text) { return ormek_api::hex32(text); }

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Unicode white space at either end of a UTF-8 text.
size_t space_len_front(std::string_view s) {
  auto u = [&](size_t i) { return uint8_t(s[i]); };
  if (s.empty()) return 0;
  const uint8_t c = u(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.size() >= 2 && c == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    const uint8_t b = u(1), d = u(2);
    if (c == 0xE1 && b == 0x9A && d == 0x80) return 3;                             // U+1680
    if (c == 0xE2 && b == 0x80 && (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF)) return 3;  // U+2000..200A, 2028, 2029, 202F
    if (c == 0xE2 && b == 0x81 && d == 0x9F) return 3;                             // U+205F
    if (c == 0xE3 && b == 0x80 && d == 0x80) return 3;                             // U+3000
  }
  return 0;
}
size_t space_len_back(std::string_view s) {
  for (size_t n : {size_t(1), size_t(2), size_t(3)})
    if (s.size() >= n && space_len_front(s.substr(s.size() - n)) == n) return n;
  return 0;
}
std::string_view trim(std::string_view s) {
  while (size_t n = space_len_front(s)) s.remove_prefix(n);
  while (size_t n = space_len_back(s)) s.remove_suffix(n);
  return s;
}

bool dest_ok(std::string_view d) {
  if (d.size() >= 2 && d[0] == '0' && d[1] == 'x') d.remove_prefix(2);
  return d.size() == 40 && std::all_of(d.begin(), d.end(), is_hex);
}

Hash32 blake3_of(std::initializer_list<vesk_core::ByteSpan> pieces) {
  vesk_blake3::Hasher h;
  for (auto p : pieces) h.update(p);
  return h.finalize();
}

void le32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(v >> (8 * i));
}

std::optional<uint64_t> applied_at(const ormek_state::OrmekState* copy, const Hash32& key) {
  if (!copy) return std::nullopt;
  return pending::key_applied_at(*copy, key);
}

const ormek_state::OrmekState& empty_state() {
  static const ormek_state::OrmekState s;
  return s;
}

}  // namespace

bool burn_form_ok(std::string_view burn) {
  std::string_view t = trim(burn);
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
  return t.size() == 64 && std::all_of(t.begin(), t.end(), is_hex);
}

std::string normalize_burn(std::string_view burn) {
  std::string_view t = trim(burn);
  std::string_view digits = t;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_hex)) return std::string(t);
  std::string out(digits);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
  return out;
}

Hash32 burn_part_key(std::string_view normalized_burn, uint32_t part) {
  static constexpr std::string_view ctx = "ORMEK/bridge-burn/v1";
  const uint8_t b4 = 0xB4, b2 = 0xB2;
  uint8_t p[4];
  le32(p, part);
  return blake3_of({vesk_core::as_bytes(ctx), vesk_core::ByteSpan(&b4, 1), vesk_core::as_bytes(normalized_burn),
                    vesk_core::ByteSpan(&b2, 1), vesk_core::ByteSpan(p, 4)});
}

Hash32 refund_key(uint64_t lock_id, uint32_t part) {
  static constexpr std::string_view ctx = "ORMEK/lock-refund/v1";
  uint8_t id[8], p[4];
  for (int i = 0; i < 8; ++i) id[i] = uint8_t(lock_id >> (8 * i));
  le32(p, part);
  return blake3_of({vesk_core::as_bytes(ctx), vesk_core::ByteSpan(id, 8), vesk_core::ByteSpan(p, 4)});
}

namespace {
std::string gave_up(std::string_view label, uint32_t attempts, double age_s, const Hash32& id) {
  return fmt::format("\u2717 bridge {} gave up after {} attempts / {:.1f}s hash={}\n", label, attempts, age_s,
                     hex_lower(id));
}
}  // namespace

std::string LockPolicy::gave_up_line(const pending::Entry<Extra>& e, double age_s, const Hash32&) {
  return gave_up("lock", e.attempts, age_s, e.id);
}
std::string UnlockPolicy::gave_up_line(const pending::Entry<Extra>& e, double age_s, const Hash32&) {
  return gave_up(e.extra.refund ? "refund" : "unlock", e.attempts, age_s, e.id);
}

// ------------------------------------------------------------------ construction

struct BridgeBridge::Feed {
  lock_feed::LockFeedFile file;
};

BridgeBridge::BridgeBridge(std::optional<Hash32> admin, std::optional<Hash32> relayer)
    : BridgeBridge(BridgeSettings{admin, relayer, {}, {}}) {}

BridgeBridge::BridgeBridge(BridgeSettings s)
    : now_(s.now ? s.now : [] { return Clock::now(); }),
      err_(s.err ? s.err : stderr),
      admin_(s.admin),
      relayer_(s.relayer),
      locks_q_(now_, err_),
      unlocks_q_(now_, err_),
      burns_file_(std::move(s.burns_file)) {
  locks_q_.on_gave_up([this](const Hash32& key, pending::Entry<LockPartExtra>&& e) {
    vesk_core::MutexLock l(gave_up_mu_);
    gave_up_.emplace_back(key, std::move(e));
  });
  unlocks_q_.on_gave_up([this](const Hash32&, pending::Entry<UnlockPartExtra>&& e) {
    if (auto v = vault()) {
      const uint64_t pos = e.extra.vault_pos;
      v->release_positions(std::span<const uint64_t>(&pos, 1));
    }
  });
}

BridgeBridge::~BridgeBridge() = default;

vesk_core::Result<std::shared_ptr<BridgeBridge>, std::string> BridgeBridge::open(BridgeSettings settings) {
  std::vector<files::FeedLine> lines;
  std::unique_ptr<Feed> feed;
  if (!settings.data_dir.empty()) {
    const auto path = settings.data_dir / kFeedFileName;
    std::error_code ec;
    std::filesystem::create_directories(settings.data_dir, ec);
    if (ec) return vesk_core::Err("create " + settings.data_dir.string() + ": " + ec.message());
    auto f = lock_feed::LockFeedFile::open(path);
    if (!f.ok()) return vesk_core::Err(f.error());
    for (auto& l : f->take_lines()) {
      auto r = files::parse_feed_line(l.text);
      const std::string where = path.string() + ": lock " + std::to_string(l.id) + ": ";
      if (!r.ok()) return vesk_core::Err(where + r.error());
      // Ids are the records' positions: the feed is gap-free from 1.
      if (r->id != lines.size() + 1) return vesk_core::Err(where + "out of sequence");
      lines.push_back(std::move(*r));
    }
    feed = std::make_unique<Feed>(Feed{std::move(*f)});
  }
  std::filesystem::path admin_path;
  if (!settings.data_dir.empty()) admin_path = settings.data_dir / bridge_admin::kNativeFileName;
  auto admin_file = bridge_admin::AdminFile::open(admin_path);
  if (!admin_file.ok()) return vesk_core::Err(admin_file.error());
  std::vector<files::BurnLine> burns;
  if (!settings.burns_file.empty()) {
    auto r = files::read_burns(settings.burns_file);
    if (!r.ok()) return vesk_core::Err(r.error());
    burns = std::move(*r);
  }
  auto b = std::make_shared<BridgeBridge>(std::move(settings));
  {
    vesk_core::MutexLock l(b->locks_mu_);
    b->feed_ = std::move(feed);
    for (auto& f : lines) {
      LockEntry e;
      e.rec = shapes::LockRecord{f.id, f.from, f.amount, f.dest_polygon_address, f.tx_hash, f.part_tx_hashes,
                                 f.ts_ms, false};
      for (const auto& k : f.keys) e.keys.push_back(*hex32(k));  // checked by the reader
      e.refunded = true;  // its parts were queued by an earlier run: nothing of it is pending here
      b->locks_.push_back(std::move(e));
    }
  }
  {
    vesk_core::MutexLock l(b->burns_mu_);
    for (auto& x : burns) b->burns_[x.burn] = Burn{x.amount, x.to};
  }
  // The last admin act's state stands over the settings.
  bridge_admin::install(*b, std::move(*admin_file));
  return b;
}

void BridgeBridge::set_vault(std::shared_ptr<VaultPort> vault) {
  std::optional<uint64_t> last = vault ? vault->last_ledger_lock_id() : std::nullopt;
  {
    vesk_core::MutexLock l(vault_mu_);
    vault_ = std::move(vault);
  }
  if (last) {
    vesk_core::MutexLock l(prepared_mu_);
    next_prepare_id_ = std::max(next_prepare_id_, *last + 1);
  }
}

bool BridgeBridge::has_vault() const { return vault() != nullptr; }

std::shared_ptr<VaultPort> BridgeBridge::vault() const {
  vesk_core::MutexLock l(vault_mu_);
  return vault_;
}

Result<void> BridgeBridge::check_nonce(const Hash32& wallet, uint64_t req_nonce, std::optional<uint64_t>* previous) {
  if (!nonces_.check_and_record(wallet, req_nonce, previous)) return vesk_core::Err(BridgeError::of(K::StaleNonce));
  return {};
}

namespace {
// The refusal of a commitment that matched the issued one only loosely (blanks around
// it, more than one "0x"): named, and shown cut short when long.
BridgeError bad_commitment(size_t part, std::string_view cm) {
  constexpr size_t kShown = 80;
  std::string shown(cm.substr(0, kShown));
  if (cm.size() > kShown) shown += "\u2026";
  return BridgeError::other("part " + std::to_string(part + 1) + " commitment \"" + shown +
                            "\" must be 64 hex digits, with or without 0x, and nothing around them");
}

Result<void> verify(const Hash32& wallet, const std::string& message, std::string_view sig) {
  switch (sr::verify_sig(wallet, message, sig)) {
    case sr::SigCheck::Ok: return {};
    case sr::SigCheck::BadSig: return vesk_core::Err(BridgeError::of(K::BadSig));
    case sr::SigCheck::SigMismatch: return vesk_core::Err(BridgeError::of(K::SigMismatch));
  }
  return vesk_core::Err(BridgeError::of(K::SigMismatch));
}
}  // namespace

// ------------------------------------------------------------------ prepare

void BridgeBridge::drop_prepared_older_than(Clock::time_point cutoff) {
  auto v = vault();
  for (auto it = prepared_.begin(); it != prepared_.end();) {
    if (it->second.at <= cutoff) {
      if (v) v->forget(it->first);
      it = prepared_.erase(it);
    } else {
      ++it;
    }
  }
}

Result<Prepared> BridgeBridge::prepare_lock(u128 amount) {
  if (!relayer_hex()) return vesk_core::Err(BridgeError::of(K::NoRelayer));
  if (paused_.load()) return vesk_core::Err(BridgeError::of(K::Paused));
  if (amount == 0) return vesk_core::Err(BridgeError::of(K::ZeroAmount));
  if (amount > ormek_state::MAX_SUPPLY) return vesk_core::Err(BridgeError::invalid_amount(amount));
  auto v = vault();
  if (!v) return vesk_core::Err(BridgeError::of(K::NoVault));
  uint64_t id = 0;
  {
    vesk_core::MutexLock l(prepared_mu_);
    const auto now = now_();
    if (now.time_since_epoch() >= kPreparedTtl) drop_prepared_older_than(now - kPreparedTtl);
    if (prepared_.size() >= kMaxPrepared) return vesk_core::Err(BridgeError::of(K::TooManyPrepared));
    id = next_prepare_id_++;
    prepared_.emplace(id, PreparedAt{now});  // holds its place while the vault writes
  }
  auto parts = v->prepare(id, amount);
  if (!parts.ok()) {
    vesk_core::MutexLock l(prepared_mu_);
    prepared_.erase(id);
    return vesk_core::Err(BridgeError::other(parts.error()));
  }
  return Prepared{id, std::move(*parts)};
}

// ------------------------------------------------------------------ lock

Result<shapes::LockRecord> BridgeBridge::submit_lock(const ormek_state::OrmekState* copy, uint64_t lock_id,
                                                     std::string_view from, u128 amount,
                                                     std::string_view dest_polygon_address,
                                                     std::span<const std::pair<u128, std::string>> parts,
                                                     std::string_view sig, uint64_t req_nonce) {
  if (!relayer_hex()) return vesk_core::Err(BridgeError::of(K::NoRelayer));
  if (paused_.load()) return vesk_core::Err(BridgeError::of(K::Paused));
  auto wallet = hex32(from);
  if (!wallet) return vesk_core::Err(BridgeError::of(K::BadWallet));
  if (amount == 0) return vesk_core::Err(BridgeError::of(K::ZeroAmount));
  if (amount > ormek_state::MAX_SUPPLY) return vesk_core::Err(BridgeError::invalid_amount(amount));
  const std::string_view dest = trim(dest_polygon_address);
  if (!dest_ok(dest)) return vesk_core::Err(BridgeError::of(K::BadDest));
  auto v = vault();
  if (!v) return vesk_core::Err(BridgeError::of(K::NoVault));
  {
    vesk_core::MutexLock l(prepared_mu_);
    auto it = prepared_.find(lock_id);
    const auto now = now_();
    if (it != prepared_.end() && now >= it->second.at && now - it->second.at >= kPreparedTtl) {
      v->forget(lock_id);
      prepared_.erase(it);
    }
  }
  if (!v->has_prepared(lock_id)) return vesk_core::Err(BridgeError::of(K::NoPreparedLock));
  if (locks_q_.admit(*wallet) != pending::Admission::Ok)
    return vesk_core::Err(BridgeError{K::QueueFull, pending::full_text(LockPolicy::kName)});

  sr::Message m("bridge_lock_shielded");
  m.text(from).num(amount).text(dest);
  for (const auto& [value, cm] : parts) m.num(value).text(cm);
  const std::string text = std::move(m).finish(req_nonce);
  if (auto ok = verify(*wallet, text, sig); !ok.ok()) return vesk_core::Err(ok.error());

  if (auto ok = v->check_parts(lock_id, parts); !ok.ok()) return vesk_core::Err(BridgeError::other(ok.error()));
  u128 sum = 0;
  for (const auto& p : parts) sum += p.first;  // each part is a denomination checked against the issue
  if (sum != amount)
    return vesk_core::Err(BridgeError::other("prepared parts total " + sr::dec(sum) + " but the lock claims " +
                                             sr::dec(amount)));
  std::vector<Hash32> keys;
  keys.reserve(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) keys.push_back(sr::request_key(text, uint32_t(i)));
  // Every check, strict parsing included, comes before the nonce: only a request that
  // is queued spends it.
  std::vector<Hash32> cms;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto cm = hex32(parts[i].second);
    if (!cm) return vesk_core::Err(bad_commitment(i, parts[i].second));
    cms.push_back(*cm);
  }
  for (const auto& k : keys)
    if (auto h = applied_at(copy, k)) return vesk_core::Err(BridgeError::already_applied(*h));
  std::optional<uint64_t> previous_nonce;
  if (auto ok = check_nonce(*wallet, req_nonce, &previous_nonce); !ok.ok()) return vesk_core::Err(ok.error());

  const std::vector<std::string> envelopes = v->ciphertexts(lock_id);
  std::vector<ormek_tx::OrmekTx> txs;
  std::vector<std::string> ids;
  for (size_t i = 0; i < parts.size(); ++i) {
    ormek_tx::Shield s;
    s.from = *wallet;
    s.amount = parts[i].first;
    s.cm = cms[i];
    s.fee = 0;
    if (i < envelopes.size() && !envelopes[i].empty()) s.note_ciphertext = envelopes[i];
    txs.emplace_back(std::move(s));
    ids.push_back(hex_lower(ormek_tx::OrmekTx::hash(txs.back())));
  }

  LockEntry entry;
  entry.rec.from = std::string(from);
  entry.rec.amount = amount;
  entry.rec.dest_polygon_address = std::string(dest);
  entry.rec.tx_hash = ids.empty() ? std::string() : ids.front();
  entry.rec.part_tx_hashes = ids;
  entry.rec.ts_ms = now_ms();
  entry.keys = keys;
  for (const auto& p : parts) entry.values.push_back(p.first);
  entry.from_wallet = *wallet;

  // The record is durable before any part can land, and takes its id at append.
  shapes::LockRecord rec;
  {
    vesk_core::MutexLock l(locks_mu_);
    entry.rec.id = uint64_t(locks_.size()) + 1;
    if (feed_) {
      std::vector<std::string> key_hex;
      for (const auto& k : keys) key_hex.push_back(hex_lower(k));
      files::FeedLine line{entry.rec.id, entry.rec.from, amount, entry.rec.dest_polygon_address, entry.rec.tx_hash,
                           entry.rec.part_tx_hashes, entry.rec.ts_ms, std::move(key_hex)};
      if (auto w = feed_->file.append(entry.rec.id, files::feed_line_text(line)); !w.ok()) {
        nonces_.give_back(*wallet, req_nonce, previous_nonce);
        return vesk_core::Err(BridgeError::other("could not record the lock durably (" + w.error() +
                                                 ") \u2014 nothing was queued; prepare and lock again"));
      }
    }
    rec = entry.rec;
    locks_.push_back(std::move(entry));
  }
  for (size_t i = 0; i < txs.size(); ++i) {
    pending::Entry<LockPartExtra> e{txs[i], ormek_tx::OrmekTx::hash(txs[i]), *wallet, now_(), 0,
                                    LockPartExtra{rec.id, uint32_t(i)}};
    if (locks_q_.queue(keys[i], std::move(txs[i]), *wallet, e.extra) != pending::Admission::Ok) {
      // The queue filled up since the admission check: this part counts as given up, so
      // the next hand-over drops the lock and pays back whatever of it landed.
      vesk_core::MutexLock l(gave_up_mu_);
      gave_up_.emplace_back(keys[i], std::move(e));
    }
  }
  v->forget(lock_id);
  {
    vesk_core::MutexLock l(prepared_mu_);
    prepared_.erase(lock_id);
  }
  return rec;
}

// ------------------------------------------------------------------ unlock

Result<std::vector<Hash32>> BridgeBridge::submit_unlock(const ormek_state::OrmekState* copy, std::string_view relayer,
                                                        std::string_view to, u128 amount,
                                                        std::string_view polygon_burn_tx, std::string_view sig,
                                                        uint64_t req_nonce) {
  if (paused_.load()) return vesk_core::Err(BridgeError::of(K::Paused));
  auto actor = hex32(relayer);
  if (!actor) return vesk_core::Err(BridgeError::of(K::BadWallet));
  auto dest = hex32(to);
  if (!dest) return vesk_core::Err(BridgeError::of(K::BadWallet));
  if (amount == 0) return vesk_core::Err(BridgeError::of(K::ZeroAmount));
  if (amount > ormek_state::MAX_SUPPLY) return vesk_core::Err(BridgeError::invalid_amount(amount));
  // A blank id would name one payout for every relayer that leaves it out.
  if (!burn_form_ok(polygon_burn_tx)) return vesk_core::Err(BridgeError::of(K::BadBurn));
  {
    vesk_core::MutexLock l(relayer_mu_);
    if (!relayer_ || *relayer_ != *actor) return vesk_core::Err(BridgeError::of(K::NotRelayer));
  }
  if (unlocks_q_.admit(*actor) != pending::Admission::Ok)
    return vesk_core::Err(BridgeError{K::QueueFull, pending::full_text(UnlockPolicy::kName)});
  sr::Message um("bridge_unlock");
  um.text(to).num(amount).text(polygon_burn_tx);
  const std::string text = std::move(um).finish(req_nonce);
  if (auto ok = verify(*actor, text, sig); !ok.ok()) return vesk_core::Err(ok.error());

  auto denoms = ormek_state::decompose(amount);
  if (!denoms || denoms->empty()) return vesk_core::Err(BridgeError::invalid_amount(amount));
  const std::string burn = normalize_burn(polygon_burn_tx);
  std::vector<Hash32> keys;
  for (size_t i = 0; i < denoms->size(); ++i) keys.push_back(burn_part_key(burn, uint32_t(i)));

  // Unlocks run one at a time, so what is checked here holds until the parts are queued.
  vesk_core::MutexLock one(unlock_mu_);
  std::optional<uint64_t> first_height;
  size_t landed = 0;
  for (const auto& k : keys)
    if (auto h = applied_at(copy, k)) {
      if (!first_height) first_height = h;
      ++landed;
    }
  if (landed == keys.size()) return vesk_core::Err(BridgeError::already_applied(*first_height));
  auto v = vault();
  if (!v) return vesk_core::Err(BridgeError::of(K::NoVault));
  bool recorded = false;
  {
    vesk_core::MutexLock l(burns_mu_);
    auto it = burns_.find(burn);
    if (it != burns_.end()) {
      // The same payout asked again (a resend after a restart): only its missing parts.
      if (it->second.amount != amount || it->second.to != *dest) return vesk_core::Err(BridgeError::of(K::AlreadyUnlocked));
      recorded = true;
    }
  }
  // The nonce is checked (and recorded) before the proofs are built, and given back when
  // nothing comes of the request.
  std::optional<uint64_t> previous_nonce;
  if (auto ok = check_nonce(*actor, req_nonce, &previous_nonce); !ok.ok()) return vesk_core::Err(ok.error());
  auto give_back = [&] { nonces_.give_back(*actor, req_nonce, previous_nonce); };

  // Parts neither landed nor queued are built; the others keep what they have.
  std::vector<uint32_t> missing;
  std::vector<std::optional<Hash32>> ids(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (applied_at(copy, keys[i])) continue;
    if (auto e = unlocks_q_.find(keys[i])) {
      ids[i] = e->id;
      continue;
    }
    missing.push_back(uint32_t(i));
  }
  std::vector<UnshieldPart> built;
  if (!missing.empty()) {
    auto r = v->build_unshield_parts(copy ? *copy : empty_state(), *dest, amount, missing);
    if (!r.ok()) {
      give_back();
      return vesk_core::Err(BridgeError::other(r.error()));
    }
    built = std::move(*r);
  }
  auto release_all = [&] {
    std::vector<uint64_t> pos;
    for (const auto& p : built) pos.push_back(p.position);
    if (!pos.empty()) v->release_positions(pos);
  };
  if (!recorded) {
    if (!burns_file_.empty()) {
      auto w = files::append_line(burns_file_, files::burn_line_text(files::BurnLine{burn, amount, *dest}));
      if (!w.ok()) {
        release_all();
        give_back();
        return vesk_core::Err(BridgeError::other("could not record the burn durably (" + w.error() +
                                                 ") \u2014 nothing was queued; send the unlock again"));
      }
    }
    vesk_core::MutexLock l(burns_mu_);
    burns_[burn] = Burn{amount, *dest};
  }
  for (auto& p : built) {
    if (p.part >= keys.size()) continue;
    const Hash32 id = ormek_tx::OrmekTx::hash(p.tx);
    ids[p.part] = id;
    if (unlocks_q_.queue(keys[p.part], std::move(p.tx), *actor, UnlockPartExtra{p.position, false}) !=
        pending::Admission::Ok) {
      const uint64_t pos = p.position;
      v->release_positions(std::span<const uint64_t>(&pos, 1));
      ids[p.part].reset();
    }
  }
  std::vector<Hash32> out;
  for (const auto& id : ids)
    if (id) out.push_back(*id);
  return out;
}

// ------------------------------------------------------------------ administration

Result<Hash32> BridgeBridge::admin_checks(std::string_view admin, std::string_view sig, const std::string& message) {
  auto actor = hex32(admin);
  if (!actor) return vesk_core::Err(BridgeError::of(K::BadWallet));
  if (!admin_ || *admin_ != *actor) return vesk_core::Err(BridgeError::of(K::NotAdmin));
  if (auto ok = verify(*actor, message, sig); !ok.ok()) return vesk_core::Err(ok.error());
  return *actor;
}

Result<void> BridgeBridge::commit_admin(const Hash32& admin, uint64_t req_nonce, std::optional<bool> paused,
                                        std::optional<Hash32> relayer) {
  vesk_core::MutexLock a(admin_mu_);
  std::optional<uint64_t> previous;
  if (auto ok = check_nonce(admin, req_nonce, &previous); !ok.ok()) return ok;
  bridge_admin::AdminState next;
  if (admin_file_.state()) next.marks = admin_file_.state()->marks;
  // The recorded mark holds even where the nonce table forgot the admin.
  if (req_nonce <= next.mark(admin)) {
    nonces_.give_back(admin, req_nonce, previous);
    return vesk_core::Err(BridgeError::of(K::StaleNonce));
  }
  {
    vesk_core::MutexLock l(relayer_mu_);
    next.relayer = relayer ? relayer : relayer_;
  }
  next.paused = paused.value_or(paused_.load());
  next.raise_mark(admin, req_nonce);
  if (auto w = admin_file_.commit(next); !w.ok()) {
    nonces_.give_back(admin, req_nonce, previous);
    return vesk_core::Err(BridgeError::other(bridge_admin::not_recorded_text(w.error())));
  }
  if (relayer) {
    vesk_core::MutexLock l(relayer_mu_);
    relayer_ = *relayer;
  }
  if (paused) paused_.exchange(*paused);
  return {};
}

Result<void> BridgeBridge::set_paused(std::string_view admin, bool paused, std::string_view sig, uint64_t req_nonce) {
  sr::Message pm("bridge_pause");
  pm.text(paused ? "true" : "false");
  const std::string message = std::move(pm).finish(req_nonce);
  auto actor = admin_checks(admin, sig, message);
  if (!actor.ok()) return vesk_core::Err(actor.error());
  return commit_admin(*actor, req_nonce, paused, std::nullopt);
}

Result<void> BridgeBridge::rotate_relayer(std::string_view admin, std::string_view new_relayer, std::string_view sig,
                                          uint64_t req_nonce) {
  auto actor = hex32(admin);
  if (!actor) return vesk_core::Err(BridgeError::of(K::BadWallet));
  if (!admin_ || *admin_ != *actor) return vesk_core::Err(BridgeError::of(K::NotAdmin));
  auto next = hex32(new_relayer);
  if (!next) return vesk_core::Err(BridgeError::of(K::BadWallet));
  sr::Message rm("bridge_rotate_relayer");
  rm.text(new_relayer);
  const std::string message = std::move(rm).finish(req_nonce);
  auto checked = admin_checks(admin, sig, message);
  if (!checked.ok()) return vesk_core::Err(checked.error());
  return commit_admin(*checked, req_nonce, std::nullopt, *next);
}

// ------------------------------------------------------------------ reads

std::vector<shapes::LockRecord> BridgeBridge::locks_since(uint64_t since, const ormek_state::OrmekState* copy) const {
  std::vector<shapes::LockRecord> out;
  vesk_core::MutexLock l(locks_mu_);
  // Ids are the positions plus one: the page starts right after `since`.
  for (size_t i = since < locks_.size() ? size_t(since) : locks_.size(); i < locks_.size() && out.size() < kFeedPage;
       ++i) {
    const auto& e = locks_[i];
    out.push_back(e.rec);
    bool settled = copy && !e.keys.empty();
    for (size_t k = 0; settled && k < e.keys.size(); ++k) settled = pending::key_applied(*copy, e.keys[k]);
    out.back().settled = settled;
  }
  return out;
}

uint64_t BridgeBridge::lock_count() const {
  vesk_core::MutexLock l(locks_mu_);
  return locks_.size();
}

std::optional<std::string> BridgeBridge::relayer_hex() const {
  vesk_core::MutexLock l(relayer_mu_);
  if (!relayer_) return std::nullopt;
  return hex_lower(*relayer_);
}

std::optional<std::string> BridgeBridge::admin_hex() const {
  if (!admin_) return std::nullopt;
  return hex_lower(*admin_);
}

std::string BridgeBridge::relayer_source() const {
  vesk_core::MutexLock l(admin_mu_);
  return std::string(admin_file_.source());
}

std::string BridgeBridge::config_line() const {
  return "\U0001F309 bridge: admin=" + admin_hex().value_or("UNSET") +
         " relayer=" + relayer_hex().value_or("UNSET (locks will be rejected)");
}

std::optional<u128> BridgeBridge::vault_note_balance(const ormek_state::OrmekState* ledger) const {
  vesk_core::MutexLock l(vault_mu_);
  if (!vault_) return std::nullopt;
  return vault_->note_balance(ledger);
}

// ------------------------------------------------------------------ producer

std::vector<pending::Handed> BridgeBridge::snapshot_for_mint(const ormek_state::OrmekState& frontier,
                                                             const ormek_state::OrmekState& applied) {
  std::vector<pending::Handed> out = locks_q_.snapshot_for_mint(frontier, applied);
  std::vector<pending::Handed> unlocks = unlocks_q_.snapshot_for_mint(frontier, applied);
  out.insert(out.end(), std::make_move_iterator(unlocks.begin()), std::make_move_iterator(unlocks.end()));
  std::vector<std::pair<Hash32, pending::Entry<LockPartExtra>>> given;
  {
    vesk_core::MutexLock l(gave_up_mu_);
    given.swap(gave_up_);
  }
  if (!given.empty()) refund_stranded(applied, given);
  return out;
}

void BridgeBridge::refund_stranded(const ormek_state::OrmekState& applied,
                                   const std::vector<std::pair<Hash32, pending::Entry<LockPartExtra>>>& gave_up) {
  for (const auto& [key, e] : gave_up) {
    LockEntry lock;
    {
      vesk_core::MutexLock l(locks_mu_);
      const uint64_t id = e.extra.lock_id;
      if (id == 0 || id > locks_.size() || locks_[id - 1].refunded) continue;
      locks_[id - 1].refunded = true;
      lock = locks_[id - 1];
    }
    // The lock failed as a whole: its parts still queued go too, and the parts that
    // landed are paid back to the locking wallet.
    locks_q_.confirm_applied(lock.keys);
    std::vector<uint32_t> landed;
    for (size_t i = 0; i < lock.keys.size(); ++i)
      if (pending::key_applied(applied, lock.keys[i])) landed.push_back(uint32_t(i));
    if (landed.empty()) continue;
    auto v = vault();
    std::string failure;
    if (!v) failure = BridgeError::of(K::NoVault).text;
    for (uint32_t p : landed) {
      if (!failure.empty()) break;
      const Hash32 k = refund_key(lock.rec.id, p);
      if (pending::key_applied(applied, k) || unlocks_q_.contains(k)) continue;
      const uint32_t only = 0;
      auto r = v->build_unshield_parts(applied, lock.from_wallet, lock.values[p], std::span<const uint32_t>(&only, 1));
      if (!r.ok()) {
        failure = r.error();
        break;
      }
      for (auto& part : *r)
        unlocks_q_.queue(k, std::move(part.tx), lock.from_wallet, UnlockPartExtra{part.position, true});
    }
    std::string line = fmt::format("\u2717 bridge lock {} refunded: {} of {} parts landed", lock.rec.id, landed.size(),
                                   lock.keys.size());
    if (!failure.empty()) line += " \u2014 the refund could not be built: " + failure;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), err_);
    std::fflush(err_);
  }
}

void BridgeBridge::confirm_applied(std::span<const Hash32> keys) {
  if (keys.empty()) return;
  locks_q_.confirm_applied(keys);
  unlocks_q_.confirm_applied(keys);
}

}  // namespace ormek_api::bridge
