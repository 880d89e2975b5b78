#include "ormek_pipeline/chain_tip.hpp"

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "chain/run_hook.hpp"
#include "ormek_pipeline/chain/commit_ahead.hpp"
#include "ormek_state/commit.hpp"
#include "ormek_state/precomputed.hpp"
#include "vesk_core/hex.hpp"

#ifdef ORMEK_NODE_RUN_HOOKS
namespace ormek_pipeline::chain {
namespace {
std::mutex g_run_hook_mu;
std::shared_ptr<const std::function<void(RunHook, size_t)>> g_run_hook;
}  // namespace
bool set_run_hook(std::function<void(RunHook, size_t)> hook) {
  std::lock_guard lk(g_run_hook_mu);
  g_run_hook = hook ? std::make_shared<const std::function<void(RunHook, size_t)>>(std::move(hook)) : nullptr;
  return true;
}
void run_hook(RunHook point, size_t k) {
  std::shared_ptr<const std::function<void(RunHook, size_t)>> h;
  {
    std::lock_guard lk(g_run_hook_mu);
    h = g_run_hook;
  }
  if (h) (*h)(point, k);
}
}  // namespace ormek_pipeline::chain
#else
namespace ormek_pipeline::chain {
bool set_run_hook(std::function<void(RunHook, size_t)>) { return false; }
inline void run_hook(RunHook, size_t) {}
}  // namespace ormek_pipeline::chain
#endif

