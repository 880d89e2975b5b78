// One round's streamed answer: server-sent-event lines become events, events update the
// round's Turn, and its text reaches the tab as it arrives with the placeholders restored.
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <cstring>
#include <set>

#include "cloud/detail.hpp"
#include "runtime/detail.hpp"
#include "vesk_core/text.hpp"

namespace ormek_top::claude_ai::detail {

namespace json = boost::json;

namespace {

std::optional<uint64_t> unsigned_of(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
  return std::nullopt;
}

std::string_view text_member(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

const json::value* at_pointer(const json::value& v, std::string_view pointer) {
  boost::system::error_code ec;
  const auto* p = v.find_pointer(pointer, ec);
  return ec ? nullptr : p;
}

// The block's text member followed by `more` (an absent or non-text member counts as empty),
// appended in place: a long answer grows by its pieces, never copied whole per piece.
void append_member(json::object& block, std::string_view key, std::string_view more) {
  json::value& v = block[key];
  if (!v.is_string()) v = json::string();
  v.get_string().append(more);
}

// The first byte from `from` on that ends a run of plain string text (a quote, a backslash
// or a control byte), or the end; every byte passed is or-ed into `high`. Eight bytes a step:
// an answer's text is most of what a stream carries.
size_t plain_run_end(std::string_view s, size_t from, uint64_t& high) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
  size_t i = from;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    const uint64_t quote = w ^ (kOnes * '"'), slash = w ^ (kOnes * '\\');
    // A byte is zero in `quote` or `slash`, or below 0x20 in `w`.
    const uint64_t stop = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w);
    if ((stop & kHighs) != 0) break;
    high |= w;
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c < 0x20) return i;
    high |= c;
  }
  return i;
}

// Joined tool inputs of one round beyond this many bytes are all treated as too long.
constexpr size_t kRoundInputBudget = 4 * kMaxToolInput;

}  // namespace

std::optional<uint64_t> event_index(const json::value& event) {
  const auto* o = event.if_object();
  if (o == nullptr) return std::nullopt;
  auto n = unsigned_of(o->if_contains("index"));
  if (!n || *n > kMaxIndex) return std::nullopt;
  return n;
}

std::vector<Piece> Turn::feed(const json::value& event) {
  std::vector<Piece> pieces;
  const auto* o = event.if_object();
  if (o == nullptr) return pieces;
  const std::string_view type = text_member(*o, "type");
  if (type == "error") {
    const auto* m = at_pointer(event, "/error/message");
    error = m != nullptr && m->is_string() ? std::string(m->get_string()) : std::string("stream error");
  } else if (type == "message_start") {
    input_tokens = unsigned_of(at_pointer(event, "/message/usage/input_tokens")).value_or(0);
  } else if (type == "message_delta") {
    if (const auto* r = at_pointer(event, "/delta/stop_reason"); r != nullptr && r->is_string())
      stop_reason = std::string(r->get_string());
    if (auto n = unsigned_of(at_pointer(event, "/usage/output_tokens"))) output_tokens = *n;
  } else if (type == "content_block_start") {
    const auto index = event_index(event);
    const auto* cb = o->if_contains("content_block");
    if (!index || cb == nullptr || !cb->is_object()) return pieces;
    // A copy of its own: the event's storage ends with the line.
    json::object block(cb->get_object(), json::storage_ptr());
    if (text_member(block, "type") == "tool_use") {
      block["input"] = json::object();
      partial_inputs[*index] = std::string();
    }
    if (const std::string_view t = text_member(cb->get_object(), "text"); !t.empty()) pieces.push_back({Piece::Kind::Text, t});
    if (blocks.size() <= *index) blocks.resize(*index + 1);
    blocks[*index] = std::move(block);
  } else if (type == "content_block_delta") {
    const auto index = event_index(event);
    const auto* d = o->if_contains("delta");
    if (!index || d == nullptr || !d->is_object() || *index >= blocks.size() || !blocks[*index]) return pieces;
    const json::object& delta = d->get_object();
    json::object& block = *blocks[*index];
    const std::string_view dtype = text_member(delta, "type");
    if (dtype == "text_delta") {
      if (auto p = text_delta(*index, text_member(delta, "text"))) pieces.push_back(*p);
    } else if (dtype == "thinking_delta") {
      const std::string_view t = text_member(delta, "thinking");
      if (!take(t.size())) return pieces;
      append_member(block, "thinking", t);
      if (!t.empty()) pieces.push_back({Piece::Kind::Thinking, t});
    } else if (dtype == "signature_delta") {
      const std::string_view sig = text_member(delta, "signature");
      if (!take(sig.size())) return pieces;
      append_member(block, "signature", sig);
    } else if (dtype == "input_json_delta") {
      const std::string_view part = text_member(delta, "partial_json");
      std::string& joined = partial_inputs[*index];
      if (overlong_.contains(*index)) return pieces;
      if (joined.size() + part.size() > kMaxToolInput || input_bytes_ + part.size() > kRoundInputBudget) {
        overlong_.insert(*index);
        return pieces;
      }
      joined.append(part);
      input_bytes_ += part.size();
    }
  } else if (type == "content_block_stop") {
    const auto index = event_index(event);
    if (!index) return pieces;
    auto it = partial_inputs.find(*index);
    if (it == partial_inputs.end()) return pieces;
    std::string raw = std::move(it->second);
    partial_inputs.erase(it);
    const bool overlong = overlong_.erase(*index) > 0;
    if (*index >= blocks.size() || !blocks[*index]) return pieces;
    json::object& block = *blocks[*index];
    if (!overlong && vesk_core::trim_unicode_whitespace(raw).empty()) {
      block["input"] = json::object();
      return pieces;
    }
    if (!overlong) {
      boost::system::error_code ec;
      json::value parsed = json::parse(raw, ec);
      if (!ec && parsed.is_object()) {
        block["input"] = std::move(parsed);
        return pieces;
      }
    }
    bad_inputs[std::string(text_member(block, "id"))] = std::move(raw);
  }
  return pieces;
}

