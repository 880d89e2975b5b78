// Any bytes give a verdict whose findings are sorted, non-empty exactly when not clean,
// with excerpts that stay short slices of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vesk_moe/antivirus.hpp"

using namespace vesk_moe::antivirus;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const uint8_t policy = size ? data[0] % 4 : 0;
  const Verdict v = scan(text, policy);
  if ((v.level == Verdict::Level::Clean) != v.findings.empty()) std::abort();
  if (policy >= 2 && v.level == Verdict::Level::Malicious) std::abort();
  for (size_t i = 0; i < v.findings.size(); ++i) {
    const Finding& f = v.findings[i];
    if (f.detail.size() > 120 * 4) std::abort();
    if (i > 0) {
      const Finding& p = v.findings[i - 1];
      if (p.severity < f.severity || (p.severity == f.severity && p.at > f.at)) std::abort();
    }
  }
  (void)v.summary();
  return 0;
}
