// libFuzzer target: TalusCall::decode on arbitrary calldata. A decoded call must encode
// to calldata that decodes to the same call, and re-encode byte-exactly.
#include <cstdint>
#include <cstdlib>

#include "ormek_vm/talus_call.hpp"
#include "ormek_vm/talus_cover.hpp"

using namespace ormek_vm::contracts::talus_cover;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = TalusCall::decode({data, size});
  if (!r.ok()) {
    (void)r.error().message();
    return 0;
  }
  const auto bytes = TalusCall::encode(*r);
  auto again = TalusCall::decode(bytes);
  if (!again.ok() || !(*again == *r) || TalusCall::encode(*again) != bytes) std::abort();
  return 0;
}
