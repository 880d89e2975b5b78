// The readers of block.json, shards.json and manifest.json on arbitrary text (the first
// byte picks the reader). Whatever reads must write back to a text that reads to the same
// value and writes identically.
#include <cstdint>
#include <cstdlib>
#include <cstdio>

#include "vesk_dezuro/dezuro.hpp"
#include "vesk_dezuro/sov.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::printf("fuzz invariant broken: %s\n", what);
  std::abort();
}

template <class T, class Read, class Write>
void round_trip(vesk_core::ByteSpan text, Read read, Write write) {
  auto v = read(text);
  if (!v.ok()) {
    if (v.error().empty()) fail("refusal without a message");
    return;
  }
  const vesk_core::Bytes once = write(*v);
  auto again = read(once);
  if (!again.ok()) fail("a written text does not read");
  if (write(*again) != once) fail("writing is not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const vesk_core::ByteSpan text(data + 1, size - 1);
  using namespace vesk_dezuro;
  switch (data[0] % 3) {
    case 0:
      round_trip<dezuro::FileBlock>(text, dezuro::file_block_from_json, dezuro::file_block_to_json);
      break;
    case 1:
      round_trip<std::vector<dezuro::Shard>>(text, dezuro::shards_from_json,
                                             [](const std::vector<dezuro::Shard>& s) { return dezuro::shards_to_json(s); });
      break;
    default:
      round_trip<sov::Manifest>(text, sov::manifest_from_json, [](const sov::Manifest& m) { return sov::manifest_to_json(m); });
      round_trip<sov::Manifest>(text, sov::manifest_from_json, [](const sov::Manifest& m) { return sov::manifest_to_json(m, true); });
      break;
  }
  return 0;
}
