/*
 * Reads a node's topology, finality certificate and recent blocks on a background thread,
 * condenses them into one NetMap and draws that as a map, a table and a verdict. run_cycle makes
 * its requests without the lock and takes g().mu just to publish into the shared slot.
 * draw_map_tab copies the slot without waiting and draws from the copy. The mismatch streaks
 * belong to the thread and carry over between cycles, because build needs three mismatching reads
 * before it calls a peer different.
 */
#include "ormek_top_views/netmap_ui.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <set>

#include "lenient_json.hpp"
#include "ormek_top_views/console_glyphs.hpp"
#include "ormek_top_views/heroes.hpp"
#include "ormek_top_host/node.hpp"
#include "ormek_top_views/tabs_ui.hpp"
#include "ormek_top_term/layout.hpp"
#include "panel_text.hpp"
#include "panel_thread.hpp"
#include "vesk_core/text.hpp"

namespace ormek_top::netmap_ui {

namespace {

using namespace std::chrono_literals;
using lenient::Json;
namespace pt = panel_text;

// 4 MiB; get_json drops a larger body before parsing it.
constexpr size_t kMaxBody = size_t(4) << 20;
constexpr std::string_view kDefaultProducerHost = "vizaraz";

struct Globals {
  std::mutex mu;
  MapSlot slot;
  panel_thread::PanelThread thread;
};
// Allocated once and not freed, so the mutex and slot stay valid for a thread still running while
// the process exits.
Globals& g() {
  static Globals* v = new Globals();
  return *v;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "ormek-g", one or more digits, "-epsilon", nothing else.
bool is_producer_name(std::string_view n) {
  if (!n.starts_with("ormek-g") || !n.ends_with("-epsilon")) return false;
  // The fixed parts take 7 and 8 characters, so the shortest match has 16: ormek-g1-epsilon leaves
  // the single digit 1.
  const std::string_view mid = n.substr(7, n.size() >= 15 ? n.size() - 15 : 0);
  if (n.size() < 16 || mid.empty()) return false;
  return std::all_of(mid.begin(), mid.end(), is_digit);
}

std::string last_chars(std::string_view s, size_t n) {
  // Code points from the end.
  size_t i = s.size(), count = 0;
  while (i > 0 && count < n) {
    // One byte back, then on over continuation bytes to the lead byte, so a multi-byte character
    // is not cut in half. A text with fewer than n code points comes back whole.
    --i;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    ++count;
  }
  return std::string(s.substr(i));
}

// Splits the address at its slashes and takes the part after ip4 or ip6: /ip4/HOST/tcp/PORT gives
// HOST. A null pointer, a text without a slash or any other leading protocol gives "?".
std::string host_of(const std::string* multiaddr) {
  if (!multiaddr) return "?";
  const std::string_view m = *multiaddr;
  const size_t first = m.find('/');
  if (first == std::string_view::npos) return "?";
  std::vector<std::string_view> parts;
  size_t at = first + 1;
  while (true) {
    const size_t next = m.find('/', at);
    parts.push_back(m.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  if (parts.size() >= 2 && (parts[0] == "ip4" || parts[0] == "ip6")) return std::string(parts[1]);
  return "?";
}

}  // namespace

uint64_t NetMap::missing_signers() const {
  // A committee size that was not read counts like a committee of one, so 3 signers are missing.
  // Zero is raised to 1 for the same result; size 2 gives 2, and from 4 upwards nothing is
  // missing.
  if (!committee_size) return 3;
  const uint64_t k = std::max<uint64_t>(*committee_size, 1);
  return k >= 4 ? 0 : 4 - k;
}

std::mutex& cell() { return g().mu; }
// Hands out the live slot without locking, so a caller has to hold cell() while using the
// reference.
MapSlot& slot_for_tests() { return g().slot; }

MapSlot copy_slot() {
  std::lock_guard lk(g().mu);
  return g().slot;
}

// None means another thread holds the lock at this moment, not that the slot is empty. The copy is
// finished before the lock is released.
std::optional<MapSlot> try_copy_slot() {
  std::unique_lock lk(g().mu, std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  return g().slot;
}

// The first rule that matches decides, so their order matters: numbered docker node, producer
// name, producer host, ormek-top instance, shortened name, and last the tail of the peer id when
// there is no name.
std::string node_label(std::string_view name, std::string_view peer_id) {
  if (const size_t at = name.find("epsilon"); at != std::string_view::npos) {
    size_t i = at + 7, j = i;
    while (j < name.size() && is_digit(name[j])) ++j;
    // Digits must stand between "epsilon" and "-docker". Leading zeros go but the last digit
    // stays: epsilon07-docker gives node-7 and epsilon00-docker gives node-0.
    if (j > i && name.substr(j).starts_with("-docker")) {
      while (i + 1 < j && name[i] == '0') ++i;
      return "node-" + std::string(name.substr(i, j - i));
    }
  }
  if (is_producer_name(name)) return "Vizaraz";
  // Unset and empty differ here: unset falls back to the default host, while an empty value
  // switches the host match off, as an empty text would be found in every name.
  const char* host_env = std::getenv("ORMEK_TOP_PRODUCER_HOST");
  const std::string_view host = host_env ? std::string_view(host_env) : kDefaultProducerHost;
  if (!host.empty() && name.find(host) != std::string_view::npos) return "Vizaraz ormek-top";
  if (name.starts_with("ormek-top-")) {
    std::string_view rest = name.substr(10);
    if (rest.size() > 3 && rest.starts_with("top-")) rest.remove_prefix(4);
    // Six leading hex digits make the short label, so ormek-top-top-12ab34cd becomes "ormek-top
    // 12ab34". Anything else falls through to the plain name, cut to 22 code points.
    if (rest.size() >= 6 && std::all_of(rest.begin(), rest.begin() + 6, is_hex))
      return "ormek-top " + std::string(rest.substr(0, 6));
  }
  if (!name.empty()) {
    if (name.starts_with("ormek-")) name.remove_prefix(6);
    return pt::first_chars(name, 22);
  }
  return "peer .." + last_chars(peer_id, 6);
}

// Builds the map from the topology alone if need be: a null certificate leaves the committee
// unread, and a null recent answer leaves the block count at its default. streaks is both input
// and output, so the caller has to pass the same object on each read of the same source.
NetMap build(const Json& topology, const Json* certificate, const Json* recent, Streaks& streaks) {
  NetMap m;
  const Json* d = lenient::data_of(&topology);
  const Json* lv = lenient::member(d, "local_view");
  // A height or time that is missing becomes 0, which the peer loop takes as unknown: it then
  // skips the syncing test or the report age.
  m.local_height = lenient::u64(lenient::member(lv, "height")).value_or(0);
  const uint64_t now_ms = lenient::u64(lenient::member(lv, "ts_ms")).value_or(0);
  const Json* views = lenient::member(d, "peer_views");
  if (!lenient::is_object(views)) views = nullptr;

  std::vector<const Json*> entries;
  if (const auto* list = lenient::array(lenient::member(d, "peers")))
    for (const Json& e : *list) entries.push_back(&e);
  auto id_of = [](const Json* e) {
    const auto* t = lenient::text(lenient::member(e, "peer_id"));
    return t ? std::string_view(*t) : std::string_view();
  };
  // Sorted by id before the cut, so an unchanged set of peers keeps the same members and the same
  // places on the map whatever order the node lists them in. The entries point into topology,
  // which must outlive this loop.
  std::stable_sort(entries.begin(), entries.end(), [&](const Json* a, const Json* b) { return id_of(a) < id_of(b); });
  if (entries.size() > kMaxPeers) entries.resize(kMaxPeers);

  std::set<std::string> hosts;
  for (const Json* e : entries) {
    PeerNode p;
    p.peer_id = pt::bounded(id_of(e));
    const std::string host = host_of(lenient::text(lenient::member(e, "multiaddr")));
    // A loopback address means the peer runs on the answering node's own machine. Such hosts stay
    // out of the set, since that machine is added separately below.
    p.on_same_machine = (host.size() > 3 && host.starts_with("127.")) || host == "::1";
    // Unreadable addresses all give "?", so together they count as one machine.
    if (!p.on_same_machine) hosts.insert(pt::bounded(host));
    std::string name;
    // Looked up with the full id, while streaks and labels use the bounded one.
    const Json* view = views ? lenient::member(views, id_of(e)) : nullptr;
    bool mismatch = false;
    if (!view) {
      p.state = PeerState::NoView;
    } else {
      const auto root = lenient::boolean(lenient::member(view, "state_root_matches_local"));
      const auto tip = lenient::boolean(lenient::member(view, "tip_matches_local"));
      const auto vh = lenient::u64(lenient::member(view, "height"));
      // These are optional booleans, so a missing one equals neither true nor false. A matching
      // root with no word on the tip is Same; one false is enough for a mismatch; a matching tip
      // without a root goes on to the height test.
      if (root == true && tip != false) {
        p.state = PeerState::Same;
      } else if (root == false || tip == false) {
        mismatch = true;
        // Counts this mismatch on top of the earlier ones: the first and second read give
        // Rechecking, the third gives Different. The count stops at its maximum, since wrapping to
        // 0 would turn a long-standing difference back into a re-check.
        auto it = streaks.find(p.peer_id);
        uint32_t s = it == streaks.end() ? 0 : it->second;
        if (s < UINT32_MAX) ++s;
        if (it != streaks.end())
          it->second = s;
        else if (streaks.size() < kMaxPeers)
          streaks.emplace(p.peer_id, s);
        p.state = s >= 3 ? PeerState::Different : PeerState::Rechecking;
      } else if (m.local_height != 0 && vh && *vh < m.local_height && m.local_height - *vh > 512) {
        p.state = PeerState::Syncing;
        p.progress = double(*vh) / double(m.local_height);
      } else {
        p.state = PeerState::NoView;
      }
      p.height = vh;
      if (auto seen = lenient::u64(lenient::member(view, "seen_ms")); now_ms != 0 && seen) {
        // A report time later than the node's own clock reading gives age 0 instead of wrapping.
        // Whole seconds are compared, so 120999 ms is 120 and not yet stale, while 121000 ms is.
        p.report_age_secs = (now_ms > *seen ? now_ms - *seen : 0) / 1000;
        p.stale = *p.report_age_secs > 120;
      }
      if (const auto* n = lenient::text(lenient::member(view, "node"))) name = pt::bounded(*n);
    }
    // Any listed read without a mismatch, even one with no view, breaks the row: two mismatches, a
    // match and another mismatch leave the count at 1.
    if (!mismatch) streaks.erase(p.peer_id);  // a zero streak is kept as none
    p.label = node_label(name, p.peer_id);
    m.peers.push_back(std::move(p));
  }

  if (recent) {
    const Json* rd = lenient::data_of(recent);
    // The blocks may be the answer itself or sit under "blocks".
    const auto* list = lenient::array(rd);
    if (!list) list = lenient::array(lenient::member(rd, "blocks"));
    if (list) {
      // Counts all entries, also those without a producer, so the shares below are taken of the
      // whole list.
      m.recent_blocks = list->size();
      std::map<std::string, uint64_t> counts;
      for (const Json& b : *list)
        if (const Json* pr = lenient::member(&b, "producer")) ++counts[lenient::json_text(*pr)];
      for (const auto& [who, n] : counts) {
        // A producer with at least a tenth of the blocks is a block-maker; the blocks of the
        // others are summed as rig blocks. Of 50 blocks, 5 make a block-maker and 4 do not.
        if (n * 10 >= m.recent_blocks)
          ++m.block_makers;
        else
          m.rig_blocks += n;
      }
    }
  }
  m.same_machine = uint64_t(std::count_if(m.peers.begin(), m.peers.end(), [](const PeerNode& p) { return p.on_same_machine; }));
  // The added one is the answering node's machine, so the result is at least 1 and rows can
  // subtract 1 from it.
  m.machines = hosts.size() + 1;

  std::string self;
  if (const auto* n = lenient::text(lenient::member(lv, "node")))
    self = *n;
  else if (const auto* id = lenient::text(lenient::member(d, "self_node_id")))
    self = *id;
  self = pt::bounded(self);
  m.self_label = node_label(self, "");
  // Needs block_makers from the step above. The name alone is not enough: with two block-makers,
  // or none counted, no node is marked.
  m.self_is_block_maker = m.block_makers == 1 && is_producer_name(self);

  if (certificate) {
    const Json* c = lenient::data_of(certificate);
    // The certificate's fields may lie one level deeper, under "certificate"; without that member
    // the outer object is read.
    if (const Json* inner = lenient::member(c, "certificate")) c = inner;
    m.committee_size = lenient::u64(lenient::member(c, "committee_size"));
    const auto* gate = lenient::text(lenient::member(c, "gate"));
    m.gate = gate ? pt::bounded(*gate) : "?";
    m.bft = lenient::boolean(lenient::member(c, "bft"));
  }
  return m;
}

// A failed request, an oversized body and text that does not parse all end as none, so callers
// have one kind of failure to handle.
std::optional<Json> get_json(const std::string& base, const std::string& path) {
  auto r = interfaces::node().http_get(base + path, std::chrono::milliseconds(8000), {});
  if (!r.ok() || r.value().body.size() > kMaxBody) return std::nullopt;
  return lenient::parse(r.value().body);
}

// One full read. An empty stopping function means no early end; otherwise it is asked between
// requests, and a stop leaves the slot as it was.
void run_cycle(const std::string& spawn_base, std::map<std::string, Streaks, std::less<>>& streaks, Instant,
               const std::function<bool()>& stopping) {
  auto stop_now = [&] { return stopping && stopping(); };
  std::string base;
  std::string_view source;
  std::optional<Json> topo;
  // The hosted node's base as its host set it (the dashboard's own settings, which its
  // child process gets; this process's environment never carries it).
  const std::string own = interfaces::node().api();
  if (!own.empty()) {
    topo = get_json(own, "/v1/network/topology");
    // The comma keeps both assignments under the if, so base and source change together or not at
    // all.
    if (topo) base = own, source = "your node";
  }
  if (!topo) {
    if (stop_now()) return;
    topo = get_json(spawn_base, "/v1/network/topology");
    if (topo) base = spawn_base, source = "network node";
  }
  if (!topo) {
    // Sets the error and leaves the last map in place, so draw_map can go on showing it with a
    // note that the read failed.
    std::lock_guard lk(g().mu);
    g().slot.error = std::string(kNoTopology);
    return;
  }
  if (stop_now()) return;
  // Asked from the base that gave the topology, so all three answers describe the same node. This
  // answer and the next may be missing without failing the cycle.
  auto cert = get_json(base, "/v1/finality/certificate");
  if (stop_now()) return;
  auto recent = get_json(base, "/v1/deruvarav/recent");
  if (stop_now()) return;
  // One set of streaks for each source, because a peer's mismatch is relative to the node that
  // answered. Mixing them would let reads from two nodes add up to a row of three.
  auto& mine = streaks[std::string(source)];
  NetMap m = build(*topo, cert ? &*cert : nullptr, recent ? &*recent : nullptr, mine);
  const Instant now = std::chrono::steady_clock::now();
  // Taken after the requests and build, so the lock is held just for the assignments. Map, source,
  // time and cleared error change under one lock, and a copy cannot mix two cycles.
  std::lock_guard lk(g().mu);
  g().slot.map = std::move(m);
  g().slot.source = source;
  g().slot.updated = now;
  g().slot.error.reset();
}

void spawn(const std::string& api_base) {
  // The base is copied into the closure because the thread outlives the argument. A second call
  // has no effect, even with another base.
  g().thread.start_once("netmap", [base = api_base](panel_thread::PanelThread& t) {
    std::map<std::string, Streaks, std::less<>> streaks;
    while (!t.stopping()) {
      run_cycle(base, streaks, std::chrono::steady_clock::now(), [&] { return t.stopping(); });
      // The pause starts when a cycle ends, so reads are 10 seconds plus the request time apart. A
      // stop request cuts the pause short.
      if (!t.sleep_for(10s)) break;
    }
  });
}

// Joins the thread, so it must not be called while holding cell(): the thread may need that lock
// to finish its cycle, and both would wait forever.
void stop() { g().thread.stop(); }
// Sets the flag and wakes the thread without waiting for it to end.
void request_stop() { g().thread.request_stop(); }

// ------------------------------------------------------------------ the Map tab

namespace {

using ormek_top_term::Color;
using ormek_top_term::Line;
using ormek_top_term::Span;
using ormek_top_term::Style;

constexpr Color kBlue = Color::of(124, 156, 255);
constexpr Color kPurple = Color::of(192, 132, 252);
constexpr Color kGrey = tabs_ui::kDim;
constexpr Color kWhite = Color::of(255, 255, 255);

struct StateRow {
  const char* mark;
  const char* ascii;
  Color colour;
  const char* table;
  const char* legend;
};
// Indexed by the numeric value of PeerState here, in integrity_line and in the legend, so the rows
// must keep the order of the enum.
constexpr StateRow kStates[5] = {
    {"\u2713", "ok", tabs_ui::kMint, "same state", " same state   "},
    {"\u2026", "..", tabs_ui::kAmber, "mismatch seen, re-checking", " re-checking   "},
    {"\u2715", "XX", tabs_ui::kRed, "DIFFERENT state", " differs (3 reads in a row)   "},
    {"\u25d4", "~", kBlue, "syncing", " syncing   "},
    {"?", "?", kGrey, "no comparable view yet", " no view   "},
};
// A value beyond the table falls on the last row, the one for no view.
const StateRow& row_of(PeerState s) { return kStates[std::min<size_t>(size_t(s), 4)]; }

Span in(std::string t, Color c) { return Span(std::move(t), Style{}.with_fg(c)); }
Span bold_in(std::string t, Color c) { return Span(std::move(t), Style{}.with_fg(c).bold()); }

// A BFT flag that was not read shows as "off", the same as false.
const char* on_off(const NetMap& m) { return m.bft == true ? "on" : "off"; }

std::string verdict(const NetMap& m) {
  // The same test as decentralized, which picks the colour of this sentence in draw_map; change
  // both together. An unread committee or BFT flag fails it.
  if (m.block_makers >= 2 && m.committee_size && *m.committee_size >= 4 && m.bft == true && m.machines >= 4)
    return fmt::format("Decentralized: {} block-makers, a finality committee of {} with BFT, on {} machines.",
                       m.block_makers, *m.committee_size, m.machines);
  std::string makers;
  // With 50 recent blocks, one block-maker and 3 rig blocks this reads "1 block-maker made 47 of
  // the 50 recent blocks (3 won by mining rigs)". No producer reaching a tenth gives "0
  // block-makers".
  if (m.recent_blocks == 0)
    makers = "block-makers not read";
  else if (m.block_makers == 1 && m.rig_blocks != 0)
    makers = fmt::format("1 block-maker made {} of the {} recent blocks ({} won by mining rigs)",
                         m.recent_blocks - m.rig_blocks, m.recent_blocks, m.rig_blocks);
  else if (m.block_makers == 1)
    makers = fmt::format("1 block-maker made all {} recent blocks", m.recent_blocks);
  else
    makers = fmt::format("{} block-makers", m.block_makers);
  std::string fin;
  if (!m.committee_size)
    fin = "finality not read";
  else if (*m.committee_size == 1)
    fin = fmt::format("1 key signs finality ({} gate, BFT {})", m.gate, on_off(m));
  else
    fin = fmt::format("{} keys sign finality ({} gate, BFT {})", *m.committee_size, m.gate, on_off(m));
  return fmt::format("Not decentralized yet: {}, {}, and {} of the {} connected nodes run on the answering node's machine.",
                     makers, fin, m.same_machine, m.peers.size());
}

bool decentralized(const NetMap& m) {
  return m.block_makers >= 2 && m.committee_size && *m.committee_size >= 4 && m.bft == true && m.machines >= 4;
}

Line integrity_line(const NetMap& m) {
  uint64_t n[5] = {0, 0, 0, 0, 0};
  for (const auto& p : m.peers) ++n[std::min<size_t>(size_t(p.state), 4)];
  // Same, re-checking and different peers were compared; syncing and viewless ones were not. With
  // 5 same, 1 re-checking and 2 syncing the line says 5 of 6, and adds 2 still syncing.
  const uint64_t comparable = n[0] + n[1] + n[2];
  std::string t;
  if (comparable == 0) {
    t = "Data integrity: no connected node has reported a comparable state yet.";
  } else {
    t = fmt::format("Data integrity: {} of {} comparable node{} hold exactly the answering node's state at their own height",
                    n[0], comparable, comparable == 1 ? "" : "s");
    if (n[3] != 0) t += fmt::format(" \u00b7 {} still syncing", n[3]);
    if (n[4] != 0) t += fmt::format(" \u00b7 {} not comparable yet", n[4]);
    t += ".";
  }
  // One different peer is enough for red. Mint needs at least one comparable peer and none being
  // re-checked; the rest, including nothing to compare, is amber.
  const Color c = n[2] != 0 ? tabs_ui::kRed : (comparable != 0 && n[1] == 0 ? tabs_ui::kMint : tabs_ui::kAmber);
  return Line(in(std::move(t), c));
}

std::string pad_to(std::string s, size_t n) {
  // Measured in display columns, not bytes: a check mark takes three bytes in UTF-8 and would
  // otherwise get too little padding. A longer text is left uncut.
  const size_t w = ormek_top_term::Span(s).width();
  if (w < n) s.append(n - w, ' ');
  return s;
}

}  // namespace

std::string_view state_mark(PeerState s) {
  const auto& r = row_of(s);
  return console_glyphs::ui_ascii() ? r.ascii : r.mark;
}

// Gives one line for the answering node, one for each peer, a blank one and three summary lines,
// so peers + 5 in all. draw_map sizes the table by this number.
std::vector<Line> rows(const NetMap& m) {
  using tabs_ui::group;
  const bool ascii = console_glyphs::ui_ascii();
  std::vector<Line> out;
  Line self(bold_in(ascii ? "@ " : "\u25c6 ", m.self_is_block_maker ? tabs_ui::kAmber : tabs_ui::kCyan));
  self.spans.push_back(Span(m.self_label, Style{}.with_fg(kWhite).bold()));
  self.spans.push_back(in(fmt::format("  answering{}  h {}", m.self_is_block_maker ? " \u00b7 block-maker" : "",
                                      group(m.local_height)),
                          kGrey));
  out.push_back(std::move(self));

  std::vector<const PeerNode*> order;
  for (const auto& p : m.peers) order.push_back(&p);
  // Peers on the answering node's machine come first, then by label. The stable sort leaves equal
  // labels in the id order set by build, so rows do not swap between frames.
  std::stable_sort(order.begin(), order.end(), [](const PeerNode* a, const PeerNode* b) {
    if (a->on_same_machine != b->on_same_machine) return a->on_same_machine;
    return a->label < b->label;
  });
  for (const PeerNode* p : order) {
    const auto& r = row_of(p->state);
    Line l;
    std::string mark(state_mark(p->state));
    l.spans.push_back(bold_in(pad_to(mark, 2) + " ", r.colour));
    l.spans.push_back(in(pad_to(p->label, 18), kWhite));
    l.spans.push_back(in(p->on_same_machine ? " same machine  " : " own machine   ", kGrey));
    l.spans.push_back(in(r.table, r.colour));
    std::string details;
    if (p->height) details += "  h " + group(*p->height);
    if (p->state == PeerState::Syncing) details += fmt::format("  {:.1f} %", p->progress * 100);
    if (p->stale && p->report_age_secs) {
      // Minutes up to 5399 seconds, then whole hours: 5399 shows 89 min and 5400 shows 1 h.
      const uint64_t a = *p->report_age_secs;
      details += a > 5399 ? fmt::format("  last report {} h ago", a / 3600) : fmt::format("  last report {} min ago", a / 60);
    }
    if (!details.empty()) l.spans.push_back(in(details, kGrey));
    out.push_back(std::move(l));
  }
  out.emplace_back();

  Line makers(in("block-makers  ", kGrey));
  if (m.recent_blocks == 0)
    makers.spans.push_back(in("not read", tabs_ui::kAmber));
  else
    makers.spans.push_back(in(m.rig_blocks != 0 ? fmt::format("{} in the last {} blocks \u00b7 {} won by mining rigs",
                                                              m.block_makers, m.recent_blocks, m.rig_blocks)
                                                : fmt::format("{} in the last {} blocks", m.block_makers, m.recent_blocks),
                              m.block_makers >= 2 ? tabs_ui::kMint : tabs_ui::kAmber));
  out.push_back(std::move(makers));
  Line fin(in("finality      ", kGrey));
  fin.spans.push_back(in(m.committee_size ? fmt::format("{} signer{} \u00b7 {} gate \u00b7 BFT {}", *m.committee_size,
                                                        *m.committee_size == 1 ? "" : "s", m.gate, on_off(m))
                                          : std::string("not read"),
                         m.bft == true ? tabs_ui::kMint : tabs_ui::kAmber));
  out.push_back(std::move(fin));
  Line mach(in("machines      ", kGrey));
  // same_machine counts peers alone, so the answering node is added to the nodes on this machine.
  mach.spans.push_back(in(fmt::format("{} (this one + {} other) \u00b7 {} nodes on this one", m.machines, m.machines - 1,
                                      m.same_machine + 1),
                          m.machines >= 4 ? tabs_ui::kMint : tabs_ui::kAmber));
  out.push_back(std::move(mach));
  return out;
}

void ring(ormek_top_term::CanvasContext& ctx, double radius, double aspect, Color colour, bool dashed) {
  std::vector<std::pair<double, double>> pts;
  pts.reserve(96);
  for (int k = 0; k < 96; ++k) {
    // Drops every third of the 96 points, leaving pairs with a gap between them.
    if (dashed && k % 3 == 2) continue;
    const double a = k * 2 * std::numbers::pi / 96;
    pts.emplace_back(radius * aspect * std::cos(a), radius * std::sin(a));
  }
  ctx.points(pts, colour);
}

void label_at(ormek_top_term::CanvasContext& ctx, double x, double y, std::string text, Color colour, double e) {
  // One column is two canvas units wide, as draw_canvas spans 2 * e over e columns. The label goes
  // to the outer side of its point and is pushed back in at the edge: with e 80 and x 70, ten
  // columns start at 60 instead of 73.
  const double w = 2.0 * double(ormek_top_term::Span(text).width());
  const double start = x >= 0 ? std::min(x + 3, e - w) : std::max(x - 3 - w, -e);
  ctx.print(start, y, Line(in(std::move(text), colour)));
}

void draw_canvas(ormek_top_term::Buffer& buf, const NetMap& m, ormek_top_term::Rect area, uint64_t wall_ms) {
  using namespace ormek_top_term;
  const bool ascii = console_glyphs::ui_ascii();
  Canvas c;
  c.block = heroes::card_block(ascii ? "NETWORK MAP" : "\u25c8 NETWORK MAP", tabs_ui::kCyan);
  const Rect inner = c.block->inner(area);
  // With these bounds a cell is 2 units wide and 4 high, so one unit is one Braille dot. The
  // minimums keep the radii above zero in a tiny area.
  const double e = std::max<double>(inner.width, 8);
  const double f = 2.0 * std::max<double>(inner.height, 4);
  const bool labels = inner.width >= 70 && inner.height >= 18;
  // The outer radius is limited by height and width, then aspect widens the circle to use spare
  // columns. For 100 by 30 cells, e is 100, f is 60, gr is 48 and aspect about 1.15; at 200
  // columns aspect stops at 1.9.
  const double gr = std::min(0.8 * f, 0.55 * e);
  const double lr = 0.46 * gr;
  const double aspect = std::clamp(0.55 * e / gr, 1.0, 1.9);
  const double t = double(wall_ms) / 2400.0;

  // At least 1, since both are divisors below.
  const double n_same = std::max<double>(double(m.same_machine), 1);
  const double n_other = std::max<double>(double(m.peers.size() - m.same_machine), 1);
  std::vector<std::pair<double, double>> pos;
  pos.reserve(m.peers.size());
  double i = 0, j = 0;
  for (const auto& p : m.peers) {
    double angle, radius;
    if (p.on_same_machine) {
      angle = i++ / n_same * 2 * std::numbers::pi + 0.5;
      radius = lr;
    } else {
      // Spreads the other machines over an arc from 0.89 to 2.11 pi, leaving the side around 0.5
      // pi to the missing signers. A single peer lands at 1.5 pi, directly opposite.
      angle = ((j++ + 0.5) / n_other * 1.22 + 0.89) * std::numbers::pi;
      radius = gr;
    }
    pos.emplace_back(radius * std::cos(angle) * aspect, radius * std::sin(angle));
  }

  c.x_bounds = {-e, e};
  c.y_bounds = {-f, f};
  c.marker = ascii ? Marker::Dot : Marker::Braille;
  // Captures the locals by reference, so it must run before this function returns, as c.render
  // below does. pos[k] belongs to m.peers[k].
  c.paint = [&](CanvasContext& ctx) {
    if (m.same_machine != 0) ring(ctx, 1.32 * lr, aspect, tabs_ui::kCyan, true);
    for (size_t k = 0; k < m.peers.size(); ++k) ctx.line(0, 0, pos[k].first, pos[k].second, row_of(m.peers[k].state).colour);
    ctx.layer();
    for (size_t k = 0; k < m.peers.size(); ++k) {
      const auto& p = m.peers[k];
      if (p.state == PeerState::NoView) continue;
      // An FNV-1a hash of the id gives each dot its own fixed starting point, so dots do not all
      // move in step. Adding t and keeping the fraction takes a dot along its line once every 2.4
      // seconds.
      uint32_t h = 2166136261u;
      for (unsigned char b : p.peer_id) h = (h ^ b) * 16777619u;
      double q = double(h) / 4294967296.0 + t;
      q -= std::floor(q);
      // Reversed, so a syncing peer's dot runs from the peer to the centre and the others run
      // outwards.
      if (p.state == PeerState::Syncing) q = 1 - q;
      ctx.points({{pos[k].first * q, pos[k].second * q}}, kWhite);
    }
    const uint64_t missing = m.missing_signers();
    for (uint64_t k = 0; k < missing; ++k) {
      // Centres the diamonds on 0.5 pi in steps of 0.22 pi: three sit at 0.28, 0.5 and 0.72 pi, a
      // single one at 0.5.
      const double a = ((double(k) - (double(missing) - 1) / 2) * 0.22 + 0.5) * std::numbers::pi;
      ctx.print(gr * std::cos(a) * aspect, gr * std::sin(a), Line(in(ascii ? "<>" : "\u25c7", kPurple)));
    }
    if (missing != 0 && labels)
      label_at(ctx, 0, std::min(gr + 3, f - 1),
               fmt::format("missing: {} independent finality signer{}", missing, missing == 1 ? "" : "s"), kPurple, e);
    for (size_t k = 0; k < m.peers.size(); ++k) {
      const auto& p = m.peers[k];
      const Color col = row_of(p.state).colour;
      ctx.print(pos[k].first, pos[k].second, Line(bold_in(ascii ? "o" : "\u25cf", col)));
      std::string text = labels ? p.label + " " + std::string(state_mark(p.state)) : std::string(state_mark(p.state));
      // Rounded down, so a peer that is still behind does not show 100 %.
      if (p.state == PeerState::Syncing) text += fmt::format(" {} %", uint64_t(std::floor(p.progress * 100)));
      label_at(ctx, pos[k].first, pos[k].second, std::move(text), col, e);
    }
    const Color centre = m.self_is_block_maker ? tabs_ui::kAmber : tabs_ui::kCyan;
    ctx.print(0, 0, Line(bold_in(ascii ? "@" : "\u25c6", centre)));
    label_at(ctx, 0, -3, m.self_label + (m.self_is_block_maker ? " \u00b7 block-maker" : ""), centre, e);
  };
  c.render(area, buf);
}

void draw_map(ormek_top_term::Buffer& buf, const MapSlot& slot, ormek_top_term::Rect area, Instant now,
              uint64_t wall_ms) {
  using namespace ormek_top_term;
  // Before the first successful read there is nothing to draw but the last error or a waiting
  // text.
  if (!slot.map) {
    Paragraph p;
    p.text = Text(Line(in("  network map: " + (slot.error ? *slot.error : std::string("reading /v1/network/topology \u2026")),
                          kGrey)));
    p.block = heroes::card_block("NETWORK MAP", tabs_ui::kCyan);
    p.render(area, buf);
    return;
  }
  const NetMap& m = *slot.map;
  const auto parts = Layout{Direction::Vertical, {Constraint::length(5), Constraint::min(8), Constraint::length(1)}, 0}.split(area);

  // Zero when nothing was published or the time lies ahead of now, as a negative difference would
  // turn into a huge unsigned age.
  const uint64_t age = slot.updated && now > *slot.updated
                           ? uint64_t(std::chrono::duration_cast<std::chrono::seconds>(now - *slot.updated).count())
                           : 0;
  Line head(in("answered by ", kGrey));
  head.spans.push_back(bold_in(std::string(slot.source), tabs_ui::kCyan));
  head.spans.push_back(in(fmt::format(" ({})  \u00b7  {} connected  \u00b7  read {} s ago", m.self_label, m.peers.size(), age), kGrey));
  if (slot.error) head.spans.push_back(in("  \u00b7  last read failed: " + *slot.error, tabs_ui::kRed));
  Paragraph summary;
  summary.text.lines = {std::move(head), Line(in(verdict(m), decentralized(m) ? tabs_ui::kMint : tabs_ui::kAmber)), integrity_line(m)};
  summary.wrap = Wrap{true};
  summary.render(parts[0], buf);

  const Rect mid = parts[1];
  Rect canvas_area, table_area;
  if (mid.width >= 110) {
    const auto cols = Layout{Direction::Horizontal, {Constraint::percentage(58), Constraint::percentage(42)}, 0}.split(mid);
    canvas_area = cols[0], table_area = cols[1];
  } else {
    // Takes the lines from rows plus two for the block around them, but leaves the canvas at least
    // 10 rows where there are that many: at height 30 with 6 peers the table gets 13 and the
    // canvas 17.
    const uint32_t table_h = std::min<uint32_t>(mid.height > 10 ? mid.height - 10 : 0, uint32_t(m.peers.size()) + 7);
    const auto rws = Layout{Direction::Vertical, {Constraint::min(8), Constraint::length(table_h)}, 0}.split(mid);
    canvas_area = rws[0], table_area = rws[1];
  }
  draw_canvas(buf, m, canvas_area, wall_ms);
  Paragraph table;
  table.text.lines = rows(m);
  table.block = heroes::card_block("NODES & DATA INTEGRITY", tabs_ui::kMint);
  table.render(table_area, buf);

  Line legend(Span(" "));
  for (size_t k = 0; k < 5; ++k) {
    legend.spans.push_back(bold_in(std::string(state_mark(PeerState(k))), kStates[k].colour));
    legend.spans.push_back(in(kStates[k].legend, kGrey));
  }
  legend.spans.push_back(bold_in(console_glyphs::ui_ascii() ? "<>" : "\u25c7", kPurple));
  legend.spans.push_back(in(" missing signer   ", kGrey));
  legend.spans.push_back(in("dashed ring = one machine", kGrey));
  Paragraph lp;
  lp.text = Text(std::move(legend));
  lp.render(parts[2], buf);
}

void draw_map_tab(ormek_top_term::Frame& f, const app::App&, ormek_top_term::Rect area) {
  static std::mutex last_mu;
  static MapSlot last;
  std::lock_guard lk(last_mu);
  // When the thread holds the lock, the copy from an earlier frame is drawn again, so a frame does
  // not wait for it. last_mu stays held while drawing, because draw_map reads last by reference.
  if (auto s = try_copy_slot()) last = std::move(*s);
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const uint64_t wall_ms = wall.count() > 0 ? uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()) : 0;
  // Cut to the frame, so an area reaching past the screen does not lead to drawing outside the
  // buffer.
  draw_map(f.buffer(), last, area.intersection(f.area()), std::chrono::steady_clock::now(), wall_ms);
}

}  // namespace ormek_top::netmap_ui
