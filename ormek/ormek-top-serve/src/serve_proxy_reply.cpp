// Reading a node's base URL, and its reply: status line, head fields, a Content-Length or
// chunked body; every way a reply can be wrong becomes one of the proxy's own answers.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "ormek_top_serve/serve_proxy.hpp"
#include "serve_proxy_detail.hpp"
#include "vesk_codec/json.hpp"
#include "vesk_codec/sink.hpp"
#include "vesk_core/env.hpp"

namespace ormek_top::serve {
// Helpers under a name of their own: unity batches put other files' helpers beside them.
namespace proxy_reply_impl {
namespace {

constexpr std::string_view kBadGateway = "502 Bad Gateway";
constexpr std::string_view kBrokenChunks = R"({"error":"node reply had broken chunked framing"})";

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The next line of `rest` (without "\n" and a "\r" before it); `rest` moves past it.
std::string_view next_line(std::string_view& rest) {
  const std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The status text after the first space of the first line, trimmed; none when there is no
// space, nothing after it, or a control byte in it (it goes into our own answer head).
std::optional<std::string> status_of(std::string_view first_line) {
  const std::size_t sp = first_line.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  const std::string_view status = trim(first_line.substr(sp + 1));
  if (status.empty()) return std::nullopt;
  for (unsigned char c : status)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  return std::string(status);
}

// Hexadecimal with an optional "+", either case, at most 16 digits.
std::optional<std::uint64_t> parse_hex(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<std::uint64_t>(d);
  }
  return v;
}

// The data of a chunked body up to its zero chunk (trailers ignored); none at any break in
// the framing, including a body that ends before the zero chunk.
std::optional<std::string> dechunk(std::string_view in) {
  std::string out;
  for (;;) {
    const std::size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view size_text = in.substr(0, eol);
    size_text = trim(size_text.substr(0, size_text.find(';')));
    const auto size = parse_hex(size_text);
    if (!size) return std::nullopt;
    in.remove_prefix(eol + 2);
    if (*size == 0) return out;
    if (*size > in.size() || in.size() - *size < 2 || in.substr(*size, 2) != "\r\n") return std::nullopt;
    out.append(in.substr(0, *size));
    in.remove_prefix(*size + 2);
  }
}

// A port text: digits with an optional "+", at most 65535.
std::optional<std::uint16_t> port_of(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace
}  // namespace proxy_reply_impl

std::string without_line_breaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

std::string json_error(std::string_view text) {
  std::vector<uint8_t> out;
  {
    vesk_codec::Sink sink(out);
    vesk_codec::JsonWriter w(sink);
    w.begin_object();
    w.key("error", true);
    w.string(text);
    w.end_object(false);
  }
  return std::string(out.begin(), out.end());
}

NodeAddress node_address(std::string_view base) {
  using namespace proxy_reply_impl;
  NodeAddress a;
  for (;;) {
    if (base.rfind("http://", 0) == 0) {
      base.remove_prefix(7);
    } else if (base.rfind("https://", 0) == 0) {
      base.remove_prefix(8);
      a.tls = true;
    } else {
      break;
    }
  }
  const std::string_view authority = base.substr(0, base.find('/'));
  std::string_view host = authority;
  std::optional<std::uint16_t> port;
  const std::size_t colon = authority.rfind(':');
  const std::size_t bracket = authority.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = port_of(authority.substr(colon + 1));
  }
  a.host = without_line_breaks(host);
  a.port = port.value_or(a.tls ? kDefaultTlsPort : kDefaultNodePort);
  return a;
}

Proxied answer_from_reply(std::string_view reply, ReplyEnd end, std::string_view reason) {
  using namespace proxy_reply_impl;
  const auto answer = [](std::string_view status, std::string body) {
    return Proxied{std::string(status), "application/json", std::move(body), ""};
  };
  if (end == ReplyEnd::too_large) return answer(kBadGateway, json_error("node reply too large"));

  const std::size_t head_end = reply.find("\r\n\r\n");
  const bool head_complete = head_end != std::string_view::npos;
  std::string_view head = head_complete ? reply.substr(0, head_end) : reply;
  const std::string_view body = head_complete ? reply.substr(head_end + 4) : reply;
  const auto status = status_of(next_line(head));
  std::optional<std::uint64_t> length;
  bool chunked = false;
  while (!head.empty()) {
    const std::string_view line = next_line(head);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
    if (!length && same_name(name, "content-length")) length = vesk_core::parse_unsigned(value);
    if (same_name(name, "transfer-encoding")) {
      std::string lower(value);
      for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (lower.find("chunked") != std::string::npos) chunked = true;
    }
  }
  std::optional<std::string> data = chunked ? dechunk(body) : std::optional<std::string>(std::string(body));

  if (end == ReplyEnd::cut_off) {
    // A cut reply stands only when it is known to be whole: its announced length arrived.
    if (head_complete && status && length && data && data->size() >= *length) return answer(*status, std::move(*data));
    return answer(
        "504 Gateway Timeout",
        json_error("node reply cut off: " + std::string(reason) +
                   " \xE2\x80\x94 for a POST the request may already have been applied; check before repeating it"));
  }
  // Without a status line or a whole head there is no answer to pass on: what came is shown.
  if (!status || !head_complete) return answer(kBadGateway, std::string(reply));
  if (!data) return answer(kBadGateway, std::string(kBrokenChunks));
  return answer(*status, std::move(*data));
}

}  // namespace ormek_top::serve