namespace ormek_pipeline::block {

void ChainTip::push_applied(Block&& b, const Hash32& hash) {
  tip_hash = hash;
  if (blocks.empty()) base_height = b.header.height;
  blocks.push_back(std::move(b));
  while (blocks.size() > kWindowBlocks) {
    blocks.pop_front();
    ++base_height;
  }
}

void ChainTip::remember_own_ledger(const Hash32& hash, const Hash32& parent, uint64_t origin,
                                   const OrmekState& after, const ormek_state::StateRoots& roots,
                                   std::shared_ptr<Block> body) {
  std::erase_if(own_ledgers, [&](const OwnLedger& o) { return o.hash == hash; });
  own_ledgers.push_back(OwnLedger{hash, parent, origin, after, roots, std::move(body)});
  while (own_ledgers.size() > kOwnLedgers) own_ledgers.pop_front();
  // A body copy left on an older ledger than the final depth ever reaches is memory only.
  if (own_ledgers.size() > kOwnBodies) own_ledgers[own_ledgers.size() - 1 - kOwnBodies].body.reset();
}

namespace {

// The window's block from the mint's copy made ahead: the copy holds the header and a
// prefix of the mutations and events (all of them unless it stopped short), the rest is
// copied from `block`, which the origin names as the same body. A copy that does not
// fit `block` (never so for the mint's) is not used.
std::optional<Block> from_ahead(const std::shared_ptr<Block>& ahead, const Block& block) {
  if (!ahead || !(ahead->header == block.header) || ahead->transition.at_height != block.transition.at_height ||
      ahead->transition.mutations.size() > block.transition.mutations.size() ||
      ahead->events.size() > block.events.size())
    return std::nullopt;
  Block kept = ahead.use_count() == 1 ? std::move(*ahead) : Block(*ahead);
  auto fill = [](auto& to, const auto& from) { to.insert(to.end(), from.begin() + long(to.size()), from.end()); };
  fill(kept.transition.mutations, block.transition.mutations);
  fill(kept.events, block.events);
  return kept;
}

// The tip's ledger becomes `next`; the one it replaces goes to `replaced` when given.
void take_ledger(ChainTip& tip, OrmekState&& next, std::optional<OrmekState>* replaced) {
  if (replaced) replaced->emplace(std::move(tip.state));
  tip.state = std::move(next);
}

// The single-block door on `block`, which it only reads: `take()` gives the block the
// window keeps once the block is in the ledger.
template <class Take>
chain::CheckResult apply_one(ChainTip& tip, const Block& block, ormek_state::MasterSchedule schedule,
                             const chain::ProducerGate& gate, std::optional<uint64_t> origin, Take&& take,
                             std::optional<OrmekState>* replaced = nullptr) {
  const uint64_t h = tip.next_height();
  const Hash32 hash = block.hash();
  if (auto c = chain::check_block(block, h, tip.expected_parent(), schedule, gate, &hash); !c.ok()) return c;
  // A ledger our own mint committed for this block, with this body (the body decoded from
  // the record the mint wrote, or that block itself), on this very parent: the commit's
  // result is a function of the parent's ledger and the block, so it is the one below;
  // its roots still have to be the header's, as the commit's check would require.
  auto& own_ledgers = tip.own_ledgers;
  if (auto own = std::find_if(own_ledgers.begin(), own_ledgers.end(),
                              [&](const ChainTip::OwnLedger& o) { return o.hash == hash && o.parent == tip.expected_parent(); });
      own != own_ledgers.end() && origin && *origin == own->origin) {
    const auto& r = own->roots;
    const auto& hd = block.header;
    const bool required = ormek_header::shielded_pool_root_required(h);
    const bool agree =
        h != ormek_header::shielded_pool_root_activation_height() && r.wallet_state_root == hd.wallet_state_root &&
        r.dex_state_root == hd.dex_state_root && r.event_log_root == hd.event_log_root &&
        r.contract_state_root == hd.contract_state_root &&
        (hd.shielded_pool_root ? required && *hd.shielded_pool_root == own->state.shielded_pool_root() : !required);
    if (agree) {
      // The copy made ahead is (a prefix of) the body the mint committed, as the origin says.
      auto ahead = from_ahead(own->body, block);
      Block kept = ahead ? std::move(*ahead) : take();
      take_ledger(tip, std::move(own->state), replaced);
      own_ledgers.erase(own);
      tip.push_applied(std::move(kept), hash);
      return {};
    }
    own_ledgers.erase(own);
  }
  OrmekState next = tip.state;
  if (auto c = chain::commit_checked(next, block, h, schedule); !c.ok()) return c;
  Block kept = take();
  take_ledger(tip, std::move(next), replaced);
  tip.push_applied(std::move(kept), hash);
  return {};
}

// Bodies with fewer mutations are copied on the committing thread: a pool task would cost
// more than their copy.
constexpr size_t kPoolCopyFrom = 256;

}  // namespace

chain::CheckResult ChainTip::apply_with_schedule(Block block, ormek_state::MasterSchedule schedule,
                                                 const chain::ProducerGate& gate, std::optional<uint64_t> origin) {
  return apply_one(*this, block, schedule, gate, origin, [&] { return std::move(block); });
}

chain::CheckResult ChainTip::apply_copy_with_schedule(const Block& body, ormek_state::MasterSchedule schedule,
                                                      const chain::ProducerGate& gate, std::optional<uint64_t> origin,
                                                      std::optional<OrmekState>* replaced) {
  // A block our own mint committed takes its ledger after the checks alone, sooner than
  // a pool task would hand the copy back; when the mint's copy of its body was made
  // ahead, the window takes that one and `body` is copied only if the ledger is not
  // adopted.
  const bool own = origin && std::any_of(own_ledgers.begin(), own_ledgers.end(), [&](const OwnLedger& o) {
    return o.origin == *origin && o.parent == expected_parent();
  });
  if (own || body.transition.mutations.size() < kPoolCopyFrom)
    return apply_one(*this, body, schedule, gate, origin, [&] { return Block(body); }, replaced);
  // Isolated, so that waiting for the copy runs the copy itself if no worker took it yet,
  // never other work on the pool.
  return tbb::this_task_arena::isolate([&] {
    std::optional<Block> copy;
    tbb::task_group copying;
    copying.run([&] { copy.emplace(body); });
    // The task reads `body` and writes `copy`: it is waited for on every way out.
    struct Join {
      tbb::task_group& g;
      ~Join() {
        try {
          g.wait();
        } catch (...) {
        }
      }
    } join{copying};
    return apply_one(
        *this, body, schedule, gate, origin,
        [&] {
          copying.wait();  // rethrows the copy's failure (out of memory), as a copy here would
          return std::move(*copy);
        },
        replaced);
  });
}

chain::CheckResult ChainTip::apply_taking_with_schedule(Block& body, ormek_state::MasterSchedule schedule,
                                                        const chain::ProducerGate& gate,
                                                        std::optional<uint64_t> origin,
                                                        std::optional<OrmekState>* replaced, bool& taken) {
  // A block is its header, its transition (height and mutations) and its events.
  static_assert(vesk_codec::field_count<Block>() == 3);
  static_assert(vesk_codec::field_count<ormek_state::StateTransition>() == 2);
  taken = false;
  // The door has read `body` for the last time when it asks for the window's block.
  return apply_one(
      *this, body, schedule, gate, origin,
      [&] {
        Block kept;
        kept.header = body.header;
        kept.transition.at_height = body.transition.at_height;
        kept.transition.mutations = std::move(body.transition.mutations);
        kept.events = std::move(body.events);
        body.transition.mutations.clear();
        body.events.clear();
        taken = true;
        return kept;
      },
      replaced);
}

namespace {

// The parallel half of a run: every block's header hash, the Ed25519 producer check of
// the headers that take it (each a pure function of its header; a header checked_blocks
// passed is found in the memo), the events check (each event's leaf against its
// PushEventHash, a pure function of the block: on the committing thread it was about
// half of a 4-transfer block's commit), the leaves its transition writes (a pure
// function of the transition) and, when the caller keeps its blocks, the copy the
// window will keep. The leaves of the whole run go into one buffer the committing
// thread keeps from run to run (a vector a block, allocated on the pool threads and
// freed on this one, cost the commit a free of another thread's memory a block). Pool
// tasks and the committing thread claim blocks in run order from one counter, so the
// committing thread mostly finds its next block done and otherwise does it itself. It
// never waits on another thread's block: a thread that claimed it may have lost its
// core (a shared or virtual machine takes cores away for milliseconds), so the
// committing thread then works the block out again on its own (all of it is pure) and
// commits with that, and the window's copy is taken from the task once the run is over.
class RunPrep {
 public:
  // What the commit of one block needs.
  struct Ready {
    const Hash32* hash;
    std::optional<chain::CheckResult>* check;  // the Ed25519 check, when the header takes it
    const chain::CheckResult* events;          // check_events
    const ormek_state::PrecomputedView* leaves;
  };

