// The chain inspection verbs: hash-at, verify-chain and full-sync.
#include "ormek_top/chain_verbs.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "ormek_block_store/store.hpp"
#include "ormek_deruvarav/config.hpp"
#include "ormek_top_host/disk_guard.hpp"
#include "ormek_top_views/tabs_ui.hpp"
#include "ormek_top_base/line_channel.hpp"
#include "ormek_top_views/status_feed.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "ormek_top_views/chain_view.hpp"
#include "ormek_top_base/base.hpp"
#include "ormek_top_sync/block_sync/session.hpp"
#include "ormek_top_sync/spine_origin.hpp"
#include "ormek_top_sync/store_lifecycle.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"
#include "vesk_platform/signals.hpp"

namespace ormek_top::chain_verbs {

namespace {

namespace cv = ormek_top_sync::chain_verify;
using ormek_top::tabs_ui::group;

// Runs three terminal verbs on the local block store; they end the process with an exit code and
// do not return to their caller. Argument parsing, the rule for what counts as a break, and the
// texts are functions without input or output of their own. hash_at, verify_chain and full_sync
// open the store through open_or_exit, call those functions and print. full_sync also starts a
// sync session, polls it, and lets full_sync_turn judge each snapshot until one carries an exit
// code.
constexpr const char* kRed = "\x1b[38;5;203m";
constexpr const char* kGrey = "\x1b[38;5;245m";
constexpr const char* kGreen = "\x1b[38;5;114m";
constexpr const char* kCyan = "\x1b[38;5;80m";
constexpr const char* kYellow = "\x1b[38;5;220m";
constexpr const char* kPurple = "\x1b[38;5;177m";
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kReset = "\x1b[0m";

// The reset at the end clears all attributes, not just this colour. Text after a nested span is
// therefore plain, while a colour written before a bold span lasts until that span ends.
std::string span(const char* colour, std::string_view text) { return fmt::format("{}{}{}", colour, text, kReset); }

// The target's text: grouped, or "?" while nothing is known.
std::string target_text(uint64_t t) { return t == 0 ? std::string("?") : group(t); }

// std::exit runs static destructors but not those of the callers' locals, so an opened store in a
// calling verb is not destroyed on this path. The streams are flushed explicitly, output first and
// errors second.
[[noreturn]] void finish(const std::string& out, const std::string& err, int code) {
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

// The store at `path` through the dashboard's own open sequence (network-id reset, the
// one-time heal, the lock, the fallback stores), held whole (no light boot); or the
// process ends with 2 and the error of every attempt. A store written by an earlier verb
// run carries both markers and opens as it is. The sequence's notice (a fallback store
// taken while another process holds the primary) goes to standard error.
ormek_top_sync::store_lifecycle::OpenedBlockStore open_or_exit(const std::string& path) {
  auto r = ormek_top_sync::store_lifecycle::open_store_with_fallbacks(path, /*want_sync=*/true,
                                                                      ormek_block_store::OpenProgress::make());
  if (!r.ok()) finish("", span(kRed, fmt::format("\u2717 open store {}: {}", path, r.error())) + "\n", 2);
  if (r->notice) {
    const std::string line = *r->notice + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  return std::move(*r);
}

// Reads the linkage from the database at each call, so the text fits what the store holds at that
// moment and not what it held when it was opened.
std::string origin_of(const vesk_db::Database& db) {
  namespace so = ormek_top_sync::spine_origin;
  const uint64_t base = so::configured_base();
  return so::describe(so::linkage_from(db, base), base);
}

// Whether `since` is past a timeout of `secs` seconds. Compared in whole seconds first: a
// timeout as long as a user may type (up to 2^64 - 1) does not fit the clock's nanoseconds.
bool past_timeout(std::chrono::steady_clock::duration since, uint64_t secs) {
  using std::chrono::seconds;
  // Zero elapsed time is not past any timeout, so even a timeout of 0 seconds needs some time to
  // pass.
  if (since <= std::chrono::steady_clock::duration::zero()) return false;
  const auto whole = std::chrono::duration_cast<seconds>(since);
  const auto whole_secs = static_cast<uint64_t>(whole.count());
  // With secs = 5, exactly 5 s is not past, 5.2 s is (the whole seconds are equal and a remainder
  // is left), and 6 s is by the first test.
  return whole_secs > secs || (whole_secs == secs && since > whole);
}

}  // namespace

// Takes one optional plus and then digits to the end: "+12" gives 12, while "", "+", "-1" and
// "12a" give nullopt.
std::optional<uint64_t> parse_height(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With v =
    // 1844674407370955161 a digit of 5 still fits and gives 2^64 - 1; for a digit of 6 the bound
    // drops to 1844674407370955160 and the text is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Starts after args[0] and skips whatever is not a height, which is how "--json" may stand
// anywhere. Order and duplicates are kept, so the rows match what was typed.
std::vector<uint64_t> hash_at_heights(const std::vector<std::string>& args) {
  std::vector<uint64_t> out;
  for (size_t i = 1; i < args.size(); ++i)
    if (auto h = parse_height(args[i])) out.push_back(*h);
  return out;
}

bool wants_json(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--json") return true;
  return false;
}

FullSyncOptions full_sync_options(const std::vector<std::string>& args, std::optional<std::string_view> recent_env) {
  FullSyncOptions o;
  auto value_of = [&](std::string_view name) -> std::optional<uint64_t> {
    // The first occurrence of the name decides. If its value is missing or is not a number the
    // result is nullopt, and a later repeat is not looked at.
    for (size_t i = 0; i < args.size(); ++i)
      if (args[i] == name) return i + 1 < args.size() ? parse_height(args[i + 1]) : std::nullopt;
    return std::nullopt;
  };
  o.target = value_of("--target");
  // An unreadable timeout leaves the default in place and is not reported.
  if (auto t = value_of("--timeout")) o.timeout_secs = *t;
  for (const auto& a : args) o.recent = o.recent || a == "--recent";
  // The flag or the environment can turn this on, and neither can turn it off. "1" and "true" are
  // the accepted values, in exactly this spelling.
  o.recent = o.recent || (recent_env && (*recent_env == "1" || *recent_env == "true"));
  return o;
}

// A block missing at or above the synced height is just the end of the download. With synced =
// 100, Missing at 100 is dropped and Missing at 99 is a break; any other reason counts at any
// height. The texts and the exit code of verify_chain all rely on this rule, so they agree.
std::optional<std::pair<uint64_t, std::string>> effective_break(const cv::VerifyReport& r, uint64_t synced) {
  if (!r.first_break) return std::nullopt;
  const auto& [h, reason] = *r.first_break;
  if (reason.kind == cv::BreakReason::Kind::Missing && h >= synced) return std::nullopt;
  return std::pair{h, reason.to_string()};
}

std::string verify_json(const cv::VerifyReport& r, uint64_t synced, uint64_t ms) {
  const auto b = effective_break(r, synced);
  // The reason is free text and goes through the JSON serializer for its quotes and escapes. The
  // other values are numbers and fixed words, which need none.
  const std::string brk =
      b ? fmt::format("{{\"height\":{},\"reason\":{}}}", b->first, boost::json::serialize(boost::json::string(b->second)))
        : std::string("null");
  return fmt::format("{{\"verified_to\":{},\"synced_to\":{},\"checked\":{},\"clean\":{},\"break\":{},\"ms\":{}}}\n",
                     r.verified_to, synced, r.checked, b ? "false" : "true", brk, ms);
}

// The origin text is used in the clean line alone; a break names its height and reason instead.
std::string verify_plain(std::string_view path, const cv::VerifyReport& r, uint64_t synced, uint64_t ms,
                         std::string_view origin) {
  std::string out = "\n";
  out += fmt::format("  {}{}  {}\n", kPurple, span(kBold, "\u25c6 ORMEK chain verification"),
                     span(kGrey, fmt::format("(local store \u00b7 {})", path)));
  out += fmt::format("  {} {}   {} {}   {} {} in {} ms\n", span(kGrey, "downloaded:"), span(kYellow, std::to_string(synced)),
                     span(kGrey, "verified spine:"), span(kGreen, std::to_string(r.verified_to)), span(kGrey, "checked:"),
                     r.checked, ms);
  if (const auto b = effective_break(r, synced))
    out += span(kRed, fmt::format("  \u2717 integrity break at height {}: {}", b->first, b->second)) + "\n\n";
  else
    out += span(kGreen, fmt::format("  \u2713 clean connected spine {} \u2014 every header prechecks and links to its parent",
                                    origin)) +
           "\n\n";
  return out;
}

std::string full_sync_banner(std::string_view path, const FullSyncOptions& o) {
  std::string out = "\n";
  out += fmt::format("  {}{}  {}\n", kPurple, span(kBold, "\u25c6 ORMEK full verifying sync"),
                     span(kGrey, fmt::format("(store {})", path)));
  out += span(kGrey, "  connecting to the ormek-g0 mesh \u2014 downloading + verifying genesis\u2192tip\u2026") + "\n";
  if (o.target) out += span(kGrey, fmt::format("  target height pinned to {}", *o.target)) + "\n";
  out += span(kGrey, fmt::format("  timeout {}s \u00b7 Ctrl-C to stop", o.timeout_secs)) + "\n\n";
  if (o.recent) out += span(kGrey, "  monitor mode \u2014 recent-window snap (recent_only)") + "\n";
  return out;
}

// Latches the first usable tip, so an unpinned run keeps a fixed goal while the network grows.
// Usable means that a peer is connected and the tip lies above both the base and height 1: with
// base 0 a tip of 1 still gives 0, "not known yet", and a tip of 2 is kept. The caller passes the
// result back in on the next turn.
uint64_t full_sync_started_for(uint64_t latched, const ormek_top_sync::block_sync::P2PSyncState& s) {
  if (latched != 0) return latched;
  return s.peers > 0 && s.network_tip > std::max<uint64_t>(s.base, 1) ? s.network_tip : 0;
}

// Turns one snapshot into text and perhaps an exit code, and leaves printing and exiting to the
// loop. The order carries meaning: breaks come before success, so a broken chain is not called
// complete, and success comes before the timeout, so a run that finishes on its last turn exits
// with 0. The codes are 0 for complete, 1 for a verification break, 3 for a timeout and 4 for a
// stuck spine.
SyncTurn full_sync_turn(const ormek_top_sync::block_sync::P2PSyncState& s, const FullSyncOptions& o,
                        std::chrono::steady_clock::duration since_start, bool progress_due, std::string_view origin,
                        uint64_t started_for) {
  using std::chrono::seconds;
  SyncTurn t;
  if (s.verify_break) {
    t.err = fmt::format("  {}\n  {}\n\n", span(kRed, "\u2717 verification break \u2014 " + *s.verify_break),
                        span(kRed, "  the downloaded chain does NOT form one connected spine. Aborting."));
    t.exit = 1;
    return t;
  }
  if (s.spine_break) {
    t.err = fmt::format("\n  {}\n  {}\n\n",
                        span(kRed, "\u2717 SPINE BREAK \u2014 sync stuck at height " + group(s.spine_break_height)),
                        span(kRed, "  " + *s.spine_break));
    t.exit = 4;
    return t;
  }
  // No peer holds the frontier: the session moved the base past it, so the store can no
  // longer become one spine from the configured base.
  if (s.unservable_height) {
    t.err = fmt::format("\n  {}\n  {}\n\n",
                        span(kRed, "\u2717 SPINE BREAK \u2014 sync stuck at height " + group(*s.unservable_height)),
                        span(kRed, "  unservable frontier: no reachable peer holds this height"));
    t.exit = 4;
    return t;
  }
  // A pinned target wins over the latched tip, and that over the tip of the moment. With an
  // unpinned target of 1000 and a final depth of 100 the run is done at 900; with a target of 80
  // it must reach 80, because the subtraction would wrap. A pinned target must be reached in full.
  const uint64_t target = o.target ? *o.target : started_for != 0 ? started_for : s.network_tip;
  // An unpinned run is done once it holds what is final below the tip it started for.
  const uint64_t reach = o.target || target <= o.final_depth ? target : target - o.final_depth;
  const auto whole = std::chrono::duration_cast<seconds>(since_start).count();
  if (progress_due) {
    // An unknown target shows 0% and avoids a division by zero. The cap holds the figure at 100
    // when more is verified than the target asks for.
    const double pct =
        target == 0 ? 0.0 : std::min(100.0, static_cast<double>(s.verified_to) / static_cast<double>(target) * 100.0);
    t.out += fmt::format("  {} verified {} / synced {} / tip {} \u00b7 {} \u00b7 {} peers \u00b7 {}s\n", span(kCyan, "\u2b07"),
                         span(kGreen, group(s.verified_to)), span(kYellow, group(s.synced_to)), target_text(target),
                         span(kPurple, fmt::format("{:.1f}%", pct)), s.peers, whole);
    // Tells the loop to restart its progress interval; without it a line would be printed on each
    // later turn.
    t.progress = true;
  }
  // The lower bound of 2 keeps an unknown target of 0 from passing as complete. Without peers
  // success must wait until 30 seconds have passed, so a store that is already full can still
  // finish offline, but not before peers had time to connect.
  if (target >= 2 && s.verified_to >= reach && (s.peers > 0 || since_start > seconds(30))) {
    t.out += fmt::format("\n{}{}\n\n", kGreen,
                         span(kBold, fmt::format("  \u2713 full verifying sync complete \u2014 {} blocks verified as one "
                                                 "connected spine {}",
                                                 group(s.verified_to), origin)));
    t.exit = 0;
    return t;
  }
  // Reached when the run is neither broken nor complete, so a progress line from this same turn
  // may already be in t.out and is printed with the error.
  if (past_timeout(since_start, o.timeout_secs)) {
    t.err = "\n" +
            span(kRed, fmt::format("  \u2717 timeout after {}s \u2014 verified {} / target {} (peers={})", o.timeout_secs,
                                   group(s.verified_to), target_text(target), s.peers)) +
            "\n\n";
    t.exit = 3;
  }
  return t;
}

// Each height asked for gets a row, found or not. One missing block makes the exit code 1,
// although the rows that were found are still printed.
void hash_at(const std::vector<std::string>& args) {
  const auto heights = hash_at_heights(args);
  if (heights.empty()) finish("", "usage: ormek-top hash-at <height> [<height> \u2026] [--json]\n", 2);
  const auto opened = open_or_exit(ormek_top_sync::store_lifecycle::ormek_top_db_path());
  const auto& store = opened.store;
  std::vector<std::pair<uint64_t, std::optional<std::string>>> rows;
  bool missing = false;
  for (const uint64_t h : heights) {
    auto b = store.get_stored_at_height(h);
    missing = missing || !b;
    rows.emplace_back(h, b ? std::optional<std::string>(std::move(b->hash_hex)) : std::nullopt);
  }
  finish(top_core::format_hash_rows(store.synced, rows, wants_json(args)), "", missing ? 1 : 0);
}

void verify_chain(const std::vector<std::string>& args) {
  auto opened = open_or_exit(ormek_top_sync::store_lifecycle::ormek_top_db_path());
  auto& store = opened.store;
  const std::string& path = opened.path;
  const uint64_t synced = store.synced;
  const auto t0 = std::chrono::steady_clock::now();
  // UINT64_MAX sets no upper height, so the check covers whatever the store holds. The clock
  // starts after the store is open, so the time shown is for verification alone.
  const auto report = cv::verify_to_parallel(store, UINT64_MAX);
  const auto ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  const bool clean = !effective_break(report, synced);
  // A store that holds no block has nothing that could be called clean.
  const bool nothing = synced == 0 && report.verified_to == 0;
  // Without --json an empty store gets a hint on standard error in place of a report. With --json
  // the usual object is printed, so a script can still parse it, and the exit code is 1 in both
  // cases.
  if (nothing && !wants_json(args))
    finish("", span(kYellow, fmt::format("  \u26a0 nothing to verify: {} holds no blocks yet (`ormek-top full-sync` "
                                         "downloads them)",
                                         path)) +
                   "\n",
           1);
  finish(wants_json(args) ? verify_json(report, synced, ms) : verify_plain(path, report, synced, ms, origin_of(store.db)),
         "", clean && !nothing ? 0 : 1);
}

void full_sync(const std::vector<std::string>& args) {
  const auto recent_env = vesk_core::env_get("ORMEK_SYNC_RECENT");
  // The options take a view of the environment text, so recent_env must outlive this call.
  FullSyncOptions o = full_sync_options(args, recent_env ? std::optional<std::string_view>(*recent_env) : std::nullopt);
  // The network's final depth, as its nodes are set (the devnet's join.env names it).
  o.final_depth = ormek_deruvarav::BraidConfig{}.final_depth;
  // A value that does not parse leaves the built-in depth in place.
  if (const auto d = vesk_core::env_get("ORMEK_DAG_FINAL_DEPTH"))
    if (const auto n = vesk_core::parse_unsigned(*d)) o.final_depth = *n;
  const std::string path = ormek_top_sync::store_lifecycle::ormek_top_db_path();
  // Checked before the store is opened, so a refusal takes no lock and leaves the store alone.
  // Recent mode skips the check, and 77 sets this refusal apart from the other exit codes.
  if (!o.recent) {
    if (auto refusal = disk_guard::full_sync_blocked(path)) finish("", span(kRed, *refusal) + "\n", 77);
  }
  auto opened = open_or_exit(path);
  // Taken now because the store is moved into the session below.
  const vesk_db::Database db = opened.store.db;  // a handle for the spine's origin at completion
  const std::string banner = full_sync_banner(opened.path, o);
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
  // The session keeps the store it was given with its path (a fallback store has its own
  // skeleton) and its lock, as the dashboard's does.
  std::promise<ormek_top_sync::block_sync::OpenedStore> ready;
  // The promise is fulfilled before the session starts, so the deferred launch finds its store
  // ready. Store, path and lock all leave opened here, and nothing below may read them from it.
  ready.set_value(ormek_top_sync::block_sync::OpenedStore{std::move(opened.store), opened.notice.value_or(""),
                                                          std::move(opened.path), std::move(opened.lock)});
  auto session = ormek_top_sync::block_sync::P2PBlockSync::launch_deferred(ready.get_future(), o.recent);
  // The session learns the pinned height as well, while full_sync_turn reads it from the options.
  if (o.target) session.set_known_tip(*o.target);
  const auto start = std::chrono::steady_clock::now();
  // Set ten seconds back so that the first snapshot is already due and prints a progress line at
  // once.
  auto last_progress = ormek_top_base::instant_ago(10);
  uint64_t started_for = 0;
  for (;;) {
    // Ctrl-C and a service stop end the run through the signal thread (status 130); a closed
    // terminal ends it the same way: the run must not go on unseen for up to its timeout,
    // holding the store's lock.
    vesk_platform::signals::exit_if_close_requested();
    const auto s = session.poll_state();
    // No snapshot to judge yet, so the loop looks again after 50 ms and not after the usual 250.
    if (!s) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Latched before the turn is judged, so the first usable tip is already the target in this
    // same turn.
    started_for = full_sync_started_for(started_for, *s);
    const auto now = std::chrono::steady_clock::now();
    const bool due = now - last_progress >= std::chrono::seconds(2);
    const auto t = full_sync_turn(*s, o, now - start, due, origin_of(db), started_for);
    if (t.progress) last_progress = now;
    // The session's threads end with the process; no orderly stop is asked for.
    if (t.exit) {
      // Both texts are written, since a last progress line may come along with the error. The
      // flushes are needed because _Exit does not write out buffered output.
      std::fwrite(t.out.data(), 1, t.out.size(), stdout);
      std::fwrite(t.err.data(), 1, t.err.size(), stderr);
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(*t.exit);
    }
    std::fwrite(t.out.data(), 1, t.out.size(), stdout);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace ormek_top::chain_verbs
