// Peak resident memory above the figure when the watch starts, from /proc/self/status (the
// peak is reset then). For the tests that bound what decoding costs in memory.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

namespace ormek_chain_log::testing {

class PeakRss {
 public:
  PeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";
    start_ = field("VmRSS:");
  }
  size_t above_start() const {
    const size_t peak = field("VmHWM:");
    return peak > start_ ? peak - start_ : 0;
  }

 private:
  static size_t field(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string key;
    size_t kib = 0;
    while (in >> key) {
      if (key == name) {
        in >> kib;
        return kib << 10;
      }
      in.ignore(4096, '\n');
    }
    return 0;
  }
  size_t start_ = 0;
};

}  // namespace ormek_chain_log::testing
