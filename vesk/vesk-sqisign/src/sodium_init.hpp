// One-time libsodium initialisation (private to vesk-sqisign).
#pragma once

#include <sodium.h>

#include <cstdlib>

namespace vesk_sqisign::detail {

// Thread-safe: the first caller initialises, the others wait on the static.
inline void ensure_sodium() noexcept {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // no randomness or CPU features: nothing can run
    return true;
  }();
  (void)ready;
}

}  // namespace vesk_sqisign::detail
