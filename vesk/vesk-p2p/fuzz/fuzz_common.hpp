// Shared by the fuzz targets of the peer decoders: a failed invariant aborts, which
// libFuzzer reports with the input that broke it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "vesk_core/bytes.hpp"

namespace p2p_fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

}  // namespace p2p_fuzz