  // `owned`: the run itself when the window is to take its blocks (no copies), else none.
  RunPrep(const std::vector<Block>& run, std::vector<Block>* owned, const chain::ProducerGate& gate,
          std::vector<Hash32>& hashes)
      : run_(run), owned_(owned), gate_(gate), hashes_(hashes), checks_(run.size()), events_(run.size()),
        views_(run.size()),
        offsets_(run.size() + 1), copies_(owned ? 0 : run.size()),
        done_(std::make_unique<std::atomic<bool>[]>(run.size())) {
    for (size_t k = 0; k < run.size(); ++k) offsets_[k + 1] = offsets_[k] + run[k].transition.mutations.size();
    take_leaf_room(offsets_.back());
    const int helpers = std::min<int>(run_arena().max_concurrency() - 1, int(run.size()) - 1);
    if (helpers <= 0) return;
    // One task goes from here and the first thread that takes it starts the others: the
    // committing thread wakes one helper, not all of them, and gets back to its blocks.
    run_arena().execute([&] {
      tasks_.run([this, helpers] {
        for (int i = 1; i < helpers; ++i)
          tasks_.run([this] {
            while (claim_one()) {
            }
          });
        while (claim_one()) {
        }
      });
    });
  }
  RunPrep(const RunPrep&) = delete;
  RunPrep& operator=(const RunPrep&) = delete;
  // Waits for the tasks however the run ends; their failure, if any, was rethrown by
  // ready() or finish() already.
  ~RunPrep() {
    next_.store(run_.size());
    try {
      wait_tasks();
    } catch (...) {
    }
    // Kept for the next run unless a run of large blocks made it large.
    if (leaf_room_ * sizeof(Hash32) <= kSpareLeafBytes && leaf_room_ > tl_leaf_room) {
      tl_leaves = std::move(leaves_);
      tl_leaf_room = leaf_room_;
    }
  }

