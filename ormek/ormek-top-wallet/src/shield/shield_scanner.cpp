// The note scanner's cycle: the anchor, the consistency checks against what was scanned
// before, the pages of every unfinished epoch (tags frame first, whole-rest pages when the
// tags endpoint fails), the nullifier list and the summary.
#include <tbb/task_arena.h>

#include <memory>
#include <set>
#include <utility>

#include "ormek_shield/note_cipher.hpp"
#include "ormek_shield/note_v1.hpp"
#include "ormek_shield/wallet_v7.hpp"
#include "ormek_shield_legacy/wallet_v1.hpp"
#include "ormek_state/shielded.hpp"
#include "ormek_top_wallet/shield_scan.hpp"
#include "vesk_core/bytes.hpp"

namespace ormek_top::shield_scan {

namespace v7w = ormek_shield::wallet_v7;

namespace {

// A cycle may not take more pages than this per epoch: every page advances the cursor (the
// readers refuse one that does not), so the bound only stops a node that feeds one leaf
// per page for ever (8192 x this leaves covers any epoch the pool can hold).
constexpr uint64_t kMaxPagesPerEpoch = uint64_t(1) << 20;

std::string trim_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace

struct Generation {
  std::optional<std::string> anchor;
  uint64_t cursor = 0;
  std::map<uint64_t, uint64_t> notes;
  std::map<uint64_t, v7w::OwnedNoteV7> notes_v7;
  bool done = false;
  std::optional<Wire32> last_leaf;
  bool v7 = false;
};

struct ShieldedScanner::State {
  std::string base;
  std::vector<Generation> generations;
  TagsMode tags = TagsMode::Untried;
  std::chrono::steady_clock::time_point tags_failed_at{};
  Wire32 enc_seed{};
  Wire32 account_seed{};
  Wire32 account_v7_seed{};
  std::set<Wire32> spent;
  std::optional<uint64_t> nullifier_count;
  MonoClock clock;

  ~State() {
    vesk_core::secure_wipe(enc_seed);
    vesk_core::secure_wipe(account_seed);
    vesk_core::secure_wipe(account_v7_seed);
  }

  void full_reset() {
    generations.clear();
    spent.clear();
    nullifier_count.reset();
  }

  bool tags_usable() const {
    if (tags != TagsMode::FailedAt) return true;
    return clock() - tags_failed_at >= kTagsRetry;
  }
  void tags_failed() {
    tags = TagsMode::FailedAt;
    tags_failed_at = clock();
  }

  Wire32 scoped_nullifier(uint32_t epoch, uint64_t position, bool v7) const {
    if (v7) {
      const v7w::AccountV7 account(account_v7_seed);
      return v7w::scoped_nullifier_v7(epoch, account.nullifier_at(position).to_wire());
    }
    const ormek_shield::wallet::ShieldedAccount account(account_seed);
    return ormek_state::scoped_nullifier(epoch, ormek_shield::note_v1::to_wire(account.nullifier_at(position)));
  }

  static void store(Generation& g, PageNotes found) {
    for (const auto& [at, value] : found.values) g.notes[at] = value;
    for (auto& [at, note] : found.notes_v7) g.notes_v7[at] = std::move(note);
  }
};

namespace {

struct Cycle {
  const Fetcher& fetch;
  uint64_t bytes = 0;

