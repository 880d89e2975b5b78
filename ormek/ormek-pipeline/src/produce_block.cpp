#include "ormek_pipeline/produce_block.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <set>

#include "ormek_apply/apply.hpp"
#include "ormek_pipeline/chain/check.hpp"
#include "ormek_pipeline/chain_tip.hpp"
#include "ormek_pipeline/genesis.hpp"
#include "ormek_pipeline/mint/mint.hpp"
#include "ormek_state/commit.hpp"
#include "ormek_tx/tx_json.hpp"
#include "vesk_core/atomic_file.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/random.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_pipeline::produce_block {
namespace {

namespace ed = vesk_sqisign::ed25519;
using vesk_core::Err;
using vesk_core::Hash32;
using Fail = vesk_core::Result<void, std::string>;

constexpr uint64_t kHeight = 1;

vesk_core::Result<vesk_core::Bytes, std::string> read_tx_file(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kMaxTxFileBytes)
    return Err(fmt::format("reading tx file {}: {} bytes is more than the {} a batch file may hold", path, size,
                           kMaxTxFileBytes));
  // A pipe or a device has no size to check first (and /dev/zero never ends): the read
  // itself stops one byte past the limit.
  auto bytes = vesk_core::read_file(path, kMaxTxFileBytes);
  if (!bytes.ok() && bytes.error().errno_value == EFBIG)
    return Err(fmt::format("reading tx file {}: more than the {} bytes a batch file may hold", path, kMaxTxFileBytes));
  if (!bytes.ok()) return Err(fmt::format("reading tx file {}: {}", path, bytes.error().message));
  return std::move(*bytes);
}

}  // namespace

std::optional<Options> parse_args(const std::vector<std::string>& words) {
  if (words.empty() || words[0].empty()) return std::nullopt;
  Options o;
  o.tx_path = words[0];
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i] == "--broadcast") o.broadcast = true;
    if (words[i] == "--dry-run") o.dry_run = true;
  }
  return o;
}

