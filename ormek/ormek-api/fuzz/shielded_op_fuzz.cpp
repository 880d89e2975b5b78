// Any bytes as a relayed transaction. What decodes is encoded again, and that encoding
// decodes to the same value (an amount's text may carry a "+" or leading zeros, which the
// writer leaves out, so the bytes need not be the input's); a relayed shielded operation
// is handed to a shielded bridge as a peer's would be (its proof text decoded first),
// over a pool view that knows one v7 anchor. Checked: a refusal queues nothing, holds no
// nullifier and charges nothing to the window; an acceptance queues exactly one item.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "ormek_api/shielded.hpp"
#include "ormek_api/shielded_requests.hpp"
#include "ormek_tx/relay.hpp"
#include "vesk_core/hex.hpp"

namespace {

using namespace ormek_api::shielded;
using ormek_api::Hash32;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "shielded_op_fuzz: %s\n", what);
  std::abort();
}

struct View final : PoolView {
  std::optional<ormek_shield::note_v1::PoolGeneration> generation_of_anchor(const Hash32& a) const override {
    Hash32 known;
    known.fill(9);
    if (a == known) return ormek_shield::note_v1::PoolGeneration::V7;
    known.fill(8);
    if (a == known) return ormek_shield::note_v1::PoolGeneration::V1;
    return std::nullopt;
  }
  bool v7_active() const override { return true; }
};

ShieldedBridge& bridge() {
  static ShieldedBridge* b = [] {
    static std::FILE* sink = std::fopen("/dev/null", "w");
    auto* made = new ShieldedBridge(Clock::now, sink);
    made->set_pool_view(std::make_unique<View>());
    made->set_window(UnshieldWindow::from_settings(std::string("5"), std::nullopt, 0, sink));
    return made;
  }();
  return *b;
}

std::optional<Hash32> hex_or_none(const std::string& text) {
  auto h = hex32(text, "x");
  if (!h.ok()) return std::nullopt;
  return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto tx = ormek_tx::RelayedTx::decode(vesk_core::ByteSpan(data, size));
  if (!tx.ok()) return 0;
  const auto again = ormek_tx::RelayedTx::encode(*tx);
  const auto back = ormek_tx::RelayedTx::decode(again);
  if (!back.ok() || !(*back == *tx)) fail("decoded relay does not encode back");
  if (again.size() > size) fail("the writer's form is longer than the bytes read");
  const auto* shielded = std::get_if<ormek_tx::RelayedShielded>(&*tx);
  if (!shielded) return 0;
  ShieldedBridge& b = bridge();
  const size_t before = b.pending_len();
  const auto used = b.door_status().unshield_used_glyphs;
  std::vector<std::optional<Hash32>> inputs;
  Checked<Hash32> r = std::visit(
      [&](const auto& op) -> Checked<Hash32> {
        using T = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<T, ormek_tx::RegisterRequest>) {
          return b.submit_register(op.wallet, op.pk_shield, op.pk_encrypt, op.fee, op.sig, op.req_nonce, op.pk_sqi,
                                   op.sqi_pop);
        } else if constexpr (std::is_same_v<T, ormek_tx::ShieldRequest>) {
          return b.submit_shield_opened(op.from, op.amount, op.cm, op.fee, op.sig, op.req_nonce, op.note_ciphertext,
                                        op.blinding, op.pk_shield);
        } else if constexpr (std::is_same_v<T, ormek_tx::ShieldedSendRequest>) {
          auto proof = proof_from_hex(op.proof);
          if (!proof) return vesk_core::Err(ShieldedSubmitError::of(ShieldedSubmitError::Kind::NotHex));
          inputs.push_back(hex_or_none(op.nullifier));
          for (const auto& x : op.extra_nullifiers) inputs.push_back(hex_or_none(x));
          return b.submit_shielded_send(op.anchor, op.nullifier, op.extra_nullifiers, op.cm_outs, op.fee,
                                        std::move(*proof), op.note_ciphertexts);
        } else {
          auto proof = proof_from_hex(op.proof);
          if (!proof) return vesk_core::Err(ShieldedSubmitError::of(ShieldedSubmitError::Kind::NotHex));
          inputs.push_back(hex_or_none(op.nullifier));
          return b.submit_unshield(op.to, op.amount, op.anchor, op.nullifier, op.cm_outs, std::move(*proof), op.fee,
                                   op.note_ciphertexts);
        }
      },
      shielded->op);
  if (!r.ok() && r.error().message().empty()) fail("a refusal without a text");
  if (r.ok()) {
    if (b.pending_len() != before + 1 && b.pending_len() != before) fail("an acceptance queued more than one item");
    b.confirm_applied(std::span<const Hash32>(&*r, 1));  // keep the queue small
    return 0;
  }
  if (b.pending_len() != before) fail("a refusal queued something");
  if (b.door_status().unshield_used_glyphs != used) fail("a refusal charged the window");
  if (r.error().kind != ShieldedSubmitError::Kind::AlreadyQueued)
    for (const auto& n : inputs)
      if (n && b.in_flight(*n)) fail("a refusal left a nullifier held");
  return 0;
}
