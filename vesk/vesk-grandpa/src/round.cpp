/*
 * Tallies one round's votes on a tree of blocks rooted at the round's base and answers what they
 * decide. import places a vote through node_for and updates cumulative weights through add_weight;
 * ghost, estimate, completability and finality are computed afresh from those weights on request.
 * Index 0 of the per-phase arrays is prevotes and index 1 precommits, and both phases share the
 * one tree. Nodes are only appended and refer to each other by index, which stays valid when
 * nodes_ grows.
 */
#include "vesk_grandpa/round.hpp"

#include <algorithm>

namespace vesk_grandpa {

Round::Round(const VoterSet* voters, uint64_t number, Block base)
    : voters_(voters), number_(number), base_(base) {
  nodes_.push_back(Node{base, -1, {}, {0, 0}});
  index_.emplace(base.hash, 0);
  by_voter_[0].resize(voters->count());
  by_voter_[1].resize(voters->count());
}

// Finds or adds the graph node of `target`, asking the chain for the path down to the base
// only the first time a block is seen. -1 when the target does not descend from the base.
int32_t Round::node_for(const Chain& chain, const Block& target) {
  auto it = index_.find(target.hash);
  if (it != index_.end()) return nodes_[size_t(it->second)].block.number == target.number ? it->second : -1;
  if (target.number <= base_.number) return -1;
  auto path = chain.ancestry(base_.hash, target.hash);
  // With base 0 and target 4 the path is {3, 2, 1}, and 0 + 3 + 1 = 4; a vote whose claimed number
  // disagrees with the chain is refused.
  if (!path || target.number != base_.number + path->size() + 1) return -1;
  int32_t parent = 0;
  uint64_t num = base_.number;
  // Link from the base upwards; blocks already in the graph are reused.
  for (size_t i = path->size() + 1; i-- > 0;) {
    const Hash& h = i == 0 ? target.hash : (*path)[i - 1];
    ++num;
    auto f = index_.find(h);
    if (f != index_.end()) {
      if (nodes_[size_t(f->second)].block.number != num) return -1;
      parent = f->second;
      continue;
    }
    int32_t n = int32_t(nodes_.size());
    // Paths are added whole from the base, so a new node never lands between two existing ones and
    // can start at zero weight.
    nodes_.push_back(Node{Block{h, num}, parent, {}, {0, 0}});
    nodes_[size_t(parent)].children.push_back(n);
    index_.emplace(h, n);
    parent = n;
  }
  return parent;
}

// Applies w to the node and its ancestors, so cum at a block is the weight of votes for it or its
// descendants.
void Round::add_weight(size_t k, int32_t node, uint64_t w, bool add) {
  for (int32_t n = node; n >= 0; n = nodes_[size_t(n)].parent) {
    if (add) nodes_[size_t(n)].cum[k] += w;
    else nodes_[size_t(n)].cum[k] -= w;
  }
}

ImportOutcome Round::import(const Chain& chain, const SignedMessage& vote) {
  auto vi = voters_->index_of(vote.id);
  if (!vi) return ImportOutcome::NotMember;
  if (vote.message.kind == Kind::PrimaryPropose) {
    if (primary_ || vote.id != voters_->primary(number_)) return ImportOutcome::Duplicate;
    primary_ = vote.message.target();
    votes_.push_back(vote);
    // A proposal has no node; the -1 keeps target_of_vote_ aligned with votes_.
    target_of_vote_.push_back(-1);
    return ImportOutcome::Counted;
  }
  const size_t k = idx(vote.message.kind);
  VoterVotes& vv = by_voter_[k][*vi];
  if (vv.second >= 0) return ImportOutcome::Duplicate;
  if (vv.first >= 0 && votes_[size_t(vv.first)].message == vote.message) return ImportOutcome::Duplicate;
  // Resolved before the voter's slots or weights change, so an unrelated vote does not use up the
  // voter's turn.
  const int32_t node = node_for(chain, vote.message.target());
  if (node < 0) return ImportOutcome::Unrelated;
  const uint64_t w = voters_->weight_at(*vi);
  const int32_t vote_index = int32_t(votes_.size());
  votes_.push_back(vote);
  target_of_vote_.push_back(node);
  if (vv.first < 0) {
    vv.first = vote_index;
    participation_[k] += w;
    add_weight(k, node, w, true);
    return ImportOutcome::Counted;
  }
  vv.second = vote_index;
  // The first vote's weight leaves its branch and moves to equivocators_, which supermajority adds
  // to every block. participation_ stays as it is, so the voter is still counted once.
  add_weight(k, target_of_vote_[size_t(vv.first)], w, false);
  equivocators_[k] += w;
  last_equivocation_ = {votes_[size_t(vv.first)], vote};
  return ImportOutcome::Equivocation;
}

bool Round::supermajority(size_t k, int32_t node) const {
  return nodes_[size_t(node)].cum[k] + equivocators_[k] >= voters_->threshold();
}

// Descends from the base while some child keeps a supermajority; -1 means the base itself lacks
// one, which is when participation is below the threshold.
int32_t Round::ghost_node(size_t k) const {
  if (!supermajority(k, 0)) return -1;
  int32_t cur = 0;
  for (;;) {
    int32_t best = -1;
    for (int32_t c : nodes_[size_t(cur)].children) {
      if (!supermajority(k, c)) continue;
      // More than f equivocators could give two children a supermajority: take the heavier,
      // then the smaller hash, so every voter seeing the same votes picks the same block.
      if (best < 0 || nodes_[size_t(c)].cum[k] > nodes_[size_t(best)].cum[k] ||
          (nodes_[size_t(c)].cum[k] == nodes_[size_t(best)].cum[k] &&
           nodes_[size_t(c)].block.hash < nodes_[size_t(best)].block.hash))
        best = c;
    }
    if (best < 0) return cur;
    cur = best;
  }
}

std::optional<Block> Round::ghost(size_t k) const {
  int32_t n = ghost_node(k);
  if (n < 0) return std::nullopt;
  return nodes_[size_t(n)].block;
}

std::optional<Block> Round::estimate() const {
  int32_t g = ghost_node(0);
  if (g < 0) return std::nullopt;
  const uint64_t t = voters_->threshold();
  // Participation minus cum is the weight against a block, equivocators included. With threshold
  // 3, one precommit for block 4 and three for its ancestor 2, block 4 has 4 − 1 = 3 against and
  // is ruled out, while 2 has 0 and is returned. At the base only equivocators are against, so the
  // walk runs out only if they reach the threshold.
  for (int32_t n = g; n >= 0; n = nodes_[size_t(n)].parent) {
    if (participation_[1] - nodes_[size_t(n)].cum[1] < t) return nodes_[size_t(n)].block;
  }
  return std::nullopt;  // more than the faulty third equivocates: nothing is safe
}

bool Round::completable() const {
  int32_t g = ghost_node(0);
  if (g < 0) return false;
  auto e = estimate();
  if (!e) return false;
  if (e->hash != nodes_[size_t(g)].block.hash) return true;
  // Zero also stands for children not in the tree yet. The heaviest child has the least weight
  // against it, so ruling it out rules out the rest: with participation 4, threshold 3 and a best
  // child of 1, 4 − 1 = 3 suffices.
  uint64_t best_child = 0;
  for (int32_t c : nodes_[size_t(g)].children) best_child = std::max(best_child, nodes_[size_t(c)].cum[1]);
  return participation_[1] - best_child >= voters_->threshold();
}

std::optional<Block> Round::finalized() const {
  int32_t c = ghost_node(1);
  if (c < 0 || !supermajority(0, c)) return std::nullopt;
  return nodes_[size_t(c)].block;
}

uint64_t Round::weight_for(Kind k, const Hash& b) const {
  auto it = index_.find(b);
  return it == index_.end() ? 0 : nodes_[size_t(it->second)].cum[idx(k)];
}

bool Round::graph_descends(const Hash& a, const Hash& b) const {
  auto ia = index_.find(a), ib = index_.find(b);
  if (ia == index_.end() || ib == index_.end()) return false;
  for (int32_t n = ib->second; n >= 0; n = nodes_[size_t(n)].parent)
    if (n == ia->second) return true;
  return false;
}

std::vector<SignedVote> Round::precommits_for(const Block& target) const {
  std::vector<SignedVote> out;
  for (size_t v = 0; v < voters_->count(); ++v) {
    const VoterVotes& vv = by_voter_[1][v];
    for (int32_t vi : {vv.first, vv.second}) {
      if (vi < 0) continue;
      const SignedMessage& m = votes_[size_t(vi)];
      if (m.message.target_hash == target.hash || graph_descends(target.hash, m.message.target_hash)) {
        out.push_back({m.message.target_hash, m.message.target_number, m.signature, m.id});
        break;
      }
    }
  }
  return out;
}

std::vector<SignedVote> Round::justification(const Block& target) const {
  std::vector<SignedVote> out;
  std::vector<bool> taken(voters_->count(), false);
  uint64_t weight = 0;
  for (bool exact : {true, false}) {
    for (size_t v = 0; v < voters_->count() && weight < voters_->threshold(); ++v) {
      if (taken[v]) continue;
      const VoterVotes& vv = by_voter_[1][v];
      for (int32_t vi : {vv.first, vv.second}) {
        if (vi < 0) continue;
        const SignedMessage& m = votes_[size_t(vi)];
        const bool same = m.message.target_hash == target.hash;
        if (exact ? !same : !graph_descends(target.hash, m.message.target_hash)) continue;
        out.push_back({m.message.target_hash, m.message.target_number, m.signature, m.id});
        taken[v] = true;
        weight += voters_->weight_at(v);
        break;
      }
    }
  }
  // An equivocator whose two votes both lie off the target's chain helps the ghost but has no
  // entry here, so even a finalised block can fall short; the list is then emptied rather than
  // returned partial.
  if (weight < voters_->threshold()) out.clear();
  return out;
}

}  // namespace vesk_grandpa