  // Block k's hash, header check, events check and leaves, done by now, by this call or,
  // when another thread holds block k, worked out again here.
  Ready ready(size_t k) {
    for (;;) {
      if (failed_.load(std::memory_order_acquire)) finish();
      if (done_[k].load(std::memory_order_acquire)) return {&hashes_[k], &checks_[k], &events_[k], &views_[k]};
      // Blocks are claimed in order: while k is unclaimed the next claim is k or before it.
      if (next_.load(std::memory_order_relaxed) <= k) {
        claim_one();
        continue;
      }
      own_hash_ = chain::header_hash(run_[k]);
      own_check_ = header_check(run_[k], own_hash_);
      own_events_ = chain::check_events(run_[k]);
      own_leaves_ = ormek_state::precompute_leaves(run_[k].transition);
      own_view_ = own_leaves_.view();
      return {&own_hash_, &own_check_, &own_events_, &own_view_};
    }
  }
  // All blocks done; after a task's exception the rest are left and it is rethrown.
  void finish() {
    while (!failed_.load(std::memory_order_acquire) && claim_one()) {
    }
    if (failed_.load(std::memory_order_acquire)) next_.store(run_.size());
    wait_tasks();
    if (error_) std::rethrow_exception(error_);
  }
  // The block the window keeps: the run's own when the caller gave it up, else the copy.
  Block& copy(size_t k) { return owned_ ? (*owned_)[k] : *copies_[k]; }
  // Starts loading what the commit of block k reads first, its mutations and, once a
  // task has made them, its leaves: another thread wrote or last read them, so without
  // this every first touch waits on memory while the commit before it could run. Of a
  // mutation the line it starts in and the one holding its kind (its last byte).
  void prefetch(size_t k) const {
    if (k >= run_.size()) return;
    const auto& ms = run_[k].transition.mutations;
    for (size_t i = 0; i < std::min<size_t>(ms.size(), kPrefetchMutations); ++i) {
      const char* m = reinterpret_cast<const char*>(&ms[i]);
      __builtin_prefetch(m, 0, 3);
      __builtin_prefetch(m + sizeof(ms[i]) - 1, 0, 3);
    }
    if (done_[k].load(std::memory_order_acquire)) {
      const auto& leaves = views_[k].leaves;
      const char* c = reinterpret_cast<const char*>(leaves.data());
      const size_t bytes = std::min<size_t>(leaves.size(), kPrefetchMutations) * sizeof(leaves[0]);
      for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(c + off, 0, 3);
    }
  }

 private:
  // The runs' own arena, above the pool's other work: the committing thread is the run's
  // serial part, so the blocks ahead of it go first, and a batch check (the next
  // answer's, on a request task) gets the pool threads back as soon as they are done.
  static tbb::task_arena& run_arena() {
    static tbb::task_arena arena(tbb::task_arena::automatic, 1, tbb::task_arena::priority::high);
    return arena;
  }
  // A block with more mutations than this has other costs than its first touches.
  static constexpr size_t kPrefetchMutations = 64;
  // The leaf buffer a committing thread keeps between runs: room for a 512-block answer
  // of blocks of some 500 mutations; a larger one is freed with its run.
  static constexpr size_t kSpareLeafBytes = size_t(8) << 20;
  static thread_local std::unique_ptr<Hash32[]> tl_leaves;
  static thread_local size_t tl_leaf_room;
  // Room for `n` leaves: this thread's spare buffer when it is large enough. Left
  // uninitialised: every slot is written by the task that does its block.
  void take_leaf_room(size_t n) {
    if (tl_leaves && tl_leaf_room >= n) {
      leaves_ = std::move(tl_leaves);
      leaf_room_ = tl_leaf_room;
      tl_leaf_room = 0;
      return;
    }
    leaves_.reset(new Hash32[std::max<size_t>(n, 1)]);
    leaf_room_ = std::max<size_t>(n, 1);
  }
  // Isolated: waiting here, this thread takes no other run's tasks.
  void wait_tasks() {
    run_arena().execute([&] { tbb::this_task_arena::isolate([&] { tasks_.wait(); }); });
  }

