// The pull answer's lines turned into status lines, and the status texts of answers. Pure:
// the pull's fuzz target builds on this file alone.
#include <fmt/format.h>

#include "ormek_top_assistant/setup.hpp"
#include "setup/detail.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_codec/json_value.hpp"
#include "vesk_core/text.hpp"

namespace ormek_top::ai_setup {

namespace {

// A JSON number that is a whole number from 0 to 2^64 - 1.
std::optional<uint64_t> whole_u64(const vesk_codec::JsonValue* v) {
  // A missing member, another kind or empty text gives nullopt. The digit test below also rules
  // out -1, 1.5 and 1e3.
  if (!v || v->kind != vesk_codec::JsonValue::Kind::Number || v->text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v->text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Compared before multiplying, because n * 10 + d would wrap to a small, plausible number.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// The remainder yields the lowest digit first, so each digit goes in at the front: 105 is built as
// "5", "05", "105". Zero needs its own case, as the loop would leave the text empty.
std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  for (; v; v /= 10) s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
  return s;
}

}  // namespace

// Takes one line of the answer, appends what should be shown to `out` and says whether to go on.
// `error` is written only when kError is returned. The last step, the last status and the line
// count live in the object, so one PullProgress serves one pull.
PullProgress::Step PullProgress::feed(std::string_view line, std::vector<std::string>& out, std::string& error) {
  const std::string_view trimmed = vesk_core::trim_unicode_whitespace(line);
  auto parsed = vesk_codec::from_json<vesk_codec::JsonValue, vesk_codec::GenericJson>(trimmed);
  // A line that is not JSON, an empty one included, is skipped and does not end the pull.
  if (!parsed) return Step::kMore;
  const vesk_codec::JsonValue& v = parsed.value();
  // Looked at before the status, so a line carrying both counts as an error.
  if (const auto* e = member_of(v, "error"); e && e->kind == vesk_codec::JsonValue::Kind::String) {
    error = e->text;
    return Step::kError;
  }
  const auto* st = member_of(v, "status");
  const std::string status = st && st->kind == vesk_codec::JsonValue::Kind::String ? st->text : std::string();
  const auto completed = whole_u64(member_of(v, "completed"));
  const auto total = whole_u64(member_of(v, "total"));
  const std::string_view shown = detail::first_chars(status, kPullStatusChars);
  // A total of zero goes to the status branch instead, which keeps the division below defined.
  if (completed && total && *total != 0) {
    // In 128 bits: completed * 20 passes 64 bits for a report past 2^59 bytes.
    const unsigned __int128 step = static_cast<unsigned __int128>(*completed) * 20 / *total;
    // The step can pass 64 bits when completed is far above total, so the remembered value is
    // capped; the printed percentage uses the uncapped one.
    const uint64_t kept = step > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(step);
    // One step is 5%: 300 of 1000 gives 300 * 20 / 1000 = 6, shown as 30%. Reports up to 349 stay
    // at step 6 and print nothing.
    if (!last_step_ || *last_step_ != kept) {
      say(out, fmt::format("  ⬇ {}  {} / {} MB  ({}%)", shown, *completed >> 20, *total >> 20, u128_text(step * 5)));
      last_step_ = kept;
    }
  } else if (!status.empty() && status != last_status_) {
    // Repeats are judged on the full status but shown shortened, so two long statuses that differ
    // only past the cut both appear.
    say(out, "  · " + std::string(shown));
    last_status_ = status;
  }
  if (status == "success") {
    // Pushed directly and not through say, so the closing line appears even after the cap on lines
    // is reached.
    out.push_back("  ✓ model " + name_ + " ready");
    return Step::kSuccess;
  }
  return Step::kMore;
}

// Lets kMaxPullLines lines through, replaces the next with one notice and drops the rest. The
// count stops one past the cap, so the notice comes once.
void PullProgress::say(std::vector<std::string>& out, std::string text) {
  if (lines_ > kMaxPullLines) return;
  ++lines_;
  if (lines_ > kMaxPullLines) {
    out.push_back(fmt::format("  · (the model server sent more than {} status lines; the rest are not shown)",
                              kMaxPullLines));
    return;
  }
  out.push_back(std::move(text));
}

std::string status_text(uint16_t status) {
  static constexpr std::pair<uint16_t, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {507, "Insufficient Storage"},
  };
  // A listed code gives number and reason, such as "404 Not Found"; another code, such as 418,
  // gives the number alone.
  for (const auto& [code, reason] : kReasons)
    if (code == status) return std::to_string(code) + " " + std::string(reason);
  return std::to_string(status);
}

}  // namespace ormek_top::ai_setup
