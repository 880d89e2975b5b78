// The dashboard's single-key commands, the on-demand start of the local web server and
// the two-press confirmation of a hosted node's re-sync.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "ormek_top_views/ai_tab.hpp"
#include "ormek_top_views/app.hpp"
#include "ormek_top_views/feed.hpp"
#include "ormek_top_views/tui_keys.hpp"
#include "ormek_top_views/tui_loop_detail.hpp"
#include "vesk_core/text.hpp"

namespace ormek_top::tui_loop {

namespace detail {

namespace {

// Every call sets the pin as well as the text, so a plain message also clears the pin an earlier
// warning had set.
void tell(app::App& a, std::string text, bool pinned) {
  a.status_msg = std::move(text);
  a.msg_pinned = pinned;
}

// The address the server's short links name; remembered on every call of ensure_serve_up.
std::mutex g_wallet_addr_mu;
std::string g_wallet_addr;

constexpr std::string_view kDnsAnchorRecord = "_tip.ormek.network";

// The flag is raised before the pointer is dropped, because after the reset this side can no
// longer reach it. A null flag means there is nothing to signal.
void stop_serve(app::App& a) {
  if (a.serve_stop) a.serve_stop->store(true);
  a.serve_stop.reset();
}

// The update check and the DNS anchor share the single a.release_rx slot, so either one blocks the
// other until its channel is closed. The message shown while waiting follows the key pressed, not
// the job that is running.
void key_notice_job(app::App& a, LoopHooks& h, bool update) {
  // One notice job at a time: a pending line (a staged update above all) is never dropped.
  if (a.release_rx && !a.release_rx->closed()) {
    if (update) tell(a, "\u2193 update already running\u2026", false);
    else tell(a, "\u2193 DNS anchor: fetching " + std::string(kDnsAnchorRecord) + "\u2026", false);
    return;
  }
  auto rx = update ? h.spawn_update_check() : h.spawn_dns_anchor();
  if (!rx.ok()) {
    // On a failed start a.release_rx keeps its old value, and the error is pinned.
    tell(a, "\u2717 could not start a thread: " + rx.error(), true);
    return;
  }
  a.release_rx = std::move(rx.value());
  if (update) tell(a, "\u2193 checking vesk release channel\u2026", false);
  else tell(a, "\u2193 DNS anchor: fetching " + std::string(kDnsAnchorRecord) + "\u2026", false);
}

void key_fleet(app::App& a, LoopState& st, LoopHooks& h) {
  // The time is taken before the job starts, so an attempt that fails to start counts as a check
  // too.
  a.last_fleet_check = a.hooks().now();
  // A check that is already running is adopted instead of started twice. Marking it as coming from
  // the key below is all that the press then changes.
  if (!st.fleet_job) {
    auto job = h.spawn_fleet_check(a.fleet);
    if (!job.ok()) {
      tell(a, "\u2717 could not start a thread: " + job.error(), true);
      return;
    }
    st.fleet_job = std::move(job.value());
  }
  st.fleet_job_from_key = true;
  tell(a, "\u2693 Fleet check: checking\u2026", false);
}

// The presses run as a small cycle: the first only warns, the second switches to GPU, the third
// goes back to CPU. The key does nothing outside tab 2.
void key_gpu(app::App& a, LoopState& st) {
  if (a.active_tab != 2) return;
  if (a.gpu_wanted->load()) {
    a.gpu_wanted->store(false);
    tell(a, "\u2699 engine \u2192 CPU", true);
  } else if (st.gpu_confirmed) {
    a.gpu_wanted->store(true);
    tell(a, "\u2699 engine \u2192 GPU", true);
  } else {
    // Nothing here clears this again, so the warning is shown once per LoopState. After a switch
    // back to CPU, the next press enables the GPU directly.
    st.gpu_confirmed = true;
    tell(a,
         "\u26a0 GPU mining can overheat a laptop. Guard auto-throttles \u226578C, drops to CPU \u226582C (needs "
         "nvidia-smi; NVIDIA only). Press [G] again to enable GPU.",
         true);
  }
}

void key_verify(app::App& a) {
  if (!a.node_status.tip) {
    tell(a, "no tip published by node \u2014 nothing to verify", false);
    return;
  }
  feed::TipVerify v = feed::verify_tip(*a.node_status.tip);
  if (v.ok) {
    tell(a, ::fmt::format("\u2713 tip {} verified in {} \u00b5s \u00b7 0 blocks", v.height, static_cast<uint64_t>(v.micros)), false);
  } else {
    tell(a, "\u2717 verify failed: " + v.error.value_or(""), false);
  }
  // The result is moved last because the messages above still read its height and error.
  a.tip_verify = std::move(v);
}

// The web pages of the local wallet server ([B], [T], [W]): the server's links need it up;
// a machine where no browser starts gets a link to open elsewhere.
void key_local_page(app::App& a, LoopHooks& h, char which) {
  // The server is brought up before the page is chosen, since all three keys need it. This call
  // can block the key loop for about a second while a new server begins to answer.
  const bool up = ensure_serve_up(a, h);
  if (which == 'W') {
    const std::string url = ::fmt::format("http://localhost:9800/?addr={}", a.hooks().miner_wallet());
    if (!up) return tell(a, "\u2717 local wallet server down (" + a.serve_status + ")", true);
    // The browser is given the full url, while the status line shows only what shown_wallet_link
    // makes of it.
    const std::string link = h.shown_wallet_link(url);
    if (h.open_browser_private(url)) return tell(a, "\u25c6 local wallet \u2192 " + link, false);
    const std::string view = h.headless_wallet_view_url();
    // With no browser, a tunnel hint for the local page comes first when there is one, followed by
    // the public view. Without a hint only the public view is offered.
    if (const auto hint = h.ssh_tunnel_hint(link)) {
      return tell(a,
                  "\U0001f510 " + *hint +
                      "\n\U0001f441 public view, read-only (anyone with it sees the same public numbers; nobody can "
                      "spend from it): " +
                      view,
                  true);
    }
    return tell(a,
                "\U0001f441 public view of this computer's address, read-only \u2014 anyone with the link sees the same "
                "public numbers; it is not a login and nobody can spend from it:  " +
                    view,
                true);
  }
  const bool activity = which == 'B';
  if (!up) {
    return tell(a,
                activity ? "\u2717 local wallet server down (" + a.serve_status + ") \u2014 recent activity needs the :9800 server"
                         : "\u2717 local wallet server down (" + a.serve_status + ") \u2014 stats need the :9800 server",
                true);
  }
  const std::string url = h.local_wallet_url() + (activity ? "#activity" : "#stats");
  if (h.open_browser_private(url))
    return tell(a, (activity ? "\U0001f4dc recent activity \u2192 " : "\U0001f4ca network stats \u2192 ") + url, false);
  const std::string official = h.official_wallet_url();
  tell(a,
       activity ? "\U0001f517 headless \u2014 open recent activity in any browser:  " + official + "#activity"
                : "\U0001f517 headless \u2014 open the stats modal in any browser:  " + official + "#stats",
       true);
}

// [L] the hosted wallet page, [S] the public cockpit.
void key_site_page(app::App& a, LoopHooks& h, char which) {
  if (which == 'L') {
    const std::string url = h.official_wallet_url();
    if (h.open_browser_private(url)) return tell(a, "\U0001f310 wallet (private window) \u2192 " + url, false);
    return tell(a, "\U0001f517 headless \u2014 open the wallet in any browser:  " + url, true);
  }
  if (h.open_browser(h.cockpit_url)) return tell(a, "\U0001f310 Cockpit opened in browser", false);
  tell(a, "\U0001f517 headless \u2014 open the cockpit in any browser:  " + h.cockpit_url, true);
}

// The scroll keys' arithmetic: from the position (none: following the newest line) by
// `step` rows; reaching the maximum follows again.
std::optional<size_t> ai_scrolled(std::optional<size_t> position, size_t max, size_t step, bool up) {
  // A stored position can be larger than the present maximum when the text has become shorter, so
  // it is clamped before the step is applied.
  const size_t current = position ? std::min(*position, max) : max;
  // Going up stops at 0 instead of wrapping the unsigned value. With a maximum of 40 and a step of
  // 10, following goes up to 30; 30 going down reaches 40, which is not below the maximum, so
  // following resumes.
  const size_t next = up ? (current > step ? current - step : 0) : current + step;
  if (next < max) return next;
  return std::nullopt;
}

// The return value has the meaning it has in on_key, where true quits. This tab always answers
// false, so Esc goes back to tab 0 and Q is typed as a letter.
bool key_ai_tab(app::App& a, const term::KeyEvent& k) {
  auto& tab = *a.ai;
  auto& input = tab.view.input;
  const size_t max = tab.scroll_out.scroll_max;
  // A page is one row less than the view, so one row of the old page stays visible: 20 rows scroll
  // by 19. The result is never below 1, even before the view has a height.
  const size_t page = std::max<size_t>(tab.scroll_out.view_height > 1 ? tab.scroll_out.view_height - 1 : 1, 1);
  switch (k.code) {
    case term::KeyCode::Esc: a.active_tab = 0; break;
    case term::KeyCode::Enter: tui_loop::ai_submit(tab); break;
    case term::KeyCode::Up: tab.view.scroll = ai_scrolled(tab.view.scroll, max, 1, true); break;
    case term::KeyCode::Down: tab.view.scroll = ai_scrolled(tab.view.scroll, max, 1, false); break;
    case term::KeyCode::PageUp: tab.view.scroll = ai_scrolled(tab.view.scroll, max, page, true); break;
    case term::KeyCode::PageDown: tab.view.scroll = ai_scrolled(tab.view.scroll, max, page, false); break;
    case term::KeyCode::Home:
      // With nothing to scroll, position 0 would hold the view at the top once new lines arrive,
      // so following is kept instead.
      if (max == 0) tab.view.scroll.reset();
      else tab.view.scroll = 0;
      break;
    case term::KeyCode::End: tab.view.scroll.reset(); break;
    case term::KeyCode::F:
      if (k.fn == 5) tui_loop::ai_setup_start(tab);
      if (k.fn == 6) tui_loop::ai_skills_start(tab);
      break;
    case term::KeyCode::Backspace:
      if (!input.empty()) {
        // Steps back over UTF-8 continuation bytes (10xxxxxx) so that a whole code point goes at
        // once. For "é", stored as C3 A9, the cut moves from A9 to C3 and both bytes are removed.
        size_t cut = input.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(input[cut]) & 0xC0) == 0x80) --cut;
        input.resize(cut);
      }
      break;
    case term::KeyCode::Char: {
      // Every character types into the input line, command letters included.
      char32_t c = k.ch;
      // The code point is encoded as UTF-8 by hand in one to four bytes. U+00E9, for example,
      // gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
      std::string utf8;
      if (c < 0x80) utf8 += static_cast<char>(c);
      else if (c < 0x800) utf8 += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
      else if (c < 0x10000)
        utf8 += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
      else
        utf8 += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
      input += utf8;
      break;
    }
    default: break;
  }
  return false;
}

}  // namespace

