// Field limits at their edges, the pinned-key allowlist, the SQIsign check, and the
// downloaded bytes against the announced size and digest.
#include <functional>

#include <gtest/gtest.h>

#include "ormek_updater/verify.hpp"
#include "support.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_updater {
namespace {

using announcement::ReleaseAnnouncement;
using test::Publisher;

// The function-local static is built on the first call and then shared, so the tests that call it
// sign with, and pin, one and the same key.
const Publisher& publisher() {
  static const Publisher p;
  return p;
}
// 27 bytes long. The announcements below are made for these bytes, and the size and digest tests
// derive their damaged copies from them.
const vesk_core::Bytes kBinary = test::bytes_of("#!/bin/sh\necho ormek 5.2.0\n");

// Rows edit a signed announcement, re-sign it, and name the outcome ("" = verifies).
TEST(ReleaseVerify, FieldChecksInOrderAndAtTheirLimits) {
  // The edit runs on an announcement before it is signed; error is the complete refusal text, not
  // a fragment of it.
  struct Row {
    const char* name;
    std::function<void(ReleaseAnnouncement&)> edit;
    std::string error;
  };
  // Limits come in pairs, the largest accepted value and the first refused one, such as
  // 209,715,200 (200 x 1,048,576) and one byte more. Rows that break two fields at once pin the
  // order of the checks: schema, then product, then version, and the proof blob before the size.
  // Accepted sizes need not match kBinary, because these calls never see the downloaded bytes.
  const Row rows[] = {
      {"schema 1", [](auto& a) { a.schema_version = 1; }, "unsupported announcement schema_version: wanted 0, got 1"},
      {"no product", [](auto& a) { a.product.clear(); }, "required field is empty: product"},
      {"no version", [](auto& a) { a.version.clear(); }, "required field is empty: version"},
      {"product before version", [](auto& a) { a.product.clear(), a.version.clear(); },
       "required field is empty: product"},
      {"schema before everything", [](auto& a) { a.schema_version = 9, a.product.clear(); },
       "unsupported announcement schema_version: wanted 0, got 9"},
      {"proof 65536", [](auto& a) { a.proof_blob.assign(65'536, 0xab); }, ""},
      {"proof 65537", [](auto& a) { a.proof_blob.assign(65'537, 0xab); }, "proof blob too large: 65537 > 65536"},
      {"size 0", [](auto& a) { a.binary_size_bytes = 0; }, "required field is empty: binary_size_bytes"},
      {"size 1", [](auto& a) { a.binary_size_bytes = 1; }, ""},
      {"size 200 MiB", [](auto& a) { a.binary_size_bytes = 209'715'200; }, ""},
      {"size 200 MiB + 1", [](auto& a) { a.binary_size_bytes = 209'715'201; }, "binary too large: 209715201 > 209715200"},
      {"size max", [](auto& a) { a.binary_size_bytes = UINT64_MAX; },
       "binary too large: 18446744073709551615 > 209715200"},
      {"proof before size", [](auto& a) { a.proof_blob.assign(70'000, 0), a.binary_size_bytes = 0; },
       "proof blob too large: 70000 > 65536"},
      {"note 4096", [](auto& a) { a.note.assign(4'096, 'n'); }, ""},
      {"note 4097", [](auto& a) { a.note.assign(4'097, 'n'); }, "note too large: 4097 > 4096"},
      // The limit counts bytes, not characters: 2,049 two-byte characters are 4,098 bytes.
      {"note 4098 bytes", [](auto& a) {
         // Cleared first so that the length is exactly 2,049 appends of two bytes, whatever note
         // the announcement came with.
         a.note.clear();
         for (int i = 0; i < 2'049; ++i) a.note += "\xc3\xa9";
       },
       "note too large: 4098 > 4096"},
  };
  // The publisher's key is pinned, so a row that should verify is not stopped by the allowlist.
  const std::vector<vesk_core::Bytes> pinned = {publisher().key.public_key};
  // Signing is the cost of a row (about a CPU-second under the sanitizers): each row edits
  // a copy of one announcement and signs only its own fields.
  const auto signed_once = publisher().announce(kBinary);
  for (const auto& row : rows) {
    auto a = signed_once;
    row.edit(a);
    // Signing has to follow the edit. A signature made over the old fields would turn the rows
    // that should verify into signature failures.
    publisher().sign(a);
    auto r = verify::verify_announcement_pinned(a, pinned);
    // Both entry points must give the same answer for a row, so neither may skip a field check or
    // word it differently.
    auto plain = verify::verify_announcement(a);
    if (row.error.empty()) {
      EXPECT_TRUE(r.ok()) << row.name << ": " << r.error().to_string();
      EXPECT_TRUE(plain.ok()) << row.name;
    } else {
      // An assertion, not an expectation: the next line reads the error, which exists only in a
      // failed result. One wrongly accepted row therefore ends the test and the rows after it do
      // not run.
      ASSERT_FALSE(r.ok()) << row.name;
      EXPECT_EQ(r.error().to_string(), row.error) << row.name;
      ASSERT_FALSE(plain.ok()) << row.name;
      EXPECT_EQ(plain.error().to_string(), row.error) << row.name;
    }
  }
}

// The empty allowlist would refuse any key, and neither edit is followed by a new signature.
// Getting the field error anyway shows that the emptiness checks run before both the allowlist and
// the signature check.
TEST(ReleaseVerify, EmptyKeyAndSignatureAreFieldErrorsBeforeTheAllowlist) {
  auto a = publisher().announce(kBinary);
  a.sqisign_pubkey.clear();
  EXPECT_EQ(verify::verify_announcement_pinned(a, {}).error().to_string(), "required field is empty: sqisign_pubkey");
  // Starts again from a complete announcement, since the first one has lost its key and would fail
  // on that field again.
  a = publisher().announce(kBinary);
  a.sqisign_sig.clear();
  EXPECT_EQ(verify::verify_announcement_pinned(a, {}).error().to_string(), "required field is empty: sqisign_sig");
}

TEST(ReleaseVerify, SignatureRefusals) {
  const std::vector<vesk_core::Bytes> pinned = {publisher().key.public_key};
  const auto good = publisher().announce(kBinary);
  // The baseline: the unedited announcement verifies, so each refusal below is caused by its own
  // edit.
  ASSERT_TRUE(verify::verify_announcement_pinned(good, pinned).ok());

  // Signed over the JSON that still carried its own (earlier) signature.
  auto self = good;
  const auto with_sig = announcement::encode(self);
  // The signature is genuine for these bytes and made with the right key. It is refused because
  // the message that the verifier rebuilds is not the encoding with the earlier signature in it.
  self.sqisign_sig = *vesk_sqisign::sign(with_sig, publisher().key.secret_key.span(), publisher().key.public_key);
  EXPECT_EQ(verify::verify_announcement_pinned(self, pinned).error().to_string(), "SQIsign verification failed");

  // Any signed field changed after signing: the note, the digest, the proof blob.
  for (auto edit : std::vector<std::function<void(ReleaseAnnouncement&)>>{
           [](auto& a) { a.note += "!"; }, [](auto& a) { a.binary_blake3[31] ^= 1; },
           [](auto& a) { a.proof_blob.push_back(0); }, [](auto& a) { a.timestamp_us += 1; }}) {
    // Each edit gets its own copy and is not signed again. The edits are small enough to stay
    // inside the field limits, so the refusal comes from the signature check and not from a field
    // check.
    auto t = good;
    edit(t);
    EXPECT_EQ(verify::verify_announcement_pinned(t, pinned).error().to_string(), "SQIsign verification failed");
  }

  // Malformed signature or key: the verifier's own text.
  auto short_sig = good;
  // Three bytes are not empty, so the field check lets them through and the length is judged by
  // the verifier.
  short_sig.sqisign_sig = {1, 2, 3};
  EXPECT_EQ(verify::verify_announcement_pinned(short_sig, pinned).error().to_string(),
            "SQIsign error: SQIsign: sig must be 292 bytes (Level 5), got 3");
  auto short_key = good;
  short_key.sqisign_pubkey = {4, 5};
  // The two-byte key is pinned here as well. With only the publisher's key pinned, it would be
  // refused as unknown and its length would not be what the test sees.
  EXPECT_EQ(verify::verify_announcement_pinned(short_key, {{4, 5}}).error().to_string(),
            "SQIsign error: SQIsign: pk must be 129 bytes (Level 5), got 2");
}

TEST(ReleaseVerify, AllowlistComparesWholeKeys) {
  const auto a = publisher().announce(kBinary);
  const auto& key = publisher().key.public_key;
  // The refusal names the key carried by the announcement, not the pinned ones, so the failing
  // rows all expect the same text.
  const std::string refusal =
      "release signing key is not on the trusted allowlist: " + vesk_core::hex_encode(a.sqisign_pubkey);
  auto other = vesk_sqisign::keygen_from_seed(vesk_sqisign::Seed{8}).public_key;
  // One key lacks the last byte and the other has a zero byte appended. A comparison that stopped
  // at the shorter length would accept both.
  vesk_core::Bytes prefix(key.begin(), key.end() - 1), longer = key;
  longer.push_back(0);
  struct Row {
    std::vector<vesk_core::Bytes> keys;
    bool ok;
  };
  // An empty list admits no key, and a match counts at either position of a longer list.
  const Row rows[] = {
      {{}, false}, {{other}, false}, {{prefix}, false}, {{longer}, false}, {{other, key}, true}, {{key, other}, true},
  };
  for (const auto& row : rows) {
    auto r = verify::verify_announcement_pinned(a, row.keys);
    EXPECT_EQ(r.ok(), row.ok) << row.keys.size();
    if (!row.ok) {
      EXPECT_EQ(r.error().to_string(), refusal);
    }
  }
  // A valid signature under a key nobody pinned is still refused.
  Publisher stranger{vesk_sqisign::keygen_from_seed(vesk_sqisign::Seed{8})};
  auto s = stranger.announce(kBinary);
  // The plain check uses the key inside the announcement itself, so it passes for whoever signed.
  // It shows that the content is intact, not who published it; a caller that needs the latter must
  // use the pinned form.
  EXPECT_TRUE(verify::verify_announcement(s).ok());
  EXPECT_FALSE(verify::verify_announcement_pinned(s, {key}).ok());
}

TEST(ReleaseVerify, VerifiedReleaseCopiesTheAnnouncement) {
  auto a = publisher().announce(kBinary, "v6.0.1");
  auto r = verify::verify_announcement_pinned(a, {publisher().key.public_key});
  ASSERT_TRUE(r.ok());
  // Compared as one value, so a swapped or forgotten field fails. The digest is raw bytes in the
  // announcement but hex text in the result.
  EXPECT_EQ(*r, (verify::VerifyOk{"ormek-node", "v6.0.1", vesk_core::hex_encode(vesk_blake3::hash(kBinary)),
                                  kBinary.size(), 1'000'000, 3}));
}

TEST(ReleaseVerify, BinaryBytesSizeThenDigest) {
  const auto a = publisher().announce(kBinary);
  EXPECT_TRUE(verify::verify_binary_bytes(a, kBinary).ok());
  auto shorter = kBinary, longer = kBinary, flipped = kBinary;
  shorter.pop_back();
  longer.push_back('\n');
  // Flipping a bit keeps the size at 27, so this copy passes the size check and reaches the
  // digest. The shorter and longer copies have a wrong digest too, and their size message shows
  // that the size is compared first.
  flipped[0] ^= 0x20;
  const auto n = std::to_string(kBinary.size());
  EXPECT_EQ(verify::verify_binary_bytes(a, shorter).error().to_string(),
            "binary size mismatch: announcement says " + n + ", bytes have " + std::to_string(kBinary.size() - 1));
  EXPECT_EQ(verify::verify_binary_bytes(a, longer).error().to_string(),
            "binary size mismatch: announcement says " + n + ", bytes have " + std::to_string(kBinary.size() + 1));
  EXPECT_EQ(verify::verify_binary_bytes(a, flipped).error().to_string(),
            "binary BLAKE3 mismatch: announcement says " + vesk_core::hex_encode(a.binary_blake3) +
                ", bytes hash to " + vesk_core::hex_encode(vesk_blake3::hash(flipped)));
}

TEST(ReleaseVerify, DigestIsBlake3OfTheBytes) {
  // BLAKE3 of the empty input, from the reference test vectors.
  ReleaseAnnouncement a;
  // The announced size is left at its default and matches the empty input. The announcement check
  // refuses a size of 0, but this function does not repeat that check, so callers must verify the
  // announcement first.
  a.binary_blake3 = *vesk_core::hex_decode_array<32>("af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_TRUE(verify::verify_binary_bytes(a, {}).ok());
}

}  // namespace
}  // namespace ormek_updater
