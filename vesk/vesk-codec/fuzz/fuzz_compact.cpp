// libFuzzer target: the compact little-endian reader.
#include "fuzz_common.hpp"

using namespace codec_fuzz;

namespace {

template <class T>
void compact_round_trip(std::span<const uint8_t> in) {
  auto r = from_compact<T>(in);
  if (!r.ok()) return;
  auto once = to_compact(*r);
  if (once.size() != compact_size(*r)) fail("size pass differs from the written size");
  auto again = from_compact<T>(once);
  if (!again.ok() || to_compact(*again) != once) fail("compact re-encoding differs");
}

}  // namespace

#ifndef FUZZ_ENTRY
#define FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif
extern "C" int FUZZ_ENTRY(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: compact_round_trip<Account>(in); break;
    case 1: compact_round_trip<Event>(in); break;
    case 2: compact_round_trip<Block>(in); break;
    default: compact_round_trip<Mutation>(in); break;
  }
  return 0;
}