// Holds the time of the first [Y] press between key events. It is empty while no confirmation is
// pending.
std::optional<Instant>& armed_cell() {
  static std::optional<Instant> armed;
  return armed;
}

// Kept apart from the cell for [Y], so that a first press of one key can never confirm the other.
std::optional<Instant>& light_armed_cell() {
  static std::optional<Instant> armed;
  return armed;
}

// Asks for a second press only when the switch would stop the node; otherwise it toggles at once.
void light_mode_key(app::App& a, LoopHooks& h, std::optional<Instant>& armed) {
  if (!h.light_mode_stops_node()) {
    // Drops an earlier first press, so it cannot confirm a later switch that does stop the node.
    armed.reset();
    tell(a, h.toggle_light_mode(), false);
    return;
  }
  const Instant now = a.hooks().now();
  // A second press at 4.9 s confirms; at exactly 5 s it is too late and arms again. A clock
  // reading earlier than the arming time counts as inside the window, which also keeps the
  // subtraction from going negative.
  if (armed && (now < *armed || now - *armed < std::chrono::seconds(5))) {
    armed.reset();
    tell(a, h.toggle_light_mode(), false);
    return;
  }
  armed = now;
  tell(a, "press [F] again within 5 s to stop YOUR NODE and switch to light mode (its chain data is kept)", false);
}