bool Turn::take(size_t n) {
  if (too_long || n > vesk_moe::detail::kMaxAnswerBytes - answer_bytes_) {
    too_long = true;
    return false;
  }
  answer_bytes_ += n;
  return true;
}

std::optional<Piece> Turn::text_delta(uint64_t index, std::string_view text) {
  if (index >= blocks.size() || !blocks[index]) return std::nullopt;
  if (!take(text.size())) return std::nullopt;
  append_member(*blocks[index], "text", text);
  if (text.empty()) return std::nullopt;
  return Piece{Piece::Kind::Text, text};
}

std::optional<TextDelta> compact_text_delta(std::string_view payload, std::string& scratch) {
  constexpr std::string_view kHead = R"({"type":"content_block_delta","index":)";
  constexpr std::string_view kMiddle = R"(,"delta":{"type":"text_delta","text":")";
  constexpr std::string_view kTail = R"("}})";
  if (!payload.starts_with(kHead)) return std::nullopt;
  std::string_view rest = payload.substr(kHead.size());
  // A JSON integer without sign or leading zero, at most four digits.
  size_t digits = 0;
  TextDelta out;
  while (digits < rest.size() && digits < 5 && rest[digits] >= '0' && rest[digits] <= '9')
    out.index = out.index * 10 + static_cast<uint64_t>(rest[digits++] - '0');
  if (digits == 0 || digits > 4 || (digits > 1 && rest[0] == '0') || out.index > kMaxIndex) return std::nullopt;
  rest.remove_prefix(digits);
  if (!rest.starts_with(kMiddle)) return std::nullopt;
  rest.remove_prefix(kMiddle.size());
  // The string up to its closing quote: no control byte, no \uXXXX escape, valid UTF-8.
  bool escaped = false;
  uint64_t high = 0;
  size_t end = 0;
  for (;;) {
    end = plain_run_end(rest, end, high);
    if (end == rest.size()) return std::nullopt;
    const char c = rest[end];
    if (c == '"') break;
    if (c != '\\') return std::nullopt;  // a control byte
    if (++end == rest.size()) return std::nullopt;
    const char e = rest[end++];
    if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
      return std::nullopt;
    escaped = true;
  }
  if (rest.substr(end) != kTail) return std::nullopt;
  const std::string_view raw = rest.substr(0, end);
  if ((high & 0x8080808080808080ull) != 0 && !vesk_core::is_valid_utf8(raw)) return std::nullopt;
  if (!escaped) {
    out.text = raw;
    return out;
  }
  scratch.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      scratch.push_back(raw[i]);
      continue;
    }
    switch (raw[++i]) {
      case 'b': scratch.push_back('\b'); break;
      case 'f': scratch.push_back('\f'); break;
      case 'n': scratch.push_back('\n'); break;
      case 'r': scratch.push_back('\r'); break;
      case 't': scratch.push_back('\t'); break;
      default: scratch.push_back(raw[i]);  // '"', '\\' or '/'
    }
  }
  out.text = scratch;
  return out;
}

bool RoundReader::emit(const Piece& p) {
  bool sent = true;
  if (p.kind == Piece::Kind::Text) {
    std::string out = rehydrator_.push(p.text, map_);
    if (!out.empty()) sent = events_.send(vesk_moe::EvText{std::move(out)});
  } else {
    sent = events_.send(vesk_moe::EvThinking{ormek_veil::rehydrate(p.text, map_)});
  }
  if (!sent) read_.receiver_gone = true;
  return sent;
}

bool RoundReader::line(std::string_view line) {
  // A line that is not UTF-8 ends the answer like a read error. A payload the JSON reader
  // took is UTF-8 already (it checks every string), so only the other lines are checked.
  if (!line.starts_with("data:")) return vesk_core::is_valid_utf8(line);
  const std::string_view payload = vesk_core::trim_unicode_whitespace(line.substr(5));
  if (payload.empty()) return vesk_core::is_valid_utf8(line);
  // Nearly every event of a long answer is a text delta: read in place, no event built.
  if (const auto delta = compact_text_delta(payload, scratch_)) {
    const auto piece = read_.turn.text_delta(delta->index, delta->text);
    return (!piece || emit(*piece)) && !read_.turn.too_long;
  }
  // The event lives for this line only: its nodes come from a buffer on the stack.
  unsigned char scratch[16384];
  json::monotonic_resource arena(scratch, sizeof scratch);
  boost::system::error_code ec;
  const json::value event = json::parse(payload, ec, &arena);
  if (ec) return vesk_core::is_valid_utf8(line);
  for (const Piece& p : read_.turn.feed(event))
    if (!emit(p)) return false;
  if (read_.turn.too_long) return false;
  const auto* o = event.if_object();
  return !(o != nullptr && text_member(*o, "type") == "message_stop");
}

RoundRead RoundReader::finish() {
  if (!read_.receiver_gone) {
    std::string tail = rehydrator_.finish(map_);
    if (!tail.empty() && !events_.send(vesk_moe::EvText{std::move(tail)})) read_.receiver_gone = true;
  }
  return std::move(read_);
}

}  // namespace ormek_top::claude_ai::detail
