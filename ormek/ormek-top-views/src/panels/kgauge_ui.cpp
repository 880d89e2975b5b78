#include "ormek_top_views/kgauge_ui.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <set>
#include <thread>

#include "lenient_json.hpp"
#include "ormek_top_base/build_info.hpp"
#include "ormek_top_views/config.hpp"
#include "ormek_top_views/heroes.hpp"
#include "ormek_top_views/tabs_ui.hpp"
#include "panel_text.hpp"
#include "panel_thread.hpp"
#include "vesk_http_client/client.hpp"

namespace ormek_top::kgauge_ui {

namespace {

using namespace std::chrono_literals;
using lenient::Json;
namespace pt = panel_text;

constexpr size_t kMaxBody = size_t(4) << 20;

struct Globals {
  std::mutex mu;
  Gauge gauge;
  panel_thread::PanelThread thread;
};
Globals& g() {
  static Globals* v = new Globals();
  return *v;
}

uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::string upper(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return o;
}

// "scheme://user:pass@host…" shown as "scheme://***@host…".
std::string masked(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = url.find_first_of("/?#", from);
  const std::string_view authority = url.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return pt::clean(url);
  return pt::clean(std::string(url.substr(0, from)) + "***@" + std::string(url.substr(from + at + 1)));
}

// `s` right-aligned in `n` columns (code points).
std::string right(std::string s, size_t n) {
  size_t w = 0;
  for (unsigned char c : s) w += (c & 0xC0) != 0x80;
  if (w < n) s.insert(0, n - w, ' ');
  return s;
}

}  // namespace

std::mutex& cell() { return g().mu; }
Gauge& gauge_for_tests() { return g().gauge; }

std::optional<Json> fetch(const std::string& base, const std::string& path) {
  // One client for every request of the gauge (the thread's, or the verb's).
  static std::mutex mu;
  static std::optional<vesk_http_client::Client> client;
  std::lock_guard lk(mu);
  if (!client) {
    vesk_http_client::ClientOptions o;
    o.timeout = 4s;
    o.connect_timeout = 4s;
    o.user_agent = "ormek-top/" + std::string(build_info::version()) + " kgauge";
    o.max_body = kMaxBody;
    o.allow_private = true;  // the watched node is often on this machine
    auto c = vesk_http_client::Client::create(o);
    if (!c.ok()) {
      vesk_http_client::ClientOptions d;
      d.timeout = 30s;
      d.allow_private = true;
      c = vesk_http_client::Client::create(d);
    }
    if (!c.ok()) return std::nullopt;
    client.emplace(std::move(c).value());
  }
  auto r = client->get(base + path);
  if (!r.ok()) return std::nullopt;
  return lenient::parse(r.value().body);
}

Counters counters_of(const Json& miners, const Json& topology) {
  Counters c;
  const Json* m = lenient::data_of(&miners);
  c.height = lenient::u64(lenient::member(m, "height")).value_or(0);
  c.shares_accepted = lenient::u64(lenient::member(m, "shares_accepted")).value_or(0);
  if (const auto* rej = lenient::array(lenient::member(m, "rejects"))) {
    for (const Json& e : *rej) {
      const auto* items = lenient::array(&e);
      std::string reason = "unknown";
      if (items && !items->empty())
        if (const auto* t = lenient::text(&(*items)[0])) reason = pt::bounded(*t);
      const uint64_t n = items && items->size() >= 2 ? lenient::u64(&(*items)[1]).value_or(0) : 0;
      auto& slot = c.rejects[reason];
      slot = sat_add(slot, n);
    }
  }
  const Json* t = lenient::data_of(&topology);
  c.peer_count = lenient::u64(lenient::member(t, "peer_count")).value_or(0);
  if (const Json* ph = lenient::member(t, "peer_heights"); lenient::is_object(ph))
    for (const auto& [k, v] : ph->members)
      if (k != "last")
        if (auto h = lenient::u64(&v); h && *h > 0) c.peer_heights.push_back(*h);
  if (const Json* lv = lenient::member(t, "local_view"); lenient::is_object(lv))
    c.local_height = lenient::u64(lenient::member(lv, "height"));
  if (const Json* pv = lenient::member(t, "peer_views"); lenient::is_object(pv))
    for (const auto& [k, v] : pv->members)
      if (auto b = lenient::boolean(lenient::member(&v, "state_root_matches_local"))) c.peer_roots.push_back(*b);
  return c;
}

std::optional<Counters> counters(const std::string& base) {
  auto miners = fetch(base, "/v1/mining/miners");
  if (!miners) return std::nullopt;
  auto topo = fetch(base, "/v1/network/topology");
  if (!topo) return std::nullopt;
  return counters_of(*miners, *topo);
}

std::vector<BlockFact> blocks_of(const Json* recent) {
  std::vector<BlockFact> out;
  const auto* list = lenient::array(lenient::member(lenient::data_of(recent), "blocks"));
  if (!list) return out;
  for (const Json& b : *list) {
    BlockFact f;
    if (const Json* p = lenient::member(&b, "producer")) f.producer = lenient::json_text(*p);
    f.height = lenient::u64(lenient::member(&b, "height")).value_or(0);
    const auto* mp = lenient::array(lenient::member(&b, "merge_parents"));
    f.merged = mp && !mp->empty();
    f.red = lenient::boolean(lenient::member(&b, "is_blue")) == false;
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<CertFacts> cert_of(const Json* answer) {
  if (!answer) return std::nullopt;
  const Json* c = lenient::member(answer, "certificate");
  if (!c) c = lenient::member(answer, "data");
  if (!c) c = answer;
  if (!lenient::is_object(c)) return std::nullopt;
  auto h = lenient::u64(lenient::member(c, "height"));
  if (!h) return std::nullopt;
  CertFacts f;
  f.height = *h;
  f.certified_at_ms = lenient::u64(lenient::member(c, "certified_at_ms")).value_or(0);
  f.committee = lenient::u64(lenient::member(c, "committee_size")).value_or(0);
  f.bft = lenient::boolean(lenient::member(c, "bft")).value_or(false);
  if (const auto* gate = lenient::text(lenient::member(c, "gate"))) f.gate = pt::bounded(*gate);
  if (const auto* votes = lenient::array(lenient::member(c, "votes"))) {
    std::set<std::string> ids;
    for (const Json& v : *votes)
      if (const auto* id = lenient::text(lenient::member(&v, "validator_id"))) ids.insert(*id);
    f.signers = ids.empty() ? votes->size() : ids.size();
  }
  return f;
}

KReading reading_of(const Counters& a, const Counters& b, double elapsed_s, const std::optional<CertFacts>& cert,
                    const std::vector<BlockFact>& blocks, uint64_t now_ms) {
  KReading r;
  std::vector<const BlockFact*> window;
  for (const auto& f : blocks)
    if (f.height > a.height) window.push_back(&f);
  if (window.size() < 2) {
    window.clear();
    for (const auto& f : blocks) window.push_back(&f);
  }
  std::map<std::string, uint64_t> producers;
  uint64_t merged = 0, red = 0;
  for (const BlockFact* f : window) {
    ++producers[f->producer];
    merged += f->merged;
    red += f->red;
  }
  for (const auto& [reason, n] : b.rejects) {
    auto it = a.rejects.find(reason);
    const uint64_t inc = it == a.rejects.end() ? n : sat_sub(n, it->second);
    if (inc == 0) continue;
    static const std::set<std::string_view> kNoise = {"late", "no_tip", "duplicate", "stale_height", "already_known"};
    static const std::set<std::string_view> kSemantic = {
        "bad_proof",         "wrong_parent",      "invalid_state",       "consensus_rule",      "verify_mismatch",
        "invalid_signature", "conflicting_spend", "state_root_mismatch", "non_canonical_wallet"};
    uint64_t& total = kNoise.count(reason) ? r.rej_noise : kSemantic.count(reason) ? r.rej_semantic : r.rej_other;
    total = sat_add(total, inc);
  }
  const uint64_t share_inc = sat_sub(b.shares_accepted, a.shares_accepted);
  const uint64_t advance = sat_sub(b.height, a.height);
  const uint64_t tip = b.local_height.value_or(b.height);
  std::vector<double> near_d;
  for (uint64_t h : b.peer_heights) {
    const double d = std::fabs(double(h) - double(tip));
    if (d <= 1024)
      near_d.push_back(d);
    else
      ++r.syncing;
  }
  r.near = near_d.size();
  const double win = double(std::max<size_t>(window.size(), 1));

  Channel& c_tip = r.channels[0];
  c_tip = Channel{true, double(merged) / win, fmt::format("{} of {} blocks merged tips", merged, window.size()), "tip", 0.2};
  Channel& c_state = r.channels[1];
  c_state = Channel{false, 0, "", "state", 0.35};
  if (!b.peer_roots.empty()) {
    r.views = b.peer_roots.size();
    r.differ = uint64_t(std::count(b.peer_roots.begin(), b.peer_roots.end(), false));
    c_state.present = true;
    c_state.value = double(r.differ) / double(r.views);
    c_state.detail = fmt::format("{} of {} peers differ", r.differ, r.views);
  }
  Channel& c_fin = r.channels[2];
  c_fin = Channel{false, 0, "", "fin", 0.2};
  if (!near_d.empty()) {
    double sum = 0;
    for (double d : near_d) sum += std::min(d / 512, 1.0);
    c_fin.present = true;
    c_fin.value = sum / double(near_d.size());
    c_fin.detail = fmt::format("{} peers, {} syncing", r.near, r.syncing);
  }
  const double all_rej = double(share_inc) + double(r.rej_noise) + double(r.rej_semantic) + double(r.rej_other);
  const double sem_ratio = all_rej > 0 ? double(r.rej_semantic) / all_rej : 0;
  Channel& c_conf = r.channels[3];
  c_conf = Channel{true, std::min(sem_ratio + double(red) / win, 1.0), fmt::format("{} red, {} semantic", red, r.rej_semantic),
                   "conf", 0.25};

  r.delta_h = 0.25 * c_conf.value + 0.2 * c_tip.value + (c_state.present ? 0.35 * c_state.value : 0) +
              (c_fin.present ? 0.2 * c_fin.value : 0);
  r.unmeasured = (c_fin.present ? 0 : 0.2) + (c_state.present ? 0 : 0.35);

  uint64_t total = 0;
  for (const auto& [p, n] : producers) total += n;
  double entropy = 0;
  if (total > 0)
    for (const auto& [p, n] : producers) {
      const double q = double(n) / double(total);
      entropy -= q * std::log2(q);
    }
  entropy = std::max(entropy, 0.0);
  r.producers = producers.size();
  r.window = window.size();
  r.h_norm = r.producers >= 2 ? std::clamp(entropy / std::log2(double(r.producers)), 0.0, 1.0) : 0;
  r.n_eff = std::exp2(entropy);
  r.w_s = 1 - 0.25 * std::min(r.h_norm, 1.0);

  double mean_d = 0;
  if (!near_d.empty()) {
    for (double d : near_d) mean_d += d;
    mean_d /= double(near_d.size());
  }
  r.depth = std::clamp(mean_d + double(merged) + double(red), 0.0, 512.0);
  r.tau_d = (r.depth / 512 + 1) * 0.5;
  r.k_fix = 2 * std::numbers::pi * std::sqrt(std::clamp(r.delta_h, 0.0, 1.0) * r.tau_d * r.w_s);

  const double elapsed = std::max(elapsed_s, 0.001);
  r.blk_per_s = double(advance) / elapsed;
  double period = r.blk_per_s > 0 ? 512 / r.blk_per_s : 100;
  if (!(period > 0) || !std::isfinite(period)) period = 100;

  std::optional<double> age;
  if (cert) {
    r.cert_present = true;
    r.cert_behind = sat_sub(b.height, cert->height);
    r.signers = cert->signers;
    r.committee = cert->committee;
    r.gate = cert->gate;
    r.bft = cert->bft;
    if (r.blk_per_s > 0)
      age = double(r.cert_behind) / r.blk_per_s;
    else if (cert->certified_at_ms != 0)
      age = double(sat_sub(now_ms, cert->certified_at_ms)) / 1000;
  }
  r.clock = advance > 0 ? 1 : 0;
  if (cert && age) {
    const double lo = std::max(2 * period, 120.0), hi = std::max(20 * period, 2 * lo);
    r.cert_known = true;
    r.cert_fresh = *age <= lo ? 1 : *age >= hi ? 0 : 1 - (*age - lo) / (hi - lo);
  }
  std::string gate_low = r.gate;
  for (char& ch : gate_low)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  const bool independent = cert && cert->bft && gate_low != "solo" && cert->signers >= 2;
  r.independence = independent ? double(cert->signers) / double(std::max(cert->committee, cert->signers)) : 0;
  r.channel_sense = std::clamp(1 - std::min(r.unmeasured, 1.0), 0.0, 1.0);

  r.w = r.clock;
  r.weakest = "clock";
  if (r.cert_fresh < r.w) r.w = r.cert_fresh, r.weakest = "certificate";
  if (r.independence < r.w) r.w = r.independence, r.weakest = "independence";
  if (r.channel_sense < r.w) r.w = r.channel_sense, r.weakest = "channels";

  if (!std::isfinite(r.k_fix)) {
    r.regime = r.regime_k = "unknown";
  } else if (r.k_fix < 1) {
    r.regime_k = "stable";
    r.regime = r.w < 0.34 ? "blind" : "stable";
  } else if (r.k_fix < 3) {
    r.regime = r.regime_k = "elevated";
  } else {
    r.regime = r.regime_k = "critical";
  }

  if (advance == 0)
    r.caveat = "clock stopped: no new block, nothing was seen";
  else if (!cert)
    r.caveat = "no finality certificate served: unknown";
  else if (r.cert_known && r.cert_fresh == 0)
    r.caveat = "certificate frozen: nobody is voting";
  else if (!independent)
    r.caveat = "one writer attesting to its own chain";
  else if (r.channel_sense < 0.34)
    r.caveat = "most of \u0394H_c cannot be measured here";
  else if (r.w < 0.34)
    r.caveat = fmt::format("weakest sense: {} at {:.2f}", r.weakest, r.w);
  else
    r.caveat = "witnessed: low K_fix = evidence of agreement";

  r.churn = a.peer_count == 0 ? 0 : std::fabs(double(b.peer_count) - double(a.peer_count)) / double(a.peer_count);
  r.peers = b.peer_count;
  r.tip = b.height;
  return r;
}

namespace {

std::optional<KReading> measure_with(const std::string& base, std::chrono::milliseconds gap,
                                     const std::function<bool(std::chrono::milliseconds)>& sleep) {
  // `sleep(0)` between requests: false once a stop was asked for.
  const auto t0 = std::chrono::steady_clock::now();
  auto a = counters(base);
  if (!a) return std::nullopt;
  if (!sleep(gap)) return std::nullopt;
  auto b = counters(base);
  if (!b || !sleep(0ms)) return std::nullopt;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto cert_answer = fetch(base, "/v1/finality/certificate");
  if (!sleep(0ms)) return std::nullopt;
  const auto cert = cert_of(cert_answer ? &*cert_answer : nullptr);
  auto recent = fetch(base, "/v1/deruvarav/recent");
  const auto blocks = blocks_of(recent ? &*recent : nullptr);
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  const uint64_t now_ms = wall.count() > 0 ? uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count()) : 0;
  return reading_of(*a, *b, elapsed, cert, blocks, now_ms);
}

}  // namespace

std::optional<KReading> measure(const std::string& base, std::chrono::milliseconds gap) {
  return measure_with(base, gap, [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
    return true;
  });
}

void spawn(const std::string& api_base) {
  g().thread.start_once("kgauge", [base = api_base](panel_thread::PanelThread& t) {
    while (!t.stopping()) {
      {
        std::lock_guard lk(g().mu);
        g().gauge.measuring = true;
      }
      auto r = measure_with(base, 6s, [&](std::chrono::milliseconds d) { return t.sleep_for(d); });
      {
        std::lock_guard lk(g().mu);
        g().gauge.measuring = false;
        if (r) g().gauge.reading = std::move(r);
      }
      if (!t.sleep_for(90s)) break;
    }
  });
}

void stop() { g().thread.stop(); }
void request_stop() { g().thread.request_stop(); }

// ------------------------------------------------------------------ card and verb

namespace {

using ormek_top_term::Color;
using ormek_top_term::Line;
using ormek_top_term::Span;
using ormek_top_term::Style;


Span dim(std::string t) { return Span(std::move(t), Style{}.with_fg(tabs_ui::kDim)); }
Span teal(std::string t) { return Span(std::move(t), Style{}.with_fg(tabs_ui::kTeal)); }

Color regime_colour(std::string_view r) {
  if (r == "stable") return tabs_ui::kMint;
  if (r == "blind" || r == "elevated") return tabs_ui::kAmber;
  if (r == "critical") return tabs_ui::kRed;
  return tabs_ui::kDim;
}

std::string value_or_dash(const Channel& c) { return c.present ? fmt::format("{:.2f}", c.value) : "\u2014"; }

std::string cert_text(const KReading& r) {
  if (!r.cert_present) return "no cert";
  return r.cert_behind <= 9999 ? fmt::format("cert +{} blk", r.cert_behind) : fmt::format("cert +{}k blk", r.cert_behind / 1000);
}

}  // namespace

std::vector<Line> card_lines(const KReading& r) {
  const Color rc = regime_colour(r.regime);
  std::vector<Line> out;
  Line l1(dim("K_fix "));
  l1.spans.emplace_back(fmt::format("{:.2f}", r.k_fix), Style{}.with_fg(rc).bold());
  l1.spans.push_back(dim("  "));
  l1.spans.emplace_back(upper(r.regime), Style{}.with_fg(rc).bold());
  l1.spans.push_back(dim(std::string_view(r.regime) == "blind" ? fmt::format("  W {:.2f}: {}", r.w, r.weakest)
                                                               : fmt::format("  W {:.2f}", r.w)));
  out.push_back(std::move(l1));

  const auto& [tip, state, fin, conf] = r.channels;
  Line l2(dim("\u0394H_c "));
  l2.spans.push_back(teal(fmt::format("{:.3f}", r.delta_h)));
  l2.spans.push_back(dim(" tip "));
  l2.spans.push_back(teal(value_or_dash(tip)));
  l2.spans.push_back(dim(" state "));
  l2.spans.push_back(teal(state.present ? fmt::format("{}/{}", r.differ, r.views) : "\u2014"));
  l2.spans.push_back(dim(" fin "));
  l2.spans.push_back(teal(value_or_dash(fin)));
  l2.spans.push_back(dim(" conf "));
  l2.spans.push_back(teal(value_or_dash(conf)));
  out.push_back(std::move(l2));

  Line l3(dim("\u03c4_d "));
  l3.spans.push_back(teal(fmt::format("{:.3f}", r.tau_d)));
  l3.spans.push_back(dim(fmt::format(" ({:.0f} blk)", r.depth)));
  l3.spans.push_back(dim("  w_S "));
  l3.spans.push_back(teal(fmt::format("{:.3f}", r.w_s)));
  l3.spans.push_back(dim(fmt::format(" (N_eff {:.2f} of {})", r.n_eff, r.producers)));
  out.push_back(std::move(l3));

  Line l4(dim("W "));
  l4.spans.push_back(teal(fmt::format("{:.2f}", r.w)));
  l4.spans.push_back(dim(fmt::format("  {} \u00b7 {}/{} signer \u00b7 {} \u00b7 bft {}", cert_text(r), r.signers, r.committee,
                                     r.gate, r.bft ? "yes" : "no")));
  out.push_back(std::move(l4));

  out.emplace_back(Span(r.caveat, Style{}.with_fg(tabs_ui::kLavender)));
  out.emplace_back(dim(fmt::format("diag: rej \u0394{} \u00b7 churn {:.2f} \u00b7 {} peers \u00b7 {:.1f} blk/s",
                                   sat_add(sat_add(r.rej_noise, r.rej_semantic), r.rej_other), r.churn, r.peers,
                                   r.blk_per_s)));
  out.emplace_back(dim("unmeasured: P2P bytes \u00b7 tip " + tabs_ui::group(r.tip)));
  return out;
}

ormek_top_term::Paragraph card_of(const Gauge& gauge) {
  ormek_top_term::Paragraph p;
  if (gauge.reading) {
    p.text.lines = card_lines(*gauge.reading);
  } else {
    Line first(dim("K_fix "));
    first.spans.push_back(dim("\u2014"));
    p.text.lines = {std::move(first), Line(dim(gauge.measuring ? "measuring: two samples 6 s apart\u2026" : "no reading yet")),
                    Line(dim("K_fix = 2\u03c0\u00b7\u221a(\u0394H_c\u00b7\u03c4_d\u00b7w_S)")),
                    Line(dim("W = min(clock, cert, independence, channels)"))};
  }
  p.block = heroes::card_block(" \u039a  VOSTRAMEDE K-GAUGE", tabs_ui::kLavender);
  return p;
}

ormek_top_term::Paragraph render_kgauge_card(const app::App&) {
  // The frame never waits for the gauge thread: a busy lock keeps the last copy.
  static std::mutex last_mu;
  static Gauge last;
  std::lock_guard lk(last_mu);
  {
    std::unique_lock gl(g().mu, std::try_to_lock);
    if (gl.owns_lock()) last = g().gauge;
  }
  return card_of(last);
}

std::string report(const KReading& r) {
  std::string o;
  o += fmt::format("\n  K_fix {:.3f}   regime {}   (K_fix alone: {})\n", r.k_fix, upper(r.regime), r.regime_k);
  o += fmt::format("    = 2\u03c0\u00b7\u221a(\u0394H_c {:.4f} \u00b7 \u03c4_d {:.3f} \u00b7 w_S {:.3f})\n\n", r.delta_h,
                   r.tau_d, r.w_s);
  o += fmt::format("  \u0394H_c {:.4f}   how far the nodes' views are apart (unmeasured weight {:.0f} %)\n", r.delta_h,
                   r.unmeasured * 100);
  for (const auto& c : r.channels) {
    std::string name = c.name;
    name.resize(std::max<size_t>(name.size(), 6), ' ');
    o += fmt::format("    {} {} \u00d7 {:.2f}   {}\n", name, right(value_or_dash(c), 5), c.weight, c.detail);
  }
  o += fmt::format("\n  \u03c4_d {:.3f}   the disagreement has lasted ~{:.0f} of {} blocks\n", r.tau_d, r.depth, 512);
  o += fmt::format("  w_S {:.3f}   N_eff {:.2f} of {} producer(s) over {} blocks (H_norm {:.3f})\n\n", r.w_s, r.n_eff,
                   r.producers, r.window, r.h_norm);
  o += fmt::format("  W {:.2f}   could a disagreement be seen? weakest sense: {}\n", r.w, r.weakest);
  o += fmt::format("    clock {:.2f} \u00b7 certificate {} \u00b7 independence {:.2f} \u00b7 channels {:.2f}\n", r.clock,
                   r.cert_known ? fmt::format("{:.2f}", r.cert_fresh) : "none", r.independence, r.channel_sense);
  o += fmt::format("    {} signer(s) of a committee of {}, gate {}, bft {}, certificate {}\n", r.signers, r.committee,
                   pt::clean(r.gate), r.bft ? "yes" : "no",
                   r.cert_present ? fmt::format("{} blocks behind the tip", r.cert_behind) : "absent");
  o += fmt::format("    \u2192 {}\n\n", pt::clean(r.caveat));
  o += fmt::format(
      "  diagnostics, never in \u0394H_c: rejects in window {} noise \u00b7 {} semantic \u00b7 {} other, churn {:.3f}, {} peers "
      "({} converged, {} syncing), {:.2f} blk/s, tip {}\n",
      r.rej_noise, r.rej_semantic, r.rej_other, r.churn, r.peers, r.near, r.syncing, r.blk_per_s, tabs_ui::group(r.tip));
  o += "  unmeasured: P2P byte asymmetry (ormek-api has no byte counters)\n\n";
  o += "  the Node-tab card shows:\n";
  for (const auto& line : card_lines(r)) {
    std::string t;
    for (const auto& s : line.spans) t += s.content;
    o += "    \u2502 " + pt::clean(t) + "\n";
  }
  o += "\n";
  return o;
}

void run_cli(const std::vector<std::string>& args) {
  const std::string url = args.empty() ? std::string(kDefaultApi) : args[0];
  const std::string base = api_base_of(url);
  std::printf("  measuring %s: two samples %d s apart\u2026\n", masked(base).c_str(), 6);
  std::fflush(stdout);
  auto r = measure(base, 6s);
  if (!r) {
    std::fprintf(stderr, "  \u2717 %s did not answer /v1/mining/miners and /v1/network/topology\n", masked(base).c_str());
    std::fflush(stderr);
    std::exit(1);
  }
  const std::string text = report(*r);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace ormek_top::kgauge_ui
