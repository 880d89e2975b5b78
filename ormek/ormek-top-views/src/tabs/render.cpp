/*
 * Builds the dashboard text from a NodeStatus and the readings behind Inputs, either as a framed
 * page of several sections or as a single line, and returns it as one string with its ANSI colours
 * already inside. Both renderers get the tip check and the stall state through the function
 * members of Inputs, which Inputs::production binds to the feed, wallet, ledger and node services,
 * so other bindings can drive the same drawing code. Outside text is filtered with clean before
 * paint wraps it in escape sequences. The framed page is put together from row and rule_line,
 * whose widths must agree or the right border goes ragged.
 */
#include "ormek_top_views/render.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "ormek_top_base/build_info.hpp"
#include "ormek_top_views/fmt.hpp"
#include "ormek_top_views/ledger_verify.hpp"
#include "ormek_top_wallet/wallet.hpp"
#include "ormek_top_views/stall.hpp"
#include "ormek_top_views/tabs_ui.hpp"
#include "ormek_top_views/text_width.hpp"
#include "ormek_top_base/line_channel.hpp"
#include "ormek_top_views/status_feed.hpp"
#include "ormek_top_host/plain_settings.hpp"
#include "ormek_top_views/chain_view.hpp"
#include "ormek_top_sync/store_lifecycle.hpp"
#include "ormek_top_term/text_filter.hpp"
#include "ormek_top_host/node.hpp"

namespace ormek_top::render {

namespace {

// 256-colour foreground escapes. A colour stays in force until kReset is written, so the paint
// helpers end their output with it.
constexpr std::string_view kGreen = "\x1b[38;5;114m";
constexpr std::string_view kRed = "\x1b[38;5;203m";
constexpr std::string_view kYellow = "\x1b[38;5;220m";
constexpr std::string_view kGrey = fmt::kGrey;
constexpr std::string_view kPink = "\x1b[38;5;177m";
constexpr std::string_view kCyan = "\x1b[38;5;80m";
constexpr std::string_view kViolet = "\x1b[38;5;141m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kReset = fmt::kReset;

// The dashboard's own address in the vesk scheme.
constexpr std::string_view kSessionAddress = "vesk://you@ormek-top";
// The glyph test's second icon (a developer icon of the patched fonts) and its name.
constexpr std::string_view kDevGlyph = "\uE702";
constexpr std::string_view kDevGlyphName = "git";
constexpr double kCapBaseUnits = 2.1e17;  // 21,000,000 coins of 10^10 base units

// A reset inside text ends the colour from that point on, so pieces in different colours are
// normally painted apart and joined side by side.
std::string paint(std::string_view colour, std::string_view text) {
  std::string out;
  out.reserve(colour.size() + text.size() + kReset.size());
  out.append(colour).append(text).append(kReset);
  return out;
}
// The bold code adds to the colour set just before it, and the single reset at the end clears
// both.
std::string paint_bold(std::string_view colour, std::string_view text) {
  return std::string(colour) + std::string(kBold) + std::string(text) + std::string(kReset);
}
// A key in its colour running straight into its grey label: one reset at the end.
std::string key_hint(std::string_view colour, std::string_view key, std::string_view label) {
  return std::string(colour) + std::string(key) + std::string(kGrey) + std::string(label) + std::string(kReset);
}

// Text from outside, safe to print.
std::string clean(std::string_view text) { return ormek_top_term::filter_cell_text(text); }

// std::to_string has no overload for unsigned __int128, so the digits are taken from the low end
// and then reversed: 305 is collected as 5, 0, 3. Zero returns early because the loop would leave
// an empty string.
std::string u128_decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

// The first `n` characters of valid UTF-8.
std::string first_chars(std::string_view text, std::size_t n) {
  // Bytes of the form 10xxxxxx continue a character; any other byte starts one. The loop stops at
  // the start of character n + 1, so a multi-byte character is kept whole. With n = 2, "aéb" stops
  // at index 3, the "b", and gives "aé". Shorter text comes back complete.
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == n) break;
  }
  return std::string(text.substr(0, i));
}

