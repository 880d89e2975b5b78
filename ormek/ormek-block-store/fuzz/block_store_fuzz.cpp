// libFuzzer target over the block store's parsers of outside bytes; the first byte picks:
// 0 stored block rows (and the round trip of a decoded row), 1 rows as the reader shows
// them (stored blocks and header-only JSON), 2 the legacy manifest, 3 the legacy chain text.
#include <cstdint>
#include <cstdlib>

#include "ormek_block_store/legacy.hpp"
#include "ormek_block_store/reader.hpp"
#include "ormek_block_store/row.hpp"

using namespace ormek_block_store;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteSpan in(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  switch (data[0] % 4) {
    case 0: {
      auto b = decode_stored_block(in);
      if (b) {
        auto again = decode_stored_block(encode_stored_block(*b).value());
        if (!again || !(*again == *b)) std::abort();
      }
      break;
    }
    case 1:
      (void)block_row_from_value(7, "key", in);
      break;
    case 2:
      (void)parse_dezuro_manifest(text);
      break;
    case 3: {
      std::string torn;
      (void)parse_dezuro_chain(text, &torn);
      break;
    }
  }
  return 0;
}
