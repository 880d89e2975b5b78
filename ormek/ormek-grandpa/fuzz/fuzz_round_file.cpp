// libFuzzer target: adopting a round file (reader, vote decoding and checks).
#include <fstream>

#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const grandpa_fuzz::ScratchFile scratch("grandpa-fuzz-round");
  const std::string& path = scratch.path();
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  auto t = ormek_grandpa::gossip::GossipTransport::create(1, [](std::vector<uint8_t>) {},
                                                         {grandpa_fuzz::voters(), {}});
  auto r = t->use_round_file(path);
  if (r && t->completed_round() != r) grandpa_fuzz::fail("adopted round differs");
  return 0;
}