Fail run(const Options& options, const Producers& producers, const Broadcaster& broadcaster, std::FILE* out,
         std::FILE* err, uint64_t now_ms) {
  std::optional<ed::KeyPair> fresh;
  auto configured = producers.signer ? producers.signer->signing_key() : std::nullopt;
  Hash32 signer = configured ? *configured : Hash32{};
  if (!configured) {
    auto seed = vesk_core::os_random_array<32>();
    fresh = ed::keypair_from_seed(seed);
    vesk_core::secure_wipe(seed);
    signer = fresh->public_key;
  }
  // A malformed pin list is a configuration error, found before work.
  if (!producers.pins_with) return Err(std::string("produce-block: no producer pins"));
  auto rule = producers.pins_with(signer, kHeight);
  if (!rule.ok()) return Err(rule.error());

  block::ChainTip tip;
  auto genesis = genesis::build_genesis();
  if (!genesis.ok()) return Err(genesis.error());
  const Hash32 genesis_hash = genesis->header.hash();
  chain::ProducerGate gate{std::move(*rule), genesis_hash, producers.signer};
  if (auto a = tip.apply_with_schedule(std::move(*genesis), ormek_state::MASTER_WALLET_ROTATIONS, gate); !a.ok())
    return Err("applying genesis: " + a.error().to_string());

  auto bytes = read_tx_file(options.tx_path);
  if (!bytes.ok()) return Err(bytes.error());
  auto txs = ormek_tx::tx_json::parse_signed_list(*bytes);
  if (!txs.ok())
    return Err(fmt::format("parsing {} as a JSON list of signed transactions: {}", options.tx_path,
                           txs.error().message));

  // Checks that refuse the whole batch come before anything is applied.
  std::set<Hash32> ids;
  for (size_t i = 0; i < txs->size(); ++i) {
    const auto& stx = (*txs)[i];
    if (auto c = ormek_tx::SignedTx::verify_signature(stx); !c.ok())
      return Err(fmt::format("signature check on tx #{}: {}", i, c.error().display()));
    if (!ids.insert(ormek_tx::OrmekTx::hash(stx.tx)).second) return Err(fmt::format("duplicate tx #{}", i));
  }

  ormek_state::OrmekState staging = tip.state;
  ormek_state::StateTransition batch{kHeight, {}};
  std::vector<ormek_events::OrmekEvent> events;
  uint64_t applied = 0, rejected = 0;
  for (size_t i = 0; i < txs->size(); ++i) {
    const auto& stx = (*txs)[i];
    auto effect = ormek_apply::apply_tx_at(staging, stx, kHeight);
    if (!effect.ok()) {
      fmt::print(err, "⚠ tx #{} rejected: {}\n", i, effect.error().display());
      ++rejected;
      continue;
    }
    auto staged = ormek_apply::commit_signed_tx(staging, stx, kHeight);
    if (!staged.ok()) {
      if (!staged.error().by_commit) {  // the transition function refused it after all
        fmt::print(err, "⚠ tx #{} rejected: {}\n", i, staged.error().message());
        ++rejected;
        continue;
      }
      return Err(fmt::format("staging commit on tx #{}: {}", i, staged.error().message()));
    }
    // The same mutations commit_signed_tx applied: the registry entry, then the transaction's.
    batch.mutations.push_back(ormek_state::SetContractSlot{ormek_state::APPLIED_REGISTRY, ormek_tx::OrmekTx::hash(stx.tx),
                                                           ormek_state::applied_registry_value(kHeight)});
    for (auto& m : effect->mutations) batch.mutations.push_back(std::move(m));
    for (auto& e : effect->events) events.push_back(std::move(e));
    ++applied;
  }
  if (applied == 0)
    return Err(fmt::format("no applicable txs in batch ({} rejected, 0 applied) — refusing to mint empty block 1",
                           rejected));

  ormek_state::OrmekState canonical = tip.state;
  auto roots = ormek_state::commit_state_transition_with_master_schedule(canonical, batch, kHeight,
                                                                         ormek_state::MASTER_WALLET_ROTATIONS);
  if (!roots.ok()) return Err("canonical commit: " + roots.error().message());
  const size_t event_count = events.size();
  ormek_chain_log::block::Block b1 = mint::build_block_at(tip.expected_parent(), *roots, batch, std::move(events), now_ms,
                                                                producers.signer);
  if (fresh) {
    b1.header.producer = fresh->public_key;
    b1.header.sig_scheme = ormek_header::SigScheme::Ed25519Hot;
    b1.header.producer_sig.bytes.clear();
    auto sig = ed::sign(*fresh, b1.header.signing_bytes());
    b1.header.producer_sig.bytes.assign(sig.begin(), sig.end());
    fmt::print(err, "ℹ produce-block: no producer key configured — block 1 signed by a fresh key pinned for this run: {}\n",
               vesk_core::hex_encode(fresh->public_key));
  } else {
    fmt::print(err, "ℹ produce-block: block 1 signed by the configured producer key {}\n",
               vesk_core::hex_encode(*configured));
  }
  const Hash32 b1_hash = b1.header.hash();
  if (!producers.tip_proofs) return Err(std::string("produce-block: no tip-proof maker"));
  const MadeTipProof proof = producers.tip_proofs->make(b1.header);
  std::optional<ormek_chain_log::block::Block> copy;
  if (options.broadcast) copy = b1;
  if (auto a = tip.apply_with_schedule(std::move(b1), ormek_state::MASTER_WALLET_ROTATIONS, gate); !a.ok())
    return Err("applying block 1: " + a.error().to_string());

  auto r = tip.state.roots();
  fmt::print(out, "✓ produced + applied block 1\n");
  fmt::print(out, "  txs_in_batch:    {}\n", txs->size());
  fmt::print(out, "  txs_applied:     {}\n", applied);
  fmt::print(out, "  txs_rejected:    {}\n", rejected);
  fmt::print(out, "  events_emitted:  {}\n", event_count);
  fmt::print(out, "  genesis_hash:    {}\n", hex_fmt::hex_full(genesis_hash));
  fmt::print(out, "  block1_hash:     {}\n", hex_fmt::hex_full(b1_hash));
  fmt::print(out, "  tip:             height={}, parent={}\n", tip.next_height(), hex_fmt::hex_full(tip.expected_parent()));
  fmt::print(out, "  wallet_root:     {}\n", hex_fmt::hex_full(r.wallet_state_root));
  fmt::print(out, "  dex_root:        {}\n", hex_fmt::hex_full(r.dex_state_root));
  fmt::print(out, "  event_root:      {}\n", hex_fmt::hex_full(r.event_log_root));
  fmt::print(out, "  contract_root:   {}\n", hex_fmt::hex_full(r.contract_state_root));
  fmt::print(out, "  tip_proof:       flavor={} fingerprint={}\n", ormek_header::aux::tip_proof_flavor_name(proof.flavor),
             hex_fmt::hex_full(proof.fingerprint));
  std::fflush(out);

  if (options.broadcast) {
    if (!broadcaster)
      return Err(std::string("--broadcast: this build has no block broadcaster; block 1 was produced but not published"));
    if (auto b = broadcaster(*copy, options.dry_run); !b.ok()) return Err(b.error());
  }
  return {};
}

}  // namespace ormek_pipeline::produce_block
