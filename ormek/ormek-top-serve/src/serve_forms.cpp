// The answer forms of the loopback web surface, byte for byte: status line,
// header lines in their fixed order, a blank line, the body. Every answer
// closes the connection.
#include <string>

#include "serve_detail.hpp"

namespace ormek_top::serve::form {

namespace {

// A header value from outside (an upstream's content type, a redirect target)
// keeps no control character, so it can never end its line early.
std::string header_safe(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (const char c : v) {
    // The cast matters where char is signed: without it every byte from 0x80 up would compare as
    // negative and be dropped, cutting UTF-8 text apart. Tab is below 0x20, so it goes too.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out.push_back(c);
  }
  return out;
}

// Builds one answer in order: the constructor writes the status line, each line() adds a header,
// and finish() closes the head and adds the body. Nothing is filtered here, so a value from
// outside must pass through header_safe first.
struct Writer {
  std::string out;
  Writer(std::string_view status, size_t body_size) {
    out.reserve(256 + body_size);
    out += "HTTP/1.1 ";
    out += status;
    out += "\r\n";
  }
  Writer &line(std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
    return *this;
  }
  Writer &length(size_t n) { return line("Content-Length", std::to_string(n)); }
  std::string finish(std::string_view body) {
    out += "Connection: close\r\n\r\n";
    out += body;
    // Moves the text out, so a Writer gives one answer and is spent afterwards.
    return std::move(out);
  }
};

}  // namespace

// Escapes quotes, backslashes and control characters as JSON requires; bytes from 0x80 up are
// copied unchanged, so the result is valid UTF-8 only if the message is.
std::string error_body(std::string_view message) {
  std::string out = R"({"ok":false,"error":")";
  for (const char c : message) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[(c >> 4) & 0xf];
          out += kHex[c & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += "\"}";
  return out;
}

// The status text serves twice, as the status line and as the message: "413 Payload Too Large" is
// also the value of "error" in the body.
std::string error(std::string_view status) {
  const std::string body = error_body(status);
  Writer w(status, body.size());
  w.line("Content-Type", "application/json").length(body.size());
  return w.finish(body);
}

std::string json(std::string_view status, std::string_view body) {
  Writer w(status, body.size());
  w.line("Content-Type", "application/json").length(body.size()).line("Cache-Control", "no-store");
  return w.finish(body);
}

// Carries no Access-Control-Allow-Origin, so a browser keeps the body from a page of another
// origin.
std::string refusal(std::string_view body) {
  Writer w("403 Forbidden", body.size());
  w.line("Content-Type", "application/json").length(body.size()).line("Vary", "Origin");
  return w.finish(body);
}

std::string missing_key(std::optional<std::string_view> origin, std::string_view body) {
  Writer w("403 Forbidden", body.size());
  w.line("Content-Type", "application/json").length(body.size());
  // Without an origin the allow line is left out, but Vary stays, because the answer differs by
  // Origin either way.
  if (origin) w.line("Access-Control-Allow-Origin", *origin);
  w.line("Vary", "Origin");
  return w.finish(body);
}

std::string signer(std::string_view status, std::string_view origin, std::string_view body) {
  Writer w(status, body.size());
  w.line("Content-Type", "application/json")
      .length(body.size())
      .line("Access-Control-Allow-Origin", origin)
      .line("Vary", "Origin")
      .line("Access-Control-Allow-Private-Network", "true");
  return w.finish(body);
}

// Answers the browser's question before a cross-origin POST. The x-ormek-signer header has to be
// listed, or the browser would not send the real request; the permission may be remembered for 600
// seconds.
std::string preflight_allowed(std::string_view origin) {
  Writer w("204 No Content", 0);
  w.line("Access-Control-Allow-Origin", origin)
      .line("Vary", "Origin")
      .line("Access-Control-Allow-Methods", "POST, OPTIONS")
      .line("Access-Control-Allow-Headers", "content-type, x-ormek-signer")
      .line("Access-Control-Allow-Private-Network", "true")
      .line("Access-Control-Max-Age", "600")
      .length(0);
  return w.finish({});
}

// The missing allow lines are the refusal: without them the browser does not send the request it
// asked about.
std::string preflight_refused() {
  Writer w("403 Forbidden", 0);
  w.length(0);
  return w.finish({});
}

std::string local_api(std::string_view cors, std::string_view body) {
  Writer w("200 OK", body.size());
  w.line("Content-Type", "application/json").length(body.size());
  // Appended raw because it is already a block of finished lines; a block without its last CR LF
  // would run into the header that follows.
  w.out += cors;
  return w.finish(body);
}

std::string proxy(std::string_view cors, const Proxied &p) {
  // The status comes from the upstream reply and lands in the first line, so it is filtered like a
  // header value. The length is that of the body held here, already freed of any chunked framing.
  Writer w(header_safe(p.status), p.body.size());
  w.line("Content-Type", header_safe(p.content_type)).length(p.body.size());
  w.out += cors;
  w.line("X-Ormek-Node", header_safe(p.label));
  return w.finish(p.body);
}

std::string static_page(std::string_view status, std::string_view content_type, std::string_view body,
                        std::string_view cors, bool frame_self) {
  Writer w(status, body.size());
  w.line("Content-Type", content_type).length(body.size());
  w.out += cors;
  // The signer token is made anew in each process, so a stored copy of a page carrying it would
  // stop working after a restart.
  w.line("Cache-Control", "no-store");
  // A page that carries the signer key may be framed only by this server's own
  // pages.
  if (frame_self) w.line("Content-Security-Policy", "frame-ancestors 'self'");
  return w.finish(body);
}

std::string redirect(std::string_view location) {
  Writer w("302 Found", 0);
  w.line("Location", header_safe(location)).length(0).line("Cache-Control", "no-store");
  return w.finish({});
}

}  // namespace ormek_top::serve::form