  std::optional<Fetched> get(const std::string& url) {
    auto got = fetch(url);
    if (got) bytes += got->wire_size;
    return got;
  }
};

enum class LeafCheck { Failed, NoLeaf, Leaf };

struct LeafRead {
  LeafCheck kind = LeafCheck::Failed;
  Wire32 digest{};
};

LeafRead leaf_at(const std::string& base, uint32_t epoch, uint64_t position, Cycle& c) {
  auto got = c.get(base + "/v1/shielded/leaves?epoch=" + std::to_string(epoch) + "&from=" + std::to_string(position) +
                   "&count=1&ciphertexts=0");
  if (!got) return {};
  auto r = read_leaf_answer(*got, position);
  if (!r.ok()) return {};
  if (!*r) return {LeafCheck::NoLeaf, {}};
  return {LeafCheck::Leaf, **r};
}

}  // namespace

ShieldedScanner::ShieldedScanner(std::string_view base, const Wire32& seed, MonoClock clock)
    : s_(std::make_unique<State>()) {
  s_->base = trim_slashes(base);
  s_->enc_seed = s_->account_seed = s_->account_v7_seed = seed;
  s_->clock = clock ? std::move(clock) : MonoClock([] { return std::chrono::steady_clock::now(); });
}

ShieldedScanner::~ShieldedScanner() = default;

bool ShieldedScanner::set_base(std::string_view base) {
  std::string b = trim_slashes(base);
  if (b == s_->base) return false;
  s_->base = std::move(b);
  return true;
}

const std::string& ShieldedScanner::base() const { return s_->base; }
TagsMode ShieldedScanner::tags_mode() const { return s_->tags; }
size_t ShieldedScanner::generation_count() const { return s_->generations.size(); }
uint64_t ShieldedScanner::cursor(uint32_t epoch) const {
  return epoch < s_->generations.size() ? s_->generations[epoch].cursor : 0;
}

std::optional<CycleSummary> ShieldedScanner::cycle(const Fetcher& fetch) {
  State& s = *s_;
  Cycle c{fetch};
  auto anchor_fetched = c.get(s.base + "/v1/shielded/anchor");
  if (!anchor_fetched) return std::nullopt;
  auto anchor = read_anchor_answer(*anchor_fetched);
  if (!anchor.ok()) return std::nullopt;
  const uint32_t highest = anchor->highest_epoch;

  // Consistency with what was scanned before.
  bool reset = s.generations.size() > uint64_t(highest) + 1;
  for (uint32_t e = 0; !reset && e < s.generations.size(); ++e) {
    const auto& g = s.generations[e];
    if (!g.anchor) continue;
    auto it = anchor->sealed.find(e);
    if (it == anchor->sealed.end() || it->second != *g.anchor) reset = true;
  }
  if (reset) s.full_reset();
  while (s.generations.size() < uint64_t(highest) + 1) s.generations.emplace_back();
  if (anchor->v7_epoch) s.generations[*anchor->v7_epoch].v7 = true;

  // Wiped when released (SecretIdentity's own destructor).
  const auto identity = ormek_shield::note_cipher::enc_identity_from_seed(s.enc_seed);

  enum class Epochs { Done, Failed, OtherPool };
  const auto scan_epochs = [&]() -> Epochs {
    for (uint32_t e = 0; e <= highest; ++e) {
      Generation& g = s.generations[e];
      if (g.done) continue;
      const std::string epoch_q = "epoch=" + std::to_string(e);
      // The last leaf seen must still be there: otherwise the pool is another one.
      if (g.cursor > 0) {
        const LeafRead last = leaf_at(s.base, e, g.cursor - 1, c);
        if (last.kind == LeafCheck::Failed) return Epochs::Failed;
        const bool same = last.kind == LeafCheck::NoLeaf ? !g.last_leaf : (g.last_leaf && *g.last_leaf == last.digest);
        if (!same) return Epochs::OtherPool;
      }
      // A tags frame asked for while the frame before it is checked, with its own checks
      // already queued on the pool behind that frame's, so the pool never waits for the
      // next frame's answer; it is taken when the scan reaches its position, and what it
      // holds (also a failed request) is dealt with only then, as if it were asked there.
      struct AskedFrame {
        uint64_t from = 0;
        std::optional<Fetched> got;
        std::optional<ScanResult<TagsAnswer>> answer;
        std::unique_ptr<TagChecks> checks;  // last: stopped before the frame goes
      };
      const auto ask_frame = [&](uint64_t at) {
        auto f = std::make_unique<AskedFrame>();
        f->from = at;
        f->got = c.get(s.base + "/v1/shielded/tags?" + epoch_q + "&from=" + std::to_string(at) +
                       "&count=" + std::to_string(kTagsPageCount));
        if (f->got) f->answer.emplace(read_tags_answer(*f->got, e));
        return f;
      };
      std::unique_ptr<AskedFrame> ahead;
      bool complete = false;
      for (uint64_t pages = 0; !complete; ++pages) {
        if (pages >= kMaxPagesPerEpoch) return Epochs::Failed;
        const uint64_t from = g.cursor;
        bool whole_rest = !s.tags_usable();
        if (!whole_rest) {
          std::unique_ptr<AskedFrame> asked = ahead && ahead->from == from ? std::move(ahead) : ask_frame(from);
          ahead.reset();
          if (!asked->got) return Epochs::Failed;
          auto& answer = *asked->answer;
          if (!answer.ok()) return Epochs::Failed;
          if (answer->kind == TagsAnswer::Kind::Fallback) {
            s.tags_failed();
            whole_rest = true;
          } else {
            const TagFrame& frame = answer->frame;
            s.tags = TagsMode::Working;
            if (frame.from != from) return Epochs::Failed;
            if (!asked->checks) asked->checks = std::make_unique<TagChecks>(frame, identity);
            TagChecks& checks = *asked->checks;
            // The next frame while this one's checks run.
            if (const uint64_t next = frame.from + frame.entries.size(); !frame.entries.empty() && next < frame.total) {
              ahead = ask_frame(next);
              if (ahead->answer && ahead->answer->ok() && (*ahead->answer)->kind == TagsAnswer::Kind::Frame &&
                  (*ahead->answer)->frame.from == next)
                ahead->checks = std::make_unique<TagChecks>((*ahead->answer)->frame, identity);
            }
            // The candidates' ranges are fetched, in order, as soon as the checks have
            // passed far enough that no later candidate can still extend them.
            std::vector<uint64_t> pending;  // the candidates not in a range taken yet
            bool more = true;
            while (more) {
              more = checks.next(pending);
              const auto ranges = candidate_ranges(pending, frame.total);
              size_t final_ranges = ranges.size();
              if (more && !ranges.empty()) {
                const uint64_t decided = frame.from + checks.checked();
                const uint64_t to = ranges.back().to;
                if (decided < to || decided - to < kBlockLeaves) --final_ranges;
              }
              for (size_t i = 0; i < final_ranges; ++i) {
                const LeafRange& r = ranges[i];
                auto page = c.get(s.base + "/v1/shielded/leaves?" + epoch_q + "&from=" + std::to_string(r.from) +
                                  "&count=" + std::to_string(r.to - r.from));
                if (!page) return Epochs::Failed;
                auto taken = read_range_page(*page, e, r.from);
                if (!taken.ok()) return Epochs::Failed;
                // Opened here, between requests: left untried, the envelopes the checks
                // ruled out cost nothing, and a page opened on the pool instead would wait
                // behind the checks of the frames queued ahead and pile up at the end.
                // Isolated, so that while it waits for the pool this thread runs only the
                // page's own openings, never a frame's checks that would hold its requests.
                if (taken->v7) g.v7 = true;
                const TagRuling ruling = checks.ruling(r);
                State::store(g, tbb::this_task_arena::isolate([&] {
                  return page_notes(*taken, g.v7, s.enc_seed, s.account_seed, s.account_v7_seed, &ruling);
                }));
              }
              if (final_ranges > 0) {
                const uint64_t taken_to = ranges[final_ranges - 1].to;
                std::erase_if(pending, [taken_to](uint64_t p) { return p < taken_to; });
              }
            }
            const uint64_t count = frame.entries.size();
            if (count > 0) {
              const LeafRead last = leaf_at(s.base, e, frame.from + count - 1, c);
              if (last.kind == LeafCheck::Failed) return Epochs::Failed;
              if (last.kind == LeafCheck::Leaf) g.last_leaf = last.digest;
            }
            g.cursor = frame.from + count;
            complete = g.cursor >= frame.total;
            if (complete) {
              if (auto it = anchor->sealed.find(e); it != anchor->sealed.end()) {
                g.done = true;
                g.anchor = it->second;
              }
            }
            continue;
          }
        }
        auto page = c.get(s.base + "/v1/shielded/leaves?" + epoch_q + "&from=" + std::to_string(from));
        if (!page) return Epochs::Failed;
        // The envelopes are opened on the pool while this thread reads the answer; what
        // is kept is what opening the page as read gives.
        EarlyOpenings early(page->body, g.v7, s.enc_seed, s.account_v7_seed);
        auto taken = read_rest_page(*page, e, from);
        if (!taken.ok()) return Epochs::Failed;
        if (taken->v7) g.v7 = true;
        State::store(g, early.notes(*taken, g.v7, s.enc_seed, s.account_seed, s.account_v7_seed));
        g.cursor = taken->from + taken->leaves.size();
        if (!taken->leaves.empty()) g.last_leaf = taken->leaves.back();
        complete = g.cursor >= taken->total;
        if (complete) {
          if (auto it = anchor->sealed.find(e); it != anchor->sealed.end()) {
            g.done = true;
            g.anchor = it->second;
          }
        }
      }
    }
    return Epochs::Done;
  };
  const Epochs scanned = scan_epochs();
  if (scanned == Epochs::OtherPool) s.full_reset();
  if (scanned != Epochs::Done) return std::nullopt;

  // Nullifiers: only when the wallet owns notes and the pool's count moved.
  uint64_t owned = 0;
  for (const auto& g : s.generations) owned += g.notes.size();
  if (owned > 0 && !(s.nullifier_count && *s.nullifier_count == anchor->nullifiers)) {
    auto got = c.get(s.base + "/v1/shielded/nullifiers");
    if (!got) return std::nullopt;
    auto list = read_nullifiers_answer(*got);
    if (!list.ok()) return std::nullopt;
    s.spent = std::move(list->spent);
    s.nullifier_count = list->count ? *list->count : anchor->nullifiers;
  }

  CycleSummary out;
  for (uint32_t e = 0; e < s.generations.size(); ++e) {
    const auto& g = s.generations[e];
    for (const auto& [at, value] : g.notes) {
      ++out.notes;
      if (s.spent.count(s.scoped_nullifier(e, at, g.v7))) {
        ++out.spent;
        continue;
      }
      out.balance += value;
      if (g.v7) out.balance_v7 += value;
    }
  }
  out.value_locked = anchor->value_locked;
  out.pool_notes = anchor->notes;
  out.capacity = anchor->capacity;
  out.sealed_epochs = anchor->sealed.size();
  out.registered = anchor->registered;
  out.nullifiers = anchor->nullifiers;
  out.v7_notes = anchor->v7_notes;
  out.bytes = c.bytes;
  out.epoch = uint32_t(anchor->epoch);
  if (anchor->v7_epoch) out.v7_epoch = uint32_t(*anchor->v7_epoch);
  out.view_tags = s.tags == TagsMode::Working;
  return out;
}

std::vector<std::pair<uint32_t, std::vector<v7w::OwnedNoteV7>>> ShieldedScanner::spendable_v7() const {
  std::vector<std::pair<uint32_t, std::vector<v7w::OwnedNoteV7>>> out;
  for (uint32_t e = 0; e < s_->generations.size(); ++e) {
    const auto& g = s_->generations[e];
    if (!g.v7) continue;
    std::vector<v7w::OwnedNoteV7> list;
    for (const auto& [at, note] : g.notes_v7) {
      if (!note.position) continue;
      if (s_->spent.count(s_->scoped_nullifier(e, *note.position, true))) continue;
      list.push_back(note);
    }
    if (!list.empty()) out.emplace_back(e, std::move(list));
  }
  return out;
}

}  // namespace ormek_top::shield_scan
