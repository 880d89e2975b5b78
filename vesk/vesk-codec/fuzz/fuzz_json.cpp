// libFuzzer target: every JSON reader (records, tagged and external enums, buffering).
#include "fuzz_common.hpp"

using namespace codec_fuzz;

namespace {

template <class T, class C = Nested>
void json_round_trip(std::span<const uint8_t> in) {
  auto r = from_json<T, C>(in, size_t(8) << 20);
  if (!r.ok()) {
    if (r.error().message.find(" at line ") == std::string::npos) fail("JSON error without position");
    return;
  }
  auto once = to_json<C>(*r);
  auto again = from_json<T, C>(once);
  if (!again.ok()) fail("written JSON does not read back");
  if (to_json<C>(*again) != once) fail("JSON re-encoding differs");
  auto pretty = to_json<C>(*r, true);
  auto from_pretty = from_json<T, C>(pretty);
  if (!from_pretty.ok() || to_json<C>(*from_pretty) != once) fail("pretty JSON differs");
}

}  // namespace

#ifndef FUZZ_ENTRY
#define FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif
extern "C" int FUZZ_ENTRY(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: json_round_trip<Account>(in); break;
    case 1: json_round_trip<Event>(in); break;
    case 2: json_round_trip<Mutation>(in); break;
    case 3: json_round_trip<Block>(in); break;
    case 4: json_round_trip<Tx>(in); break;
    default: {
      // The buffered value alone.
      Buffered arena(in, size_t(8) << 20);
      JsonReader r(in);
      uint32_t at;
      (void)arena.from_json(r, at);
      break;
    }
  }
  return 0;
}
