// Placeholders for masked spans and their restoration in answers.
#include <algorithm>

#include "ormek_veil/veil.hpp"

namespace ormek_veil {
namespace {

// A placeholder with a number of up to 14 digits fits in this many bytes, brackets included.
constexpr size_t TOKEN_REACH = 25;

// The spans must come sorted and without overlap, as scan returns them; otherwise s.start - last
// would wrap around below zero. Clear text between two spans is copied as it stands.
Masked replace_spans(std::string_view text, const std::vector<Span>& spans, VeilMap& map) {
  Masked out;
  out.text.reserve(text.size());
  out.replaced.reserve(spans.size());
  size_t last = 0;
  for (const Span& s : spans) {
    out.text.append(text.substr(last, s.start - last));
    std::string ph = map.placeholder_for(s.kind, text.substr(s.start, s.end - s.start));
    out.text.append(ph);
    out.replaced.emplace_back(s.kind, std::move(ph));
    last = s.end;
  }
  out.text.append(text.substr(last));
  return out;
}

}  // namespace

// A value seen before gets its earlier placeholder back, so repeated mentions stay linked in the
// masked text. The lookup goes by value alone: the same value found later under another kind keeps
// its first placeholder.
std::string VeilMap::placeholder_for(Kind kind, std::string_view value) {
  if (auto it = forward_.find(value); it != forward_.end()) return std::string(it->second);
  const uint64_t n = ++counters_[static_cast<size_t>(kind)];
  std::string ph = "[";
  ph += kind_name(kind);
  ph += '_';
  ph += std::to_string(n);
  ph += ']';
  forward_.emplace(WipedString(value), WipedString(ph));
  reverse_.emplace(WipedString(ph), WipedString(value));
  return ph;
}

const WipedString* VeilMap::value_of(std::string_view placeholder) const {
  auto it = reverse_.find(placeholder);
  return it == reverse_.end() ? nullptr : &it->second;
}

Masked pseudonymize(std::string_view text, VeilMap& map, std::span<const std::string_view> own_secrets) {
  return replace_spans(text, scan(text, own_secrets), map);
}

std::variant<Masked, Refusal> gate(std::string_view text, VeilMap& map, std::span<const std::string_view> own_secrets) {
  const std::vector<Span> spans = scan(text, own_secrets);
  // The refusal is decided before replace_spans runs, so a refused text adds nothing to the map.
  Refusal refusal;
  for (const Span& s : spans) {
    if ((s.kind == Kind::MNEMONIC || s.kind == Kind::SECRET) &&
        std::find(refusal.kinds.begin(), refusal.kinds.end(), s.kind) == refusal.kinds.end()) {
      refusal.kinds.push_back(s.kind);
    }
  }
  if (!refusal.kinds.empty()) {
    std::sort(refusal.kinds.begin(), refusal.kinds.end());
    return refusal;
  }
  return replace_spans(text, spans, map);
}

// Works in one pass from left to right: a restored value goes straight to the output and is not
// searched for placeholders again. Unknown bracketed text is copied unchanged.
std::string rehydrate(std::string_view text, const VeilMap& map) {
  std::string out;
  out.reserve(text.size());
  std::string_view rest = text;
  while (true) {
    const size_t open = rest.find('[');
    if (open == std::string_view::npos) {
      out.append(rest);
      return out;
    }
    out.append(rest.substr(0, open));
    const std::string_view tail = rest.substr(open);
    const size_t close = tail.find(']');
    if (close != std::string_view::npos && close < TOKEN_REACH) {
      const std::string_view token = tail.substr(0, close + 1);
      if (const WipedString* value = map.value_of(token)) {
        out.append(*value);
      } else {
        out.append(token);
      }
      rest = tail.substr(close + 1);
    } else {
      // Only this one byte is passed on, so a placeholder that opens a few bytes later is still
      // found.
      out.push_back('[');
      rest = tail.substr(1);
    }
  }
}

// Returns what can be restored now and keeps a placeholder cut by the chunk border in pending_.
// "Hi [EMA" gives "Hi " and holds "[EMA"; a following "IL_1]" completes the token.
std::string StreamRehydrator::push(std::string_view chunk, const VeilMap& map) {
  // Most pieces hold no bracket: nothing to restore, nothing to hold back.
  if (pending_.empty() && chunk.find('[') == std::string_view::npos) return std::string(chunk);
  pending_.append(chunk);
  size_t hold = pending_.size();
  const size_t k = pending_.rfind('[');
  // Once 25 bytes follow without a closing bracket, rehydrate could not accept the token any more,
  // so the text is released instead of being held on.
  if (k != std::string::npos && pending_.find(']', k) == std::string::npos && pending_.size() - k < TOKEN_REACH) {
    hold = k;
  }
  if (hold == 0) return {};
  std::string out = rehydrate(std::string_view(pending_).substr(0, hold), map);
  pending_.erase(0, hold);
  return out;
}

// Must be called after the last push, or a held tail such as "[EMA" would be missing from the
// answer.
std::string StreamRehydrator::finish(const VeilMap& map) {
  std::string out = rehydrate(pending_, map);
  pending_.clear();
  return out;
}

}  // namespace ormek_veil
