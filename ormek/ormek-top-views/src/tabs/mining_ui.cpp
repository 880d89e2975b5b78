/*
 * Draws the full mining tab: nine one-line rows, a lower part split into solved blocks and the
 * share log, and a row of keys. gather_tab copies the miner's statistics under their lock and adds
 * readings from the app, node, wallet, relay and hub, so the drawing itself works from a fixed
 * TabInputs and needs no lock. When the engine talks to a node on this computer, gather_tab also
 * starts the background reading of the hub's network power and picks up its latest value. Small
 * helpers above turn raw numbers into units, ages and bars.
 */
#include "ormek_top_views/mining_ui.hpp"

#include <algorithm>
#include <cmath>

#include "mining_views_text.hpp"
#include "ormek_top_views/app.hpp"
#include "ormek_top_views/feed.hpp"
#include "ormek_top_views/fmt.hpp"
#include "ormek_top_views/heroes.hpp"
#include "ormek_top_views/kgauge_ui.hpp"
#include "ormek_top_wallet/wallet.hpp"
#include "ormek_top_views/tabs_ui.hpp"
#include "ormek_top_host/node.hpp"
#include "ormek_top_host/plain_settings.hpp"
#include "ormek_top_views/chain_view.hpp"
#include "ormek_top_base/line_channel.hpp"
#include "ormek_top_views/status_feed.hpp"
#include "vesk_miner/client.hpp"

