// Malformed and altered keys and signatures: each refused with its reason, no crash.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kat.hpp"
#include "vesk_isogeny/verify.hpp"

namespace vesk_isogeny {
namespace {

using vesk_core::Bytes;

// The file is parsed once and the reference stays valid for the whole run. at(0) throws when
// nothing was loaded, so a missing file cannot go on as an empty key.
const testing::KatEntry& entry0() {
  static const auto entries = testing::load_kat(ORMEK_TEST_DIR "/data/sqisign-lvl5-kat.txt");
  return entries.at(0);
}

// Little-endian 64-byte encodings. p = 27*2^500 - 1 is 0xff in bytes 0..61, then 0xaf,
// 0x01; p - 2 (that is, -2) differs in byte 0 (0xfd).
void put_p(Bytes& b, size_t off) {
  // 500 = 62 * 8 + 4, so the top two bytes hold 27 * 16 - 1 = 431 = 0x01af, stored low byte first,
  // and the bytes below them are 0xff.
  std::fill(b.begin() + (long)off, b.begin() + (long)off + 62, 0xff);
  b[off + 62] = 0xaf;
  b[off + 63] = 0x01;
}
// Fills one 64-byte component only. A curve coefficient has two, real at 0 and imaginary at 64, so
// the rows that set A to 2 or -2 also clear the second.
void put_small(Bytes& b, size_t off, int v) {  // v = 2, 0 or -2
  if (v < 0) {
    put_p(b, off);
    // Taking 2 from the low byte 0xff borrows nothing, so the other bytes stay those of p.
    b[off] = 0xfd;
    return;
  }
  std::fill(b.begin() + (long)off, b.begin() + (long)off + 64, 0);
  b[off] = (uint8_t)v;
}
// Writes 32 bytes, little-endian. 2^255 sets byte 31 to 0x80 and clears the rest; 2^255 - 1 sets
// bits 0 to 254, so byte 31 is 0x7f and those below it are 0xff. bit must stay under 256.
void put_scalar_pow2(Bytes& b, size_t off, int bit, int64_t delta) {  // 2^bit + delta, delta in {-1, 0}
  std::fill(b.begin() + (long)off, b.begin() + (long)off + 32, 0);
  if (delta == 0) {
    b[off + (size_t)bit / 8] = (uint8_t)(1u << (bit % 8));
  } else {
    for (int i = 0; i < bit; ++i) b[off + (size_t)i / 8] |= (uint8_t)(1u << (i % 8));
  }
}

// The 128 bytes before these are the aux curve's A. Four 32-byte matrix entries a00, a01, a10 and
// a11 start at 130, 162, 194 and 226, which puts the challenge at 258.
constexpr size_t kBacktrack = 128, kTwoResp = 129, kMat = 130, kChall = 130 + 128;

// The stage that must fail; earlier stages must succeed and later ones are not run.
enum class Outcome { DecodePk, DecodeSig, Refused };
// Only the error field that belongs to the outcome is compared; the other is ignored, so a row may
// leave it at its default or {}.
struct Case {
  const char* name;
  std::function<void(Bytes& pk, Bytes& sig)> alter;
  Outcome outcome;
  DecodeError decode_error = DecodeError::WrongLength;
  VerifyError verify_error = VerifyError::ChallengeMismatch;
};

TEST(Negative, GroupedTable) {
  // p - 2 really is -2: check the helper against the field.
  {
    Bytes b(64);
    // Without this check, a wrong encoding of -2 would make the singular-curve rows test some
    // other curve.
    put_small(b, 0, -2);
    Fp x;
    ASSERT_TRUE(fp_decode(b.data(), x));
    EXPECT_TRUE(fp_equal(fp_add(x, fp_from_u64(2)), fp_zero()));
  }
  const Case cases[] = {
      // singular curves
      {"pk A = 2", [](Bytes& pk, Bytes&) { put_small(pk, 0, 2), put_small(pk, 64, 0); }, Outcome::DecodePk,
       DecodeError::SingularCurve},
      {"pk A = -2", [](Bytes& pk, Bytes&) { put_small(pk, 0, -2), put_small(pk, 64, 0); }, Outcome::DecodePk,
       DecodeError::SingularCurve},
      {"aux A = 2", [](Bytes&, Bytes& s) { put_small(s, 0, 2), put_small(s, 64, 0); }, Outcome::Refused, {},
       VerifyError::SingularAuxCurve},
      {"aux A = -2", [](Bytes&, Bytes& s) { put_small(s, 0, -2), put_small(s, 64, 0); }, Outcome::Refused, {},
       VerifyError::SingularAuxCurve},
      // non-canonical field elements
      {"pk re = p", [](Bytes& pk, Bytes&) { put_p(pk, 0); }, Outcome::DecodePk, DecodeError::NonCanonicalField},
      {"pk im = p", [](Bytes& pk, Bytes&) { put_p(pk, 64); }, Outcome::DecodePk, DecodeError::NonCanonicalField},
      {"pk re top bit", [](Bytes& pk, Bytes&) { pk[63] |= 0x80; }, Outcome::DecodePk, DecodeError::NonCanonicalField},
      {"aux re = p", [](Bytes&, Bytes& s) { put_p(s, 0); }, Outcome::DecodeSig, DecodeError::NonCanonicalField},
      {"aux im = 2^512 - 1", [](Bytes&, Bytes& s) { std::fill(s.begin() + 64, s.begin() + 128, 0xff); },
       Outcome::DecodeSig, DecodeError::NonCanonicalField},
      // response lengths out of range
      {"n < 0 (two-length 254)", [](Bytes&, Bytes& s) { s[kBacktrack] = 0, s[kTwoResp] = 254; }, Outcome::Refused,
       {}, VerifyError::ResponseTooLong},
      {"n < 0 (both bytes 255)",
       [](Bytes&, Bytes& s) {
         // Zero backtracking keeps the matrix bound at its widest, 2^255. With a large value the
         // matrix check would answer first, as in the row with backtracking 255.
         s[kBacktrack] = 0, s[kTwoResp] = 255;
       },
       Outcome::Refused, {}, VerifyError::ResponseTooLong},
      {"n = 1", [](Bytes&, Bytes& s) { s[kBacktrack] = 0, s[kTwoResp] = 252; }, Outcome::Refused, {},
       VerifyError::ResponseLengthOne},
      {"backtracking 255", [](Bytes&, Bytes& s) { s[kBacktrack] = 255; }, Outcome::Refused, {},
       VerifyError::MatrixEntryOutOfRange},
      // matrix entries at and above their bound 2^(255 - backtracking)
      {"a00 = 2^255", [](Bytes&, Bytes& s) { s[kBacktrack] = 0, put_scalar_pow2(s, kMat, 255, 0); }, Outcome::Refused,
       {}, VerifyError::MatrixEntryOutOfRange},
      {"a11 = 2^255", [](Bytes&, Bytes& s) { s[kBacktrack] = 0, put_scalar_pow2(s, kMat + 96, 255, 0); },
       Outcome::Refused, {}, VerifyError::MatrixEntryOutOfRange},
      {"a01 = 2^256 - 1", [](Bytes&, Bytes& s) { std::fill(s.begin() + kMat + 32, s.begin() + kMat + 64, 0xff); },
       Outcome::Refused, {}, VerifyError::MatrixEntryOutOfRange},
      {"a10 = 2^254, backtracking 1",
       [](Bytes&, Bytes& s) { s[kBacktrack] = 1, put_scalar_pow2(s, kMat + 64, 254, 0); }, Outcome::Refused, {},
       VerifyError::MatrixEntryOutOfRange},
      {"a00 = 2^255 - 1 (in range, wrong)",
       [](Bytes&, Bytes& s) { s[kBacktrack] = 0, s[kTwoResp] = 0, put_scalar_pow2(s, kMat, 255, -1); },
       Outcome::Refused, {}, VerifyError::NoSplitting},
      // The challenge scalar has 247 bits; a longer one leads to another challenge curve,
      // on which the signature's basis hint no longer finds a point.
      {"challenge bit 247", [](Bytes&, Bytes& s) { s[kChall + 30] |= 0x80; }, Outcome::Refused, {},
       VerifyError::BasisFailed},
      // truncated and extended
      {"pk 128 bytes", [](Bytes& pk, Bytes&) { pk.pop_back(); }, Outcome::DecodePk, DecodeError::WrongLength},
      {"pk 130 bytes", [](Bytes& pk, Bytes&) { pk.push_back(0); }, Outcome::DecodePk, DecodeError::WrongLength},
      {"pk empty", [](Bytes& pk, Bytes&) { pk.clear(); }, Outcome::DecodePk, DecodeError::WrongLength},
      {"sig 291 bytes", [](Bytes&, Bytes& s) { s.pop_back(); }, Outcome::DecodeSig, DecodeError::WrongLength},
      {"sig 293 bytes", [](Bytes&, Bytes& s) { s.push_back(0); }, Outcome::DecodeSig, DecodeError::WrongLength},
      {"sig empty", [](Bytes&, Bytes& s) { s.clear(); }, Outcome::DecodeSig, DecodeError::WrongLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copies, because alter edits in place and each row must start from entry 0 with just its own
    // change.
    Bytes pk = entry0().pk, sig = entry0().sig;
    c.alter(pk, sig);
    auto dpk = decode_public_key(pk);
    if (c.outcome == Outcome::DecodePk) {
      // A failed ASSERT leaves the whole test, so later rows do not run; a failed EXPECT lets them
      // continue.
      ASSERT_FALSE(dpk.ok());
      EXPECT_EQ(dpk.error(), c.decode_error) << decode_error_text(dpk.error());
      continue;
    }
    ASSERT_TRUE(dpk.ok());
    auto dsig = decode_signature(sig);
    if (c.outcome == Outcome::DecodeSig) {
      ASSERT_FALSE(dsig.ok());
      EXPECT_EQ(dsig.error(), c.decode_error) << decode_error_text(dsig.error());
      continue;
    }
    // The remaining rows have to get through both decoders: a singular aux curve, for one, decodes
    // and is turned down only by verify.
    ASSERT_TRUE(dsig.ok());
    auto r = verify(*dpk, *dsig, entry0().msg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.verify_error) << verify_error_text(r.error());
    // Catches an error value that was given no text of its own.
    EXPECT_NE(std::string(verify_error_text(r.error())), "unknown");
  }
}

}  // namespace
}  // namespace vesk_isogeny