  std::optional<chain::CheckResult> header_check(const Block& b, const Hash32& hash) const {
    if (b.header.sig_scheme == ormek_header::SigScheme::Ed25519Hot && b.header.height != 0)
      return chain::check_header(b, gate_, &hash);
    return std::nullopt;
  }

  bool claim_one() {
    const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= run_.size()) return false;
    chain::run_hook(chain::RunHook::kClaimed, i);
    try {
      const Block& b = run_[i];
      hashes_[i] = chain::header_hash(b);
      checks_[i] = header_check(b, hashes_[i]);
      events_[i] = chain::check_events(b);
      views_[i] = ormek_state::precompute_leaves_into(
          b.transition, std::span<Hash32>(leaves_.get() + offsets_[i], offsets_[i + 1] - offsets_[i]));
      if (!owned_) copies_[i].emplace(b);
    } catch (...) {
      std::lock_guard lk(error_mu_);
      if (!error_) error_ = std::current_exception();
      failed_.store(true, std::memory_order_release);
    }
    done_[i].store(true, std::memory_order_release);
    return true;
  }

  const std::vector<Block>& run_;
  std::vector<Block>* owned_;
  const chain::ProducerGate& gate_;
  std::vector<Hash32>& hashes_;
  std::vector<std::optional<chain::CheckResult>> checks_;
  std::vector<chain::CheckResult> events_;
  std::vector<ormek_state::PrecomputedView> views_;  // into leaves_
  std::vector<size_t> offsets_;                      // block k's leaves: [offsets_[k], offsets_[k + 1])
  std::unique_ptr<Hash32[]> leaves_;
  size_t leaf_room_ = 0;
  std::vector<std::optional<Block>> copies_;  // made by the task that did the block: none before
  std::unique_ptr<std::atomic<bool>[]> done_;
  std::atomic<size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::mutex error_mu_;
  std::exception_ptr error_;
  tbb::task_group tasks_;
  // The committing thread's own work on a block another thread holds.
  Hash32 own_hash_{};
  std::optional<chain::CheckResult> own_check_;
  chain::CheckResult own_events_;
  ormek_state::PrecomputedLeaves own_leaves_;
  ormek_state::PrecomputedView own_view_;
};

thread_local std::unique_ptr<Hash32[]> RunPrep::tl_leaves;
thread_local size_t RunPrep::tl_leaf_room = 0;

// `owned`: the run itself when the window takes its blocks, else none (copies are made).
ChainTip::RunOutcome apply_run_in_order(ChainTip& tip, const std::vector<Block>& run, std::vector<Block>* owned,
                                        ormek_state::MasterSchedule schedule, const chain::ProducerGate& gate) {
  ChainTip::RunOutcome out;
  out.hashes.resize(run.size());
  // Block k commits as soon as its own hash and check are in (and its parent's hash, for
  // the parent check), while the pool works on the blocks after it. Schemes other than
  // Ed25519 are checked here in order, so a failure still stops at its block.
  RunPrep prep(run, owned, gate, out.hashes);
  const uint64_t start = tip.next_height();
  Hash32 parent = tip.expected_parent();
  // The run commits on the tip's own ledger, undoably: a copy would freeze every node of
  // its maps, and each node the run then writes would be copied once more. Until the
  // whole run has passed, the undo can put the ledger back as it was (on a refusal, or
  // when anything throws), so the tip is unchanged unless the run is applied.
  std::optional<ormek_state::CommitUndo> undo;
  std::optional<Hash32> pool_root;  // the ledger's shielded pool root, once computed
  for (size_t k = 0; k < run.size(); ++k) {
    chain::run_hook(chain::RunHook::kBeforeReady, k);
    const auto r = prep.ready(k);
    prep.prefetch(k + 1);
    auto c = *r.check ? std::move(**r.check) : chain::check_header(run[k], gate, r.hash);
    if (c.ok()) c = chain::check_continuity(run[k], start + k, parent, schedule);
    // The single road's order: the header, continuity, then the commit, whose first step
    // is the events check (its verdict made ahead).
    if (c.ok()) c = *r.events;
    if (c.ok()) {
      if (!undo) undo.emplace(tip.state);
      c = chain::commit_events_checked_ahead(tip.state, run[k], start + k, schedule, r.leaves, &pool_root);
    }
    if (!c.ok()) {
      chain::run_hook(chain::RunHook::kRefused, k);
      prep.finish();  // every hash of the run goes back, applied or not
      if (undo) undo->undo();  // the ledger may hold a partial commit
      undo.reset();
      out.failed_at = k;
      for (size_t j = 0; j < k; ++j) {
        auto again = tip.apply_with_schedule(std::move(prep.copy(j)), schedule, gate);
        if (!again.ok()) {
          out.error = chain::ChainError{"re-applying a prefix that had just passed", again.error().to_string()};
          const uint64_t now = tip.next_height();
          out.applied = now > start ? size_t(now - start) : 0;
          return out;
        }
      }
      out.applied = k;
      out.error = std::move(c).error();
      return out;
    }
    parent = *r.hash;
    chain::run_hook(chain::RunHook::kCommitted, k);
  }
  prep.finish();
  if (undo) undo->keep();
  for (size_t k = 0; k < run.size(); ++k) tip.push_applied(std::move(prep.copy(k)), out.hashes[k]);
  out.applied = run.size();
  return out;
}

}  // namespace

