// The hub's challenge answer of any bytes: a reading only when the key is there, and then
// the same number as an independent reading (strtod) of the run after the key.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ormek_top_views/mining_ui.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view t(reinterpret_cast<const char*>(data), size);
  const auto v = ormek_top::mining_ui::hub_power::scan(t);
  const auto at = t.find("\"net_hps\":");
  if (at == std::string_view::npos) {
    if (v) __builtin_trap();
    return 0;
  }
  std::string run;
  for (size_t i = at + 10; i < t.size(); ++i) {
    const char c = t[i];
    if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e')) break;
    run += c;
  }
  // strtod takes one sign; "+" followed by another sign is refused by both.
  bool ok = !run.empty() && !(run.size() > 1 && run[0] == '+' && (run[1] == '+' || run[1] == '-'));
  double want = 0;
  bool range = false;
  if (ok) {
    char* end = nullptr;
    errno = 0;
    want = std::strtod(run.c_str(), &end);
    range = errno == ERANGE;
    ok = end == run.c_str() + run.size();
  }
  if (ok && range) return 0;  // out of range or subnormal: either answer is fine
  if (ok != v.has_value()) __builtin_trap();
  if (v && *v != want) __builtin_trap();
  return 0;
}
