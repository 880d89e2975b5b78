// libFuzzer target: Memo::decode, Memo::text, display and neutralise on arbitrary bytes.
#include <cstdlib>

#include "vesk_memo/memo.hpp"

using namespace vesk_memo;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Displayed text holds no C0 control other than tab and line feed, and no C1 control.
void check_safe(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const uint8_t c = uint8_t(s[i]);
    check(c >= 0x20 || c == '\t' || c == '\n');
    check(c != 0x7f);
    if (c == 0xc2 && i + 1 < s.size()) check(uint8_t(s[i + 1]) > 0x9f);
  }
  check(neutralise(s) == s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_core::ByteSpan in(data, size);
  auto m = Memo::decode(in);
  check(m.ok() == (size <= MAX_MEMO_BYTES));
  if (m.ok()) {
    if (m->kind != Memo::Kind::Empty) check(m->encode() == vesk_core::Bytes(in.begin(), in.end()));
    check_safe(m->display());
  }
  auto t = Memo::text(vesk_core::as_chars(in));
  if (t.ok()) {
    check(Memo::decode(t->encode()).value() == *t);
    check(t->display() == std::string(vesk_core::as_chars(t->bytes)));
  } else {
    check(!t.error().to_string().empty());
  }
  check_safe(neutralise(vesk_core::as_chars(in)));
  return 0;
}
