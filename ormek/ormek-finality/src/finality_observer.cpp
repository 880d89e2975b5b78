#include "ormek_finality/finality_observer.hpp"

#include <algorithm>
#include <cstring>

#include "fmt/format.h"

namespace ormek_finality {

namespace {

// Heights below this distance under the highest certificate are pruned; the ordinary
// depth rule's distance, for the verdict's comparison.
constexpr uint64_t kDepthRule = 512;
constexpr uint32_t kMaintenanceEvery = 64;

observer::ObserveOutcome outcome(observer::ObserveOutcome::Kind kind, uint64_t height) {
  observer::ObserveOutcome o;
  o.kind = kind;
  o.height = height;
  return o;
}

bool same_target(const FinalityVote& a, const FinalityVote& b) {
  return a.spine_block_hash == b.spine_block_hash && a.order_hash == b.order_hash;
}

}  // namespace

uint64_t quorum_of(uint64_t n) { return n == 0 ? 0 : n - (n - 1) / 3; }

AssemblyReport assemble(uint64_t height, const std::vector<FinalityVote>& votes,
                        const std::vector<CommitteeMember>& committee) {
  AssemblyReport report;
  struct Voter {
    Hash32 id;
    std::vector<const FinalityVote*> firsts;  // first vote per distinct target
  };
  std::vector<Voter> voters;  // in order of first appearance
  for (const auto& v : votes) {
    bool member = std::any_of(committee.begin(), committee.end(),
                              [&](const CommitteeMember& m) { return m.validator_id == v.validator_id; });
    if (!member) {
      report.rejected.emplace_back(v, VoteRejection::NotInCommittee);
      continue;
    }
    auto it = std::find_if(voters.begin(), voters.end(), [&](const Voter& x) { return x.id == v.validator_id; });
    if (it == voters.end()) {
      voters.push_back({v.validator_id, {}});
      it = voters.end() - 1;
    }
    if (std::none_of(it->firsts.begin(), it->firsts.end(), [&](const FinalityVote* f) { return same_target(*f, v); }))
      it->firsts.push_back(&v);
  }
  std::vector<AssemblyReport::Group> groups;
  for (const auto& voter : voters) {
    if (voter.firsts.size() >= 2) {
      report.equivocations.push_back({voter.id, height, *voter.firsts[0], *voter.firsts[1]});
      continue;
    }
    const FinalityVote& v = *voter.firsts[0];
    auto g = std::find_if(groups.begin(), groups.end(), [&](const AssemblyReport::Group& x) {
      return x.spine_block_hash == v.spine_block_hash && x.order_hash == v.order_hash;
    });
    if (g == groups.end()) {
      groups.push_back({height, v.spine_block_hash, v.order_hash, {}});
      g = groups.end() - 1;
    }
    g->votes.push_back(v);
  }
  const uint64_t q = quorum_of(committee.size());
  for (auto& g : groups)
    if (g.votes.size() >= q) report.certifiable.push_back(std::move(g));
  return report;
}

namespace observer {

size_t FinalityObserver::HashOfHash::operator()(const Hash32& h) const noexcept {
  size_t v;
  std::memcpy(&v, h.data(), sizeof v);  // public keys and hashes are already uniform
  return v;
}

FinalityObserver::FinalityObserver(std::vector<CommitteeMember> committee, ObserverParams params)
    : committee_(std::move(committee)),
      quorum_(quorum_of(committee_.size())),
      checkpoint_interval_(params.checkpoint_interval ? params.checkpoint_interval : 1),
      retention_window_(params.retention_window),
      max_retained_votes_(params.max_retained_votes ? params.max_retained_votes : 1) {
  for (const auto& m : committee_) member_set_[m.validator_id] = true;
}

std::optional<uint64_t> FinalityObserver::retention_floor() const {
  if (certificates_.empty()) return std::nullopt;
  uint64_t top = certificates_.rbegin()->first;
  return top > retention_window_ ? top - retention_window_ : 0;
}

void FinalityObserver::add_count(HeightVotes& hv, const Target& t, int delta) {
  for (auto& [target, n] : hv.counts)
    if (target == t) {
      n += uint64_t(int64_t(delta));
      return;
    }
  hv.counts.emplace_back(t, uint64_t(int64_t(delta)));
}

ObserveOutcome FinalityObserver::observe(FinalityVote vote, uint64_t now_ms) {
  using K = ObserveOutcome::Kind;
  const uint64_t h = vote.height;
  if (committee_.empty() || !is_checkpoint(h)) return outcome(K::Ignored, h);
  auto floor = retention_floor();
  if (floor && h < *floor) return outcome(K::Ignored, h);
  // A member cannot make us hold votes far above what the chain has shown us: such
  // heights cannot be certified soon, and holding them would let the vote cap evict
  // current honest votes.
  uint64_t anchor = std::max(highest_seen_.value_or(0), certificates_.empty() ? 0 : certificates_.rbegin()->first);
  if (h > anchor && h - anchor > retention_window_) return outcome(K::Ignored, h);

  if (auto v = vote.verify(); !v.ok()) {
    ++rejected_;
    ObserveOutcome o = outcome(K::Rejected, h);
    o.rejection = v.error();
    return o;
  }
  if (!member_set_.contains(vote.validator_id)) {
    ++rejected_;
    ObserveOutcome o = outcome(K::Rejected, h);
    o.rejection = VoteRejection::NotInCommittee;
    return o;
  }

  HeightVotes& hv = votes_[h];
  const Target target{vote.spine_block_hash, vote.order_hash};
  auto [it, first_from_member] = hv.members.try_emplace(vote.validator_id);
  MemberVotes& mv = it->second;
  if (!first_from_member) {
    const FinalityVote& a = hv.list[mv.first];
    bool same_as_first = same_target(a, vote);
    bool same_as_second = mv.second != SIZE_MAX && same_target(hv.list[mv.second], vote);
    // Another vote for a target the member already has counts for nothing new; a third
    // target changes no count either. Neither is kept.
    if (same_as_first || same_as_second || mv.second != SIZE_MAX) return outcome(K::Duplicate, h);
  }

  hv.list.push_back(std::move(vote));
  ++retained_;
  const size_t index = hv.list.size() - 1;
  if (first_from_member) {
    mv.first = index;
    add_count(hv, target, +1);
  } else {
    mv.second = index;  // the member now names two targets: it counts for neither
    const FinalityVote& a = hv.list[mv.first];
    add_count(hv, Target{a.spine_block_hash, a.order_hash}, -1);
    ++hv.equivocators;
  }

  auto& timing = timings_[h];
  if (!timing.seen_ms) timing.seen_ms = now_ms;

  uint64_t& tally = equivocation_tally_[h];
  if (hv.equivocators > tally) {
    equivocations_ += hv.equivocators - tally;
    tally = hv.equivocators;
  }

  bool certified = false;
  std::optional<uint64_t> latency;
  if (!certificates_.contains(h)) {
    for (const auto& [t, n] : hv.counts) {
      if (n < quorum_) continue;
      FinalityCertificate cert{h, t.block, t.order, {}};
      for (const auto& [id, m] : hv.members)
        if (m.second == SIZE_MAX && same_target(hv.list[m.first], FinalityVote{0, t.block, t.order, {}, {}}))
          cert.votes.push_back(hv.list[m.first]);
      certificates_.emplace(h, std::move(cert));
      if (!timing.certified_ms) timing.certified_ms = now_ms;
      if (timing.seen_ms && timing.certified_ms) {
        uint64_t l = *timing.certified_ms > *timing.seen_ms ? *timing.certified_ms - *timing.seen_ms : 0;
        latency = l;
        if (latency_samples_ != UINT64_MAX) {
          ++latency_samples_;
          latency_sum_ms_ = latency_sum_ms_ + l < latency_sum_ms_ ? ~(unsigned __int128)0 : latency_sum_ms_ + l;
        }
      }
      certified = true;
      break;
    }
  }
  const uint64_t count = hv.list.size();

  ++since_maintenance_;
  auto new_floor = retention_floor();
  if (since_maintenance_ >= kMaintenanceEvery || new_floor != last_floor_) maintain(new_floor);

  if (certified) {
    ObserveOutcome o = outcome(K::Certified, h);
    o.latency_ms = latency;
    return o;
  }
  ObserveOutcome o = outcome(K::Recorded, h);
  o.count = count;
  return o;
}

void FinalityObserver::maintain(std::optional<uint64_t> floor) {
  if (floor) {
    auto drop_below = [&](auto& m) { m.erase(m.begin(), m.lower_bound(*floor)); };
    for (auto it = votes_.begin(); it != votes_.end() && it->first < *floor;) {
      retained_ -= it->second.list.size();
      it = votes_.erase(it);
    }
    drop_below(certificates_);
    drop_below(equivocation_tally_);
    std::erase_if(timings_, [&](const auto& kv) { return kv.first < *floor; });
  }
  while (retained_ > max_retained_votes_ && !votes_.empty()) {
    retained_ -= votes_.begin()->second.list.size();
    votes_.erase(votes_.begin());
  }
  last_floor_ = floor;
  since_maintenance_ = 0;
}

void FinalityObserver::note_checkpoint_seen(uint64_t height, uint64_t now_ms) {
  if (committee_.empty() || !is_checkpoint(height)) return;
  auto& t = timings_[height];
  if (!t.seen_ms) t.seen_ms = now_ms;
  if (!highest_seen_ || height > *highest_seen_) highest_seen_ = height;
}

std::optional<FinalityVote> FinalityObserver::own_vote(const vesk_sqisign::ed25519::KeyPair& signing_key,
                                                       uint64_t height, const Hash32& spine_block_hash,
                                                       const Hash32& order_hash) const {
  if (committee_.empty() || !is_checkpoint(height) || !member_set_.contains(signing_key.public_key))
    return std::nullopt;
  return FinalityVote::sign(signing_key, height, spine_block_hash, order_hash);
}

const FinalityCertificate* FinalityObserver::certificate_for(uint64_t height) const {
  auto it = certificates_.find(height);
  return it == certificates_.end() ? nullptr : &it->second;
}

std::optional<uint64_t> FinalityObserver::finalized_height() const {
  if (certificates_.empty()) return std::nullopt;
  return certificates_.rbegin()->first;
}

std::optional<uint64_t> FinalityObserver::latency_ms(uint64_t height) const {
  auto it = timings_.find(height);
  if (it == timings_.end() || !it->second.seen_ms || !it->second.certified_ms) return std::nullopt;
  return *it->second.certified_ms > *it->second.seen_ms ? *it->second.certified_ms - *it->second.seen_ms : 0;
}

ObserverReport FinalityObserver::report(uint64_t tip) const {
  ObserverReport r;
  r.finalized = finalized_height();
  if (r.finalized) r.latency_last_ms = latency_ms(*r.finalized);
  if (latency_samples_) r.latency_mean_ms = uint64_t(latency_sum_ms_ / latency_samples_);
  r.tip = tip;
  r.depth_rule_height = tip > kDepthRule ? tip - kDepthRule : 0;
  r.certificates = certificates_.size();
  r.equivocations = equivocations_;
  r.rejected = rejected_;
  r.retained_votes = retained_;
  r.committee_size = committee_.size();
  r.quorum = quorum_;
  r.bft = committee_.size() >= 4;
  return r;
}

std::string ObserverReport::verdict(const ObserverReport& r) {
  if (r.committee_size == 0) return "finality: DISABLED (no committee configured)";
  const char* label = r.bft ? "BFT" : "NO-BFT (n<4)";
  if (!r.finalized)
    return fmt::format("finality: observing, no certificate yet \u00b7 tip={} depth-rule={} committee={} quorum={} {} "
                       "\u00b7 retained_votes={}",
                       r.tip, r.depth_rule_height, r.committee_size, r.quorum, label, r.retained_votes);
  auto ms = [](const std::optional<uint64_t>& v) { return v ? fmt::format("{}ms", *v) : std::string("n/a"); };
  const __int128 diff = __int128(*r.finalized) - __int128(r.depth_rule_height);
  return fmt::format("finality: would-be-final={} vs depth-rule={} ({}{} blocks) \u00b7 latency last={} mean={} "
                     "\u00b7 certs={} equivocations={} rejected={} \u00b7 committee={} quorum={} {}",
                     *r.finalized, r.depth_rule_height, diff < 0 ? "-" : "+",
                     uint64_t(diff < 0 ? -diff : diff), ms(r.latency_last_ms), ms(r.latency_mean_ms),
                     r.certificates, r.equivocations, r.rejected, r.committee_size, r.quorum, label);
}

}  // namespace observer
}  // namespace ormek_finality
