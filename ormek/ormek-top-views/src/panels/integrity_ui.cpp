/*
 * Compares the local chain's block hashes with those of the producer and other published nodes at
 * equal height, and shows the verdict as a four-line card and a log line. A background thread
 * fetches the answers, the read functions parse them, and run_pass compares them and folds the
 * results into one state guarded by a mutex. A mark for each node remembers the highest height
 * compared, so a pass looks only at newer blocks up to the certified height. The shielded pool
 * root is checked separately, and only when both sides report the same height. Drawing and logging
 * work on copies of the state, so neither holds the lock while formatting.
 */
#include "ormek_top_views/integrity_ui.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "lenient_json.hpp"
#include "ormek_block_store/reader.hpp"
#include "ormek_top_base/build_info.hpp"
#include "ormek_top_views/console_glyphs.hpp"
#include "ormek_top_views/heroes.hpp"
#include "ormek_top_views/tabs_ui.hpp"
#include "ormek_top_base/log.hpp"
#include "panel_text.hpp"
#include "panel_thread.hpp"
#include "vesk_core/text.hpp"
#include "vesk_http_client/client.hpp"
#include "ormek_top_host/node.hpp"

namespace ormek_top::integrity_ui {

namespace {

using namespace std::chrono_literals;
using lenient::Json;
namespace pt = panel_text;

constexpr auto kRequestTimeout = 8s;
constexpr size_t kMaxBody = size_t(4) << 20;
// Monitor files may be four times the size of a node answer, and this limit is handed to the HTTP
// client itself, whereas kMaxBody is checked on the body already received.
constexpr size_t kMaxMonitorBody = size_t(16) << 20;
constexpr std::string_view kEpsilon = "epsilon";
constexpr std::string_view kDefaultMonitor = "https://dl.ormek.network/downloads/ormek-integrity.json";

// The mutex guards the state only; the network requests and chain reads of a pass run without it.
struct Globals {
  std::mutex mu;
  IntegrityState state;
  panel_thread::PanelThread thread;
};
Globals& g() {
  static Globals* v = new Globals();  // never destroyed: readers may outlive main's locals
  return *v;
}

// The high half of each byte comes first, so the byte 0x0A gives "0a". The digits are lower case,
// like the hashes the readers keep.
std::string hex_of(const uint8_t* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

// The map is ordered by height, so its first entry is the oldest one. Afterwards at most
// kMaxHeightsPerNode entries are left.
void keep_newest(HashMap& m) {
  while (m.size() > kMaxHeightsPerNode) m.erase(m.begin());
}

// A node answer's body: none when the request failed or the body is over 4 MiB.
std::optional<std::string> get_body(const std::string& url) {
  auto r = interfaces::node().http_get(url, std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout), {});
  if (!r.ok() || r.value().body.size() > kMaxBody) return std::nullopt;
  return std::move(r.value().body);
}

// The marks and the rate sample are working data of the refresher, so a display copy leaves them
// out. Such a copy must not be written back as the state, or comparison would begin again from
// height 0.
IntegrityState display_copy(const IntegrityState& s) {
  IntegrityState c = s;
  c.compared_to.clear();
  c.rate_sample_at.reset();
  c.rate_sample_height = 0;
  return c;
}

// Keeps a smoothed number of blocks per second, which the card uses to estimate when the gate is
// reached.
void update_rate(IntegrityState& st, uint64_t height, Instant now) {
  const double elapsed = st.rate_sample_at ? std::chrono::duration<double>(now - *st.rate_sample_at).count() : 0.0;
  // The first sample has no predecessor and so sets no rate. Intervals under 5 s are too short for
  // a steady figure, and a height that went down would wrap the unsigned difference.
  if (elapsed >= 5.0 && height >= st.rate_sample_height) {
    const double fresh = double(height - st.rate_sample_height) / elapsed;
    // A new figure counts for 30 percent: a rate of 1.0 followed by 20 blocks in 10 s gives 0.7 ×
    // 1.0 + 0.3 × 2.0 = 1.3. Without an earlier rate the new figure is taken whole.
    st.rate = st.rate <= 0 ? fresh : 0.7 * st.rate + 0.3 * fresh;
  }
  // The sample moves forward even when it gave no rate, so after a drop in height the next
  // measurement starts from the lower value.
  st.rate_sample_at = now;
  st.rate_sample_height = height;
}

}  // namespace

std::mutex& cell() { return g().mu; }
// Returns the live state without locking; hold cell() while using the reference.
IntegrityState& state_for_tests() { return g().state; }
// Takes the lock itself, so calling it while holding cell() would deadlock.
void reset_for_tests() {
  std::lock_guard lk(g().mu);
  g().state = IntegrityState{};
}

IntegrityState snapshot() {
  std::lock_guard lk(g().mu);
  return display_copy(g().state);
}

// Returns none instead of waiting when the refresher holds the lock.
std::optional<IntegrityState> try_snapshot() {
  std::unique_lock lk(g().mu, std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  return display_copy(g().state);
}

std::string short_(std::string_view s) {
  if (s.size() < 8) return std::string(s);
  size_t cut = 8;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "\u2026";
}

// ------------------------------------------------------------------ readers

std::optional<HashMap> read_recent(std::string_view body) {
  auto doc = lenient::parse(body);
  if (!doc) return std::nullopt;
  const Json* d = lenient::data_of(&*doc);
  const auto* list = lenient::array(d);
  // The list may be the data itself or sit under "blocks" inside it.
  if (!list) list = lenient::array(lenient::member(d, "blocks"));
  if (!list) return std::nullopt;
  HashMap out;
  for (const Json& e : *list) {
    auto h = lenient::u64(lenient::member(&e, "height"));
    const Json* hash = lenient::member(&e, "hash");
    // An entry without a height or a hash rejects the whole answer, so a half-understood list is
    // never compared.
    if (!h || !hash) return std::nullopt;
    if (const auto* t = lenient::text(hash)) {
      out[*h] = pt::lower_ascii(*t);
    } else if (const auto* a = lenient::array(hash)) {
      std::string bytes;
      // A hash may also come as an array of byte values: [10, 255] becomes "0aff". Elements that
      // are not numbers are left out.
      for (const Json& b : *a)
        if (auto v = lenient::u64(&b)) bytes.push_back(static_cast<char>(*v & 0xFF));
      out[*h] = hex_of(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
  }
  keep_newest(out);
  return out;
}

// Takes the height at the top of the data first, then the one inside "certificate"; none when
// neither can be read.
std::optional<uint64_t> read_certified(std::string_view body) {
  auto doc = lenient::parse(body);
  if (!doc) return std::nullopt;
  const Json* d = lenient::data_of(&*doc);
  if (auto h = lenient::u64(lenient::member(d, "height"))) return h;
  return lenient::u64(lenient::member(lenient::member(d, "certificate"), "height"));
}

// The root and a height are required. The other fields fall back to false or 0 when they are
// absent.
std::optional<PoolReading> read_integrity(std::string_view body) {
  auto doc = lenient::parse(body);
  if (!doc) return std::nullopt;
  const Json* d = lenient::data_of(&*doc);
  const auto* root = lenient::text(lenient::member(lenient::member(d, "roots"), "shielded_pool_root"));
  if (!root) return std::nullopt;
  PoolReading p;
  p.root = pt::lower_ascii(*root);
  // The root was put in lower case first, so checking for 0-9 and a-f is enough. Exactly 64 digits
  // are needed, that is 32 bytes.
  if (p.root.size() != 64 ||
      !std::all_of(p.root.begin(), p.root.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  // The height whose state has been applied is preferred, because the root is compared at equal
  // height.
  auto h = lenient::u64(lenient::member(d, "applied_height"));
  if (!h) h = lenient::u64(lenient::member(d, "height"));
  if (!h) return std::nullopt;
  p.height = *h;
  p.in_header = lenient::boolean(lenient::member(d, "shielded_pool_root_in_header")).value_or(false);
  p.activation = lenient::u64(lenient::member(d, "shielded_pool_root_activation_height")).value_or(0);
  const Json* sh = lenient::member(d, "shielded");
  p.notes = lenient::u64(lenient::member(sh, "notes")).value_or(0);
  p.nullifiers = lenient::u64(lenient::member(sh, "nullifiers")).value_or(0);
  return p;
}

// Turns "spine_hashes" into one height-to-hash map for each node name. Unlike read_recent, a
// malformed entry costs only itself and not the whole answer.
std::optional<Monitor> read_monitor(std::string_view body) {
  auto doc = lenient::parse(body);
  if (!doc) return std::nullopt;
  const Json* sp = lenient::member(&*doc, "spine_hashes");
  if (!lenient::is_object(sp)) return std::nullopt;
  Monitor out;
  size_t taken = 0;
  for (const auto& [name, value] : sp->members) {
    if (taken++ == kMaxMonitorNodes) break;  // later names are skipped
    // The node is entered before its entries are read, so a name whose list is empty or unreadable
    // still counts as a node. network_view then finds no height common to all.
    HashMap& list = out[pt::bounded(name)];
    if (const auto* entries = lenient::array(&value)) {
      for (const Json& e : *entries) {
        const auto* pair = lenient::array(&e);
        if (!pair || pair->size() < 2) continue;
        auto h = lenient::u64(&(*pair)[0]);
        const auto* hash = lenient::text(&(*pair)[1]);
        if (h && hash) list[*h] = pt::lower_ascii(*hash);
      }
    }
    keep_newest(list);
  }
  return out;
}

// ------------------------------------------------------------------ fetchers

std::optional<HashMap> fetch_recent(const std::string& base) {
  auto body = get_body(base + "/v1/deruvarav/recent");
  if (!body) return std::nullopt;
  return read_recent(*body);
}

std::optional<uint64_t> fetch_certified(const std::string& base) {
  auto body = get_body(base + "/v1/finality/certificate");
  if (!body) return std::nullopt;
  return read_certified(*body);
}

std::optional<PoolReading> fetch_integrity(const std::string& base) {
  auto body = get_body(base + "/v1/integrity");
  if (!body) return std::nullopt;
  return read_integrity(*body);
}

std::string monitor_url() {
  const char* v = std::getenv("ORMEK_INTEGRITY_MONITOR_URL");
  // An unset variable and an empty one both select the default address.
  return v && *v ? std::string(v) : std::string(kDefaultMonitor);
}

std::optional<Monitor> fetch_monitor() {
  // A client of its own: the file may be larger than a node answer. Only the refresher
  // thread fetches it, one request at a time.
  static std::mutex mu;
  // Created on first use and then kept for later requests. If creation fails it stays empty, so
  // the next pass tries again.
  static std::optional<vesk_http_client::Client> client;
  std::lock_guard lk(mu);
  if (!client) {
    vesk_http_client::ClientOptions o;
    o.timeout = kRequestTimeout;
    o.connect_timeout = std::chrono::milliseconds(5000);
    o.user_agent = "ormek-top/" + std::string(build_info::version());
    o.max_body = kMaxMonitorBody;
    o.allow_private = true;  // the user's own monitor host may be on this machine
    auto c = vesk_http_client::Client::create(std::move(o));
    if (!c.ok()) return std::nullopt;
    client.emplace(std::move(c).value());
  }
  auto r = client->get(monitor_url());
  if (!r.ok()) return std::nullopt;
  return read_monitor(r.value().body);
}

// ------------------------------------------------------------------ comparisons

std::optional<NetworkView> network_view(const Monitor& monitor) {
  if (monitor.empty()) return std::nullopt;
  // A height shared by all nodes must be in the first list too, so searching that one list from
  // its newest end is enough. If one node has 10, 11 and 12 and another has 10 and 11, the result
  // is 11.
  const HashMap& first = monitor.begin()->second;
  std::optional<uint64_t> common;
  for (auto it = first.rbegin(); it != first.rend(); ++it) {
    const uint64_t h = it->first;
    if (std::all_of(monitor.begin(), monitor.end(), [&](const auto& n) { return n.second.count(h) != 0; })) {
      common = h;
      break;
    }
  }
  // Past this point every list holds the common height, which is why the at() calls below cannot
  // throw.
  if (!common) return std::nullopt;
  std::string reference;
  if (auto e = monitor.find(std::string(kEpsilon)); e != monitor.end()) {
    reference = e->second.at(*common);
  } else {
    // Without the reference node the most frequent hash is taken, so the view then shows how many
    // nodes follow the majority.
    std::map<std::string, uint64_t> counts;
    for (const auto& [name, list] : monitor) ++counts[list.at(*common)];
    uint64_t best = 0;
    for (const auto& [text, n] : counts)
      if (n >= best) {  // ascending text order: a tie goes to the greater text
        best = n;
        reference = text;
      }
  }
  NetworkView v;
  v.height = *common;
  v.total = monitor.size();
  // The node that supplied the reference is counted too, so agree is at least 1.
  for (const auto& [name, list] : monitor)
    if (pt::iequal_ascii(list.at(*common), reference)) ++v.agree;
  return v;
}

// Wraps the hosted node and the block store in functions, so that the comparison does not depend
// on where the hashes come from. Without a store, store_best and store_hash answer none and
// store_walk stays unset, which compare_node checks for.
LocalChain LocalChain::of(std::shared_ptr<StoreDbSlot> slot) {
  LocalChain c;
  c.settled_top = [] { return interfaces::node().settled_top(); };
  c.settled_hash = [](uint64_t h) -> std::optional<std::string> {
    auto b = interfaces::node().settled_hash_at(h);
    if (!b) return std::nullopt;
    return hex_of(b->data(), b->size());
  };
  std::optional<vesk_db::Database> db;
  if (slot) db = slot->get();
  if (db) {
    // The reader is shared because each function below captures it; it lives as long as the last
    // of them.
    auto reader = std::make_shared<ormek_block_store::BlockReader>(std::move(*db), 0);
    c.store_best = [reader]() -> std::optional<uint64_t> { return reader->best_height(); };
    c.store_hash = [reader](uint64_t h) { return reader->hash_at_height(h); };
    c.store_walk = [reader](uint64_t first) -> std::function<std::optional<std::string>(uint64_t)> {
      auto walk = std::make_shared<ormek_block_store::BlockReader::HashWalk>(reader->hashes_from(first));
      // The reader is captured along with the walk so that it is still there while the walk is
      // being used.
      return [reader, walk](uint64_t h) { return walk->at(h); };
    };
  } else {
    c.store_best = [] { return std::optional<uint64_t>(); };
    c.store_hash = [](uint64_t) { return std::optional<std::string>(); };
  }
  return c;
}

// The hosted node comes first, and the store is asked only when the node has settled nothing.
// Height 0 means that there is no local chain.
std::pair<uint64_t, std::string_view> local_top(const LocalChain& local) {
  if (const uint64_t h = local.settled_top(); h > 0) return {h, kYourNode};
  if (auto b = local.store_best()) return {*b, kArchive};
  return {0, kArchive};
}

// Works on its arguments alone and changes no shared state, so run_pass can call it without the
// lock. Only heights above prev and up to cap are compared: with prev 100, cap 105 and a list
// reaching 110, that is 101 to 105.
NodeCompare compare_node(const LocalChain& local, uint64_t prev, const std::string& name, const HashMap& theirs,
                         uint64_t cap) {
  NodeCompare c;
  c.name = name;
  c.tip = theirs.empty() ? 0 : theirs.rbegin()->first;
  c.mark = prev;
  // Nothing new is certified. walked stays false, so apply_compare refreshes the tip and leaves
  // the last verdict and the mark alone.
  if (cap <= prev) return c;
  c.walked = true;
  const uint64_t settled = local.settled_top();
  uint64_t last = 0;
  bool verdict = false, any = false;
  const auto from = theirs.upper_bound(prev);
  // The list has nothing inside the range. Leaving before the store walk is created saves opening
  // it for nothing.
  if (from == theirs.end() || from->first > cap) return c;
  // The store is asked for rising heights only: one walk instead of a read per height.
  const auto store_hash = local.store_walk ? local.store_walk(from->first) : local.store_hash;
  for (auto it = from; it != theirs.end() && it->first <= cap; ++it) {
    const uint64_t h = it->first;
    std::optional<std::string> ours;
    std::string_view src;
    // The node's own hash is used up to its settled height. If the node cannot give it, or the
    // height is above that, the store is tried.
    if (settled != 0 && h <= settled) {
      ours = local.settled_hash(h);
      src = kYourNode;
    }
    if (!ours) {
      ours = store_hash(h);
      // A height we do not have is neither a match nor a mismatch. It does not move the mark by
      // itself, so if it is at the end of the range it is tried again on the next pass; a later
      // height that is compared carries the mark past it.
      if (!ours) continue;
      src = kArchive;
    }
    c.source = src;
    ++c.compared;
    // The verdict is overwritten at each height, so the one that remains belongs to the newest
    // height compared. Earlier differences survive in the mismatch count and in last_mismatch.
    verdict = pt::iequal_ascii(*ours, it->second);
    if (!verdict) {
      // The comparison ignores case; what is kept is the stored hash in lower case.
      ++c.mismatches;
      c.last_mismatch = Mismatch{name, h, pt::lower_ascii(*ours), it->second};
    }
    // Moves on after a mismatch as well, so the same difference is counted once and not on every
    // pass.
    c.mark = std::max(c.mark, h);
    last = h;
    any = true;
  }
  // Without a single compared height there is no new check, and the earlier one stays in the
  // state.
  if (any) c.check = NodeCheck{last, c.tip, verdict};
  return c;
}

// Folds one node's result into the state; the caller holds the lock when the state is shared. The
// compared and mismatch totals only grow, while the node's check is replaced.
void apply_compare(IntegrityState& st, const NodeCompare& c) {
  auto n = st.nodes.find(c.name);
  if (!c.walked) {
    // A node with no check yet is not added here, since that would show a verdict for something
    // never compared.
    if (n != st.nodes.end()) n->second.tip = c.tip;
    return;
  }
  st.compared_to[c.name] = c.mark;
  st.compared += c.compared;
  st.mismatches += c.mismatches;
  // A pass without differences keeps the previous mismatch, so the card can go on showing it.
  if (c.last_mismatch) st.last_mismatch = c.last_mismatch;
  if (!c.source.empty()) st.source = c.source;
  if (c.check)
    st.nodes[c.name] = *c.check;
  else if (n != st.nodes.end())
    n->second.tip = c.tip;
}

namespace {

// Past kMaxKnownNodes, only the reference and the nodes of the latest monitor answer stay.
void forget_unlisted(IntegrityState& st, const Monitor& monitor) {
  // Both maps are pruned together once either one is over the limit. A forgotten node that returns
  // later begins again with mark 0.
  if (st.nodes.size() <= kMaxKnownNodes && st.compared_to.size() <= kMaxKnownNodes) return;
  const auto unlisted = [&](const auto& entry) { return entry.first != kEpsilon && !monitor.contains(entry.first); };
  std::erase_if(st.nodes, unlisted);
  std::erase_if(st.compared_to, unlisted);
}

}  // namespace

void compare(IntegrityState& st, const LocalChain& local, const std::string& name, const HashMap& theirs,
             uint64_t cap) {
  auto m = st.compared_to.find(name);
  apply_compare(st, compare_node(local, m == st.compared_to.end() ? 0 : m->second, name, theirs, cap));
}

// Returns 1 for equal roots, 0 for different ones and 2 when the heights do not allow a
// comparison.
uint8_t note_pool_compare(IntegrityState& st, const PoolReading& own, const PoolReading& base) {
  // Roots of different heights differ by nature, so they say nothing about a fork. Height 0 is
  // treated as having no reading.
  if (own.height == 0 || own.height != base.height) return 2;
  const bool equal = pt::iequal_ascii(own.root, base.root);
  // A repeated height still gets its answer but is not counted again. Otherwise two nodes standing
  // still would raise the streak on every pass.
  if (st.pool_compared_at == own.height) return equal ? 1 : 0;
  st.pool_compared_at = own.height;
  ++st.pool_compares;
  if (equal) {
    // One equal comparison ends the streak, while the mismatch total stays. The card and the log
    // treat a streak of 3 or more as a real difference.
    st.pool_streak = 0;
    return 1;
  }
  ++st.pool_mismatches;
  ++st.pool_streak;
  st.last_pool_mismatch = PoolMismatch{own.root, own.height, base.root};
  return 0;
}

// Works in three steps: copy the marks under the lock, compare without it, then fold everything in
// under the lock again. If held is given, it receives the time spent inside both locked sections.
// The marks are read in the first step and written in the last, so passes over the same state must
// not overlap.
void run_pass(std::mutex& mu, IntegrityState& st, const PassAnswers& a, const LocalChain& local, Instant now,
              std::chrono::nanoseconds* held) {
  using Clock = std::chrono::steady_clock;
  // Everything that reads the hosted node's status or the block store runs here, before
  // the state lock; under it only the results are folded in.
  const auto [top, top_source] = local_top(local);
  std::map<std::string, uint64_t> marks;
  uint64_t certified = 0;
  Clock::duration in_lock{};
  {
    std::lock_guard lk(mu);
    const auto t = Clock::now();
    marks = st.compared_to;
    certified = st.certified;
    in_lock += Clock::now() - t;
  }
  // If this pass brought no certificate, the height remembered from an earlier one remains the
  // limit.
  if (a.certified) certified = *a.certified;
  // While no certificate has ever been seen, there is no upper limit and every listed height may
  // be compared.
  const uint64_t cap = certified != 0 ? certified : std::numeric_limits<uint64_t>::max();
  auto mark_of = [&](const std::string& n) {
    auto it = marks.find(n);
    return it == marks.end() ? 0 : it->second;
  };

  std::optional<NetworkView> view;
  const HashMap* published = nullptr;
  if (a.monitor) {
    view = network_view(*a.monitor);
    if (auto e = a.monitor->find(std::string(kEpsilon)); e != a.monitor->end()) published = &e->second;
  }
  // The node's own recent blocks override the producer's published list; without them
  // the published list is compared as it is (no copy).
  HashMap merged;
  const HashMap* reference = published;
  if (a.recent) {
    if (published) merged = *published;
    // Where both lists have a height, the node's own answer replaces the published hash.
    for (const auto& [h, hash] : *a.recent) merged[h] = hash;
    keep_newest(merged);
    reference = &merged;
  }

  std::vector<NodeCompare> results;
  // The reference is compared here from the merged list, and the loop below leaves it out.
  // Comparing it twice from the same mark would count its heights double.
  if (reference && !reference->empty())
    results.push_back(compare_node(local, mark_of(std::string(kEpsilon)), std::string(kEpsilon), *reference, cap));
  if (a.monitor)
    for (const auto& [name, list] : *a.monitor)
      if (name != kEpsilon) results.push_back(compare_node(local, mark_of(name), name, list, cap));

  std::lock_guard lk(mu);
  const auto t = Clock::now();
  if (a.base) {
    update_rate(st, a.base->height, now);
    st.pool_base = a.base;
  }
  if (a.own) {
    st.pool_own = a.own;
    // The return value is not needed, because the counters and the streak in the state carry the
    // result.
    if (a.base) (void)note_pool_compare(st, *a.own, *a.base);
  }
  st.local_top = top;
  // Without a local chain the earlier source label stays. A comparison folded in below may replace
  // it with the source it actually used.
  if (top > 0) st.source = top_source;
  if (a.certified) st.certified = *a.certified;
  // A monitor answer without a common height clears the network view, whereas a failed fetch
  // leaves the old one standing.
  if (a.monitor) st.network = view;
  for (const auto& r : results) apply_compare(st, r);
  if (a.monitor) forget_unlisted(st, *a.monitor);
  // A pass counts as an answer only when something was compared: a node whose hash
  // sources fail turns stale instead of keeping an old verdict.
  if ((a.base || a.recent) && !results.empty()) st.last_answer = now;
  // A list with no new heights still leaves a result, so a chain that is merely quiet raises no
  // error. With no results at all, the text depends on whether the base node answered its
  // integrity request.
  if (!results.empty())
    st.error.reset();
  else
    st.error = std::string(a.base ? kNoHashSources : kNoAnswer);
  if (held) *held = std::chrono::duration_cast<std::chrono::nanoseconds>(in_lock + (Clock::now() - t));
}

// ------------------------------------------------------------------ log line

std::string log_line(const IntegrityState& st) {
  // all_of is true for an empty map, so the next line has to test for an empty one first and
  // report WAITING.
  const bool all_ok = std::all_of(st.nodes.begin(), st.nodes.end(), [](const auto& n) { return n.second.ok; });
  // Unlike the card, the log has no word for old or past trouble: it says TRUE even when the
  // mismatch total is above 0.
  const char* verdict = st.nodes.empty() ? "WAITING" : (all_ok && st.pool_streak < 3 ? "TRUE" : "FALSE");
  std::string nodes;
  for (const auto& [name, c] : st.nodes) {
    if (!nodes.empty()) nodes += ' ';
    nodes += fmt::format("{}{}@{}", pt::clean(name), c.ok ? "\u2713" : "\u2717", c.height);
  }
  std::string pool = "pool \u2014";
  if (st.pool_base && !st.pool_own) {
    pool = fmt::format("pool {}@{} ({})", pt::clean(short_(st.pool_base->root)), st.pool_base->height,
                       st.pool_base->in_header ? "in header" : "pre-gate");
  } else if (st.pool_base && st.pool_own) {
    pool = fmt::format("pool {}@{} ours {}@{} cmp {} mism {}{}", pt::clean(short_(st.pool_base->root)),
                       st.pool_base->height, pt::clean(short_(st.pool_own->root)), st.pool_own->height,
                       st.pool_compares, st.pool_mismatches, st.pool_streak >= 3 ? " PERSISTENT" : "");
  }
  return fmt::format("[integrity] {} \u00b7 {} \u00b7 checked {} \u00b7 mismatches {} \u00b7 src {} \u00b7 certified {} \u00b7 {}",
                     verdict, nodes, st.compared, st.mismatches, st.source, st.certified, pool);
}

// ------------------------------------------------------------------ thread

void spawn(const std::string& api_base, const std::shared_ptr<StoreDbSlot>& store_db) {
  // The base address and the store slot are captured by value, so the thread does not depend on
  // the caller's variables.
  g().thread.start_once("integrity", [base = api_base, slot = store_db](panel_thread::PanelThread& t) {
    auto last_log = std::optional<Instant>();
    while (!t.stopping()) {
      PassAnswers a;
      // The hosted node's base as its host set it (never in this process's environment):
      // its own finality certificate caps the comparison, the network's when there is none.
      const std::string own = interfaces::node().api();
      if (!own.empty()) a.certified = fetch_certified(own);
      // A stop is checked for before each further request, because a single one may take up to the
      // 8 s timeout.
      if (!t.stopping() && !a.certified) a.certified = fetch_certified(base);
      if (!t.stopping()) a.recent = fetch_recent(base);
      if (!t.stopping()) a.monitor = fetch_monitor();
      if (!t.stopping()) a.base = fetch_integrity(base);
      if (!t.stopping() && !own.empty()) a.own = fetch_integrity(own);
      if (t.stopping()) break;
      // The chain view is built anew for each pass, so a store that appears in the slot later is
      // picked up.
      run_pass(g().mu, g().state, a, LocalChain::of(slot), std::chrono::steady_clock::now());
      const Instant now = std::chrono::steady_clock::now();
      // Passes come about every 10 s, but a log line is written on the first pass and then at most
      // once a minute.
      if (!last_log || now - *last_log >= 60s) {
        ormek_top_base::log_line(log_line(snapshot()));
        last_log = now;
      }
      if (!t.sleep_for(10s)) break;
    }
  });
}

void stop() { g().thread.stop(); }
void request_stop() { g().thread.request_stop(); }

// ------------------------------------------------------------------ card

namespace {

using ormek_top_term::Color;
using ormek_top_term::Line;
using ormek_top_term::Span;
using ormek_top_term::Style;


Span in(std::string t, Color c) { return Span(std::move(t), Style{}.with_fg(c)); }
Span dim(std::string t) { return in(std::move(t), tabs_ui::kDim); }

// Counts whole seconds, rounded down. A time that is not in the past gives 0, since a negative
// duration would become a huge unsigned number.
uint64_t whole_secs_since(Instant then, Instant now) {
  if (now <= then) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
}

}  // namespace

std::string gate_eta(uint64_t remaining, double rate) {
  // The negated test also catches NaN, for which every comparison is false. Zero and negative
  // rates end here too, so the division below is sound.
  if (!(rate > 0) || !std::isfinite(rate)) return "\u2014";
  const double secs = double(remaining) / rate;
  // The units change early enough to keep the figures readable: 1,200 blocks at 0.5 per second are
  // 2,400 s, shown as "~40m". Hours begin at 90 minutes and days at 48 hours.
  if (secs < 90) return fmt::format("~{}s", std::llround(secs));
  if (secs < 5400) return fmt::format("~{}m", std::llround(secs / 60));
  if (secs < 172800) return fmt::format("~{:.0f}h", secs / 3600);
  return fmt::format("~{:.1f}d", secs / 86400);
}

// Builds the card from a copy of the state and the given time alone, without locks or requests.
// The badge conditions run from most to least serious, and the first that holds decides the word.
ormek_top_term::Paragraph card_of(const IntegrityState& st, Instant now) {
  using tabs_ui::group;
  const std::string ok_mark = console_glyphs::sa("\u2713"), bad_mark = console_glyphs::sa("\u2717");
  const bool any_bad = std::any_of(st.nodes.begin(), st.nodes.end(), [](const auto& n) { return !n.second.ok; });
  std::string word;
  Color badge;
  if (st.nodes.empty()) {
    word = "WAITING", badge = tabs_ui::kDim;
  } else if (any_bad || st.pool_streak >= 3) {
    // A difference outranks age: an old FALSE stays FALSE instead of turning into STALE.
    word = "FALSE", badge = tabs_ui::kRed;
  } else if (st.last_answer && whole_secs_since(*st.last_answer, now) >= 61) {
    // Whole seconds are compared, so an answer may be just under 61 s old and still count as
    // fresh.
    word = "STALE", badge = tabs_ui::kAmber;
  } else if (st.mismatches > 0) {
    // Every node agrees at its newest compared height, but a difference was counted earlier, so
    // the badge does not return to plain TRUE.
    word = "TRUE NOW", badge = tabs_ui::kAmber;
  } else {
    word = "TRUE", badge = tabs_ui::kMint;
  }

  Line l1(Span(" " + word + " ", Style{}.with_fg(tabs_ui::kCard).with_bg(badge).bold()));
  if (!st.nodes.empty()) {
    const auto agree = std::count_if(st.nodes.begin(), st.nodes.end(), [](const auto& n) { return n.second.ok; });
    const std::string age = st.last_answer ? fmt::format("{}s ago", whole_secs_since(*st.last_answer, now)) : "\u2014";
    l1.spans.push_back(dim(fmt::format("  {}/{} nodes agree \u00b7 checked {} \u00b7 mismatch {} \u00b7 {}", agree,
                                       st.nodes.size(), group(st.compared), group(st.mismatches), age)));
  } else if (st.local_top == 0) {
    l1.spans.push_back(dim("  your node holds no recent blocks yet \u2014 compared once it reaches the newest 512"));
  } else if (!st.network || st.network->height <= st.local_top + 512) {
    // With the local top at 1,000 and the network at 1,500, the gap fits into 512 and this text is
    // shown. At 2,000 the chain is still syncing and the line below gives both heights.
    l1.spans.push_back(dim("  your node is near the tip \u2014 first comparison on the next pass"));
  } else {
    l1.spans.push_back(dim(fmt::format("  your node is syncing: {} of {} \u2014 compared once it reaches the newest 512",
                                       group(st.local_top), group(st.network->height))));
  }
  // This part compares the published nodes with each other, so it can be filled in before the
  // local chain has anything to compare.
  if (st.network)
    l1.spans.push_back(in(fmt::format("  \u00b7 network: {} of {} agree at {}", st.network->agree, st.network->total,
                                      group(st.network->height)),
                          st.network->agree == st.network->total ? tabs_ui::kMint : tabs_ui::kRed));
  if (st.error) l1.spans.push_back(in("  " + *st.error, tabs_ui::kRed));

  Line l2(dim("you  "));
  l2.spans.push_back(in(st.local_top == 0 ? "no local chain yet" : "h " + group(st.local_top), tabs_ui::kCyan));
  l2.spans.push_back(dim(fmt::format("  src {}   certified \u2264 {}", st.source.empty() ? "\u2014" : st.source,
                                     st.certified == 0 ? "\u2014" : group(st.certified))));
  if (st.pool_base) {
    const auto& b = *st.pool_base;
    if (!b.in_header && b.height < b.activation) {
      const uint64_t remaining = b.activation - b.height;
      l2.spans.push_back(dim(fmt::format("  gate {} in {} blk {}", group(b.activation), group(remaining),
                                         gate_eta(remaining, st.rate))));
    } else {
      l2.spans.push_back(in("  5th root in header " + ok_mark, tabs_ui::kMint));
    }
  }

  Line l3;
  for (const auto& [name, c] : st.nodes) {
    l3.spans.push_back(in(fmt::format("{} {} ", name, c.ok ? ok_mark : bad_mark), c.ok ? tabs_ui::kMint : tabs_ui::kRed));
    l3.spans.push_back(dim(group(c.height) + "  "));
  }
  if (st.nodes.empty())
    l3.spans.push_back(dim("comparing our hash against the producer and its followers at equal height\u2026"));

  Line l4;
  // The last line has room for one subject: a block mismatch comes first, then a lasting pool
  // difference, then the present pool reading, and otherwise a short explanation.
  if (st.last_mismatch) {
    const auto& m = *st.last_mismatch;
    l4.spans.push_back(in("last mismatch ", tabs_ui::kRed));
    l4.spans.push_back(
        dim(fmt::format("{} @ {}: ours {} theirs {}", m.node, group(m.height), short_(m.ours), short_(m.theirs))));
  } else if (st.pool_streak >= 3 && st.last_pool_mismatch) {
    const auto& m = *st.last_pool_mismatch;
    l4.spans.push_back(in("5th root DIFFERS ", tabs_ui::kRed));
    l4.spans.push_back(dim(fmt::format("@ {} \u00d7{}: ours {} epsilon {} \u2014 the pool forks at the gate",
                                       group(m.height), st.pool_streak, short_(m.own_root), short_(m.base_root))));
  } else if (st.pool_base) {
    const auto& b = *st.pool_base;
    l4.spans.push_back(in("5th root ", tabs_ui::kAmber));
    l4.spans.push_back(dim(fmt::format("pool {} @ {} {}", short_(b.root), group(b.height),
                                       b.in_header ? "committed" : "live\u00b7pre-gate")));
    if (!st.pool_own) {
      l4.spans.push_back(dim("  ours \u2014 (F runs a node and compares)"));
    } else if (st.pool_own->height != 0 && st.pool_own->height == b.height) {
      // Compared afresh from the two readings, so a single difference is visible here before the
      // streak reaches 3 and turns the badge red.
      const bool eq = pt::iequal_ascii(st.pool_own->root, b.root);
      l4.spans.push_back(in(eq ? "  " + ok_mark + " ours equal" : "  " + bad_mark + " ours differ", eq ? tabs_ui::kMint : tabs_ui::kRed));
    } else {
      l4.spans.push_back(dim("  \u00b7 ours at another height"));
    }
    if (st.pool_compares > 0)
      l4.spans.push_back(dim(fmt::format(" ({} cmp \u00b7 {} mism)", group(st.pool_compares), group(st.pool_mismatches))));
  } else {
    l4.spans.push_back(dim("equal hash at equal height \u21d2 equal header \u21d2 equal state roots (exact, no race)"));
  }

  ormek_top_term::Paragraph p;
  p.text.lines = {std::move(l1), std::move(l2), std::move(l3), std::move(l4)};
  p.block = heroes::card_block(console_glyphs::sa(" \u25c8 DATA INTEGRITY"), tabs_ui::kCyan);
  return p;
}

ormek_top_term::Paragraph render_card(const app::App&) {
  // The frame never waits for the refresher: a busy lock keeps the last copy.
  static std::mutex last_mu;
  // Until the first copy succeeds this is an empty state, which is drawn as WAITING.
  static IntegrityState last;
  std::lock_guard lk(last_mu);
  if (auto s = try_snapshot()) last = std::move(*s);
  // The time is taken anew for each frame, so the shown age keeps growing even while an old copy
  // is drawn.
  return card_of(last, std::chrono::steady_clock::now());
}

}  // namespace ormek_top::integrity_ui