// A wallet id of more than 18 bytes: its first 18, moved back to a character boundary, "…".
std::string short_wallet_id(std::string_view id) {
  if (id.size() <= 18) return std::string(id);
  // id[18] is readable because the id is longer than 18 bytes here. If a two-byte character sits
  // at bytes 17 and 18, id[18] is a continuation byte, so the cut moves back to 17 and drops that
  // character completely.
  std::size_t cut = 18;
  while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;
  return std::string(id.substr(0, cut)) + "\u2026";
}

// A status root text through `short_root`; the cut may split a character, so the filter
// comes after it.
std::string status_root(std::string_view text) {
  // An empty root skips the filter, so whatever short_root returns for it is shown unchanged.
  if (text.empty()) return fmt::short_root(text);
  return clean(fmt::short_root(text));
}

// Turns hex text into bytes so that it is shortened by the same short_hex as the binary roots. An
// odd length or a character outside 0-9, a-f, A-F gives nullopt, for which the caller prints a
// dash. The pair "4f" becomes 4 * 16 + 15 = 79.
std::optional<std::string> pool_root_text(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  bytes.reserve(hex.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return fmt::short_hex(bytes);
}

// One horizontal frame line: opening piece, bold title, a space, dashes, closing piece. Used for
// the top edge and, through mid_title, for the dividers.
std::string rule_line(std::string_view open, std::string_view title, std::string_view close) {
  const std::size_t w = text_width::display_width(title);
  // There are 64 columns between the two border glyphs. The opening piece puts two of them before
  // the title and one space follows it, so "NODE" (4 columns) leaves 64 - 7 = 57 dashes. A title
  // of 61 columns or more still gets one dash and pushes the corner to the right.
  const std::size_t n = 64 > w + 3 ? 64 - (w + 3) : 1;
  std::string dashes;
  for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i) dashes += "\u2500";
  return "  " + paint(kViolet, open) + paint_bold(kCyan, title) + " " + paint(kViolet, dashes + std::string(close)) +
         "\n";
}

// A status without a network name falls back to the id this binary was built for, so the header
// does not show a blank.
std::string network_id(const NodeStatus& s) {
  return s.network.empty() ? ormek_top_sync::store_lifecycle::build_network_id() : clean(s.network);
}

// std::round takes halves away from zero, while the format alone would take an exact half to the
// even neighbour: 2.5 prints as 3, not 2.
std::string whole(double v) { return ::fmt::format("{:.0f}", std::round(v)); }

}  // namespace

// The lambdas defer each call to the moment of drawing, so one Inputs value can serve many frames
// and reads fresh state each time.
Inputs Inputs::production() {
  Inputs in;
  in.verify_tip = [](const status_records::Tip& tip) { return feed::verify_tip(tip); };
  in.stall_check = [](uint64_t height, bool enabled) { return stall::stall_check(height, enabled); };
  in.countdown = [] { return fmt::countdown_now(); };
  in.served_version = [] { return interfaces::node().served_version(); };
  in.session = [] { return interfaces::wallet().session(); };
  // No ledger reading yet gives nullopt, which makes the page fall back to the feed's supply and
  // leave out the ledger rows. The view is filled by position, so the order of the values must
  // follow the field order of LedgerView.
  in.ledger = []() -> std::optional<LedgerView> {
    auto l = ledger_verify::latest();
    if (!l) return std::nullopt;
    return LedgerView{l->native_supply, l->error, l->height, l->header_tip, l->linked_from, l->walked};
  };
  // The integrity refresher runs only beside the interactive screen: here its state is
  // always the initial one.
  in.integrity = [] { return IntegrityView{}; };
  in.own_node_line = [] { return interfaces::node().line(); };
  in.feed_err = [] { return feed::last_feed_err(); };
  return in;
}

