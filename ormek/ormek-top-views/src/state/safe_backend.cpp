#include "ormek_top_views/safe_backend.hpp"

#include <algorithm>

namespace ormek_top::safe_backend {

ormek_top_term::Size guard_size(std::optional<ormek_top_term::Size> reported) noexcept {
  constexpr ormek_top_term::Size kFallback{120, 30};
  if (!reported || reported->cols < 2 || reported->rows < 2) return kFallback;
  uint32_t cols = reported->cols, rows = reported->rows;
  if (cols * rows > 65535u) {
    cols = std::min<uint32_t>(cols, 32767);
    rows = std::min<uint32_t>(rows, 65535u / cols);
  }
  return {uint16_t(cols), uint16_t(rows)};
}

}  // namespace ormek_top::safe_backend
