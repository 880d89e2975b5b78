// The hosted node's status record and its poll of the node's local HTTP API.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "ormek_top_base/http.hpp"
#include "ormek_top_base/json_util.hpp"
#include "ormek_top_host/env_overlay.hpp"
#include "ormek_top_host/own_node.hpp"
#include "ormek_top_base/text_util.hpp"
#include "ormek_top_base/utf8.hpp"

namespace ormek_top::own_node::status {

namespace {

// 0 shows no status line, 1 is starting or syncing, 2 is live and 3 is stopped. The supervisor and
// apply_poll_answers both set it.
std::atomic<uint8_t> g_phase{0};
// Zero also stands for "not known" or "none": a zero g_net_tip means no certificate height has
// been seen, and a zero g_retry_at means no restart is announced.
std::atomic<uint64_t> g_pid{0}, g_peers{0}, g_height{0}, g_settled{0}, g_retry_at{0}, g_boot_done{0},
    g_boot_total{0}, g_restarts{0}, g_net_tip{0};
std::atomic<bool> g_resync{false};

// A string with its own lock. get returns a copy made under the lock, so a reader never holds a
// reference into text that another thread replaces.
struct Text {
  std::mutex mu;
  std::string v;
  void set(std::string s) {
    std::lock_guard l(mu);
    v = std::move(s);
  }
  std::string get() {
    std::lock_guard l(mu);
    return v;
  }
};
Text g_identity, g_message, g_log;
// Read by detached threads (the wallet's scanner, the miners: caught_up_api) while the
// process exits: never destroyed.
Text& polled_api_text() {
  static Text& t = *new Text;
  return t;
}
std::mutex g_queue_mu;
std::optional<std::string> g_queue;
std::mutex g_settled_mu;
// Heights rise strictly from front to back. push_settled keeps this so, and settled_hash_at relies
// on it to end its search early.
std::deque<std::pair<uint64_t, std::array<uint8_t, 32>>> g_settled_list;

// Relaxed order is enough because each number is shown by itself and guards no other data. A
// reader may thus see a new height together with an older peer count, or one half of a new boot
// pair.
constexpr auto R = std::memory_order_relaxed;

uint64_t unix_now() { return static_cast<uint64_t>(std::time(nullptr)); }

}  // namespace

uint8_t phase() { return g_phase.load(R); }
void set_phase(uint8_t v) { g_phase.store(v, R); }
uint64_t pid() { return g_pid.load(R); }
void set_pid(uint64_t v) { g_pid.store(v, R); }
uint64_t peers() { return g_peers.load(R); }
void set_peers(uint64_t v) { g_peers.store(v, R); }
uint64_t height() { return g_height.load(R); }
void set_height(uint64_t v) { g_height.store(v, R); }
uint64_t settled() { return g_settled.load(R); }
void set_settled(uint64_t v) { g_settled.store(v, R); }
uint64_t retry_at() { return g_retry_at.load(R); }
void set_retry_at(uint64_t v) { g_retry_at.store(v, R); }
std::pair<uint64_t, uint64_t> boot() { return {g_boot_done.load(R), g_boot_total.load(R)}; }
void set_boot(uint64_t done, uint64_t total) {
  g_boot_done.store(done, R);
  g_boot_total.store(total, R);
}
uint64_t restarts() { return g_restarts.load(R); }
void add_restart() { g_restarts.fetch_add(1, R); }
uint64_t net_tip() { return g_net_tip.load(R); }
// The known network tip only goes up here: with 900 stored, a certificate for 850 changes nothing.
// A failed exchange loads the current value into cur, so the loop ends as soon as another thread
// has stored something as high.
void raise_net_tip(uint64_t v) {
  uint64_t cur = g_net_tip.load(R);
  while (cur < v && !g_net_tip.compare_exchange_weak(cur, v, R)) {
  }
}
void request_resync() { g_resync.store(true, std::memory_order_release); }
// Reads and clears in one step, so a request is served once. Several requests made before the
// supervisor looks count as one.
bool take_resync() { return g_resync.exchange(false, std::memory_order_acq_rel); }
// The comparison keeps the unsigned subtraction from wrapping: height 105 with a known tip of 100
// gives 0.
uint64_t lag() {
  const uint64_t t = net_tip(), h = height();
  return h < t ? t - h : 0;
}

void set_identity(std::string v) { g_identity.set(std::move(v)); }
std::string identity() { return g_identity.get(); }
void set_message(std::string v) { g_message.set(std::move(v)); }
std::string message() { return g_message.get(); }
void set_log(std::string v) { g_log.set(std::move(v)); }
std::string log() { return g_log.get(); }
void set_polled_api(std::string v) {
  Text& t = polled_api_text();
  std::lock_guard l(t.mu);
  if (t.v != v) t.v = std::move(v);
}
std::string polled_api() { return polled_api_text().get(); }
void set_queue(std::optional<std::string> v) {
  std::lock_guard l(g_queue_mu);
  g_queue = std::move(v);
}
std::optional<std::string> queue() {
  std::lock_guard l(g_queue_mu);
  return g_queue;
}

// Takes only heights above the last one, so a caller may push overlapping lists whole: with 120 at
// the end, pushing 119, 120 and 121 adds just 121. The first hash stored for a height stays, and
// beyond kSettledCap the oldest entries go.
void push_settled(uint64_t height, const std::array<uint8_t, 32>& hash) {
  std::lock_guard l(g_settled_mu);
  if (!g_settled_list.empty() && height <= g_settled_list.back().first) return;
  g_settled_list.emplace_back(height, hash);
  while (g_settled_list.size() > kSettledCap) g_settled_list.pop_front();
}
uint64_t settled_top() {
  std::lock_guard l(g_settled_mu);
  return g_settled_list.empty() ? 0 : g_settled_list.back().first;
}
// Searches from the newest end. A height that was skipped, dropped for the cap or not reached yet
// gives nullopt.
std::optional<std::array<uint8_t, 32>> settled_hash_at(uint64_t h) {
  std::lock_guard l(g_settled_mu);
  for (auto it = g_settled_list.rbegin(); it != g_settled_list.rend(); ++it) {
    if (it->first == h) return it->second;
    if (it->first < h) break;  // rising heights: nothing older can match
  }
  return std::nullopt;
}
size_t settled_count() {
  std::lock_guard l(g_settled_mu);
  return g_settled_list.size();
}

std::optional<std::string> line() {
  const uint8_t p = phase();
  const uint64_t h = height(), tip = net_tip(), pe = peers();
  if (p == 0) return std::nullopt;
  if (p == 1) {
    // Also protects the division, since tip is at least 1 here. Height 250 of 1000 shows as 25.0%.
    // With no tip known, the plain starting text is used.
    if (h < tip)
      return fmt::format("your node: syncing h={} of ~{} ({:.1f}%) — every block checked and applied here · peers {}", h,
                         tip, static_cast<double>(h) * 100.0 / static_cast<double>(tip), pe);
    return fmt::format("your node: starting — h={} · peers {}", h, pe);
  }
  if (p == 2) {
    const std::string id = identity();
    // Shows the first 12 characters of the identity; with no identity set the part is left out.
    const std::string maker = id.size() >= 12 ? fmt::format(" · block-making id {}…", id.substr(0, 12)) : "";
    return fmt::format("your node: LIVE — h={} · finalized h={} · peers {} · the same program the network runs{}", h,
                       settled(), pe, maker);
  }
  const uint64_t r = retry_at();
  std::string retry;
  if (r != 0) {
    const uint64_t now = unix_now();
    // Once the announced time has passed this shows 0s instead of a wrapped unsigned number.
    retry = fmt::format(" · restarting in {}s", r > now ? r - now : 0);
  }
  return fmt::format("your node: stopped — {}{}", message(), retry);
}

void reset_for_tests() {
  set_phase(0);
  for (auto* a : {&g_pid, &g_peers, &g_height, &g_settled, &g_retry_at, &g_boot_done, &g_boot_total, &g_restarts,
                  &g_net_tip})
    a->store(0, R);
  g_resync.store(false);
  for (auto* t : {&g_identity, &g_message, &g_log, &polled_api_text()}) t->set({});
  set_queue(std::nullopt);
  std::lock_guard l(g_settled_mu);
  g_settled_list.clear();
}

}  // namespace ormek_top::own_node::status