std::string row(std::string_view label, std::string_view value) {
  const std::size_t w = text_width::display_width(value);
  // Keeps the right border in line: 3 spaces, a 12-column label, the value and the padding make
  // the same 64 columns as rule_line. A value of 10 columns gets 39 spaces, one of 48 gets 1.
  // Wider values are not cut; they push the border out. This depends on display_width giving
  // coloured text its on-screen width.
  const std::size_t pad = w < 48 ? 49 - w : 1;
  return "  " + paint(kViolet, "\u2502") + "   " + paint(kGrey, fmt::pad_right(label, 12)) + std::string(value) +
         std::string(pad, ' ') + paint(kViolet, "\u2502") + "\n";
}

std::string mid_title(std::string_view title) { return rule_line("\u251c\u2500 ", title, "\u2524"); }

// Status lines come first, then one frame opened by rule_line, split by mid_title and closed by
// the 64-dash line, then the footers. Missing readings drop or replace rows inside the frame, but
// the closing line is added on every path.
std::string render_full(const NodeStatus& s, bool live, std::string_view api_url, std::string_view source,
                        const Inputs& in) {
  const std::string own(build_info::version());
  const std::string net = network_id(s);
  const std::optional<std::string> served_read = in.served_version();
  // The fallback to the own version only gives served a value; the verdict further down tests
  // served_read first, so a missing reading is not reported as up to date.
  const std::string served = served_read ? clean(*served_read) : own;
  const std::string dot = paint(live ? kGreen : kRed, "\u25cf");
  const std::string word = live ? paint(kGreen, "LIVE") : paint(kRed, "OFFLINE");
  const std::string countdown = in.countdown();
  // The countdown text doubles as a state: exactly "LIVE" means the test chain has started, and
  // anything else is printed after "T-".
  const std::string countdown_piece =
      countdown == "LIVE" ? "  " + paint(kGreen, "\u25c6 TEST CHAIN LIVE")
                          : "  " + paint(kGrey, "\u00b7") + " " + paint(kYellow, "T-" + clean(countdown)) + " " +
                                paint(kGrey, "to test chain");

  std::string out = "\n  " + paint(kYellow, "\u25c6") + " " + paint_bold(kPink, "ORMEK") + " " +
                    paint(kGrey, "lightweight node") + " " + paint(kPink, "v" + own) + countdown_piece + "    " + dot +
                    " " + word + "    " + paint(kGrey, "net " + net) + "\n";

  if (!live) {
    // The feed error is asked for only when offline. It is filtered before it is cut, so the limit
    // of 160 characters applies to what is really printed.
    const std::string why = in.feed_err();
    if (!why.empty()) out += "  " + paint(kRed, "why: " + first_chars(clean(why), 160)) + "\n";
  }
  // The stall check is given the plain status height, not the tip's height, and live as its
  // enabled flag.
  if (auto [secs, stalled] = in.stall_check(s.height, live); stalled) {
    out += "  " + paint_bold(kRed, "\u25a0 FROZEN") + " " +
           paint(kRed, ::fmt::format("height {} not advancing for {}s \u2014 node stalled (check peers / PoW)",
                                     s.height, secs)) +
           "\n";
  }

  out += "    " + paint(kGrey, "resolving") + " " + paint(kCyan, kSessionAddress) + "  ";
  if (auto id = in.session()) {
    out += paint(kGrey, "\u00b7") + " " + paint(kGreen, "\u25c9 " + short_wallet_id(clean(*id))) + "\n";
  } else {
    out += paint(kGrey, "\u00b7 not logged in \u00b7") + " " + key_hint(kYellow, "[L]", "ogin") + "\n";
  }

  // Four outcomes, tested in this order: channel not read, served version newer, own version
  // newer, neither newer. Only the last one prints the check mark.
  if (!served_read) {
    // Nothing read from the release channel (offline, or not asked yet): no verdict.
    out += "    " + paint(kYellow, "? release channel not reached") + " " + paint(kGrey, "v" + own + "  \u00b7") + " " +
           key_hint(kYellow, "[U]", " check via vesk://") + "\n";
  } else if (top_core::version_gt(served, own)) {
    out += "    " + paint_bold(kYellow, "\u2b06 update") + " " + paint(kGreen, "v" + own + " \u2192 v" + served) + "  " +
           paint(kGrey, "\u00b7") + " " + key_hint(kYellow, "[U]", " hot-swap via vesk://") + "\n";
  } else if (top_core::version_gt(own, served)) {
    out += "    " + paint_bold(kRed, "\u26a0 channel stale") + " " +
           paint(kGrey, ::fmt::format("served v{} < binary v{} \u00b7 press [U] for details", served, own)) + "\n";
  } else {
    out += "    " + paint(kGreen, "\u2713 up to date") + " " + paint(kGrey, "v" + own + "  \u00b7") + " " +
           key_hint(kYellow, "[U]", " re-check via vesk://") + "\n";
  }

  out += "    " + paint(kGrey, "glyph test:") + "  " + paint(kYellow, "\uF0C1") + " " + paint(kGrey, "chain") + "   " +
         paint(kYellow, kDevGlyph) + " " + paint(kGrey, kDevGlyphName) + "   " +
         paint(kGrey, "\u00b7 boxes? install a Nerd Font") + "\n\n";

  out += rule_line("\u256d\u2500 ", "NODE", "\u256e");
  // The tip's height wins unless it is zero. With a tip at 0 and a status height of 1200, the row
  // shows 1200.
  const uint64_t height = s.tip && s.tip->height != 0 ? s.tip->height : s.height;
  out += row("height", paint(kYellow, std::to_string(height)));
  // While the index is not ready an extra row says that search is still warming up; the other rows
  // are drawn as usual.
  if (!s.index_ready)
    out += row("explorer", paint(kYellow, "\u27f3 indexing\u2026") + " " + paint(kGrey, "money/chain live; search warming up"));
  if (s.blocks_per_sec > 0) {
    // Share of the 8000 blocks/s scale, capped at 1 so the bar cannot exceed its ten cells. At
    // 3000 blocks/s f is 0.375, lround(3.75) fills 4 cells, the percentage rounds to 38% and the
    // colour is green. A zero rate leaves the row out.
    const double f = std::min(s.blocks_per_sec / 8000.0, 1.0);
    const auto n = static_cast<std::size_t>(std::lround(10 * f));
    std::string bar;
    for (std::size_t i = 0; i < 10; ++i) bar += i < n ? "\u2593" : "\u2591";
    const std::string_view colour = s.blocks_per_sec < 1000 ? kGrey : s.blocks_per_sec < 8000 ? kGreen : kYellow;
    out += row("blocks/s", paint(colour, whole(s.blocks_per_sec)) + " " + paint(kGrey, "/ 8000") + " " +
                               paint(colour, bar) + " " + paint(kGrey, whole(100 * f) + "%"));
  }
  out += row("peers", std::to_string(s.peers));
  out += row("producer", s.producer.empty() ? "\u2014" : clean(s.producer));
  out += row("binary", s.version.empty() ? "\u2014" : clean(s.version));
  out += row("uptime", fmt::fmt_uptime(s.uptime_secs));

  // Without a tip there is nothing to check, so the roots are the status texts under a title that
  // claims no verification. With a tip, the roots come from the tip itself and the title carries
  // the verdict.
  if (!s.tip) {
    out += mid_title("4 STATE ROOTS  (committed per block)");
    out += row("wallet", status_root(s.wallet_root));
    out += row("dex", status_root(s.dex_root));
    out += row("events", status_root(s.event_root));
    out += row("contract", status_root(s.contract_root));
  } else {
    const feed::TipVerify v = in.verify_tip(*s.tip);
    // The id in this title is the one built into the binary, whereas the header shows the network
    // named by the status, if it names one.
    out += mid_title("STATE ROOTS  " + (v.ok ? paint(kGreen, "\u2713 VERIFIED") : paint(kRed, "\u2717 FAILED")) +
                     "  (tip-proof \u00b7 " + ormek_top_sync::store_lifecycle::build_network_id() + ")");
    out += row("wallet", fmt::short_hex(s.tip->roots.wallet_state_root));
    out += row("dex", fmt::short_hex(s.tip->roots.dex_state_root));
    out += row("events", fmt::short_hex(s.tip->roots.event_log_root));
    out += row("contract", fmt::short_hex(s.tip->roots.contract_state_root));
    // The title of the pool row tells whether the root was in the header or is a live one. A root
    // that is not valid hex shows a dash but keeps its height.
    if (const auto pool = in.integrity().pool_base) {
      out += row(pool->in_header ? "pool (5th)" : "pool (5th, live)",
                 pool_root_text(pool->root).value_or("\u2014") + "  @ " + std::to_string(pool->height));
    }
    out += mid_title("TIP VERIFY  (verify-don't-trust \u00b7 0 bytes)");
    out += row("status", v.ok ? paint(kGreen, ::fmt::format("\u2713 REAL chain tip {} verified", v.height))
                              : paint(kRed, "\u2717 " + clean(v.error.value_or(""))));
    out += row("verify time",
               paint(kYellow, u128_decimal(v.micros) + " \u00b5s") + " " + paint(kGrey, "\u00b7 0 blocks downloaded"));
    out += row("fingerprint", paint(kGrey, status_root(v.fingerprint)));
    // Three cases: the hash commits to the shown roots, a hash was stated but does not match them
    // alone, or no hash was stated, in which case the row is left out.
    if (v.matches) {
      out += row("block hash", paint(kGreen, "commits to these 4 roots"));
    } else if (!v.stated_hash.empty()) {
      out += row("block hash", paint(kGrey, status_root(v.stated_hash) + " \u00b7 commits to \u2283roots"));
    }
    out += row("flavor", paint(kGrey, "v0 BLAKE3 \u00b7 bit-rot-safe, not adversary-proof"));
    out += row("", paint(kGrey, "adversarial \u21d2 K-sources (L4-C) + SQIsign/STARK"));
  }

  out += mid_title("ECONOMICS  (21 M hard cap)");
  const std::optional<LedgerView> ledger = in.ledger();
  // The ledger's own supply takes precedence over the feed's number, and the row names the source
  // used.
  const unsigned __int128 supply = ledger ? ledger->supply : s.native_supply;
  out += row("supply", paint(kYellow, fmt::fmt_supply(supply)) + " " +
                           paint(kGrey, std::string("/ 21,000,000 ORMEK \u00b7 ") + (ledger ? "ledger" : "feed")));
  // A supply of 1.05e17 base units gives 0.5, printed as 50.0000%. The conversion to double loses
  // the lowest digits of large values, which does not show at four decimals.
  const double fraction = static_cast<double>(supply) / kCapBaseUnits;
  out += row("minted", fmt::bar(fraction, 30, kYellow) + "  " + paint(kYellow, ::fmt::format("{:.4f}%", 100 * fraction)));
  if (ledger) {
    out += row("chain", paint(kGrey, "mining ledger \u00b7 height") + " " + paint(kYellow, std::to_string(ledger->height)));
    // A ledger error hides the header result. Without an error, the check mark needs both a header
    // tip and at least one walked header; otherwise the grey text appears.
    if (ledger->error) {
      out += row("verify", paint(kRed, "\u2717 " + clean(*ledger->error)));
    } else if (ledger->header_tip > 0 && ledger->walked > 0) {
      // Only headers actually walked count as checked.
      out += row("verify", paint(kGreen, ::fmt::format("\u2713 headers #{}\u2192#{} self-linked", ledger->header_low,
                                                       ledger->header_tip)) +
                               " " + paint(kGrey, ::fmt::format("\u00b7 {} walked", ledger->walked)));
    } else {
      out += row("verify", paint(kGrey, "headers not minted yet (pre-P1 node)"));
    }
  }

  out += mid_title("FINALITY & AGREEMENT  (read, not assumed)");
  const IntegrityView iv = in.integrity();
  // Zero stands for "not read yet" here, so it is shown as a dash and not as block 0.
  out += row("certified", iv.certified != 0
                              ? paint(kGreen, "#" + tabs_ui::group(iv.certified)) + " " +
                                    paint(kGrey, "\u00b7 /v1/finality/certificate on the network node")
                              : paint(kGrey, "\u2014 not read yet (the monitor polls in the background)"));
  out += row("agreement", iv.network ? paint(kGreen, ::fmt::format("{} of {}", iv.network->agree, iv.network->total)) +
                                           " " +
                                           paint(kGrey, "nodes hold the producer's hash at #" +
                                                            tabs_ui::group(iv.network->height))
                                     : paint(kGrey, "\u2014 no network comparison read yet"));
  if (iv.rate > 0)
    out += row("blocks/s", paint(kYellow, ::fmt::format("{:.2f}", iv.rate)) + " " +
                               paint(kGrey, "measured: the network node's applied height over time"));
  out += row("sync", paint(kGrey, "full blocks over P2P \u00b7 no succinct / fold proof exists in this build"));
  // The bottom edge repeats the 64 columns used by rule_line and row; changing the frame width
  // means changing all three.
  out += "  " + paint(kViolet, "\u2570" + [] {
           std::string d;
           for (int i = 0; i < 64; ++i) d += "\u2500";
           return d;
         }() + "\u256f") + "\n";

  if (!live) {
    // The URL goes through redact_url before it is filtered and printed.
    out += "  " +
           paint(kGrey, ::fmt::format("feed + local node both unreachable ({}) \u2014 showing ORMEK constants",
                                      clean(feed::redact_url(api_url)))) +
           "\n";
  } else if (source == "feed") {
    out += "  " + paint(kGreen, "\u25cf synced from verified live feed") + " " +
           paint(kGrey, "\u00b7 no local node required \u2014 verify on a potato") + "\n";
  }
  if (auto line = in.own_node_line()) out += "  " + paint(kYellow, "\u26cf " + clean(*line)) + "\n";
  out += "  " + key_hint(kYellow, "[M]", "ine") + "   " + key_hint(kGreen, "[F]", "ull") + "  " +
         key_hint(kGreen, "[V]", "erify") + "  " + key_hint(kCyan, "[Y]", "esync") + "   " +
         key_hint(kYellow, "[U]", "pdate") + "   " + key_hint(kPink, "[L]", "ogin") + "   " +
         key_hint(kCyan, "[T]", "stats") + "   " + paint(kGrey, "[Q]uit") + "\n";
  return out;
}

