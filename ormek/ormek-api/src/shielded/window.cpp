// The daily unshield window and its file.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "ormek_api/shielded_window.hpp"
#include "vesk_codec/amount.hpp"
#include "vesk_codec/json_value.hpp"
#include "vesk_core/atomic_file.hpp"
#include "vesk_core/env.hpp"

namespace ormek_api::shielded {

namespace {

constexpr u128 kU128Max = ~u128(0);
constexpr size_t kMaxWindowFileBytes = size_t(256) << 20;

u128 sat_add(u128 a, u128 b) { return a > kU128Max - b ? kU128Max : a + b; }

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::optional<u128> parse_amount(std::string_view text) {
  u128 v = 0;
  vesk_codec::AmountError err{};
  if (!vesk_codec::parse_u128(text, v, err)) return std::nullopt;
  return v;
}

// A JSON string literal of `s` (quotes, backslash and control characters escaped).
std::string json_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    if (c < 0x80) n = 0;
    else if ((c >> 5) == 6) n = 1;
    else if ((c >> 4) == 14) n = 2;
    else if ((c >> 3) == 30) n = 3;
    else return false;
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

std::atomic<void (*)()> g_commit_pause{nullptr};

}  // namespace

struct WindowFile {
  std::filesystem::path path;
  std::FILE* err = stderr;
  std::mutex writer_mu;      // one rewrite of the file at a time
  uint64_t written_seq = 0;  // guarded by writer_mu: the newest record on disk
};

void UnshieldWindow::set_commit_pause_for_tests(void (*pause)()) { g_commit_pause.store(pause); }

uint64_t unix_now_secs() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : uint64_t(s);
}

bool deposits_paused() {
  const auto v = vesk_core::env_get("ORMEK_SHIELD_DEPOSITS");
  return v && *v == "pause";
}

std::string window_file_text(const std::deque<UnshieldWindow::Entry>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    out += fmt::format("[{},\"{}\"]", entries[i].time, decimal(entries[i].amount));
  }
  return out + "]";
}

vesk_core::Result<std::deque<UnshieldWindow::Entry>, std::string> read_window_file(std::string_view text) {
  using vesk_codec::JsonValue;
  auto doc = vesk_codec::from_json<JsonValue, vesk_codec::GenericJson>(text);
  if (!doc.ok()) return vesk_core::Err(doc.error().message);
  const JsonValue& v = *doc;
  if (v.kind != JsonValue::Kind::Array) return vesk_core::Err(std::string("invalid type: expected a sequence"));
  std::deque<UnshieldWindow::Entry> out;
  for (size_t i = 0; i < v.items.size(); ++i) {
    const JsonValue& pair = v.items[i];
    if (pair.kind != JsonValue::Kind::Array || pair.items.size() != 2)
      return vesk_core::Err(fmt::format("invalid entry {}: expected a tuple of size 2", i));
    const JsonValue& t = pair.items[0];
    const auto time = t.kind == JsonValue::Kind::Number ? vesk_core::parse_unsigned(t.text) : std::nullopt;
    if (!time || t.text.empty() || t.text[0] == '+')
      return vesk_core::Err(fmt::format("invalid entry {}: expected an unsigned 64-bit time", i));
    if (pair.items[1].kind != JsonValue::Kind::String)
      return vesk_core::Err(fmt::format("invalid entry {}: expected a string amount", i));
    if (auto amount = parse_amount(pair.items[1].text)) out.push_back({*time, *amount});
  }
  return out;
}

UnshieldWindow UnshieldWindow::from_env(std::FILE* err) {
  return from_settings(vesk_core::env_get("ORMEK_UNSHIELD_DAILY_CAP"), vesk_core::env_get("ORMEK_UNSHIELD_CAP_FILE"),
                       unix_now_secs(), err);
}

UnshieldWindow UnshieldWindow::from_settings(std::optional<std::string> cap_text, std::optional<std::string> file_text,
                                             uint64_t now, std::FILE* err) {
  UnshieldWindow w;
  w.err_ = err;
  if (cap_text && is_valid_utf8(*cap_text)) {
    const std::string t = trim(*cap_text);
    if (!t.empty() && t != "off") {
      if (auto coins = parse_amount(t)) {
        w.cap_ = *coins > kU128Max / kGlyphsPerOrmek ? kU128Max : *coins * kGlyphsPerOrmek;
      } else {
        fmt::print(err, "\u26a0 ORMEK_UNSHIELD_DAILY_CAP={} is not a whole number; capping at 0\n", json_quoted(t));
        w.cap_ = 0;
      }
    }
  }
  if (file_text && is_valid_utf8(*file_text) && !trim(*file_text).empty()) w.file_ = std::filesystem::path(*file_text);
  if (!w.file_) return w;
  w.writer_ = std::make_shared<WindowFile>();
  w.writer_->path = *w.file_;
  w.writer_->err = err;
  // Only a file that is not there is a fresh window: one that cannot be read or decoded
  // may hold charges still inside the window, so it counts as full rather than empty.
  // The bound is far above a day of charges; a device or an endless pipe named by mistake
  // is not read until memory runs out.
  auto bytes = vesk_core::read_file(*w.file_, kMaxWindowFileBytes);
  if (!bytes.ok() && bytes.error().errno_value == ENOENT) return w;
  std::string why;
  if (!bytes.ok()) {
    why = bytes.error().message;
  } else {
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!is_valid_utf8(text)) {
      why = "not UTF-8";
    } else {
      auto entries = read_window_file(text);
      if (entries.ok()) {
        w.entries_ = std::move(*entries);
        return w;
      }
      why = std::move(entries).error();
    }
  }
  fmt::print(err, "\u26a0 unshield window {} unreadable ({}); treating the window as full\n", w.file_->string(), why);
  if (w.cap_) w.entries_.push_back({now, *w.cap_});
  return w;
}