namespace ormek_top::own_node {

namespace json = boost::json;

namespace {

// All requests share one session, and this lock lets one run at a time, so a slow request holds up
// the others.
std::mutex g_http_mu;
HttpSession& http() {
  static HttpSession s(std::chrono::seconds(30), top_user_agent());
  return s;
}

// A missing text and one that does not parse both come out as nullopt, so callers need a single
// test.
std::optional<json::value> parsed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto p = jsonu::parse(*text);
  return std::move(p.value);
}

// A block hash as the node writes it in its recent-blocks list (an array of its 32 bytes),
// or as 64 hexadecimal digits.
std::optional<std::array<uint8_t, 32>> hash64(const json::value* v) {
  if (v && v->is_array()) {
    const auto& a = v->get_array();
    if (a.size() != 32) return std::nullopt;
    std::array<uint8_t, 32> out{};
    for (size_t i = 0; i < 32; ++i) {
      const auto b = jsonu::as_u64(&a[i]);
      // A number over 255 rejects the whole hash; narrowing it to a byte would produce a different
      // hash that looks valid.
      if (!b || *b > 255) return std::nullopt;
      out[i] = static_cast<uint8_t>(*b);
    }
    return out;
  }
  if (!v || !v->is_string()) return std::nullopt;
  const auto s = v->get_string();
  if (s.size() != 64) return std::nullopt;
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 64; ++i) {
    const char c = s[i];
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    // Even positions fill the high half and odd ones the low half: "af" sets 0xa0 and then adds
    // 0x0f. The OR depends on out starting as zeros.
    out[i / 2] = static_cast<uint8_t>(out[i / 2] | (i % 2 ? d : d << 4));
  }
  return out;
}

