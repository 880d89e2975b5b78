#include "vesk_core/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vesk_core {

void os_random(MutByteSpan out) noexcept {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("getrandom");
      std::abort();
    }
    done += size_t(n);
  }
}

uint64_t os_random_u64() noexcept {
  uint8_t b[8];
  os_random(b);
  return load_le64(b);
}

}  // namespace vesk_core
