/*
 * Builds text frames for an event stream and the 200 response that carries the stream. Caller text
 * goes through append_clean, which turns each CR or LF into a space, so no value can end its line
 * early.
 */
#include "vesk_http/sse.hpp"

namespace vesk_http {
namespace {

void append_clean(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

}  // namespace

std::string sse_frame(std::string_view event, std::optional<std::string_view> id,
                      std::string_view data) {
  std::string out;
  out.reserve(event.size() + data.size() + 32);
  out += "event: ";
  append_clean(out, event);
  out += '\n';
  if (id) {
    out += "id: ";
    append_clean(out, *id);
    out += '\n';
  }
  out += "data: ";
  // Data with line breaks stays one data line: "a\nb" goes out as "data: a b".
  append_clean(out, data);
  out += "\n\n";
  return out;
}

std::string sse_comment(std::string_view text) {
  std::string out = ": ";
  append_clean(out, text);
  out += "\n\n";
  return out;
}

Response sse_response(std::shared_ptr<EventStream> stream) {
  Response r;
  r.status = 200;
  r.set_header("Content-Type", "text/event-stream");
  r.set_header("Cache-Control", "no-cache");
  r.stream = std::move(stream);
  return r;
}

}  // namespace vesk_http
