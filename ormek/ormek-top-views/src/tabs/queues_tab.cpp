// The fetch-queues tab: summary band, range table with the recently completed ranges,
// peers holding ranges and the session's figures. Either source (the hosted node's queue
// answer or the dashboard's own telemetry) becomes the same figures.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <boost/json.hpp>

#include "ormek_top_views/fmt.hpp"
#include "ormek_top_views/heroes.hpp"
#include "ormek_top_views/tabs_ui.hpp"
#include "ormek_top_term/layout.hpp"
#include "sync_colors.hpp"
#include "sync_views.hpp"

namespace ormek_top::sync_ui {

namespace done_log {
Store D;
}
namespace seen_map {
Store S;
}

namespace {

using namespace ormek_top_term;
using namespace colors;
using fmt::pad_left;
using fmt::pad_right;
using State = QueueRow::State;

// recent() tests ages against this window, while the heading in left_column spells out "last 150s"
// as text, so a change here needs the same change there.
constexpr auto kRecent = std::chrono::seconds(150);
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();


// Unsigned subtraction that stops at 0: a node height ahead of the tip or a timestamp ahead of the
// clock gives 0 instead of wrapping to a huge number.
uint64_t sub0(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// NaN and negatives 0, beyond u64 the largest value, else truncated (`rounded`: rounded).
uint64_t to_u64(double v, bool rounded) {
  // Written as a negated comparison because NaN fails v > 0 and so lands here too.
  if (!(v > 0)) return 0;
  if (rounded) v = std::round(v);
  // The literal is 2^64, the first double too large for the cast below; converting such a value
  // would be undefined behaviour. Infinity, as from a division by a zero rate, also ends here.
  if (v >= 18446744073709551615.0) return kU64Max;
  return static_cast<uint64_t>(v);
}

std::string grp_rate(double r) { return tabs_ui::group(to_u64(r, true)); }

// Milliseconds below one second, seconds below one minute, then minutes with two-digit seconds:
// 125000 gives 125000 / 60000 = 2 and 5000 / 1000 = 5, so "2m05s". Leftover milliseconds are
// dropped in the minute form.
std::string dur_text(uint64_t d) {
  if (d < 1000) return fmt::format("{}ms", d);
  if (d < 60'000) return fmt::num(double(d) / 1000.0, 0, 1) + "s";
  return fmt::format("{}m{:02}s", d / 60'000, (d % 60'000) / 1000);
}

// The first `n` bytes of `t`, moved back to a character start.
std::string_view cut_bytes(std::string_view t, std::size_t n) {
  // Returning early here also keeps t[n] in the loop below inside the text.
  if (n >= t.size()) return t;
  while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) --n;
  return t.substr(0, n);
}
// `t` when shorter than `limit` bytes, else its first `keep` bytes and "…".
std::string label(std::string_view t, std::size_t limit, std::size_t keep) {
  // Both limits count bytes, not columns. For ASCII text the callers pass a keep two below the
  // limit, so a cut label takes limit - 1 columns: with 14 and 12, twelve characters and the
  // ellipsis.
  if (t.size() < limit) return std::string(t);
  return std::string(cut_bytes(t, keep)) + "…";
}

uint64_t blocks_of(uint64_t from, uint64_t to, uint64_t tip) {
  if (tip != 0 && tip != kU64Max) to = std::min(to, tip + 1);
  return sub0(to, from);
}

// An instant at or after now counts as 0 seconds old, so a negative duration never reaches the
// unsigned cast.
uint64_t secs_since(Instant now, Instant at) {
  return at >= now ? 0 : uint64_t(std::chrono::duration_cast<std::chrono::seconds>(now - at).count());
}
// The edge is inclusive: a range finished exactly 150 seconds ago still counts, and so does one
// stamped later than now.
bool recent(Instant now, Instant at) { return at >= now || now - at <= kRecent; }

Color speed_colour(double r) { return r >= 1000 ? kGreen : r >= 100 ? kSand : kGrey; }

// Units are binary: a GB here is 2^30 bytes and an MB 2^20, with the switch at exactly one GB.
std::string size_text(uint64_t bytes) {
  const double gb = double(bytes) / double(1ull << 30);
  if (gb >= 1.0) return fmt::num(gb, 0, 1) + " GB";
  return fmt::num(double(bytes) / double(1ull << 20), 0, 0) + " MB";
}

// ---- JSON reading of the node's answer

uint64_t num_of(const boost::json::object& o, std::string_view k) {
  const auto* v = o.if_contains(k);
  if (!v) return 0;
  // The parser keeps an integer as int64 when it fits and as uint64 only above that, so both kinds
  // must be read. Negative numbers, floating-point values and other types give 0, the same as a
  // missing key.
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return uint64_t(v->get_int64());
  return 0;
}
std::string text_of(const boost::json::object& o, std::string_view k) {
  const auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}
bool bool_of(const boost::json::object& o, std::string_view k) {
  const auto* v = o.if_contains(k);
  return v && v->is_bool() && v->get_bool();
}

// Figures worked out once per frame in draw_queues_with and read by the row builders. A tip of 0
// means unknown, and mean_ms stays empty until a recently completed range has a non-zero duration.
struct Derived {
  uint64_t tip = 0, verified = 0, fetched = 0, gap = 0;
  bool behind = false;
  uint64_t eta_secs = 0;
  uint64_t claimed = 0, staged = 0;
  double avg_bytes = 0.0;
  std::optional<double> mean_ms;
  bool node_mode = false;
};

// ---- the left column

Line range_row(std::size_t n, const QueueRow& r, const Derived& d, bool wide) {
  const uint64_t blocks = blocks_of(r.start, r.end, d.tip);
  const bool claimed = r.state == State::Claimed;
  std::vector<Span> l;
  l.push_back(s(" " + pad_right(std::to_string(n), 3) + " ", kGrey));
  l.push_back(s(pad_right(tabs_ui::group(r.start) + ".." + tabs_ui::group(r.end), 26) + " ", kLavender));
  l.push_back(s(pad_left(tabs_ui::group(blocks), 7) + " ", kCyan));
  std::string state, peer, note, eta = "—";
  Color state_c = kCyan, note_c = kCyan;
  if (claimed) {
    // The bar fills over 8 seconds of waiting: an age of 4000 ms gives 0.5, and 4.5 rounds to 5 of
    // 9 cells, in sand. Red starts at 0.85, which is 6800 ms.
    const double frac = std::min(double(r.age_ms) / 8000.0, 1.0);
    const auto k = std::size_t(std::lround(9.0 * frac));
    std::string bar;
    for (std::size_t i = 0; i < 9; ++i) bar += i < k ? "█" : "░";
    l.push_back(s(pad_right(bar, 11), frac >= 0.85 ? kRed : frac >= 0.5 ? kSand : kGreen));
    state = "⇣ fetching", state_c = kGreen;
    // Zero attempts means the range is reserved but no peer has been asked, so there is no peer
    // name to show and no time left to estimate.
    if (r.attempts == 0) {
      peer = "— not sent yet";
      note = "claimed, not sent yet", note_c = kGrey;
    } else {
      peer = label(r.peer, 14, 12);
      if (r.attempts >= 2) peer = fmt::format("{} ×{}", peer, r.attempts);
      // Age is tested before the attempt count, so a range sent to several peers still reads as
      // timed out or slow once it is late. Both bounds are exclusive: exactly 8000 ms is still
      // "slow peer".
      if (r.age_ms > 8000)
        note = "timed out — will be re-asked", note_c = kRed;
      else if (r.age_ms > 4000)
        note = "slow peer", note_c = kSand;
      else if (r.attempts == 1)
        note = "downloading", note_c = kGreen;
      else
        note = fmt::format("redundant ×{}, first reply wins", r.attempts), note_c = kGreen;
      // Time left is the mean duration of recent ranges minus this one's age: a mean of 3000 ms at
      // age 1200 leaves 1800 ms. A range already past the mean is held at 0 and reads "now".
      if (d.mean_ms) {
        const double remaining = std::max(*d.mean_ms - double(r.age_ms), 0.0);
        eta = remaining < 1 ? "now" : dur_text(to_u64(remaining, false));
      }
    }
  } else {
    l.push_back(s(pad_right("─────────", 11), kGrey));
    peer = "—";
    if (r.state == State::Fetched) {
      state = "✓ staged", state_c = kSand;
      // A staged range can be verified once the verified height has reached its start; until then
      // it waits for the blocks between, and the note names the height where verification stands.
      if (d.verified >= r.start)
        note = "next to verify", note_c = kCyan;
      else
        note = fmt::format("blocked by gap @ {}", tabs_ui::group(d.verified)), note_c = kSand;
    } else {
      state = "⛓ verified", state_c = kCyan;
      note = "verified, leaving the queue", note_c = kCyan;
    }
  }
  l.push_back(s(pad_right(state, 12), state_c));
  l.push_back(s(pad_right(peer, 18), kGrey));
  // Treats the whole range as if it had arrived in the time waited so far, so the figure falls as
  // the claim ages: 1000 blocks at 2000 ms reads 500. Age 0 is caught to avoid dividing by zero.
  const double rate = r.age_ms == 0 ? 0.0 : double(blocks) / (double(r.age_ms) / 1000.0);
  l.push_back(s(pad_left(claimed && rate > 0 ? fmt::num(rate, 0, 0) : "—", 9) + " ", speed_colour(rate)));
  l.push_back(s(pad_left(dur_text(r.age_ms), 8), r.age_ms > 8000 ? kRed : kGrey));
  if (wide) {
    l.push_back(s("  " + pad_left(d.tip != 0 ? fmt::num(100.0 * double(r.start) / double(d.tip), 0, 1) + "%" : "—", 6) + " ",
                  kGrey));
    // The comparison comes first because the heights are unsigned and the difference would wrap
    // for a range that starts at or below the verified height.
    l.push_back(s(pad_left(d.verified >= r.start ? "at frontier" : "+" + tabs_ui::group(r.start - d.verified), 11) + " ",
                  kLavender));
    l.push_back(s(pad_left(d.avg_bytes > 0 ? fmt::num(d.avg_bytes * double(blocks) / double(1u << 20), 0, 1) : "—", 7) +
                      " ",
                  kGrey));
    l.push_back(s(pad_left(eta, 6) + "  ", kCyan));
    l.push_back(s(note, note_c));
  }
  return Line(std::move(l));
}

// From the range column on, the widths repeat those of range_row, so completed ranges line up
// under the active ones; change both together.
Line done_row(const DoneRange& e, Instant now) {
  const uint64_t age = secs_since(now, e.at);
  const Color ac = age < 10 ? kGreen : age < 45 ? kSand : kGrey;
  const uint64_t blocks = blocks_of(e.from, e.to, e.tip);
  std::vector<Span> l;
  l.push_back(s(e.ok ? "  ⛓ " : "  ✔ ", ac));
  l.push_back(s(pad_right(tabs_ui::group(e.from) + ".." + tabs_ui::group(e.to), 26) + " ", kGrey));
  l.push_back(s(pad_left(tabs_ui::group(blocks), 7) + " ", kCyan));
  l.push_back(s(pad_right(dur_text(e.ms), 11), kGrey));
  l.push_back(s(pad_right(e.ok ? "⛓ verified" : "✔ done", 12), ac));
  l.push_back(s(pad_right(e.peer.empty() ? "—" : label(e.peer, 18, 16), 18), kGrey));
  // Below 250 ms no speed is worked out, as the elapsed time is too short to measure one; this
  // also keeps a zero duration out of the division. left_column uses the same bound to count
  // instant ranges.
  if (e.ms < 250) {
    l.push_back(s(pad_left("inst", 9) + " ", kPink));
  } else {
    const double r = double(blocks) / (double(e.ms) / 1000.0);
    l.push_back(s(pad_left(fmt::num(r, 0, 0), 9) + " ", speed_colour(r)));
  }
  l.push_back(s(pad_left(fmt::format("{}s ago", age), 8), kGrey));
  return Line(std::move(l));
}

// Fills the column from the top: header, active ranges or a line saying why there are none, then
// completed ranges in whatever height is left.
std::vector<Line> left_column(const QueueFigures& tel, const Derived& d, Rect area, const QueuesInput& in) {
  const bool wide = area.width >= 150;
  const std::size_t h = area.height;
  std::vector<Line> out;
  std::string head = fmt::format(" {} {} {} {} {} {} {} {}", pad_right("#", 3), pad_right("RANGE", 26), pad_left("BLOCKS", 7),
                                 pad_right("WAIT", 11), pad_right("STATE", 12), pad_right("PEER", 18),
                                 pad_left("blk/s", 9), pad_left("AGE", 8));
  if (wide)
    head += fmt::format("  {} {} {} {}  NOTE", pad_left("POS", 6), pad_left("AHEAD", 11), pad_left("~MB", 7),
                        pad_left("ETA", 6));
  out.emplace_back(b(std::move(head), kGrey));

  if (!tel.rows.empty()) {
    // Sorts pointers so that the caller's figures stay untouched and no row is copied; they are
    // valid only as long as tel.rows is not changed.
    std::vector<const QueueRow*> order;
    order.reserve(tel.rows.size());
    for (const auto& r : tel.rows) order.push_back(&r);
    // Claimed ranges come first, then the rest, each group by start height. The stable sort keeps
    // ranges with equal starts in their incoming order, so they do not swap places between frames.
    std::stable_sort(order.begin(), order.end(), [](const QueueRow* x, const QueueRow* y) {
      const bool cx = x->state == State::Claimed, cy = y->state == State::Claimed;
      if (cx != cy) return cx;
      return x->start < y->start;
    });
    // Two lines are held back, for the header and the "more" line: a height of 20 shows at most 18
    // ranges.
    const std::size_t cap = h > 2 ? h - 2 : 0;
    if (h >= 3)
      for (std::size_t i = 0; i < std::min(cap, order.size()); ++i) out.push_back(range_row(i + 1, *order[i], d, wide));
    if (order.size() > cap)
      out.emplace_back(s(fmt::format("  … {} more — enlarge the window", order.size() - cap), kGrey));
  } else if (d.node_mode) {
    out.emplace_back(s("  empty — your node has nothing to download right now (it is at the tip)", kGrey));
  } else if (tel.chunk == 0) {
    out.emplace_back(s("  idle — the sync engine is not running (light monitor; press F for full sync)", kGrey));
  } else {
    out.emplace_back(s("  empty — nothing in flight (at tip, or the wire is idle)", kGrey));
  }

  // Held until the function returns, because rec below keeps pointers into the log.
  // draw_queues_with releases its own locks on this log before it calls here.
  std::lock_guard lock(in.done->mu);
  // Leaves one line free at the bottom. With height 20 and 5 lines used, spare is 14: the heading
  // and up to 13 ranges, 19 lines in all. Below 2 the heading would stand without a range, so
  // nothing is added.
  const std::size_t spare = h > out.size() + 1 ? h - (out.size() + 1) : 0;
  if (spare < 2 || in.done->q.empty()) return out;
  std::vector<const DoneRange*> rec;
  for (const auto& e : in.done->q)
    if (recent(in.now, e.at)) rec.push_back(&e);
  if (rec.empty()) return out;
  uint64_t sum = 0, instant = 0;
  double peak = 0;
  for (const auto* e : rec) {
    const uint64_t bl = blocks_of(e->from, e->to, e->tip);
    // The sum stops at the largest value instead of wrapping, since range bounds from the node's
    // answer can be arbitrarily large.
    sum = bl > kU64Max - sum ? kU64Max : sum + bl;
    if (e->ms < 250)
      ++instant;
    else
      peak = std::max(peak, double(bl) / (double(e->ms) / 1000.0));
  }
  // A full log may already have dropped ranges from within the window, so the count is shown as a
  // lower bound with a plus sign.
  const bool full = rec.size() >= done_log::kCap;
  std::vector<Span> sl{b(" ✔ COMPLETED", kGreen), s(" — last 150s: ", kGrey),
                       b(full ? fmt::format("{}+", rec.size()) : std::to_string(rec.size()), kLavender),
                       s(full ? " ranges (log full) " : " ranges  ", kGrey), b(tabs_ui::group(sum), kCyan),
                       s(" blocks  peak ", kGrey), s(peak > 0 ? fmt::num(peak, 0, 0) + " blk/s" : "—", kSand)};
  if (instant > 0) {
    sl.push_back(s("  instant ", kGrey));
    sl.push_back(s(std::to_string(instant), kPink));
    sl.push_back(s(" (cached/dup — not measurable)", kGrey));
  }
  out.emplace_back(std::move(sl));
  for (std::size_t i = 0; i < std::min(spare - 1, rec.size()); ++i) out.push_back(done_row(*rec[i], in.now));
  return out;
}

// Left-aligned lines cut at the area's edges, as a paragraph without wrapping draws them,
// a span at a time.

}  // namespace

// Turns the node's JSON answer into the same figures the dashboard's telemetry provides. Anything
// that is not an object with an in_flight array gives no result, and the caller then falls back to
// telemetry; missing or mistyped fields inside it just read as 0, false or empty.
std::optional<NodeQueue> parse_node_queue(std::string_view json, uint64_t tip, uint64_t node_height, Instant now,
                                          uint64_t now_ms) {
  // With an error code passed in, malformed text is reported through ec instead of being thrown.
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  const auto* fl = o.if_contains("in_flight");
  if (!fl || !fl->is_array()) return std::nullopt;
  NodeQueue q;
  uint64_t top = 0;
  for (const auto& e : fl->get_array()) {
    // An array element that is not an object is read as an empty one, so it still yields a row
    // instead of ending the parse.
    static const boost::json::object kNone;
    const auto& r = e.is_object() ? e.get_object() : kNone;
    QueueRow row;
    row.state = State::Claimed;
    row.peer = text_of(r, "peer");
    if (const uint64_t busy = num_of(r, "busy"); busy > 0) row.peer = fmt::format("{} busy×{}", row.peer, busy);
    // One attempt marks the range as sent; with 0, range_row would show it as waiting for dispatch
    // and the peers panel would not count it under its peer.
    row.attempts = 1;
    row.start = num_of(r, "from");
    row.end = num_of(r, "to");
    row.age_ms = sub0(now_ms, num_of(r, "since_ms"));
    // The highest end over both active and completed ranges becomes fetched_to below.
    top = std::max(top, row.end);
    q.telemetry.rows.push_back(std::move(row));
  }
  std::stable_sort(q.telemetry.rows.begin(), q.telemetry.rows.end(),
                   [](const QueueRow& x, const QueueRow& y) { return x.start < y.start; });
  uint64_t recent_blocks = 0;
  if (const auto* dn = o.if_contains("done"); dn && dn->is_array()) {
    for (const auto& e : dn->get_array()) {
      static const boost::json::object kNone;
      const auto& r = e.is_object() ? e.get_object() : kNone;
      DoneRange d;
      d.peer = text_of(r, "peer");
      d.from = num_of(r, "from");
      d.to = num_of(r, "to");
      d.ms = num_of(r, "ms");
      d.tip = tip;
      d.ok = bool_of(r, "ok");
      // The node's timestamp is first turned into an age against now_ms and then taken off now, so
      // the log holds the same kind of instant for both sources.
      const uint64_t ago = sub0(now_ms, num_of(r, "at_ms"));
      // Beyond about 285 years back the instant has no representation: now instead.
      d.at = ago > 9'000'000'000'000ull ? now : now - std::chrono::milliseconds(int64_t(ago));
      // Blocks of ranges finished in the last 10 seconds are added up and divided by 10 for the
      // rate: 5000 blocks give 500 blk/s.
      if (ago <= 10'000) {
        const uint64_t bl = num_of(r, "blocks");
        recent_blocks = bl > kU64Max - recent_blocks ? kU64Max : recent_blocks + bl;
      }
      top = std::max(top, d.to);
      q.done.push_back(std::move(d));
    }
  }
  q.telemetry.chunk = num_of(o, "chunk");
  q.telemetry.blocks = num_of(o, "received_blocks");
  q.telemetry.verified_to = node_height;
  q.telemetry.fetched_to = top;
  q.telemetry.rate = double(recent_blocks) / 10.0;
  return q;
}

// Draws one frame in a fixed order: choose the source, bring the completed log up to date, derive
// the figures, then paint. The log has to come before the mean duration and the left column, which
// both read it.
void draw_queues_with(Buffer& frame, Rect area, const QueuesInput& in) {
  static const P2PSyncState kEmpty{};
  const P2PSyncState& st = in.state ? *in.state : kEmpty;
  Derived d;
  d.tip = std::max(st.network_tip, in.app_tip);

  // Declared outside the branch because tel below may refer into it for the rest of the function.
  // Phase 0 ignores the node's answer even if one is present.
  std::optional<NodeQueue> node;
  if (in.phase != 0 && in.node_queue)
    node = parse_node_queue(*in.node_queue, d.tip, in.node_height, in.now, in.now_ms);
  d.node_mode = node.has_value();
  const QueueFigures& tel = node ? node->telemetry : in.telemetry;

  if (node) {
    // The node reports its own completed ranges, so the log is replaced on each frame rather than
    // added to, keeping the first kCap entries in the node's order.
    std::lock_guard lock(in.done->mu);
    const std::size_t n = std::min(node->done.size(), done_log::kCap);
    in.done->q.assign(node->done.begin(), node->done.begin() + std::ptrdiff_t(n));
  } else {
    // Telemetry lists only current ranges, so completion is found by comparison: a range seen on
    // the previous frame and absent from this one is taken as finished, with its last seen age as
    // duration.
    decltype(seen_map::Store::m) current;
    for (const auto& r : tel.rows)
      current[{r.start, r.end}] =
          SeenRange{r.state == State::Claimed ? r.peer : std::string(), r.age_ms, r.state == State::Verified};
    // Both locks are held from the comparison to the swap, so that a vanished range is logged
    // once. Any other code that needs both should take them in this order.
    std::lock_guard seen_lock(in.seen->mu);
    std::lock_guard done_lock(in.done->mu);
    // New entries go to the front, which keeps the oldest at the back, where the trimming below
    // removes those over the cap or outside the window.
    for (const auto& [key, v] : in.seen->m)
      if (!current.count(key))
        in.done->q.push_front(DoneRange{v.peer, in.now, key.first, key.second, v.age_ms, d.tip, v.verified});
    in.seen->m = std::move(current);
    while (in.done->q.size() > done_log::kCap) in.done->q.pop_back();
    while (!in.done->q.empty() && !recent(in.now, in.done->q.back().at)) in.done->q.pop_back();
  }

  d.verified = std::max(tel.verified_to, st.verified_to);
  d.fetched = tel.fetched_to;
  d.gap = sub0(d.tip, d.verified);
  d.behind = d.tip > d.verified;
  // A zero rate gives infinity, or NaN when the gap is 0 too; to_u64 turns these into the largest
  // value and 0. The band shows the figure only when behind and at 1 blk/s or more.
  d.eta_secs = to_u64(double(d.gap) / tel.rate, false);
  for (const auto& r : tel.rows) {
    d.claimed += r.state == State::Claimed;
    d.staged += r.state == State::Fetched;
  }
  // Bytes received are not among the session's published figures: the average stays 0.
  d.avg_bytes = 0.0;
  {
    std::lock_guard lock(in.done->mu);
    double sum = 0;
    uint64_t n = 0;
    // Zero durations are left out, as they would pull the mean, and so every estimated time left,
    // towards 0.
    for (const auto& e : in.done->q)
      if (recent(in.now, e.at) && e.ms != 0) sum += double(e.ms), ++n;
    if (n) d.mean_ms = sum / double(n);
  }

  const std::string title = d.node_mode
                                ? fmt::format(" ◈ FETCH QUEUES · {} · your node's downloads", in.network_id)
                                : fmt::format(" ◈ FETCH QUEUES · {} · light monitor (your node: tab 1)", in.network_id);
  const Block card = heroes::card_block(title, kCyan);
  card.render(area, frame);
  const Rect inner = card.inner(area);
  if (inner.height < 4) return;
  // Must equal the number of lines pushed to band below: counts, heights, bar and legend, plus one
  // each for the node line and the unservable-height notice. A line added without raising this has
  // no row of its own.
  const uint32_t band_h = 4 + (st.unservable_height ? 1 : 0) + (in.phase != 0 ? 1 : 0);
  const auto rows = Layout{Direction::Vertical, {Constraint::length(band_h), Constraint::min(0)}}.split(inner);
  const auto cols =
      Layout{Direction::Horizontal, {Constraint::min(40), Constraint::length(1), Constraint::length(38)}}.split(rows[1]);
  const auto right = Layout{Direction::Vertical, {Constraint::percentage(55), Constraint::min(0)}}.split(cols[2]);

  // Summary band.
  std::vector<Line> band;
  {
    const bool moving = tel.rate >= 1.0;
    band.emplace_back(std::vector<Span>{
        s("⇣ ", kGreen), b(std::to_string(d.claimed), d.claimed ? kGreen : kGrey), s(" fetching   ", kGrey),
        s("✓ ", kSand), b(std::to_string(d.staged), kSand), s(" staged   chunk ", kGrey),
        s(tabs_ui::group(tel.chunk), kLavender), s("   rate ", kGrey),
        b(moving ? grp_rate(tel.rate) + " blk/s" : "—", moving ? kGreen : kGrey), s("   eta ", kGrey),
        s(d.behind && moving ? fmt_eta_secs(d.eta_secs) : "—", kCyan)});
  }
  {
    const uint64_t shown_peers = d.node_mode ? in.node_peers : st.peers;
    Color pc = kGreen;
    std::string note;
    if (st.peers == 0) {
      // With no sync peers, red is kept for the case where the node has none either.
      pc = in.node_peers == 0 ? kRed : kGreen;
      std::string_view err = st.status_text;
      while (!err.empty() && (err.front() == ' ' || err.front() == '\t' || err.front() == '\n' || err.front() == '\r'))
        err.remove_prefix(1);
      while (!err.empty() && (err.back() == ' ' || err.back() == '\t' || err.back() == '\n' || err.back() == '\r'))
        err.remove_suffix(1);
      if (st.dial_failures > 0 && !err.empty())
        note = fmt::format("   ⚠ {} dial(s) refused — {}", st.dial_failures, err);
      else if (st.dial_failures > 0)
        note = fmt::format("   ⚠ {} dial(s) refused — mesh unreachable", st.dial_failures);
      else
        note = "   … dialling bootstrap (retry 1/2/4s)";
    }
    band.emplace_back(std::vector<Span>{
        s("verified ", kGrey), s(tabs_ui::group(d.verified), kCyan), s("   fetched→ ", kGrey),
        s(tabs_ui::group(d.fetched), kSand), s("   tip ", kGrey), s(tabs_ui::group(d.tip), kLavender),
        s("   gap ", kGrey), s(tabs_ui::group(d.gap), d.gap > 100'000 ? kPink : kGrey), s("   peers ", kGrey),
        s(std::to_string(shown_peers), pc), s(note, kPink)});
  }
  if (in.phase != 0) {
    const auto [secs, rate] = in.observed;
    // A rate counts only after 30 seconds of observation and from 1 blk/s up. The negated
    // comparison also catches NaN, and the estimate below never divides by a rate under 1.
    const bool measuring = secs < 30.0 || !(rate >= 1.0);
    // Taking the larger of the two keeps net - h from wrapping when the node is ahead of the tip
    // it reports.
    const uint64_t h = in.node_height, net = std::max(in.node_net_tip, in.node_height);
    std::string eta = "—";
    if (!measuring && h < in.node_net_tip) eta = fmt_eta_secs(to_u64(double(net - h) / rate, false));
    band.emplace_back(std::vector<Span>{b("⛓ your node ", kAmber), s("height ", kGrey), b(tabs_ui::group(h), kCyan),
                                        s(" of ", kGrey), s(tabs_ui::group(net), kLavender), s("   applying ", kGrey),
                                        b(measuring ? "measuring…" : grp_rate(rate) + " blk/s", kGreen),
                                        s("   eta ", kGrey), s(eta, kCyan), s("   (tab 1)", kGrey)});
  }
  {
    const uint64_t w = std::max<uint64_t>(rows[0].width > 2 ? rows[0].width - 2u : 0u, 10);
    double fv = 0, ff = 0;
    if (d.tip != 0) {
      fv = std::min(1.0, double(d.verified) / double(d.tip));
      ff = std::min(1.0, double(d.fetched) / double(d.tip));
    }
    // Both heights are scaled from 0 to the bar's width: with w 100, tip 1000, verified 400 and
    // fetched 700, v is 40 and f is 70.
    const uint64_t v = to_u64(double(w) * fv, true), f = to_u64(double(w) * ff, true);
    // Only the part of fetched beyond verified gets its own shade, so that example draws 40, 30
    // and 30 cells. The three counts always add up to w, even when fetched is below verified.
    const uint64_t nv = std::min(v, w), nf = std::min(sub0(w, v), sub0(f, v));
    const uint64_t rest = sub0(w, nv + nf);
    std::string a, m, z;
    for (uint64_t i = 0; i < nv; ++i) a += "█";
    for (uint64_t i = 0; i < nf; ++i) m += "▒";
    for (uint64_t i = 0; i < rest; ++i) z += "░";
    band.emplace_back(std::vector<Span>{s(std::move(a), kCyan), s(std::move(m), kSand), s(std::move(z), kGrey)});
  }
  band.emplace_back(std::vector<Span>{s("█", kCyan), s(" verified   ", kGrey), s("▒", kSand),
                                      s(" fetched, awaiting verify   ", kGrey), s("░", kGrey),
                                      s(" not downloaded", kGrey)});
  if (st.unservable_height)
    band.emplace_back(std::vector<Span>{
        s(" 🚧 ", kPink), b(fmt::format("no reachable peer serves h={} ", tabs_ui::group(*st.unservable_height)), kPink),
        s("— re-anchored above it; this is NOT a genesis archive. [F] = light monitor.", kGrey)});
  paint(band, rows[0], frame);

  paint(left_column(tel, d, cols[0], in), cols[0], frame);

  // Peers holding ranges.
  {
    std::vector<Line> pl;
    pl.emplace_back(b("◆ PEERS HOLDING RANGES", kCyan));
    // An ordered map keeps the peers sorted by name, so lines do not jump about between frames.
    std::map<std::string, std::pair<uint64_t, uint64_t>> held;  // count, oldest age
    uint64_t waiting = 0;
    for (const auto& r : tel.rows) {
      if (r.state != State::Claimed) continue;
      if (r.attempts == 0) {
        ++waiting;
        continue;
      }
      auto& [n, oldest] = held[r.peer];
      ++n;
      oldest = std::max(oldest, r.age_ms);
    }
    if (held.empty()) {
      pl.emplace_back(s("  none dispatched", kGrey));
    } else if (right[0].height >= 3) {
      // Two lines are kept for the heading and the awaiting-dispatch line, so a height of 10 lists
      // 8 peers. The height check above keeps this subtraction from going below 1.
      std::size_t shown = 0;
      for (const auto& [peer, v] : held) {
        if (shown++ >= std::size_t(right[0].height - 2)) break;
        pl.emplace_back(std::vector<Span>{s("  " + pad_right(label(peer, 17, 15), 17), kLavender),
                                          b(pad_left(std::to_string(v.first), 3) + " ", kGreen),
                                          s("rng  oldest ", kGrey), s(dur_text(v.second), v.second > 8000 ? kRed : kGrey)});
      }
    }
    if (waiting > 0)
      pl.emplace_back(std::vector<Span>{s("  ", kGrey), b(std::to_string(waiting), kSand),
                                        s(" claimed, awaiting dispatch", kGrey)});
    paint(pl, right[0], frame);
  }

  // The session's figures.
  {
    const auto row = [](const char* l, std::string v, Color c) {
      return Line(std::vector<Span>{s(l, kGrey), s(std::move(v), c)});
    };
    std::vector<Line> sl;
    sl.emplace_back(b("◆ SESSION", kCyan));
    sl.push_back(row("  blocks fetched  ", tabs_ui::group(st.headers_ingested), kLavender));
    sl.push_back(row("  range blocks    ", tabs_ui::group(tel.blocks), kLavender));
    sl.push_back(row("  ranges tracked  ", std::to_string(tel.rows.size()), kLavender));
    sl.push_back(row("  commit rate     ", st.commit_rate >= 1.0 ? grp_rate(st.commit_rate) + " blk/s" : "—", kGreen));
    sl.push_back(row("  data            ", "—", kGrey));
    const DiskFigures disk = in.disk.value_or(DiskFigures{});
    sl.push_back(row("  braid on disk   ", disk.store_bytes ? size_text(*disk.store_bytes) : "—", kLavender));
    std::string free = "—";
    Color fc = kGreen;
    if (disk.free_bytes) {
      const uint64_t fr = *disk.free_bytes;
      if (disk.total_bytes && *disk.total_bytes != 0) {
        // Despite its name, this holds the free share in percent. The product is formed in 128
        // bits because free bytes times 100 can exceed 64. Division rounds down, so the used share
        // rounds up: 155 free of 1000 gives 15, shown as 85% used. Free space equal to or above
        // the total shows 0%.
        const unsigned __int128 used = (unsigned __int128)fr * 100 / *disk.total_bytes;
        const uint64_t pct = used >= 100 ? 0 : uint64_t(100 - used);
        free = fmt::format("{} of {} ({}% used)", size_text(fr), size_text(*disk.total_bytes), pct);
      } else {
        free = size_text(fr);
      }
      // Colour follows the absolute space left, not the percentage: below 5 GB pink, below 20 GB
      // sand, otherwise green.
      fc = fr < (5ull << 30) ? kPink : fr < (20ull << 30) ? kSand : kGreen;
    }
    sl.push_back(row("  disk free       ", std::move(free), fc));
    paint(sl, right[1], frame);
  }
}

}  // namespace ormek_top::sync_ui