// Returns whether the server answers now, starting it if needed. On failure a.serve_status holds
// the reason, which the callers put into their messages.
bool ensure_serve_up(app::App& a, LoopHooks& h) {
  {
    std::lock_guard lk(g_wallet_addr_mu);
    g_wallet_addr = a.hooks().miner_wallet();
  }
  if (h.serve_alive()) return true;
  stop_serve(a);
  auto started = h.serve_start();
  if (!started.ok()) {
    a.serve_status = "serve: " + started.error();
    return false;
  }
  a.serve_stop = vesk_miner::engine::make_flag(false);
  // Waits at most 20 × 50 ms, about one second plus the time of the probes, and stops as soon as
  // the server answers.
  for (int i = 0; i < 20 && !h.serve_alive(); ++i) h.sleep(std::chrono::milliseconds(50));
  // The loop also ends when its tries run out, so the result has to be probed once more.
  const bool up = h.serve_alive();
  a.serve_status = up ? "serve :9800 \u2713 (re)started on demand" : "serve :9800 started but not answering";
  return up;
}

// Returns false, with nothing changed, when the node phase is 0; on_key then calls a.resync()
// instead. True means the key was used here, either to arm or to confirm.
bool node_resync_key(app::App& a, LoopHooks& h, std::optional<Instant>& armed) {
  if (h.node_phase() == 0) return false;
  const Instant now = a.hooks().now();
  if (armed && (now < *armed || now - *armed < std::chrono::seconds(5))) {
    // Disarmed before the request, so a third press starts a new confirmation instead of repeating
    // the re-sync.
    armed.reset();
    h.request_node_resync();
    a.status_msg = "\u27f2 re-syncing your node from block 0 \u2014 its old chain data is moved aside, not deleted";
  } else {
    armed = now;
    a.status_msg = "press [Y] again within 5 s to re-sync YOUR NODE from block 0 (the whole chain downloads again)";
  }
  return true;
}