// An entry timed after `now` (a clock that went back, a file written elsewhere) counts as
// recorded now, so it leaves the window 86,400 s from here rather than never. Entries are
// dropped wherever they stand: a file need not hold them in time order.
void UnshieldWindow::expire(uint64_t now) {
  const uint64_t cutoff = now < kWindowSecs ? 0 : now - kWindowSecs;
  for (auto& e : entries_) e.time = std::min(e.time, now);
  std::erase_if(entries_, [cutoff](const Entry& e) { return e.time <= cutoff; });
}

u128 UnshieldWindow::used() const {
  u128 sum = 0;
  for (const auto& e : entries_) sum = sat_add(sum, e.amount);
  return sum;
}

vesk_core::Result<void, ShieldedSubmitError> UnshieldWindow::check(u128 amount) {
  return check_at(unix_now_secs(), amount);
}

vesk_core::Result<void, ShieldedSubmitError> UnshieldWindow::check_at(uint64_t now, u128 amount) {
  if (!cap_) return {};
  expire(now);
  const u128 cap = *cap_;
  u128 in_use = used();
  if (sat_add(in_use, amount) <= cap) return {};
  const u128 free_now = in_use > cap ? 0 : cap - in_use;
  std::optional<uint64_t> wait;
  if (amount <= cap) {
    // Entries leave in time order, which need not be the order they were recorded in.
    std::vector<Entry> leaving(entries_.begin(), entries_.end());
    std::stable_sort(leaving.begin(), leaving.end(), [](const Entry& a, const Entry& b) { return a.time < b.time; });
    for (const auto& e : leaving) {
      in_use = in_use > e.amount ? in_use - e.amount : 0;
      if (sat_add(in_use, amount) <= cap) {
        const uint64_t until = e.time > UINT64_MAX - kWindowSecs ? UINT64_MAX : e.time + kWindowSecs;
        wait = until > now ? std::max<uint64_t>(until - now, 1) : 1;
        break;
      }
    }
  }
  return vesk_core::Err(ShieldedSubmitError::withdrawal_limit(cap, free_now, wait));
}

vesk_core::Result<void, ShieldedSubmitError> UnshieldWindow::take(u128 amount) {
  return take_at(unix_now_secs(), amount);
}

vesk_core::Result<void, ShieldedSubmitError> UnshieldWindow::take_at(uint64_t now, u128 amount) {
  auto write = reserve_at(now, amount);
  if (!write.ok()) return vesk_core::Err(std::move(write).error());
  write->commit();
  return {};
}

vesk_core::Result<WindowWrite, ShieldedSubmitError> UnshieldWindow::reserve(u128 amount) {
  return reserve_at(unix_now_secs(), amount);
}

vesk_core::Result<WindowWrite, ShieldedSubmitError> UnshieldWindow::reserve_at(uint64_t now, u128 amount) {
  auto fits = check_at(now, amount);
  if (!fits.ok()) return vesk_core::Err(std::move(fits).error());
  WindowWrite write;
  if (!cap_) return write;
  entries_.push_back({now, amount});
  if (writer_) {
    write.file_ = writer_;
    write.text_ = window_file_text(entries_);
    write.seq_ = ++write_seq_;
  }
  return write;
}

WindowWrite UnshieldWindow::give_back(const Entry& charge) {
  WindowWrite write;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->time != charge.time || it->amount != charge.amount) continue;
    entries_.erase(std::next(it).base());
    if (writer_) {
      write.file_ = writer_;
      write.text_ = window_file_text(entries_);
      write.seq_ = ++write_seq_;
    }
    break;
  }
  return write;
}

void WindowWrite::commit() const {
  if (!file_) return;
  std::lock_guard lock(file_->writer_mu);
  if (seq_ <= file_->written_seq) return;  // a newer record's text is on disk already
  if (auto pause = g_commit_pause.load()) pause();
  const std::filesystem::path& path = file_->path;
  vesk_core::AtomicWrite how;
  how.tmp = path;
  how.tmp.replace_extension("tmp");
  const bool ok = vesk_core::write_file_atomic(path, std::string_view(text_), how).ok();
  if (ok) file_->written_seq = seq_;
  if (!ok) fmt::print(file_->err, "\u26a0 could not persist the unshield window to {}\n", path.string());
}

DoorStatus UnshieldWindow::status() { return status_at(unix_now_secs()); }

DoorStatus UnshieldWindow::status_at(uint64_t now) {
  expire(now);
  DoorStatus d;
  d.deposits_paused = deposits_paused();
  d.unshield_cap_active = cap_.has_value();
  const u128 in_use = used();
  d.unshield_used_glyphs = in_use;
  if (cap_) {
    d.unshield_cap_glyphs = *cap_;
    d.unshield_available_glyphs = in_use > *cap_ ? 0 : *cap_ - in_use;
  }
  d.unshield_window_secs = kWindowSecs;
  d.unshield_admitted_in_window = entries_.size();
  return d;
}

}  // namespace ormek_api::shielded