ChainTip::RunOutcome ChainTip::apply_run_with_schedule(const std::vector<Block>& run,
                                                       ormek_state::MasterSchedule schedule,
                                                       const chain::ProducerGate& gate) {
  // Isolated: while this thread waits for the run's own pool tasks it takes none of the
  // pool's other work (another caller's batch check), which would hold up the commit.
  RunOutcome out;
  tbb::this_task_arena::isolate([&] { out = apply_run_in_order(*this, run, nullptr, schedule, gate); });
  return out;
}

ChainTip::RunOutcome ChainTip::apply_run_with_schedule(std::vector<Block>&& run, ormek_state::MasterSchedule schedule,
                                                       const chain::ProducerGate& gate) {
  RunOutcome out;
  tbb::this_task_arena::isolate([&] { out = apply_run_in_order(*this, run, &run, schedule, gate); });
  return out;
}

ChainTip ChainTip::fork_for_frontier() const {
  if (blocks.empty()) return *this;
  ChainTip fork;
  fork.state = state;
  fork.blocks.push_back(blocks.back());
  fork.base_height = tip_height();
  fork.tip_hash = tip_hash;
  return fork;
}

std::optional<std::string> apply_committed(ChainTip& tip, Block&& block) {
  const uint64_t h = tip.next_height();
  if (block.header.height != h)
    return "block height mismatch: chain expects " + std::to_string(h) + ", block claims " +
           std::to_string(block.header.height);
  if (block.header.parent_hash != tip.expected_parent())
    return "parent_hash mismatch: chain tip is " + vesk_core::hex_encode(ByteSpan(tip.expected_parent()).first(4)) +
           "\xE2\x80\xA6, block parent is " + vesk_core::hex_encode(ByteSpan(block.header.parent_hash).first(4)) +
           "\xE2\x80\xA6";
  if (block.transition.at_height != h)
    return "transition height mismatch with header: header=" + std::to_string(h) +
           ", transition=" + std::to_string(block.transition.at_height);
  OrmekState next = tip.state;
  auto roots = ormek_state::commit_state_transition_with_master_schedule(next, block.transition, h,
                                                                          ormek_state::MASTER_WALLET_ROTATIONS);
  if (!roots.ok()) return "state commit failed: " + roots.error().message();
  const auto& r = *roots;
  if (r.wallet_state_root != block.header.wallet_state_root || r.dex_state_root != block.header.dex_state_root ||
      r.event_log_root != block.header.event_log_root || r.contract_state_root != block.header.contract_state_root)
    return "STATE DIVERGENCE at height " + std::to_string(h) + " \xE2\x80\x94 local roots != header roots";
  tip.state = std::move(next);
  const Hash32 hash = block.hash();
  tip.push_applied(std::move(block), hash);
  return std::nullopt;
}