// Returns true when the dashboard should quit. The order of the checks matters: tab switching
// comes first, then the assistant tab takes every other key, and only after that do Esc and the
// letters act as commands.
bool on_key(app::App& a, LoopState& st, LoopHooks& h, const term::KeyEvent& k) {
  using term::KeyCode;
  if (k.code == KeyCode::Tab || k.code == KeyCode::BackTab) {
    a.active_tab = static_cast<uint8_t>((a.active_tab + 1) % 6);
    return false;
  }
  // This has to stay above the Esc check and the command switch, or typing a question would quit
  // or trigger commands.
  if (a.active_tab == 4) return key_ai_tab(a, k);
  if (k.code == KeyCode::Esc) return true;
  if (k.code != KeyCode::Char) return false;
  char32_t c = k.ch;
  // Only ASCII letters are folded, so the cases below need the capital form alone.
  if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
  switch (c) {
    // The digits count from 1 and the tabs from 0, so '3' selects tab 2, the one where [G] works.
    case U'1': case U'2': case U'3': case U'4': a.active_tab = static_cast<uint8_t>(c - U'1'); break;
    case U'5': a.active_tab = 4; break;  // the assistant's entry comes with its tab
    case U'6': a.active_tab = 5; break;
    case U'Q': return true;
    case U'B': key_local_page(a, h, 'B'); break;
    case U'T': key_local_page(a, h, 'T'); break;
    case U'W': key_local_page(a, h, 'W'); break;
    case U'S': key_site_page(a, h, 'S'); break;
    case U'L': key_site_page(a, h, 'L'); break;
    case U'D': key_notice_job(a, h, false); break;
    case U'U': key_notice_job(a, h, true); break;
    case U'F': light_mode_key(a, h, light_armed_cell()); break;
    case U'G': key_gpu(a, st); break;
    case U'M': a.toggle_engine_mining(); break;
    case U'N': key_fleet(a, st, h); break;
    case U'R':
      a.request_refresh();
      a.msg_pinned = false;
      break;
    case U'V': key_verify(a); break;
    case U'Y':
      if (!node_resync_key(a, h, armed_cell())) a.resync();
      // node_resync_key writes status_msg directly and leaves the pin alone, so the pin is cleared
      // here for both outcomes.
      a.msg_pinned = false;
      break;
    case U'P': payout::open(a); break;
    case U'E': rig_name::open(a); break;
    default: break;
  }
  return false;
}

}  // namespace detail

// Case and surrounding whitespace do not matter, so " JA " is a yes. An empty answer, or any word
// not listed, is a no.
bool is_yes(std::string_view answer) {
  answer = vesk_core::trim_unicode_whitespace(answer);
  std::string low(answer);
  for (char& ch : low)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return low == "y" || low == "yes" || low == "j" || low == "ja" || low == "ok";
}

}  // namespace ormek_top::tui_loop
