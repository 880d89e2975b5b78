#include "ormek_api/receipts.hpp"

#include <mutex>

#include "ormek_api/envelope.hpp"
#include "ormek_api/shapes/common.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/random.hpp"
#include "vesk_core/text.hpp"

namespace ormek_api::receipt {

namespace ed = vesk_sqisign::ed25519;

std::string_view label(KeyProvenance p) {
  switch (p) {
    case KeyProvenance::DedicatedReceiptKey: return "dedicated-receipt-key";
    case KeyProvenance::ProducerConsensusKey: return "producer-consensus-key";
    case KeyProvenance::EphemeralProcessKey: return "ephemeral-process-key";
  }
  return "ephemeral-process-key";
}

std::string_view label(ReceiptKind k) {
  switch (k) {
    case ReceiptKind::Send: return "send";
    case ReceiptKind::Shield: return "shield";
    case ReceiptKind::ShieldedSend: return "shielded_send";
    case ReceiptKind::Unshield: return "unshield";
    case ReceiptKind::ShieldedRegister: return "shielded_register";
  }
  return "send";
}

std::optional<Seed> seed_from_hex(std::string_view text) {
  text = vesk_core::trim_unicode_whitespace(text);
  if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') text.remove_prefix(2);
  if (text.size() != 64) return std::nullopt;
  Seed seed{};
  if (!vesk_core::hex_decode_into(text, seed).ok()) {
    vesk_core::secure_wipe(seed);
    return std::nullopt;
  }
  return seed;
}

uint64_t parse_u64_setting(std::optional<std::string_view> text, uint64_t fallback) {
  if (!text) return fallback;
  auto v = vesk_core::parse_unsigned(vesk_core::trim_unicode_whitespace(*text));
  return v ? *v : fallback;
}

namespace {

// An environment value as text; not UTF-8 counts as unset.
std::optional<std::string> env_text(const char* name) {
  auto v = vesk_core::env_get(name);
  if (v && !vesk_core::is_valid_utf8(*v)) {
    vesk_core::secure_wipe(v->data(), v->size());
    return std::nullopt;
  }
  return v;
}

void wipe_text(std::optional<std::string>& s) {
  if (s) vesk_core::secure_wipe(s->data(), s->size());
  s.reset();
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void put_text(std::vector<uint8_t>& out, std::string_view s) {
  put_u32(out, uint32_t(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}
void put_opt_u64(std::vector<uint8_t>& out, const std::optional<uint64_t>& v) {
  out.push_back(v ? 1 : 0);
  if (v) put_u64(out, *v);
}

}  // namespace

uint64_t env_u64(const char* name, uint64_t fallback) {
  auto v = env_text(name);
  return v ? parse_u64_setting(*v, fallback) : fallback;
}

SelectedKey select_key(std::optional<std::string_view> receipt_seed_text,
                       std::optional<std::string_view> producer_seed_text) {
  SelectedKey out;
  std::optional<Seed> seed;
  if (receipt_seed_text && (seed = seed_from_hex(*receipt_seed_text))) {
    out.provenance = KeyProvenance::DedicatedReceiptKey;
  } else if (producer_seed_text && (seed = seed_from_hex(*producer_seed_text))) {
    out.provenance = KeyProvenance::ProducerConsensusKey;
  } else {
    seed = vesk_core::os_random_array<32>();
    out.provenance = KeyProvenance::EphemeralProcessKey;
  }
  out.key = ed::keypair_from_seed(*seed);
  vesk_core::secure_wipe(*seed);
  return out;
}

ReceiptSigner::ReceiptSigner(SelectedKey key, uint64_t final_depth, uint64_t block_rate_mhz)
    : key_(key.key),
      provenance_(key.provenance),
      final_depth_(final_depth),
      block_rate_mhz_(block_rate_mhz == 0 ? DEFAULT_BLOCK_RATE_MHZ : block_rate_mhz),
      node_pubkey_(vesk_core::hex_encode(key_.public_key)) {}

ReceiptSigner ReceiptSigner::from_env(std::FILE* warnings) {
  std::optional<std::string> receipt_seed = env_text("ORMEK_RECEIPT_SIGNING_SEED_HEX");
  std::optional<std::string> producer_seed = env_text("ORMEK_PRODUCER_SIGNING_SEED_HEX");
  SelectedKey key = select_key(receipt_seed, producer_seed);
  wipe_text(receipt_seed);
  wipe_text(producer_seed);
  if (key.provenance == KeyProvenance::EphemeralProcessKey && warnings) {
    std::fwrite(EPHEMERAL_WARNING.data(), 1, EPHEMERAL_WARNING.size(), warnings);
    std::fputc('\n', warnings);
    std::fflush(warnings);
  }
  return ReceiptSigner(std::move(key), env_u64("ORMEK_RECEIPT_FINAL_DEPTH", DEFAULT_FINAL_DEPTH),
                       env_u64("ORMEK_RECEIPT_BLOCK_RATE_MHZ", DEFAULT_BLOCK_RATE_MHZ));
}

AcceptanceReceipt ReceiptSigner::mint(ReceiptKind kind, const Hash32& tx_id, const std::optional<Hash32>& wallet,
                                      std::optional<uint64_t> req_nonce,
                                      std::optional<uint64_t> accepted_height) const {
  return mint_at(now_ms(), kind, tx_id, wallet, req_nonce, accepted_height);
}

AcceptanceReceipt ReceiptSigner::mint_at(uint64_t accepted_at_ms, ReceiptKind kind, const Hash32& tx_id,
                                         const std::optional<Hash32>& wallet, std::optional<uint64_t> req_nonce,
                                         std::optional<uint64_t> accepted_height) const {
  AcceptanceReceipt r;
  r.settlement.depth_blocks = final_depth_;
  r.settlement.eta_basis_block_rate_mhz = block_rate_mhz_;
  uint64_t milli = saturating_mul(final_depth_, 1000);
  r.settlement.eta_seconds_estimate = milli / block_rate_mhz_ + (milli % block_rate_mhz_ != 0);
  if (accepted_height) r.settlement.earliest_settlement_height = saturating_add(*accepted_height, final_depth_);
  r.settlement.eta_is_estimate = true;
  r.settlement.note = std::string(SETTLEMENT_NOTE);
  r.schema = std::string(shapes::kReceiptSchema);
  r.finality = std::string(shapes::kReceiptFinality);
  r.kind = std::string(label(kind));
  r.tx_id = vesk_core::hex_encode(tx_id);
  if (wallet) r.wallet = vesk_core::hex_encode(*wallet);
  r.req_nonce = req_nonce;
  r.accepted_at_ms = accepted_at_ms;
  r.accepted_at_height = accepted_height;
  r.node_pubkey = node_pubkey_;
  r.key_provenance = std::string(label(provenance_));
  std::vector<uint8_t> msg = canonical_bytes(r);
  r.sig = vesk_core::hex_encode(ed::sign(key_, msg));
  return r;
}

const ReceiptSigner& global() {
  // A function-local static: the first caller builds it, concurrent callers wait.
  static const ReceiptSigner signer = ReceiptSigner::from_env(stderr);
  return signer;
}

std::vector<uint8_t> canonical_bytes(const AcceptanceReceipt& r) {
  std::vector<uint8_t> out;
  out.reserve(512 + r.settlement.note.size());
  put_text(out, SIGNING_DOMAIN);
  put_text(out, r.schema);
  put_text(out, r.finality);
  put_text(out, r.kind);
  put_text(out, r.tx_id);
  out.push_back(r.wallet ? 1 : 0);
  if (r.wallet) put_text(out, *r.wallet);
  put_text(out, r.node_pubkey);
  put_text(out, r.key_provenance);
  put_opt_u64(out, r.req_nonce);
  put_u64(out, r.accepted_at_ms);
  put_opt_u64(out, r.accepted_at_height);
  put_u64(out, r.settlement.depth_blocks);
  put_opt_u64(out, r.settlement.earliest_settlement_height);
  put_u64(out, r.settlement.eta_seconds_estimate);
  put_u64(out, r.settlement.eta_basis_block_rate_mhz);
  out.push_back(r.settlement.eta_is_estimate ? 1 : 0);
  put_text(out, r.settlement.note);
  return out;
}

std::string receipt_json(const AcceptanceReceipt& r) { return shapes::value_text(shapes::receipt_value(r)); }

}  // namespace ormek_api::receipt