namespace {

// What the replay door's prepare makes of a block on its decoding thread: each a pure
// function of the block and the replay's gate.
struct DoorNote final : BlockNote {
  Hash32 hash{};
  chain::CheckResult header;  // precheck and producer gate
  uint64_t activation = 0;    // the precheck's setting (per thread) it was made under
  chain::CheckResult events;
  ormek_state::PrecomputedLeaves leaves;
};

// The replay door on the calling thread: the block handed over now with its note, and the
// shielded pool root of the ledger the door's last commit left, so that a block leaving
// the pool alone does not compute it again. The root is taken only for the tip the door
// left it on, while that tip still ends at the block the door committed; any other apply
// through the door drops it.
struct DoorTurn {
  const Block* block = nullptr;
  const DoorNote* note = nullptr;
  std::optional<Hash32> pool_root;
  const ChainTip* pool_root_tip = nullptr;
  Hash32 pool_root_at{};  // the tip hash whose ledger has that root
};

std::unique_ptr<BlockNote> note_block(const Block& block, const chain::ProducerGate& gate) {
  auto n = std::make_unique<DoorNote>();
  n->hash = block.hash();
  n->activation = ormek_header::shielded_pool_root_activation_height();
  n->header = chain::check_header(block, gate);
  n->events = chain::check_events(block);
  n->leaves = ormek_state::precompute_leaves(block.transition);
  return n;
}

// apply_with_schedule's door with the verdicts of `note`, in its order: header, continuity,
// events, commit. The block is taken only when it is applied.
chain::CheckResult apply_noted(ChainTip& tip, Block& block, const DoorNote& note, const chain::ProducerGate& gate,
                               DoorTurn& turn) {
  const auto schedule = ormek_state::MASTER_WALLET_ROTATIONS;
  const uint64_t h = tip.next_height();
  if (note.activation == ormek_header::shielded_pool_root_activation_height()) {
    if (!note.header.ok()) return note.header;
  } else if (auto c = chain::check_header(block, gate); !c.ok()) {
    return c;
  }
  if (auto c = chain::check_continuity(block, h, tip.expected_parent(), schedule); !c.ok()) return c;
  if (!note.events.ok()) return note.events;
  std::optional<Hash32> pool_root;
  if (turn.pool_root && turn.pool_root_tip == &tip && tip.tip_hash == turn.pool_root_at) pool_root = turn.pool_root;
  turn.pool_root.reset();
  OrmekState next = tip.state;
  const auto view = note.leaves.view();
  if (auto c = chain::commit_events_checked_ahead(next, block, h, schedule, &view, &pool_root); !c.ok()) return c;
  tip.state = std::move(next);
  tip.push_applied(std::move(block), note.hash);
  turn.pool_root = pool_root;
  turn.pool_root_tip = &tip;
  turn.pool_root_at = note.hash;
  return {};
}

}  // namespace

ReplayDoor replay_door(chain::ProducerGate gate) {
  auto shared = std::make_shared<const chain::ProducerGate>(std::move(gate));
  auto turn = std::make_shared<DoorTurn>();
  ReplayDoor door;
  door.apply = [shared, turn](ChainTip& tip, Block&& block) -> std::optional<std::string> {
    const DoorNote* note = turn->block == &block ? turn->note : nullptr;
    turn->block = nullptr;  // a note serves one apply of the block it came with
    turn->note = nullptr;
    if (!note) turn->pool_root.reset();
    auto r = note ? apply_noted(tip, block, *note, *shared, *turn)
                  : tip.apply_with_schedule(std::move(block), ormek_state::MASTER_WALLET_ROTATIONS, *shared);
    if (!r.ok()) return r.error().to_string();
    return std::nullopt;
  };
  door.prepare.prepare = [shared](const Block& block) { return note_block(block, *shared); };
  door.prepare.handing = [turn](const Block* block, const BlockNote* note) {
    turn->block = block;
    turn->note = dynamic_cast<const DoorNote*>(note);
  };
  return door;
}

}  // namespace ormek_pipeline::block
