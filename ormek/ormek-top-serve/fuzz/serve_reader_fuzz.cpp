// The loopback web surface's request reader over any bytes, arriving in
// receives of a fuzzer-chosen size: it stops where its rule says, holds no more
// than its limits allow, and gives exactly one request or one error answer
// whose announced length is its body's.
#include <cstdint>
#include <cstring>
#include <string>

#include "ormek_top_serve/serve.hpp"
#include "serve_detail.hpp"
#include "ormek_top_base/utf8.hpp"

using namespace ormek_top::serve;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  // Receive sizes from 1 to the reader's own chunk.
  const size_t chunk = 1 + ((size_t(data[0]) << 8 | data[1]) % kChunk);
  const std::string_view stream(reinterpret_cast<const char *>(data + 2), size - 2);
  std::string buf;
  size_t pos = 0;
  while (pos < stream.size()) {
    const size_t take = std::min(chunk, stream.size() - pos);
    buf.append(stream.substr(pos, take));
    pos += take;
    if (request_complete(vesk_core::as_bytes(buf))) break;
  }
  if (buf.empty()) return 0;  // nothing sent: no answer
  // Memory: a head over the limit is cut within one receive; a body within its
  // length.
  const size_t at = buf.find("\r\n\r\n");
  if (at == std::string::npos && buf.size() > kMaxHead + kChunk) __builtin_trap();
  if (at != std::string::npos && buf.size() > at + 4 + kMaxBody + kChunk) __builtin_trap();
  const auto got = read_request(buf);
  if (const auto *status = std::get_if<std::string_view>(&got)) {
    const std::string answer = form::error(*status);
    const size_t end = answer.find("\r\n\r\n");
    const std::string body = answer.substr(end + 4);
    if (answer.find("Content-Length: " + std::to_string(body.size()) + "\r\n") == std::string::npos) __builtin_trap();
    if (*status == "431 Request Header Fields Too Large" && (at != std::string::npos || buf.size() <= kMaxHead))
      __builtin_trap();
    return 0;
  }
  const Request &r = std::get<Request>(got);
  if (!ormek_top::valid_utf8(r.head) || r.method.empty() || r.path.empty()) __builtin_trap();
  if (r.head.find("\r\n\r\n") != std::string::npos) __builtin_trap();
  const auto length = request_header(r.head, "content-length");
  const uint64_t want = length ? parse_length(*length).value_or(0) : 0;
  if (r.body.size() != want) __builtin_trap();
  if (at != std::string::npos && std::memcmp(r.body.data(), buf.data() + at + 4, r.body.size()) != 0) __builtin_trap();
  return 0;
}
