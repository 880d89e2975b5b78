// libFuzzer target: the hybrid wire form and verification, and the SQIsign decoders, on
// arbitrary bytes.
#include <cstdlib>

#include "vesk_sqisign/hybrid.hpp"
#include "vesk_sqisign/sqisign.hpp"

using namespace vesk_sqisign;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  vesk_core::ByteSpan in(data + 1, size - 1);
  auto bundle = hybrid::deserialize_hybrid(in);
  if (bundle.ok()) {
    vesk_core::Bytes again = hybrid::serialize_hybrid(*bundle);
    check(again.size() <= in.size() && std::equal(again.begin(), again.end(), in.begin()));
    std::vector<hybrid::SchemeId> required;
    for (int k = 0; k < 3; ++k) {
      if ((data[0] >> k) & 1) required.push_back(hybrid::SchemeId(k + 1));
    }
    hybrid::HybridResult r = hybrid::hybrid_verify(vesk_core::ByteSpan(data, 1), *bundle, required);
    check(r.legs.size() == bundle->legs.size());
    check(r.passed.size() + r.failed.size() == bundle->legs.size());
    check(!r.ok || r.reason.empty());
  } else {
    check(!bundle.error().empty());
  }
  if (in.size() >= SIGNATURE_BYTES + PUBLIC_KEY_BYTES) {
    auto v = verify(in.subspan(SIGNATURE_BYTES + PUBLIC_KEY_BYTES), in.first(SIGNATURE_BYTES),
                    in.subspan(SIGNATURE_BYTES, PUBLIC_KEY_BYTES));
    check(!(v.ok() && *v));  // forging is not expected of random bytes
  }
  return 0;
}
