#include <gtest/gtest.h>

#include "vesk_swarm_secret/sealing_codec.hpp"

namespace {

using namespace vesk_swarm_secret;

TEST(EnvelopeJson, WritesMembersInOrderAndKemCtOnlyWhenPresent) {
  SealedEnvelope e{1, std::string(SUITE), "ab", "cd", std::nullopt};
  EXPECT_EQ(vesk_codec::to_json_string(e),
            R"({"v":1,"suite":"x25519-chacha20poly1305-blake3","eph_pk":"ab","ct":"cd"})");
  e.kem_ct = "ef";
  EXPECT_EQ(vesk_codec::to_json_string(e),
            R"({"v":1,"suite":"x25519-chacha20poly1305-blake3","eph_pk":"ab","ct":"cd","kem_ct":"ef"})");
}

TEST(EnvelopeJson, ReadsWithExtraMembersAnyOrderAndNoKemCt) {
  Key32 sk{};
  sk[0] = 5;
  SecretIdentity id = SecretIdentity::from_sk_bytes(sk);
  Sealed s = seal_with_view_tag(vesk_core::to_bytes("note"), id.pk).value();
  std::string json = R"({"ct":")" + s.envelope.ct + R"(","view_tag":)" + std::to_string(s.view_tag) +
                     R"(,"eph_pk":")" + s.envelope.eph_pk + R"(","suite":"x25519-chacha20poly1305-blake3","v":1})";
  auto back = vesk_codec::from_json<SealedEnvelope>(json);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, s.envelope);
  EXPECT_EQ(open(*back, id).value(), vesk_core::to_bytes("note"));
}

TEST(EnvelopeJson, RefusesDuplicatesMissingMembersAndWrongTypes) {
  auto err = [](std::string_view json) { return vesk_codec::from_json<SealedEnvelope>(json).error().message; };
  EXPECT_NE(err(R"({"v":1,"v":1,"suite":"s","eph_pk":"a","ct":"b"})").find("duplicate field `v`"), std::string::npos);
  EXPECT_NE(err(R"({"v":1,"suite":"s","eph_pk":"a"})").find("missing field `ct`"), std::string::npos);
  EXPECT_NE(err("[]").find("struct SealedEnvelope"), std::string::npos);
  EXPECT_NE(err("7").find("struct SealedEnvelope"), std::string::npos);
}

}  // namespace
