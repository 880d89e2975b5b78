// The payment job table, the request claims beside it, the answers and the journal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "ormek_top_base/json_util.hpp"
#include "ormek_top_wallet/mine_local_api.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "ormek_top_base/log.hpp"
#include "pay/pay_detail.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/atomic_file.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_top::serve::pay {

namespace json = boost::json;

namespace {

constexpr size_t kJournalKeep = 513;
constexpr uint64_t kRestoredWindowMs = 10 * 60 * 1000;
constexpr uint64_t kMaxJournalBytes = uint64_t(64) << 20;

std::atomic<uint64_t> clock_ahead_ms{0};

uint64_t wall_ms() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
  return (ms < 0 ? 0 : static_cast<uint64_t>(ms)) + clock_ahead_ms.load();
}

struct Claimed {
  PayRequest request;
  std::optional<uint64_t> restored_ms;  // when it came back from the journal
  bool journalled = false;              // terminal stores append a journal line
  uint64_t since_ms = 0;                // when the payment was first asked for
};

struct Table {
  std::mutex mu;
  std::map<std::string, Job> jobs;
  std::map<std::string, Claimed> claims;
};
// The payment workers and watches are detached and may store a job while the process exits:
// the table and the handler they read are never destroyed.
Table& table() {
  static Table& t = *new Table;
  return t;
}

std::mutex journal_mu;  // one appender or rewriter at a time
std::atomic<bool> journal_read{false};
std::atomic<uint64_t> id_counter{0};
std::atomic<uint32_t> time_divisor{1};

std::mutex handler_mu;
LocalHandler& handler_slot() {
  static LocalHandler& h = *new LocalHandler;
  return h;
}

void write_sorted(const json::value& v, std::string& out) {
  if (const auto* o = v.if_object()) {
    std::vector<std::pair<std::string_view, const json::value*>> members;
    for (const auto& kv : *o) members.emplace_back(kv.key(), &kv.value());
    std::sort(members.begin(), members.end(), [](auto& a, auto& b) { return a.first < b.first; });
    out += '{';
    bool first = true;
    for (const auto& [k, val] : members) {
      if (!first) out += ',';
      first = false;
      out += json::serialize(json::string(k));
      out += ':';
      write_sorted(*val, out);
    }
    out += '}';
  } else if (const auto* a = v.if_array()) {
    out += '[';
    for (size_t i = 0; i < a->size(); ++i) {
      if (i) out += ',';
      write_sorted((*a)[i], out);
    }
    out += ']';
  } else {
    out += json::serialize(v);
  }
}

}  // namespace

// ------------------------------------------------------------------ record

bool is_terminal(std::string_view stage) { return stage == "paid" || stage == "failed" || stage == "unconfirmed"; }

json::object job_json(const Job& j) {
  json::object o;
  o["stage"] = j.stage;
  o["shield_txid"] = j.shield_txid;
  o["shield_index"] = j.shield_index ? json::value(*j.shield_index) : json::value(nullptr);
  o["shield_value"] = j.shield_value;
  o["txid"] = j.txid;
  o["attempts"] = j.attempts;
  o["error"] = j.error ? json::value(*j.error) : json::value(nullptr);
  o["updated_ms"] = j.updated_ms;
  o["final"] = j.final_;
  o["finality_basis"] = j.finality_basis;
  o["progress"] = j.progress;
  return o;
}

Job job_from_json(const json::object& o) {
  Job j;
  auto text = [&](std::string_view k, std::string& out) {
    if (const auto* v = o.if_contains(k); v && v->is_string()) out = std::string(v->get_string());
  };
  text("stage", j.stage);
  text("shield_txid", j.shield_txid);
  text("shield_value", j.shield_value);
  text("txid", j.txid);
  text("finality_basis", j.finality_basis);
  text("progress", j.progress);
  j.shield_index = jsonu::as_u64(o.if_contains("shield_index"));
  if (auto a = jsonu::as_u64(o.if_contains("attempts")); a && *a <= UINT32_MAX) j.attempts = uint32_t(*a);
  if (const auto* e = o.if_contains("error"); e && e->is_string()) j.error = std::string(e->get_string());
  if (auto u = jsonu::as_u64(o.if_contains("updated_ms"))) j.updated_ms = *u;
  if (const auto* f = o.if_contains("final"); f && f->is_bool()) j.final_ = f->get_bool();
  return j;
}

// ------------------------------------------------------------------ answers

