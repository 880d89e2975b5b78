// libFuzzer target: the gossip reader, the writer's round trip and vote decoding.
#include "fuzz_common.hpp"

using namespace ormek_grandpa::gossip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto w = read({data, size});
  if (!w) return 0;
  auto once = write(*w);
  auto again = read(once);
  if (!again || write(*again) != once) grandpa_fuzz::fail("written message does not read back");
  std::visit(
      [](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, VoteMsg>) (void)parts(m.v);
        if constexpr (std::is_same_v<M, CommitMsg>)
          for (auto& v : m.pc) (void)parts(v);
        if constexpr (std::is_same_v<M, CatchUpMsg>)
          for (auto& v : m.pv) (void)parts(v);
      },
      *w);
  return 0;
}