// Accepts an answer with or without a "data" wrapper around it. The result refers into v, so v
// must outlive it.
const json::value& data_if_object_has(const json::value& v) {
  if (const auto* o = v.if_object())
    if (const auto* d = o->if_contains("data"); d && d->is_object()) return *d;
  return v;
}

}  // namespace

// A failed request, a status outside 200 to 299 and a body that is not JSON all give nullopt; the
// caller cannot tell them apart.
std::optional<std::string> get_json_text(const std::string& url) {
  std::lock_guard l(g_http_mu);
  auto r = http().get(url, std::chrono::seconds(3));
  if (!r.ok()) return std::nullopt;
  if (r.value().status < 200 || r.value().status > 299) return std::nullopt;
  // The body is handed on only when it parses.
  if (!jsonu::parse(r.value().body).value) return std::nullopt;
  return std::move(r.value().body);
}

// Only the integrity answer is required: without it nothing changes and the result is false. When
// another answer is missing, its previous value stays, except for the queue, which is cleared.
// Works on texts alone and makes no request itself.
bool apply_poll_answers(const std::string& api, const std::optional<std::string>& integrity,
                        const std::optional<std::string>& topology, const std::optional<std::string>& certificate,
                        const std::optional<std::string>& queue, const std::optional<std::string>& recent) {
  auto integ = parsed(integrity);
  if (!integ) return false;
  status::set_polled_api(api);
  uint64_t h = 0;
  if (integ->is_object()) {
    // "height" is preferred and "applied_height" is the substitute. With neither, the height is
    // set to 0.
    if (auto v = jsonu::as_u64(jsonu::member(*integ, "height"))) h = *v;
    else if (auto a = jsonu::as_u64(jsonu::member(*integ, "applied_height"))) h = *a;
    if (auto f = jsonu::as_u64(jsonu::member(*integ, "finalized_height"))) status::set_settled(*f);
  }
  status::set_height(h);
  if (auto topo = parsed(topology)) {
    const auto& d = data_if_object_has(*topo);
    if (auto p = jsonu::as_u64(jsonu::member(d, "peer_count"))) status::set_peers(*p);
  }
  if (auto cert = parsed(certificate)) {
    const auto* c = jsonu::member(*cert, "certificate");
    if (c && c->is_object())
      if (auto ch = jsonu::as_u64(jsonu::member(*c, "height"))) status::raise_net_tip(*ch);
  }
  {
    auto q = parsed(queue);
    // The queue is kept only as an object with an "in_flight" member. Any other answer clears it,
    // so an old queue is not shown as current.
    if (q && q->is_object() && q->as_object().contains("in_flight")) status::set_queue(json::serialize(*q));
    else status::set_queue(std::nullopt);
  }
  if (auto rec = parsed(recent)) {
    const auto& d = data_if_object_has(*rec);
    // The rows may be the answer itself or stand under "blocks", in both cases with or without the
    // "data" object.
    const json::array* rows = d.if_array();
    if (!rows)
      if (const auto* b = jsonu::member(d, "blocks")) rows = b->if_array();
    if (rows) {
      std::vector<std::pair<uint64_t, std::array<uint8_t, 32>>> entries;
      for (const auto& row : *rows) {
        if (!row.is_object()) continue;
        auto rh = jsonu::as_u64(jsonu::member(row, "height"));
        auto hash = hash64(jsonu::member(row, "hash"));
        if (rh && hash) entries.emplace_back(*rh, *hash);
      }
      // push_settled drops whatever is not above its last entry, so the rows must go in rising
      // order: pushed as 103, 102, 101 only 103 would stay. The stable sort lets the row listed
      // first win when heights are equal.
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [eh, hash] : entries) status::push_settled(eh, hash);
    }
  }
  const uint64_t tip = status::net_tip();
  // Live means at most 600 blocks behind a known tip. With the tip at 10000, height 9399 is still
  // syncing and 9400 is live. Adding to h avoids an unsigned subtraction that could wrap.
  status::set_phase(tip == 0 || h + 600 < tip ? 1 : 2);
  return true;
}

