// Byte-exact answers of the API shapes, clock fixed.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ormek_api/shapes/artifact.hpp"
#include "ormek_api/shapes/assets.hpp"
#include "ormek_api/shapes/chain.hpp"
#include "ormek_api/shapes/door.hpp"
#include "ormek_api/shapes/envelope.hpp"
#include "ormek_api/shapes/mining.hpp"
#include "ormek_api/shapes/nation.hpp"
#include "ormek_tx/signed_tx.hpp"

namespace ormek_api::shapes {
namespace {

TEST(ShapesAnswers, EnvelopeHealthAndRefusal) {
  EXPECT_EQ(envelope_text(ApiResponse<std::string>::success("ormek-api", 0)),
            R"({"ok":true,"data":"ormek-api","ts":0})");
  EXPECT_EQ(envelope_text<vesk_codec::Text>(ApiResponse<std::string>::success("ormek-api", 0)),
            R"({"ok":true,"data":"ormek-api","ts":0})");
  EXPECT_EQ(envelope_text<vesk_codec::Text>(ApiResponse<std::string>::failure("", 5)), R"({"ok":false,"error":"","ts":5})");
  EXPECT_EQ(envelope_text<vesk_codec::Bool>(ApiResponse<bool>::success(false, 1)), R"({"ok":true,"data":false,"ts":1})");
}

TEST(ShapesAnswers, SignatureRefusalText) {
  // A 31-byte key under Ed25519Hot: the envelope's error is "signature invalid: " and the
  // structural form of the check's error.
  ormek_tx::Send send;
  send.from.fill(1);
  ormek_tx::SignedTx stx;
  stx.tx = send;
  stx.from_pubkey.fill(1);
  stx.sig_scheme = ormek_tx::SigScheme::Ed25519Hot;
  stx.sig.assign(64, 0);
  stx.pubkey.assign(31, 0);
  auto check = ormek_tx::SignedTx::verify_signature(stx);
  ASSERT_FALSE(check.ok());
  EXPECT_EQ(envelope_text(ApiResponse<std::string>::failure("signature invalid: " + check.error().debug(), 3)),
            R"({"ok":false,"error":"signature invalid: PubKeyLengthMismatch { scheme: Ed25519Hot, expected: 32, got: 31 }","ts":3})");
}

}  // namespace
}  // namespace ormek_api::shapes
