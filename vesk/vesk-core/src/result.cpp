#include "vesk_core/result.hpp"

#include <cstdio>

namespace vesk_core::detail {

void result_access_failed(const char* what) noexcept {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

}  // namespace vesk_core::detail
