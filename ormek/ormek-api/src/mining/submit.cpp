// The submission check: bind to a published tip, reserve (wallet, nonce) at the height,
// verify both lanes with no lock held, then queue a block solve or credit a share.
#include <fmt/format.h>

#include "ormek_api/envelope.hpp"
#include "ormek_api/mining.hpp"

namespace ormek_api::mining {

namespace {

uint64_t sat_add(uint64_t a, uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The one VDF group of mining, built once: its modulus is a fixed public constant.
const vesk_vdf::ModSquaring& vdf_group() {
  static const vesk_vdf::ModSquaring group = vesk_vdf::ModSquaring::bench_2048();
  return group;
}

}  // namespace

uint64_t block_weight(uint32_t bits) noexcept { return UINT64_MAX / target_for_bits(bits); }
uint64_t share_weight(uint64_t word) noexcept { return word == 0 ? UINT64_MAX : UINT64_MAX / word; }

MiningBridge::Reserve MiningBridge::reserve_pair(uint64_t height, const CreditedPair& pair) {
  std::lock_guard lock(credited_mu_);
  auto& at_height = credited_[height];
  const bool full = at_height.size() >= kMaxCreditedPerHeight || credited_total_ >= kMaxCreditedPairs;
  if (!at_height.insert(pair).second) {
    count_reject(RejectKind::Duplicate);
    return Reserve::Duplicate;
  }
  ++credited_total_;
  return full ? Reserve::OverCap : Reserve::Reserved;
}

void MiningBridge::release_pair(uint64_t height, const CreditedPair& pair) {
  std::lock_guard lock(credited_mu_);
  auto it = credited_.find(height);
  if (it == credited_.end()) return;
  credited_total_ -= it->second.erase(pair);
  if (it->second.empty()) credited_.erase(it);
}

void MiningBridge::add_share_weight(const Hash32& wallet, uint64_t weight) {
  std::lock_guard lock(pool_mu_);
  uint64_t& w = pool_[wallet];
  w = sat_add(w, weight);
}

SubmitOutcome MiningBridge::submit(const Submission& submission) {
  auto refuse = [this](RejectKind kind, std::string reason) -> SubmitOutcome {
    count_reject(kind);
    return Rejected{std::move(reason), kind};
  };

  const auto tip = current_tip();
  if (!tip) return refuse(RejectKind::NoTip, std::string(kNoTipText));

  const auto wallet = hex32(submission.wallet);
  if (!wallet) return refuse(RejectKind::NonCanonicalWallet, std::string(kWalletNotHexText));
  // The header commits to the wallet text: only one spelling of a wallet is creditable.
  if (hex_lower(*wallet) != submission.wallet)
    return refuse(RejectKind::NonCanonicalWallet, std::string(kWalletNotCanonicalText));

  const uint64_t h = submission.height, tip_height = tip->height, window = credit_window();
  MiningTip bound;
  if (h == tip_height) {
    bound = *tip;
  } else if (h > tip_height || tip_height - h > window) {
    return refuse(RejectKind::StaleHeight,
                  fmt::format("stale height: submitted {} but the mineable frontier is {} (outside the {}-block "
                              "credit window)",
                              h, tip_height, window));
  } else if (auto older = tip_at(h)) {
    bound = *older;
  } else {
    return refuse(RejectKind::StaleHeight,
                  fmt::format("height {} is within the credit window but its challenge already aged out of history — "
                              "genuinely too stale",
                              h));
  }

  // Reserved before the expensive checks, so a concurrent duplicate is refused at once.
  // Every credited share stays reserved until its height leaves the credit window, and
  // shares are cheap: past the caps only a block solve may still be credited.
  const CreditedPair pair{*wallet, submission.block.nonce};
  const Reserve reserved = reserve_pair(h, pair);
  if (reserved == Reserve::Duplicate) return Rejected{std::string(kDuplicateText), RejectKind::Duplicate};
  const bool over_cap = reserved == Reserve::OverCap;
  // From here until a credit lands, any way out (refusal or exception) frees the pair.
  struct Release {
    MiningBridge* bridge;
    uint64_t height;
    const CreditedPair* pair;
    ~Release() {
      if (bridge) bridge->release_pair(height, *pair);
    }
  } release{this, h, &pair};

  const uint32_t ease = share_ease_bits();
  const uint64_t share_t = share_vdf_t();
  const uint64_t block_target = target_for_bits(bound.bits);
  const uint64_t share_target =
      ease == 0 ? 0 : target_for_bits(std::max<uint32_t>(bound.bits > ease ? bound.bits - ease : 0, 1));
  const Challenge challenge{bound.height,  mining_seed(bound.frontier, bound.height), block_target, bound.vdf_t, 0.0,
                            share_target,  share_t};
  const vesk_miner::DualLaneBlock& b = submission.block;

  if (vesk_miner::client::lane_a_word_is_honest(b.header, b.nonce, b.blake4_hash)) {
    if (vesk_miner::client::check_submission_at(vdf_group(), challenge, submission, block_target, bound.vdf_t)) {
      const uint64_t w = block_weight(bound.bits);
      AcceptedSolve solve{b.vdf.y, b.vdf.pi, b.vdf.t, {}, *wallet, bound.height, bound.frontier,
                          b.nonce, b.blake4_hash, bound.bits};
      auto enqueue = [&] {
        std::lock_guard lock(queue_mu_);
        if (queue_.size() >= kMaxQueuedSolves) queue_.pop_front();
        queue_.push_back(std::move(solve));
      };
      if (h == tip_height) {
        // The pool's weights travel with a solve for the current tip: copied, queued and
        // only then emptied, under one hold of the pool, so no share slips in between.
        std::lock_guard pool_lock(pool_mu_);
        solve.share_credits = pool_;
        uint64_t& mine = solve.share_credits[*wallet];
        mine = sat_add(mine, w);
        enqueue();
        pool_.clear();
      } else {
        solve.share_credits.emplace(*wallet, w);
        enqueue();
      }
      release.bridge = nullptr;
      {
        std::lock_guard lock(counters_mu_);
        ++blocks_accepted_;
      }
      note_accepted_weight(w);
      return BlockSolve{bound.height};
    }
    // Not counted: the share may well be sound, this node just keeps no more of them.
    if (share_target != 0 && over_cap) return Rejected{std::string(kBusyText), RejectKind::Busy};
    if (share_target != 0 &&
        vesk_miner::client::check_submission_at(vdf_group(), challenge, submission, share_target, share_t)) {
      const uint64_t w = share_weight(b.blake4_hash);
      add_share_weight(*wallet, w);
      release.bridge = nullptr;
      {
        std::lock_guard lock(counters_mu_);
        ++shares_accepted_;
      }
      note_accepted_weight(w);
      return Share{bound.height, w};
    }
  }
  return refuse(RejectKind::VerifyMismatch, std::string(kVerifyFailedText));
}

}  // namespace ormek_api::mining
