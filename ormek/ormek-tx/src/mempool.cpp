#include "ormek_tx/mempool.hpp"

#include <algorithm>

#include "vesk_core/random.hpp"

namespace ormek_tx {
namespace {

uint64_t mix(uint64_t x) noexcept {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

struct ProcessKeys {
  uint64_t k0, k1;
  ProcessKeys() : k0(vesk_core::os_random_u64()), k1(vesk_core::os_random_u64()) {}
};
const ProcessKeys& process_keys() {
  static const ProcessKeys keys;
  return keys;
}

}  // namespace

size_t Mempool::IdHash::operator()(const Hash32& id) const noexcept {
  uint64_t a = vesk_core::load_le64(id.data()), b = vesk_core::load_le64(id.data() + 8);
  uint64_t c = vesk_core::load_le64(id.data() + 16), d = vesk_core::load_le64(id.data() + 24);
  return size_t(mix(mix(a ^ k0) + b) ^ mix(mix(c ^ k1) + d));
}

std::optional<TxApplyError> IngestOutcome::refusal() const {
  if (full == 0) return std::nullopt;
  return TxApplyError::mempool_full(cap);
}

Mempool::Mempool(Limits limits)
    : limits_(limits),
      seen_(16, IdHash{process_keys().k0, process_keys().k1}),
      batch_seen_(16, IdHash{process_keys().k0, process_keys().k1}) {}

CheckedTxs Mempool::check(std::vector<SignedTx> txs, unsigned processors) {
  CheckedTxs out;
  out.ids.reserve(txs.size());
  out.txs.reserve(txs.size());
  std::unordered_set<Hash32, IdHash> in_call(txs.size() * 2 + 1, IdHash{process_keys().k0, process_keys().k1});
  // The ids on every processor first; the later copies are then set aside in input order.
  std::vector<Hash32> all = tx_ids_parallel(txs, processors);
  for (size_t i = 0; i < txs.size(); ++i) {
    SignedTx& t = txs[i];
    const Hash32& id = all[i];
    if (!in_call.insert(id).second) {
      ++out.in_call_duplicates;
      continue;
    }
    out.ids.push_back(id);
    out.txs.push_back(std::move(t));
  }
  out.valid = verify_verdicts_parallel(out.txs, out.ids, processors);
  return out;
}

TxApplyError Mempool::shield_refusal() {
  return TxApplyError::shielded_rejected("deposits enter through the shielded bridge, which checks the note opening");
}

IngestOutcome Mempool::admit(CheckedTxs c) {
  IngestOutcome o;
  o.cap = limits_.lane;
  o.duplicates = c.in_call_duplicates;
  std::vector<size_t> verified;
  verified.reserve(c.txs.size());
  if (c.ids.size() != c.txs.size()) {  // not made by check(): admit nothing
    o.invalid += c.txs.size();
    return o;
  }
  for (size_t i = 0; i < c.txs.size(); ++i) {
    if (c.txs[i].tx.kind() == TxKind::Shield) {
      ++o.shield_refused;
    } else if (!seen_.empty() && seen_.count(c.ids[i])) {
      ++o.duplicates;
    } else if (i >= c.valid.size() || !c.valid[i]) {
      ++o.invalid;
    } else {
      verified.push_back(i);
    }
  }
  if (seen_.size() >= limits_.seen) seen_.clear();
  size_t room = pending_.size() >= limits_.lane ? 0 : limits_.lane - pending_.size();
  size_t n = std::min(room, verified.size());
  for (size_t k = 0; k < n; ++k) {
    size_t i = verified[k];
    seen_.insert(c.ids[i]);
    pending_.push_back(Pending{std::move(c.txs[i]), c.ids[i]});
  }
  admitted_total_ += n;
  o.accepted = n;
  o.full = verified.size() - n;
  return o;
}

std::vector<SignedTx> Mempool::pull(size_t max) { return pull_with_ids(max).txs; }

PulledTxs Mempool::pull_with_ids(size_t max) {
  size_t k = std::min(max, pending_.size());
  PulledTxs out;
  out.txs.reserve(k);
  out.ids.reserve(k);
  for (size_t i = 0; i < k; ++i) {
    out.txs.push_back(std::move(pending_.front().tx));
    out.ids.push_back(pending_.front().id);
    pending_.pop_front();
  }
  return out;
}

bool Mempool::contains(const Hash32& id) const { return !seen_.empty() && seen_.count(id) != 0; }

}  // namespace ormek_tx