// The one-line form. It takes the supply from the status alone and does not ask for the ledger,
// session, countdown or served version.
std::string render_lite(const NodeStatus& s, bool live, const Inputs& in) {
  const std::string net = network_id(s);
  const std::string dot = paint(live ? kGreen : kRed, "\u25cf");
  uint64_t height = s.height;
  std::string tip_mark;
  bool tip_ok = false;
  if (s.tip) {
    const feed::TipVerify v = in.verify_tip(*s.tip);
    // With a tip, the height shown is the one from the check, even if the check failed; the red
    // mark beside it tells the two apart.
    height = v.height;
    tip_ok = v.ok;
    tip_mark = "  " + (v.ok ? paint(kGreen, "\u2713tip") : paint(kRed, "\u2717tip"));
  }
  std::string stall_mark;
  if (auto [secs, stalled] = in.stall_check(s.height, live); stalled)
    stall_mark = "  " + paint_bold(kRed, "\u25a0FROZEN " + std::to_string(secs) + "s");
  std::string summary;
  // Offline, peers and supply are replaced by a notice, so old or default numbers do not pass for
  // a reading. Live, a supply of 2.1e15 shows as 1.00%.
  if (live) {
    summary = paint(kViolet, std::to_string(s.peers)) + "peers  " + paint(kYellow, fmt::fmt_supply(s.native_supply)) +
              paint(kGrey, ::fmt::format("/21M {:.2f}%", 100 * static_cast<double>(s.native_supply) / kCapBaseUnits));
    if (tip_ok) summary += "  " + paint(kGrey, "fold 2.5KB\u00b71chk");
  } else {
    summary = paint(kGrey, "offline \u2014 no reading");
  }
  return "  " + dot + " " + paint(kPink, "\u25c6 ORMEK") + " " + paint(kGrey, net) + "  h" +
         paint(kYellow, std::to_string(height)) + tip_mark + stall_mark + "  " + summary + "\n";
}

}  // namespace ormek_top::render
