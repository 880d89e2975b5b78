// Any bytes as a mining solution body, decoded as the submit route decodes it (object or
// array form), then checked by a bridge with tips at heights 3, 4 and 5 (credit window 1,
// every word a block word, shares on): no crash or exception; a refusal has its kind's
// exact text; a block solve is queued exactly as submitted, with a proof the VDF verifier
// takes; a share lands in the pool with its word's weight; a credited solution sent again
// is a duplicate, a refused one is refused again alike (its pair was released).
#include <cstdlib>

#include "ormek_api/envelope.hpp"
#include "ormek_api/mining.hpp"
#include "vesk_http/json_body.hpp"

namespace {

using namespace ormek_api::mining;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "mining submission: %s\n", what);
  std::abort();
}

ormek_api::Hash32 filled(uint8_t b) {
  ormek_api::Hash32 h;
  h.fill(b);
  return h;
}

bool known_refusal(const Rejected& r) {
  switch (r.kind) {
    case RejectKind::NonCanonicalWallet: return r.reason == kWalletNotHexText || r.reason == kWalletNotCanonicalText;
    case RejectKind::StaleHeight:
      return r.reason.starts_with("stale height: submitted ") ||
             (r.reason.starts_with("height ") && r.reason.ends_with("genuinely too stale"));
    case RejectKind::VerifyMismatch: return r.reason == kVerifyFailedText;
    case RejectKind::Duplicate:
    case RejectKind::NoTip:
    case RejectKind::Busy: return false;  // none can happen to a first submission here
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("ORMEK_MINING_BLAKE4_BITS", "0", 1);
  ::setenv("ORMEK_MINING_VDF_T", "8", 1);
  ::setenv("ORMEK_SHARE_VDF_T", "4", 1);
  ::setenv("ORMEK_SHARE_EASE_BITS", "1", 1);
  ::setenv("ORMEK_MINING_CREDIT_WINDOW", "1", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vesk_http::HeaderList kJson = {{"Content-Type", "application/json"}};
  auto decoded = vesk_http::decode_json_body<Submission>(kJson, std::string_view((const char*)data, size));
  if (!decoded.ok()) return 0;
  const Submission& s = *decoded;

  MiningBridge bridge([] { return uint64_t(1'000'000); });
  for (uint8_t h : {3, 4, 5}) bridge.publish_tip(h, filled(h));
  const SubmitOutcome first = bridge.submit(s);
  const SubmitOutcome again = bridge.submit(s);

  if (const auto* r = std::get_if<Rejected>(&first)) {
    if (!known_refusal(*r)) fail("refusal of an unknown kind or text");
    if (again != first) fail("a refused submission was not refused alike the second time");
    if (bridge.queued_solves() != 0 || bridge.take_share_pool()) fail("a refusal left a credit");
    return 0;
  }
  const auto* dup = std::get_if<Rejected>(&again);
  if (!dup || dup->kind != RejectKind::Duplicate || dup->reason != kDuplicateText) fail("a credit was not a duplicate");
  const auto wallet = ormek_api::hex32(s.wallet);
  if (!wallet || ormek_api::hex_lower(*wallet) != s.wallet) fail("credited a wallet that is not canonical");
  const vesk_vdf::BigUint x =
      vesk_vdf::ModSquaring::bench_2048().from_seed(vesk_miner::vdf_seed(s.block.header, s.block.nonce));
  if (!vesk_vdf::verify(vesk_vdf::ModSquaring::bench_2048(), x, s.block.vdf)) fail("credited a proof verify refuses");

  if (const auto* b = std::get_if<BlockSolve>(&first)) {
    auto solve = bridge.take_solve();
    if (!solve || b->height != s.height || solve->height != s.height || solve->wallet != *wallet ||
        solve->nonce != s.block.nonce || solve->blake4_hash != s.block.blake4_hash || solve->y != s.block.vdf.y ||
        solve->pi != s.block.vdf.pi || solve->t != 8 || solve->tip_hash != filled(uint8_t(s.height)))
      fail("the queued solve is not the submitted one");
    if (bridge.take_solve()) fail("one block solve queued twice");
  } else {
    const auto& share = std::get<Share>(first);
    const auto pool = bridge.take_share_pool();
    if (s.block.vdf.t != 4 || !pool || pool->size() != 1 || pool->at(*wallet) != share.weight ||
        share.weight != share_weight(s.block.blake4_hash))
      fail("the share's credit is not its word's weight");
    if (bridge.queued_solves() != 0) fail("a share was queued as a solve");
  }
  return 0;
}
