// The node proxy's reply reader over any bytes and any ending: always an answer, typed
// application/json, a status without control bytes, a body no longer than the reply (or one
// of the proxy's own error texts); a body chunk-encoded here in pieces the input chooses
// comes back whole. The base URL reading over any text: a host without line breaks.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "ormek_top_serve/serve_proxy.hpp"

namespace {

using ormek_top::serve::ReplyEnd;

void check_answer(const ormek_top::serve::Proxied& p, std::size_t reply_size) {
  if (p.content_type != "application/json" || p.status.empty()) __builtin_trap();
  for (unsigned char c : p.status)
    if (c < 0x20 || c == 0x7f) __builtin_trap();
  if (p.body.size() > reply_size && p.body.size() > 300) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const unsigned mode = data[0] % 5;
  if (mode < 3) {
    const auto end = static_cast<ReplyEnd>(mode);
    check_answer(ormek_top::serve::answer_from_reply(rest, end, "Connection timed out"), rest.size());
    const auto a = ormek_top::serve::node_address(rest);
    if (a.host.find_first_of("\r\n") != std::string::npos) __builtin_trap();
    return 0;
  }
  // Chunk-encode `rest`: each piece's length is the next byte (a zero byte ends the data
  // early only as the final zero chunk would), sizes in lower or upper hex by the mode.
  std::string body, expect;
  std::size_t at = 0;
  while (at < rest.size()) {
    const std::size_t want = static_cast<unsigned char>(rest[at]) + 1;
    const std::string_view piece = rest.substr(at + 1, want);
    at += 1 + piece.size();
    if (piece.empty()) break;
    char size_text[32];
    std::snprintf(size_text, sizeof size_text, mode == 3 ? "%zx" : "%zX", piece.size());
    body.append(size_text).append(mode == 3 ? "\r\n" : ";ext=1\r\n").append(piece).append("\r\n");
    expect.append(piece);
  }
  body.append("0\r\n\r\n");
  const std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body;
  const auto p = ormek_top::serve::answer_from_reply(reply, ReplyEnd::closed, "");
  if (p.status != "200 OK" || p.body != expect) __builtin_trap();
  check_answer(p, reply.size());
  return 0;
}
