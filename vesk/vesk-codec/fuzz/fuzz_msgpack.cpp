// libFuzzer target: the MessagePack readers (both structure forms, tagged records).
#include "fuzz_common.hpp"

using namespace codec_fuzz;

namespace {

template <class T, class C = Nested>
void mp_round_trip(std::span<const uint8_t> in) {
  auto r = from_msgpack<T, C>(in, size_t(8) << 20);
  if (!r.ok()) return;
  for (Form f : {Form::Named, Form::Positional}) {
    auto once = to_msgpack<C>(*r, f);
    auto again = from_msgpack<T, C>(once);
    if (!again.ok()) fail("written MessagePack does not read back");
    if (to_msgpack<C>(*again, f) != once) fail("MessagePack re-encoding differs");
  }
  // JSON of the same value must read back too (amounts, bytes, tags).
  auto j = to_json<C>(*r);
  auto back = from_json<T, C>(j);
  if (!back.ok() || to_json<C>(*back) != j) fail("JSON of a MessagePack value differs");
  (void)debug_string<C>(*r, true);
}

}  // namespace

#ifndef FUZZ_ENTRY
#define FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif
extern "C" int FUZZ_ENTRY(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: mp_round_trip<Account>(in); break;
    case 1: mp_round_trip<Event>(in); break;
    case 2: mp_round_trip<Mutation>(in); break;
    case 3: mp_round_trip<Block>(in); break;
    case 4: mp_round_trip<Scheme>(in); break;
    default: {
      Buffered arena(in, size_t(8) << 20);
      MpReader r(in);
      uint32_t at;
      (void)arena.from_msgpack(r, at);
      break;
    }
  }
  return 0;
}