std::string sorted_json(const json::value& value) {
  std::string out;
  write_sorted(value, out);
  return out;
}
Answer ok_json(const json::object& value) { return {"200 OK", sorted_json(value)}; }
Answer failed(std::string_view stage, std::string_view error) {
  json::object o;
  o["error"] = error;
  o["ok"] = false;
  o["stage"] = stage;
  return ok_json(o);
}
Answer not_available(std::string_view error) {
  json::object o;
  o["error"] = error;
  o["ok"] = false;
  return {"404 Not Found", sorted_json(o)};
}

// ------------------------------------------------------------------ table

std::string new_job_id(std::string_view own, std::string_view to, unsigned __int128 amount) {
  std::string input;
  input.append(own);
  input.append(to);
  for (int i = 0; i < 16; ++i) input += char(uint8_t(amount >> (8 * i)));
  const uint64_t now = wall_ms();
  for (int i = 0; i < 8; ++i) input += char(uint8_t(now >> (8 * i)));
  // Two requests within one millisecond still get different ids.
  const uint64_t n = id_counter.fetch_add(1);
  for (int i = 0; i < 8; ++i) input += char(uint8_t(n >> (8 * i)));
  const auto digest = vesk_blake3::hash(input);
  return vesk_core::hex_encode(std::span<const uint8_t>(digest.data(), 8));
}

namespace {
// A payment that may still land: neither seen paid nor refused, asked for less than a day ago.
bool held(std::string_view stage, uint64_t since_ms, uint64_t now_ms) {
  const bool settled = stage == "paid" || stage == "failed";
  return !settled && now_ms - std::min(now_ms, since_ms) < kHoldMs;
}
}  // namespace

void put_job(const std::string& id, Job job) {
  const uint64_t now = wall_ms();
  job.updated_ms = now;
  bool journal = false;
  {
    Table& t = table();
    std::lock_guard l(t.mu);
    if (t.jobs.size() > kTableCap) {
      // The oldest finished job goes first (one that may still land is kept while it is
      // held); only a table of unfinished jobs loses one of those.
      auto victim = t.jobs.end();
      auto is_held = [&](const auto& it) {
        const auto c = t.claims.find(it->first);
        return c != t.claims.end() && held(it->second.stage, c->second.since_ms, now);
      };
      for (int pass = 0; pass < 2 && victim == t.jobs.end(); ++pass)
        for (auto it = t.jobs.begin(); it != t.jobs.end(); ++it) {
          if (it->first == id || (pass == 0 && (!is_terminal(it->second.stage) || is_held(it)))) continue;
          if (victim == t.jobs.end() || it->second.updated_ms < victim->second.updated_ms) victim = it;
        }
      if (victim != t.jobs.end()) {
        t.claims.erase(victim->first);
        t.jobs.erase(victim);
      }
    }
    t.jobs[id] = job;
    if (auto c = t.claims.find(id); c != t.claims.end()) journal = c->second.journalled && is_terminal(job.stage);
  }
  if (journal) (void)journal_line(id, job, {});  // after the fact: a failure is logged
}

std::optional<Job> get_job(const std::string& id) {
  Table& t = table();
  std::lock_guard l(t.mu);
  auto it = t.jobs.find(id);
  if (it == t.jobs.end()) return std::nullopt;
  return it->second;
}

size_t job_count() {
  Table& t = table();
  std::lock_guard l(t.mu);
  return t.jobs.size();
}

Claim claim_request(const PayRequest& request) {
  const uint64_t now = wall_ms();
  Table& t = table();
  std::lock_guard l(t.mu);
  for (const auto& [id, c] : t.claims) {
    if (!(c.request == request)) continue;
    auto job = t.jobs.find(id);
    const bool under_way = job == t.jobs.end() || !is_terminal(job->second.stage);
    const bool recent = c.restored_ms && now - std::min(now, *c.restored_ms) < kRestoredWindowMs;
    // Sent and never seen in a block: it may land yet, so for a day it is not sent again.
    const bool may_land = job != t.jobs.end() && held(job->second.stage, c.since_ms, now);
    if (under_way || recent || may_land) return {id, true};
  }
  // The id is made under the lock (one short hash): a twin request waits here and then
  // finds this claim.
  std::string id = new_job_id(request.own, request.to, request.amount);
  t.claims[id] = Claimed{request, std::nullopt, false, now};
  return {id, false};
}

void release_claim(const std::string& id) {
  Table& t = table();
  std::lock_guard l(t.mu);
  if (!t.jobs.contains(id)) t.claims.erase(id);
}