namespace ormek_top::mining_ui {

using namespace detail;
using ormek_top_term::Constraint;
using ormek_top_term::Layout;
using ormek_top_term::Line;
using ormek_top_term::Paragraph;
using ormek_top_term::Rect;

namespace detail {
// std::to_string has no overload for 128-bit integers, so the digits are written from the end of
// the buffer backwards. The largest value has 39 digits, so 40 characters are enough.
std::string u128_text(unsigned __int128 v) {
  // The loop below writes nothing for zero and would return an empty string.
  if (v == 0) return "0";
  char buf[40];
  int i = 40;
  while (v != 0) {
    buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(buf + i, buf + 40);
}
}  // namespace detail

namespace {

// Divides by 1,000 until the value fits its unit: 1,500,000 gives 1.50 MH/s. The index limit stops
// at the last unit, so larger values just get longer there.
std::string hash_rate(double v) {
  static constexpr const char* kUnits[] = {"H/s", "kH/s", "MH/s", "GH/s", "TH/s", "PH/s", "EH/s"};
  int i = 0;
  while (v >= 1000 && i < 6) {
    v /= 1000;
    ++i;
  }
  return f(v, 2) + " " + kUnits[i];
}

// One Φ stands for 1e18 hashes per second here, so 2.5e9 gives 2.500 nΦ. Whatever falls below the
// nano range, zero included, is shown in pΦ.
std::string phi(double hashrate) {
  const double x = hashrate / 1e18;
  if (x >= 1) return f(x, 3) + " Φ";
  if (x >= 0.001) return f(x * 1e3, 3) + " mΦ";
  if (x >= 1e-6) return f(x * 1e6, 3) + " µΦ";
  if (x >= 1e-9) return f(x * 1e9, 3) + " nΦ";
  return f(x * 1e12, 3) + " pΦ";
}

// One Ω is a rate of 1e6, so 250,000 gives 250.0 mΩ. There is no smaller unit than mΩ.
std::string omega(double vdf_rate) {
  const double y = vdf_rate / 1e6;
  if (y >= 1) return f(y, 3) + " Ω";
  return f(y * 1000, 1) + " mΩ";
}

// Balances are shown with 8 decimals so that small share rewards are visible; the locked pool
// total needs just 2.
std::string coins8(u128 a) { return fmt_glyphs(a, 8); }
std::string coins2(u128 a) { return fmt_glyphs(a, 2); }

// Rounds down, so 119 seconds is 1m ago. Hours are the largest unit: two days read 48h ago.
std::string age_text(uint64_t secs) {
  if (secs < 60) return std::to_string(secs) + "s ago";
  if (secs < 3600) return std::to_string(secs / 60) + "m ago";
  return std::to_string(secs / 3600) + "h ago";
}

// Lets addresses that differ by a final slash compare as equal, and gives the hub fetch a base to
// which it can append its path without doubling the slash.
std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Lowers A to Z by hand, so the result does not depend on the locale and bytes outside ASCII
    // are compared as they are.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Bar cells of the solve and acceptance rows.
std::size_t bar_cells(uint16_t width) { return width >= 25 ? width - 20u : 4u; }

// With no shares yet the answer is 100, which avoids a division by zero and keeps a fresh start
// from showing as poor acceptance. 99 good and 1 bad give 99.
double acceptance(const vesk_miner::engine::MinerStats& s) {
  const uint64_t total = s.shares_ok + s.shares_bad;
  if (total == 0) return 100;
  return static_cast<double>(s.shares_ok) / static_cast<double>(total) * 100;
}

std::string relay_text(const TabInputs& in) {
  // An empty text leaves the engine row without a relay part, so the caller needs no test of its
  // own.
  if (!in.relay_enabled || in.relay.upstreams.empty()) return {};
  std::size_t healthy = 0;
  const interfaces::RelayUpstream* fastest = nullptr;
  for (const auto& u : in.relay.upstreams) {
    // An upstream is healthy when it has no cooling-off time or that time has passed by in.now,
    // the moment at which the inputs were gathered.
    if (!u.cool_until || *u.cool_until <= in.now) ++healthy;
    // An average of 0 is taken as not measured and must not win as fastest. On a tie the earlier
    // upstream stays. The pointer refers into `in`, which outlives this function.
    if (u.ewma_ms > 0 && (!fastest || u.ewma_ms < fastest->ewma_ms)) fastest = &u;
  }
  std::string fast;
  if (fastest) {
    std::string_view url = fastest->base;
    const std::string shown = feed::redact_url(url);
    // `url` is only a view, so `shown` has to stay alive until `fast` has been built from it. The
    // scheme is then cut off to save width.
    url = shown;
    while (url.starts_with("https://")) url.remove_prefix(8);
    while (url.starts_with("http://")) url.remove_prefix(7);
    fast = " · fastest " + std::string(url) + " " + f(fastest->ewma_ms, 0) + " ms";
  }
  return "   relay :" + std::to_string(in.relay_port) + " " + (in.relay_ready ? "✓" : "waits for verified tip") + " · " +
         std::to_string(healthy) + "/" + std::to_string(in.relay.upstreams.size()) + " upstreams · " +
         std::to_string(in.relay.accepted) + " ok / " + std::to_string(in.relay.rejected) + " rej · " +
         std::to_string(in.relay.failovers) + " failover" + fast;
}

void row(ormek_top_term::Frame& frame, Spans spans, Rect r) {
  Paragraph p;
  p.text = ormek_top_term::Text(Line(std::move(spans)));
  frame.render_widget(p, r);
}

void lines(ormek_top_term::Frame& frame, std::vector<Line> ls, Rect r) {
  Paragraph p;
  p.text = ormek_top_term::Text(std::move(ls));
  frame.render_widget(p, r);
}

}  // namespace

// Tells whether the network power should come from the hub. That is so when the engine's address
// is a local one and differs from the API base; if both are the same, the engine's own figure
// already comes from there. The order of the arguments matters, because just the second is tested
// for being local.
bool asks_hub(std::string_view api_url, std::string_view engine_url) {
  const std::string base = strip_trailing_slashes(kgauge_ui::api_base_of(api_url));
  const std::string engine = strip_trailing_slashes(engine_url);
  if (equal_ascii_nocase(base, engine)) return false;
  return engine.find("127.0.0.1") != std::string::npos || engine.find("localhost") != std::string::npos;
}

TabInputs gather_tab(const app::App& app) {
  TabInputs in;
  {
    // The statistics are copied in one go under their mutex and the lock is dropped at once, so
    // the row values fit together and drawing does not hold up other users of the lock.
    std::lock_guard<std::mutex> g(app.miner_stats->mu);
    in.stats = app.miner_stats->s;
  }
  in.mining = app.mining;
  in.mining_target = app.mining_target;
  in.accept_history = app.accept_history;
  in.recent_solves = app.recent_solves;
  const auto& ns = app.node_status;
  // The tip's own height is preferred; without a tip, or with a tip at height 0, the plain status
  // height is used.
  in.tip_height = ns.tip && ns.tip->height > 0 ? ns.tip->height : ns.height;
  const auto& h = app.hooks();
  in.engine_url = h.engine_node_url ? h.engine_node_url() : interfaces::node().engine_node_url();
  in.payout_chosen = h.payout_chosen ? h.payout_chosen() : interfaces::wallet().payout_chosen();
  in.miner_wallet = h.miner_wallet ? h.miner_wallet() : interfaces::wallet().own_address();
  in.rig = h.rig_id ? h.rig_id() : vesk_miner::client::rig_id();
  // The hook and the node give the same relay data, but the ready flag is called `ready` in one
  // and `up` in the other.
  if (h.relay_view) {
    app::RelayView v = h.relay_view();
    in.relay_enabled = v.enabled;
    in.relay_port = v.port;
    in.relay_ready = v.ready;
    in.relay = std::move(v.snapshot);
  } else {
    interfaces::RelayState v = interfaces::node().relay();
    in.relay_enabled = v.enabled;
    in.relay_port = v.port;
    in.relay_ready = v.up;
    in.relay = std::move(v.snapshot);
  }
  in.shielded = interfaces::wallet().shielded();
  if (asks_hub(app.config.api, in.engine_url)) {
    in.hub_asked = true;
    // Can be called on each gather: the fetch thread is started the first time, and later calls
    // return at once. The base address of that first call therefore stays in use even if the
    // configuration changes.
    hub_power::ensure(strip_trailing_slashes(kgauge_ui::api_base_of(app.config.api)));
    // Returns the last stored value without waiting for the network, so the frame is not delayed.
    // It is empty until a first non-zero reading has arrived.
    in.hub = hub_power::get();
  }
  // One instant for the whole frame: relay cooling-off and the ages of solved blocks are both
  // measured against it.
  in.now = std::chrono::steady_clock::now();
  return in;
}

void draw_mining_tab(ormek_top_term::Frame& frame, const app::App& app, Rect area) {
  draw_mining_tab(frame, gather_tab(app), area);
}

void draw_mining_tab(ormek_top_term::Frame& frame, const TabInputs& in, Rect area) {
  const auto& s = in.stats;
  // The miner may not have reported a mode yet; the empty text is then shown as CPU, and the
  // colour follows the same choice.
  const std::string mode = s.mode.empty() ? "CPU" : s.mode;
  const Color mode_colour = mode == "GPU" ? kGreen : kCyan;
  auto card = heroes::card_block(console_glyphs::sa(" ⛏ MINING · DUAL-LANE ENGINE"), kPink);
  card.border_style = Style{}.with_fg(in.mining ? mode_colour : kGrey);
  frame.render_widget(card, area);
  const Rect inner = card.inner(area.intersection(frame.area()));

  // Gives rows[0] to rows[8] one line each, rows[9] the space left over and rows[10] the key line.
  // A new row needs a change here and in the indexes below.
  std::vector<Constraint> cs(9, Constraint::length(1));
  cs.push_back(Constraint::min(0));
  cs.push_back(Constraint::length(1));
  const auto rows = Layout{ormek_top_term::Direction::Vertical, cs, 0}.split(inner);

  const std::string target = in.mining_target ? *in.mining_target : in.payout_chosen ? *in.payout_chosen : in.miner_wallet;
  const bool own = target == in.miner_wallet;
  // Where a newly started miner would pay. While mining to A with B chosen since, `target` is
  // still A and `fresh` is B, so `pending` is set and the row asks for a restart with two presses
  // of M.
  const std::string fresh = in.payout_chosen ? *in.payout_chosen : in.miner_wallet;
  const bool pending = in.mining_target && *in.mining_target != fresh;
  const double accept = acceptance(s);
  const Color accept_colour = accept >= 99 ? kGreen : kAmber;

  // Row 1: the engine.
  {
    Spans sp;
    sp.push_back(span(" [" + mode + "] ", mode_colour, true));
    sp.push_back(span("BLAKE4 Φ", kLavender, true));
    sp.push_back(span(" + ", kGrey));
    sp.push_back(span("VDF Ω", kCyan, true));
    sp.push_back(span("   ", kGrey));
    if (!in.mining) {
      sp.push_back(span("○ stopped", kGrey, true));
    } else if (!s.connected) {
      sp.push_back(span("◌ connecting", kAmber, true));
    } else {
      sp.push_back(span("● LIVE", kGreen, true));
    }
    sp.push_back(span("   node ", kGrey));
    sp.push_back(span(feed::redact_url(in.engine_url), kGrey));
    sp.push_back(span(relay_text(in), kCyan));
    row(frame, std::move(sp), rows[0]);
  }
  // Row 2: where the coins go.
  {
    Spans sp;
    sp.push_back(span(" coins go to ", kGrey));
    // The full address is printed from 126 columns up; narrower rows get the short form so that
    // the key hints after it stay visible.
    sp.push_back(span(rows[1].width >= 126 ? target : payout::short_addr(target), kGreen, true));
    sp.push_back(span(std::string("  ") + (own ? "this computer's own wallet" : "the address you chose") + "   ", kGrey));
    sp.push_back(span("[P]", kAmber, true));
    sp.push_back(span(" change it", kGrey));
    sp.push_back(span("   miner ", kGrey));
    sp.push_back(span(in.rig, kCyan));
    sp.push_back(span(" ", kGrey));
    sp.push_back(span("[E]", kAmber, true));
    sp.push_back(span(" rename", kGrey));
    sp.push_back(span(pending ? "   a new setting waits: press M twice" : "", kAmber));
    row(frame, std::move(sp), rows[1]);
  }
  // Row 3: rates.
  row(frame,
      {span(" hashrate ", kGrey), span(hash_rate(s.hashrate), kAmber, true), span("   ", kGrey),
       span(phi(s.hashrate), kLavender), span("   vdf ", kGrey), span(omega(s.vdf_rate), kCyan),
       span("   last solve ", kGrey), span(f(s.last_solve_ms, 0) + " ms", kSand), span("   vdf_t ", kGrey),
       span(tabs_ui::group(s.last_vdf_t), kGrey)},
      rows[2]);
  // Row 4: shares and balance.
  {
    std::string bal, note;
    // The shielded reading belongs to this computer's wallet, so it is shown only when the coins
    // go there. For another address just the public balance is known, and it counts as read once
    // it or the accepted shares are above 0.
    if (own && in.shielded) {
      bal = coins8(in.shielded->shielded) + " ORMEK";
      note = " shielded  ·  " + coins8(s.balance) + " transparent";
    } else if (own || s.balance > 0 || s.shares_ok > 0) {
      bal = coins8(s.balance) + " ORMEK";
      note = own ? " transparent" : " public, in the payout wallet";
    } else {
      bal = "—";
      note = " (read after the first share)";
    }
    row(frame,
        {span(" shares ", kGrey), span(tabs_ui::group(s.shares_ok) + " ✓", kGreen, true),
         span("  " + tabs_ui::group(s.shares_bad) + " ✗", s.shares_bad > 0 ? kRed : kGrey), span("   accept ", kGrey),
         span(f(accept, 0) + "%", accept_colour), span("   balance ", kGrey), span(bal, kGreen, true),
         span(note, kGrey), span("   mine-chain h ", kGrey), span(tabs_ui::group(s.last_height), kLavender),
         span(" (egen kaede - ikke produce-tippen)", kGrey)},
        rows[3]);
  }
  // Row 5: the network.
  {
    Spans sp{span(" ◈ network ", kGrey)};
    // Starts as the node's own figure and is replaced by the hub's when there is one. If the hub
    // was asked but has not answered, the row shows a dash, yet the share below is still worked
    // out from the node's figure.
    double power = s.net_hps;
    if (in.hub_asked && in.hub) {
      power = in.hub->first;
      sp.push_back(span(hash_rate(power), kCyan, true));
      // The second value is the reading's age in seconds; after a minute the figure stays on
      // screen but is marked stale.
      sp.push_back(span(in.hub->second <= 60 ? " (hub)" : " (hub, stale)", kGrey));
      sp.push_back(span("   your node ", kGrey));
      sp.push_back(span(hash_rate(s.net_hps), kLavender));
    } else if (in.hub_asked) {
      sp.push_back(span("—", kGrey));
      sp.push_back(span(" (hub not reached yet)", kGrey));
      sp.push_back(span("   your node ", kGrey));
      sp.push_back(span(hash_rate(s.net_hps), kLavender));
    } else {
      sp.push_back(span(hash_rate(power), kCyan, true));
      sp.push_back(span(" total power", kGrey));
    }
    sp.push_back(span("   difficulty ", kGrey));
    sp.push_back(span(std::to_string(s.difficulty_bits) + " bits", kAmber));
    sp.push_back(span("   block ", kGrey));
    sp.push_back(span(f(s.block_interval_ms / 1000, 1) + "s", kLavender));
    sp.push_back(span("   your share ", kGrey));
    // A power of 1 or less counts as no reading and gives a share of 0, which also rules out a
    // division by zero. 50 MH/s against 1 GH/s gives 5.0%.
    const double share = power > 1 ? s.hashrate / power * 100 : 0;
    // The own rate and the network's power come from separate measurements, so the share can pass
    // 100%. It is then shown with an explanation instead of being capped.
    if (share > 100) {
      sp.push_back(span(f(share, 0) + "% (ramping — server hasn't caught up to your latest rate yet)", kAmber, true));
    } else {
      sp.push_back(span(f(share, 1) + "%", kGreen, true));
    }
    row(frame, std::move(sp), rows[4]);
  }
  // Row 6: the solve bar.
  {
    const std::size_t n = bar_cells(rows[5].width);
    const uint64_t last = s.solve_ms.empty() ? 0 : s.solve_ms.back();
    uint64_t top = s.solve_ms.empty() ? 0 : *std::max_element(s.solve_ms.begin(), s.solve_ms.end());
    // With no solves, or all of them at 0 ms, the divisor would be 0; 1 gives an empty bar.
    if (top == 0) top = 1;
    // The bar compares the last solve with the slowest one kept. In an 80-column row it has 60
    // cells, so 30 ms against a slowest of 40 ms fills 45.
    const double want = std::round(static_cast<double>(n) * static_cast<double>(last) / static_cast<double>(top));
    const std::size_t filled = static_cast<std::size_t>(std::clamp(want, 0.0, static_cast<double>(n)));
    row(frame,
        {span(" solve  ", kGrey), span(repeat("█", filled) + repeat("░", n - filled), mode_colour),
         span(" " + std::to_string(last) + " ms", kGrey)},
        rows[5]);
  }
  // Row 7: the acceptance strip.
  {
    const std::size_t n = bar_cells(rows[6].width);
    Spans sp{span(" accept ", kGrey)};
    const auto& h = in.accept_history;
    if (h.empty()) {
      sp.push_back(span("—", kGrey));
    } else {
      // Starts late enough that the newest entries fit: 100 entries in 60 cells begin at index 40,
      // with the latest at the right end. The comparison comes first because the unsigned
      // subtraction would wrap for a short history.
      for (std::size_t i = h.size() > n ? h.size() - n : 0; i < h.size(); ++i) {
        const uint8_t v = h[i];
        if (v < 90) {
          sp.push_back(span("░", kRed));
        } else if (v <= 96) {
          sp.push_back(span("▒", kAmber));
        } else if (v <= 99) {
          sp.push_back(span("▓", kGreen));
        } else {
          sp.push_back(span("█", kGreen));
        }
      }
    }
    // This percentage covers all counted shares, not the history drawn beside it, so the two may
    // differ.
    sp.push_back(span(" " + f(accept, 0) + "%", accept_colour));
    row(frame, std::move(sp), rows[6]);
  }
  // Rows 8 and 9: shielded mining.
  if (!in.shielded) {
    // Without a first reading both shielded rows get placeholders, so the rows below keep their
    // place when the scan ends.
    row(frame,
        {span(" 🛡 SHIELDED", kGrey, true),
         span("  this computer's own wallet: first scan still running (mining itself does not wait for it)", kGrey)},
        rows[7]);
    row(frame, {span(" pool  —", kGrey)}, rows[8]);
  } else {
    const auto& z = *in.shielded;
    Spans sp{span(" 🛡 SHIELDED", kCyan, true), span("  yours ", kGrey), span(coins8(z.shielded) + " ORMEK", kGreen, true),
             span("  notes ", kGrey), span(std::to_string(z.own_notes), kLavender)};
    if (z.own_spent > 0) sp.push_back(span("  spent " + std::to_string(z.own_spent), kGrey));
    sp.push_back(span("   last scan " + app::human_bytes(z.scan_bytes) + (z.view_tags ? " · view tags" : ""), kGrey));
    // The shielded figures are this computer's own even when the coins go elsewhere, so the row
    // says so to keep them from being read as payouts.
    if (!own) sp.push_back(span("   (this computer's own wallet, not the payout wallet)", kGrey));
    row(frame, std::move(sp), rows[7]);

    // A capacity of 0 counts as an empty pool instead of dividing by zero.
    const double p = z.capacity == 0 ? 0 : static_cast<double>(z.notes) * 100 / static_cast<double>(z.capacity);
    const Color pool = p >= 90 ? kPink : p >= 70 ? kAmber : kCyan;
    // Each of the 20 cells stands for 5%, so 43% rounds to 9 cells. The cap at 20 keeps `20 -
    // filled` from wrapping if the pool is over its capacity.
    const std::size_t filled = static_cast<std::size_t>(std::min(std::round(p / 5), 20.0));
    Spans sp9{span(" pool ", kGrey),
              span(repeat("█", filled) + repeat("░", 20 - filled), pool),
              span(" " + f(p, 1) + "%", pool, true),
              span("  ", kGrey),
              span(tabs_ui::group(z.notes) + "/" + tabs_ui::group(z.capacity), kLavender),
              span("  locked ", kGrey),
              span(coins2(z.pool_locked), kSand),
              span("  epoch ", kGrey),
              span(std::to_string(z.epoch), kCyan, true)};
    if (z.sealed_epochs > 0) {
      sp9.push_back(span("  sealed ", kGrey));
      sp9.push_back(span(std::to_string(z.sealed_epochs), kGreen));
    }
    sp9.push_back(span("  registered ", kGrey));
    sp9.push_back(span(std::to_string(z.registered), kGrey));
    row(frame, std::move(sp9), rows[8]);
  }
  // Row 10: the MINE-CHAIN panel and the SHARE LOG.
  {
    const auto halves = Layout{ormek_top_term::Direction::Horizontal,
                               {Constraint::percentage(48), Constraint::percentage(52)}, 0}
                            .split(rows[9]);
    const std::size_t h = halves[0].height;
    std::vector<Line> left;
    left.emplace_back(Spans{span(" MINE-CHAIN", kLavender, true), span(" — your shares, not the produce-tip", kGrey)});
    left.emplace_back(Spans{span("  produce-tip ", kGrey), span(tabs_ui::group(in.tip_height), kCyan),
                            span("   mine-tip ", kGrey), span(tabs_ui::group(s.last_height), kGreen, true)});
    if (in.recent_solves.empty()) {
      left.emplace_back(span(in.mining ? "  warming up — no accepted blocks yet" : "  press [m] to mine", kGrey));
    } else if (h > 2) {
      // Two lines are taken by the heading and the tips, so the list gets the rest. The test for
      // more than 2 rows has to come first, as `h - 2` is unsigned.
      const std::size_t n = std::min(h - 2, in.recent_solves.size());
      for (std::size_t i = 0; i < n; ++i) {
        const auto& [height, ms, at] = in.recent_solves[i];
        // An entry stamped later than in.now gets age 0; a negative duration cast to unsigned
        // would show as an enormous age.
        const uint64_t age =
            in.now <= at ? 0
                         : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(in.now - at).count());
        left.emplace_back(Spans{span("  #" + tabs_ui::group(height), kGreen, true), span("  ", kGrey),
                                span(f(ms, 0) + "ms", kSand), span("  ", kGrey), span(age_text(age), kGrey)});
      }
    }
    lines(frame, std::move(left), halves[0]);

    std::vector<Line> right;
    right.emplace_back(span(" SHARE LOG", kPink, true));
    const std::size_t hr = halves[1].height;
    if (hr > 1) {
      // One row less than the height, for the heading; the guard above keeps `hr - 1` from
      // wrapping when the panel has no rows.
      const std::size_t n = std::min(hr - 1, s.log.size());
      for (std::size_t i = 0; i < n; ++i) {
        const std::string& l = s.log[i];
        // The colour is taken from the mark at the start of the text, so log lines have to keep
        // beginning with it. Lines with neither mark are drawn grey.
        const Color c = l.starts_with("✓") ? kGreen : l.starts_with("✗") ? kAmber : kGrey;
        right.emplace_back(span("  " + l, c));
      }
    }
    lines(frame, std::move(right), halves[1]);
  }
  // Row 11: keys.
  row(frame,
      {span(" m ", kPink, true), span(in.mining ? "stop  " : "start  ", kGrey), span("g ", kPink, true),
       span("GPU/CPU  ", kGrey), span("p ", kPink, true), span("payout wallet  ", kGrey),
       span(s.last_error ? "   ⚠ " + *s.last_error : "", kRed)},
      rows[10]);
}

}  // namespace ormek_top::mining_ui
