// libFuzzer target: the signer guard's loader. A loaded (unblocked) guard writes a file that
// loads back to the same records.
#include <fstream>

#include "fuzz_common.hpp"
#include "ormek_grandpa/guard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const grandpa_fuzz::ScratchFile scratch("grandpa-fuzz-guard");
  const std::string& path = scratch.path();
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  auto g = ormek_grandpa::SignerGuard::load(path, 1);
  if (g.blocked()) {
    if (g.decide(1, {}).has_value()) grandpa_fuzz::fail("a blocked guard let a vote through");
    return 0;
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << g.serialize();
  auto again = ormek_grandpa::SignerGuard::load(path, 1);
  if (again.blocked() || again.serialize() != g.serialize()) grandpa_fuzz::fail("guard does not reload");
  return 0;
}