Answer duplicate_answer(const std::string& id) {
  const auto job = get_job(id);
  json::object o;
  o["job"] = id;
  o["note"] = job && job->stage == "unconfirmed" ? kHeldNote : kDuplicateNote;
  o["ok"] = !job || job->stage != "failed";
  o["stage"] = job ? job->stage : std::string("waiting");
  o["txid"] = job && !job->txid.empty() ? json::value(job->txid) : json::value(nullptr);
  return ok_json(o);
}

// ------------------------------------------------------------------ journal

std::string journal_path() { return top_core::vesk_home() + "/.vesk/ormek-pay-jobs.jsonl"; }

std::string journal_text(const JournalEntry& e) {
  json::object o;
  o["id"] = e.id;
  o["job"] = job_json(e.job);
  o["nullifier"] = e.nullifier.empty() ? json::value(nullptr) : json::value(e.nullifier);
  o["since_ms"] = e.since_ms;
  json::object r;
  r["amount"] = u128_text(e.request.amount);
  r["memo"] = e.request.memo;
  r["own"] = e.request.own;
  r["to"] = e.request.to;
  o["request"] = std::move(r);
  return sorted_json(o);
}

bool journal_line(const std::string& id, const Job& job, std::string_view nullifier) {
  JournalEntry e{id, job, {}, std::string(nullifier)};
  {
    Table& t = table();
    std::lock_guard l(t.mu);
    auto c = t.claims.find(id);
    if (c == t.claims.end()) return true;
    c->second.journalled = true;
    e.request = c->second.request;
    e.since_ms = c->second.since_ms;
  }
  std::string line = journal_text(e) + "\n";
  const std::string path = journal_path();
  std::lock_guard l(journal_mu);
  (void)vesk_core::create_private_dir(top_core::vesk_home() + "/.vesk");
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    ormek_top_base::log_line("pay journal: cannot open " + path + ": " + std::strerror(errno));
    return false;
  }
  (void)::fchmod(fd, 0600);
  // A line an earlier write left cut (a full disk, a crash) must not swallow this one: the
  // reader skips the cut line and finds this one whole on its own line.
  struct stat st{};
  char last = '\n';
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
    line.insert(line.begin(), '\n');
  bool whole = true;
  size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ormek_top_base::log_line("pay journal: write failed: " + std::string(std::strerror(n < 0 ? errno : EIO)));
      whole = false;
      break;
    }
    off += size_t(n);
  }
  if (whole && ::fsync(fd) != 0) {
    ormek_top_base::log_line("pay journal: fsync " + path + " failed: " + std::strerror(errno));
    whole = false;
  }
  if (::close(fd) != 0 && whole) {
    ormek_top_base::log_line("pay journal: close " + path + " failed: " + std::strerror(errno));
    whole = false;
  }
  // A journal this line created lasts only once its directory entry does.
  if (whole && st.st_size == 0) {
    if (auto d = vesk_core::fsync_dir(top_core::vesk_home() + "/.vesk"); !d.ok()) {
      ormek_top_base::log_line("pay journal: " + d.error().message);
      whole = false;
    }
  }
  return whole;
}

std::vector<JournalEntry> read_journal(std::string_view text, size_t keep) {
  std::map<std::string, size_t> at;  // id -> index in entries
  std::vector<std::optional<JournalEntry>> entries;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    auto parsed = jsonu::parse(line);
    if (!parsed.value || !parsed.value->is_object()) continue;
    const auto& o = parsed.value->get_object();
    auto id = jsonu::as_string(o.if_contains("id"));
    const auto* job = o.if_contains("job");
    const auto* req = o.if_contains("request");
    if (!id || id->size() != 16 || !job || !job->is_object() || !req || !req->is_object()) continue;
    bool hex = true;
    for (char c : *id) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!hex) continue;
    JournalEntry e;
    e.id = *id;
    e.job = job_from_json(job->get_object());
    const auto& r = req->get_object();
    e.request.own = jsonu::as_string(r.if_contains("own")).value_or("");
    e.request.to = jsonu::as_string(r.if_contains("to")).value_or("");
    e.request.memo = jsonu::as_string(r.if_contains("memo")).value_or("");
    auto amount = read_u128(jsonu::as_string(r.if_contains("amount")).value_or(""));
    if (!amount) continue;
    e.request.amount = *amount;
    e.nullifier = jsonu::as_string(o.if_contains("nullifier")).value_or("");
    // A line written before the start was recorded: its job's last store stands in.
    e.since_ms = jsonu::as_u64(o.if_contains("since_ms")).value_or(e.job.updated_ms);
    if (auto it = at.find(e.id); it != at.end()) {
      // A later line without the nullifier keeps the one named before; the start is the
      // first line's.
      if (e.nullifier.empty()) e.nullifier = entries[it->second]->nullifier;
      e.since_ms = entries[it->second]->since_ms;
      entries[it->second].reset();
    }
    at[e.id] = entries.size();
    entries.push_back(std::move(e));
  }
  std::vector<JournalEntry> out;
  for (auto& e : entries)
    if (e) out.push_back(std::move(*e));
  if (out.size() > keep) out.erase(out.begin(), out.end() - static_cast<ptrdiff_t>(keep));
  return out;
}

