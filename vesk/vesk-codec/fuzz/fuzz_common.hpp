// Shared by the fuzz targets: the example record types of the tests, and a round-trip
// check (whatever decodes must re-encode to bytes that decode to the same value and
// re-encode identically).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>

#include "../tests/example_types.hpp"

namespace codec_fuzz {

using namespace vesk_codec;
using namespace codec_example;

[[noreturn]] inline void fail(const char* what) {
  __builtin_printf("fuzz invariant broken: %s\n", what);
  std::abort();
}

}  // namespace codec_fuzz
