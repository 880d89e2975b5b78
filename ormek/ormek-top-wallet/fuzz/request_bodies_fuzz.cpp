// The six request records over any body; the first byte picks the record. A
// refusal names a place inside the body; an accepted body stays accepted with
// whitespace after it and is refused with anything else after it.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "ormek_top_wallet/mine_local_api.hpp"
#include "ormek_top_wallet/pay.hpp"

namespace {

namespace pay = ormek_top::serve::pay;
namespace mine = ormek_top::mine_local_api;

// Whether `body` decodes, and the message otherwise.
template <class R>
std::pair<bool, std::string> decode(std::string_view body) {
  auto r = R::decode_body(body);
  if (r.ok()) return {true, {}};
  return {false, r.error()};
}

std::pair<bool, std::string> decode_as(uint8_t which, std::string_view body) {
  switch (which % 6) {
    case 0:
      return decode<pay::PayReq>(body);
    case 1:
      return decode<pay::StatusReq>(body);
    case 2:
      return decode<mine::handle_mine_sign::Req>(body);
    case 3:
      return decode<mine::handle_mine_shield::Req>(body);
    case 4:
      return decode<mine::handle_mine_send_private::Req>(body);
    default: {
      // A note on its own is read as the element of a notes list.
      std::string wrapped = "[\"t\",\"1\",\"\",[";
      wrapped.append(body);
      wrapped += "]]";
      return decode<pay::PayReq>(wrapped);
    }
  }
}

// " at line L column C" closing the message, with L and C inside the body.
bool placed(const std::string &msg, std::string_view body) {
  const size_t at = msg.rfind(" at line ");
  if (at == std::string::npos || at == 0) return false;
  unsigned long line = 0, col = 0;
  char tail = 0;
  if (std::sscanf(msg.c_str() + at, " at line %lu column %lu%c", &line, &col, &tail) != 2) return false;
  size_t lines = 1;
  for (char c : body) lines += c == '\n';
  return line >= 1 && line <= lines && col <= body.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t which = data[0];
  const std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
  const auto [ok, msg] = decode_as(which, body);
  if (!ok) {
    if (which % 6 != 5 && !placed(msg, body)) __builtin_trap();
    return 0;
  }
  if (which % 6 == 5) return 0;
  if (!decode_as(which, body + " \r\n\t").first) __builtin_trap();
  const auto [still, why] = decode_as(which, body + "x");
  if (still || !why.starts_with("trailing characters at line ")) __builtin_trap();
  return 0;
}
