// The published round-2 level-V known answers, straight through this component.
#include <gtest/gtest.h>

#include "kat.hpp"
#include "vesk_isogeny/verify.hpp"

namespace vesk_isogeny {
namespace {

// Parsed on the first call and shared afterwards.
const std::vector<testing::KatEntry>& kat() {
  static const auto entries = testing::load_kat(ORMEK_TEST_DIR "/data/sqisign-lvl5-kat.txt");
  return entries;
}

TEST(KnownAnswers, AllFiftyVerify) {
  // An unreadable file loads as an empty list, so without this count the loop would pass having
  // verified nothing.
  ASSERT_EQ(kat().size(), 50u);
  for (const auto& e : kat()) {
    auto pk = decode_public_key(e.pk);
    // Stops before *pk is read from a failed decode.
    ASSERT_TRUE(pk.ok()) << e.count;
    auto sig = decode_signature(e.sig);
    ASSERT_TRUE(sig.ok()) << e.count;
    auto r = verify(*pk, *sig, e.msg);
    EXPECT_TRUE(r.ok()) << "entry " << e.count << ": " << (r.ok() ? "" : verify_error_text(r.error()));
  }
}

}  // namespace
}  // namespace vesk_isogeny