void restore_journal() {
  if (journal_read.exchange(true)) return;
  const std::string path = journal_path();
  std::vector<JournalEntry> entries;
  {
    std::lock_guard l(journal_mu);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!S_ISREG(st.st_mode) || uint64_t(st.st_size) > kMaxJournalBytes) {
      ormek_top_base::log_line("pay journal: " + path + " is not a regular file of at most 64 MiB; not read");
      return;
    }
    auto bytes = vesk_core::read_file(path);
    if (!bytes.ok()) {
      ormek_top_base::log_line("pay journal: " + bytes.error().message);
      return;
    }
    entries = read_journal(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                           SIZE_MAX);
    // The newest 513 stay, and beside them every older one that may still land (held).
    const uint64_t now = wall_ms();
    const size_t newest = entries.size() > kJournalKeep ? entries.size() - kJournalKeep : 0;
    std::vector<JournalEntry> keep;
    for (size_t i = 0; i < entries.size(); ++i)
      if (i >= newest || held(entries[i].job.stage, entries[i].since_ms, now)) keep.push_back(std::move(entries[i]));
    entries = std::move(keep);
    std::string kept;
    for (const auto& e : entries) kept += journal_text(e) + "\n";
    if (auto w = vesk_core::write_file_atomic(path, kept, 0600); !w.ok())
      ormek_top_base::log_line("pay journal: rewrite failed: " + w.error().message);
  }
  const uint64_t now = wall_ms();
  std::vector<JournalEntry> to_watch, to_end;
  {
    Table& t = table();
    std::lock_guard l(t.mu);
    for (auto& e : entries) {
      // The stopped worker's progress line would stand beside the watch's verdict ("paid",
      // still "Building the private proof…").
      if (!is_terminal(e.job.stage)) e.job.progress.clear();
      t.claims[e.id] = Claimed{e.request, now, true, e.since_ms};
      t.jobs[e.id] = e.job;
      // One that ended unseen but may still land is looked for again while it is held.
      if (e.job.stage == "unconfirmed" && !e.nullifier.empty() && held(e.job.stage, e.since_ms, now)) {
        to_watch.push_back(e);
        continue;
      }
      if (is_terminal(e.job.stage)) continue;
      (e.nullifier.empty() ? to_end : to_watch).push_back(e);
    }
  }
  for (auto& e : to_end) {
    Job j = e.job;
    j.stage = "unconfirmed";
    j.progress.clear();
    j.error = std::string(kStoppedText);
    put_job(e.id, j);
  }
  for (auto& e : to_watch) spawn_settlement_watch(e.id, e.nullifier, e.job.txid, e.job);
}

void reset_for_tests() {
  Table& t = table();
  std::lock_guard l(t.mu);
  t.jobs.clear();
  t.claims.clear();
  journal_read = false;
  clock_ahead_ms = 0;
}

void move_clock_for_tests(uint64_t ahead_ms) { clock_ahead_ms += ahead_ms; }

// ------------------------------------------------------------------ seams

void set_local_handler(LocalHandler handler) {
  std::lock_guard l(handler_mu);
  handler_slot() = std::move(handler);
}
Answer call_local(std::string_view path, std::string_view body) {
  LocalHandler h;
  {
    std::lock_guard l(handler_mu);
    h = handler_slot();
  }
  if (h) return h(path, body);
  auto r = mine_local_api::handle(path, body);
  return {r.status, r.body};
}
void set_time_divisor(uint32_t divisor) { time_divisor = divisor == 0 ? 1 : divisor; }
std::chrono::milliseconds scaled(std::chrono::milliseconds d) { return d / time_divisor.load(); }
void pay_sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(scaled(d)); }

// ------------------------------------------------------------------ numbers

std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s += char('0' + int(v % 10));
    v /= 10;
  }
  return {s.rbegin(), s.rend()};
}

std::optional<unsigned __int128> read_u128(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  const unsigned __int128 max = ~(unsigned __int128)0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = unsigned(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace ormek_top::serve::pay