// The integrity request goes first, and its failure ends the poll, so a node that does not answer
// costs one request and not five. The recent blocks are fetched only when asked for.
bool poll(const std::string& api, bool fetch_settled) {
  auto integrity = get_json_text(api + "/v1/integrity");
  if (!integrity) return false;
  auto topology = get_json_text(api + "/v1/network/topology");
  auto certificate = get_json_text(api + "/v1/finality/certificate");
  auto queue = get_json_text(api + "/v1/sync/queue");
  std::optional<std::string> recent;
  if (fetch_settled) recent = get_json_text(api + "/v1/deruvarav/recent");
  return apply_poll_answers(api, integrity, topology, certificate, queue, recent);
}

std::string api() {
  auto v = env_overlay::get("ORMEK_TOP_NODE_API");
  if (!v || !valid_utf8(*v)) return {};
  return *v;
}

// Stricter than phase 2: the node may be at most 64 blocks behind, so with the tip at 10000 it
// needs height 9936. nullopt also covers an unknown tip and a node that has not answered a poll
// yet.
std::optional<std::string> caught_up_api() {
  const uint64_t tip = status::net_tip();
  std::string p = status::polled_api();
  if (tip == 0 || p.empty() || status::phase() != 2 || status::height() + 64 < tip) return std::nullopt;
  return p;
}

// Each doubtful case sets 0 of 0, which stands for "no progress to show", so figures from an
// earlier reading do not linger.
void read_boot_progress(const fs::path& data_dir) {
  const fs::path f = data_dir / "dezuro" / "boot-progress.json";
  struct stat st{};
  if (::stat(f.c_str(), &st) != 0) return status::set_boot(0, 0);
  const auto now = std::chrono::system_clock::now();
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                           std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  // Only a file written in the last 15 seconds belongs to a start in progress. One dated in the
  // future cannot be judged and is refused as well.
  if (mtime > now || now - mtime > std::chrono::seconds(15)) return status::set_boot(0, 0);
  // The size is checked before reading because the whole file is loaded into memory.
  if (st.st_size > (1 << 20)) return status::set_boot(0, 0);
  std::ifstream in(f, std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto p = jsonu::parse(body);
  if (!p.value || !p.value->is_object()) return status::set_boot(0, 0);
  auto d = jsonu::as_u64(jsonu::member(*p.value, "done"));
  auto t = jsonu::as_u64(jsonu::member(*p.value, "total"));
  // A total of zero is refused, and done is capped at total below, so the share shown cannot pass
  // 100%.
  if (!d || !t || *t == 0) return status::set_boot(0, 0);
  status::set_boot(std::min(*d, *t), *t);
}

namespace {
// The first `n` characters (code points) of a valid UTF-8 text.
std::string cut_chars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    const auto c = static_cast<uint8_t>(s[i]);
    // The lead byte gives the length of the character: below 0x80 one byte, 110xxxxx two, 1110xxxx
    // three, otherwise four. For "é" (0xC3 0xA9), 0xC3 >> 5 is 6, so both bytes are kept together.
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    ++count;
  }
  return std::string(s.substr(0, std::min(i, s.size())));
}
}  // namespace

std::string last_log_line_full(const fs::path& log) {
  std::FILE* f = std::fopen(log.c_str(), "rb");
  if (!f) return {};
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long size = std::ftell(f);
    // Starts at most 16384 bytes before the end, so a long log costs no more to read than a short
    // one.
    std::fseek(f, size > 16384 ? size - 16384 : 0, SEEK_SET);
  }
  std::string remembered, cur;
  char buf[8192];
  bool stop = false;
  // Remembers the latest line that is not blank, so empty lines at the end do not hide the
  // message. A line that is not valid UTF-8 returns false, which ends the scan with the line
  // remembered so far.
  auto take = [&](const std::string& l) {
    if (!valid_utf8(l)) return false;
    auto t = text::trim(l);
    if (!t.empty()) remembered = cut_chars(t, 2000);
    return true;
  };
  while (!stop) {
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n == 0) break;
    for (size_t i = 0; i < n && !stop; ++i) {
      if (buf[i] == '\n') {
        if (!take(cur)) stop = true;
        cur.clear();
      } else if (cur.size() < (1 << 16)) {
        cur.push_back(buf[i]);
      }
    }
  }
  // A last line without a line end counts too, as a process that dies while writing may leave one.
  if (!stop && !cur.empty()) take(cur);
  std::fclose(f);
  return remembered;
}

std::string last_log_line(const fs::path& log) { return cut_chars(last_log_line_full(log), 160); }

}  // namespace ormek_top::own_node
