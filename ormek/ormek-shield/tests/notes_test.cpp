#include <gtest/gtest.h>

#include "ormek_shield/mimc.hpp"
#include "ormek_shield/note_v1.hpp"
#include "ormek_shield/note_v7.hpp"
#include "vesk_core/bytes.hpp"

namespace ormek_shield {
namespace {

constexpr uint64_t P = kModulus;

TEST(Mimc, KnownAnswersAndConstants) {
  EXPECT_EQ(mimc::compress2(Felt(0), Felt(0)).value(), 12655169258791784234ULL);
  EXPECT_EQ(mimc::kRoundConstants[0].value(), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(mimc::kRoundConstants[1].value(), 0x910A2DEC89025CC1ULL);
  EXPECT_EQ(mimc::kRoundConstants[62].value(), 0x322F69AFA8A70BEAULL);
  EXPECT_EQ(mimc::kRoundConstants[63].value(), 0x8C741196ACC47E35ULL);
  EXPECT_NE(mimc::compress2(Felt(1), Felt(2)), mimc::compress2(Felt(2), Felt(1)));
}

TEST(NoteV1, DomainAndNoteFormulas) {
  EXPECT_EQ(note_v1::PK_DOMAIN.value(), 0x4F524D454B5F504BULL);
  EXPECT_EQ(note_v1::PK_DOMAIN.value(), 5715715837099200587ULL);
  const note_v1::Note a{Felt(100), Felt(7), Felt(99)}, b{Felt(200), Felt(8), Felt(99)};
  EXPECT_EQ(a.owner_pk(), mimc::compress2(Felt(99), note_v1::PK_DOMAIN));
  EXPECT_EQ(a.commitment(), mimc::compress2(mimc::compress2(Felt(100), Felt(7)), a.owner_pk()));
  EXPECT_EQ(a.nullifier(0), mimc::compress2(Felt(99), Felt(0)));
  EXPECT_EQ(a.nullifier(5), b.nullifier(5));
  EXPECT_NE(a.commitment(), b.commitment());
  EXPECT_NE(a.nullifier(0), a.nullifier(1));
  EXPECT_EQ(a.nullifier(P), a.nullifier(0));  // positions reduce mod p
  EXPECT_EQ(a.nullifier(P + 3), a.nullifier(3));
}

TEST(NoteV1, WireFormEdgeCases) {
  using note_v1::NoteError;
  note_v1::Wire w{};
  EXPECT_EQ(note_v1::to_wire(Felt(0)), w);
  EXPECT_EQ(note_v1::from_wire(w).value(), Felt(0));
  struct Case {
    std::vector<std::pair<size_t, uint8_t>> set;
    NoteError expected;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{0, 0xFF}, {1, 0xFF}, {2, 0xFF}, {3, 0xFF}, {4, 0xFF}, {5, 0xFF}, {6, 0xFF}, {7, 0xFF}},
       NoteError::non_canonical(18446744073709551615ULL),
       "non-canonical field encoding: value 18446744073709551615 >= p"},
      {{{0, 1}, {4, 0xFF}, {5, 0xFF}, {6, 0xFF}, {7, 0xFF}},
       NoteError::non_canonical(18446744069414584321ULL),
       "non-canonical field encoding: value 18446744069414584321 >= p"},
      {{{31, 1}}, NoteError::non_zero_padding(31),
       "wire bytes 8..32 must be zero padding, found a nonzero byte at index 31"},
      {{{9, 1}, {20, 1}}, NoteError::non_zero_padding(9),
       "wire bytes 8..32 must be zero padding, found a nonzero byte at index 9"},
      // Padding is checked before canonicity.
      {{{0, 0xFF}, {1, 0xFF}, {2, 0xFF}, {3, 0xFF}, {4, 0xFF}, {5, 0xFF}, {6, 0xFF}, {7, 0xFF}, {8, 1}},
       NoteError::non_zero_padding(8),
       "wire bytes 8..32 must be zero padding, found a nonzero byte at index 8"},
  };
  for (const auto& c : cases) {
    note_v1::Wire b{};
    for (auto [i, v] : c.set) b[i] = v;
    auto r = note_v1::from_wire(b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(r.error().message(), c.message);
  }
  const auto pm1 = note_v1::to_wire(Felt(P - 1));
  EXPECT_EQ(note_v1::from_wire(pm1).value().value(), P - 1);
  EXPECT_EQ(NoteError::value_out_of_range(5, 58).message(), "amount 5 exceeds the range bound 2^58");
  EXPECT_EQ(NoteError::bad_leaf_count(3).message(), "a shielded pool needs a power-of-two leaf count >= 2, got 3");
}

TEST(NoteV1, PoolGeneration) {
  EXPECT_EQ(note_v1::pool_generation_try_from(1).value(), note_v1::PoolGeneration::V1);
  EXPECT_EQ(note_v1::pool_generation_try_from(7).value(), note_v1::PoolGeneration::V7);
  EXPECT_EQ(note_v1::pool_generation_try_from(0).error(), "unknown pool generation 0");
  EXPECT_EQ(note_v1::pool_generation_try_from(2).error(), "unknown pool generation 2");
}

TEST(NoteV7, DomainConstants) {
  EXPECT_EQ(note_v7::DOMAIN_VAL.value(), 0x4F524D375F56414CULL);
  EXPECT_EQ(note_v7::DOMAIN_PK.value(), 0x4F524D375F5F504BULL);
  EXPECT_EQ(note_v7::DOMAIN_NF.value(), 0x4F524D375F5F4E46ULL);
  EXPECT_EQ(note_v7::DOMAIN_PAD.value(), 0x4F524D375F504144ULL);
}

TEST(NoteV7, DigestWireForm) {
  using note_v7::Digest4;
  note_v7::Wire zero{};
  EXPECT_EQ(Digest4::from_wire(zero).value(), Digest4{});
  EXPECT_EQ(Digest4{}.to_wire(), zero);
  note_v7::Wire w{};
  vesk_core::store_le64(w.data() + 16, P);
  auto r = Digest4::from_wire(w);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), note_v7::NoteV7Error::non_canonical_limb(2, P));
  EXPECT_EQ(r.error().message(), "non-canonical field encoding in limb 2: value 18446744069414584321 >= p");
  note_v7::Wire w2{};
  vesk_core::store_le64(w2.data() + 8, ~0ULL);
  vesk_core::store_le64(w2.data() + 24, P);
  EXPECT_EQ(Digest4::from_wire(w2).error().limb, 1u);
  const Digest4 d{{Felt(1), Felt(P - 1), Felt(3), Felt(0xABCDEF)}};
  EXPECT_EQ(Digest4::from_wire(d.to_wire()).value(), d);
  EXPECT_EQ(note_v7::NoteV7Error::leaf_index_out_of_range(9, 8).message(), "leaf index 9 is outside a tree of 8 leaves");
}

TEST(NoteV7, NotesCommitmentsAndNullifiers) {
  using note_v7::NoteV7;
  const std::array<uint64_t, 4> bl{1, 2, 3, ~0ULL}, sk{11, 12, 13, 14};
  auto ok = NoteV7::create((1ULL << 58) - 1, bl, sk);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->blinding().d[3].value(), 4294967294ULL);
  auto bad = NoteV7::create(1ULL << 58, bl, sk);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "amount 288230376151711744 exceeds the range bound 2^58");

  const NoteV7 a = NoteV7::create(500, bl, sk).value();
  const NoteV7 b = NoteV7::create(600, {9, 9, 9, 9}, sk).value();
  EXPECT_EQ(a.owner_pk(), b.owner_pk());
  EXPECT_EQ(a.nullifier(0), b.nullifier(0));
  EXPECT_NE(a.nullifier(0), a.nullifier(1));
  EXPECT_NE(a.commitment(), b.commitment());
  // The formulas of the element hash.
  const std::array<Felt, 5> pk_in{note_v7::DOMAIN_PK, Felt(11), Felt(12), Felt(13), Felt(14)};
  EXPECT_EQ(a.owner_pk(), note_v7::hash_elements(pk_in));
  EXPECT_EQ(a.commitment(), note_v7::merge(a.inner_commitment(), a.owner_pk()));

  // The opening check agrees with the note, and reports the value error first.
  const auto pkw = a.owner_pk().to_wire();
  const auto blw = a.blinding().to_wire();
  EXPECT_EQ(note_v7::commitment_from_opening_wire(500, blw, pkw).value(), a.commitment().to_wire());
  note_v7::Wire bad_bl{};
  vesk_core::store_le64(bad_bl.data(), ~0ULL);
  auto e1 = note_v7::commitment_from_opening_wire(1ULL << 58, bad_bl, pkw);
  EXPECT_EQ(e1.error().kind, note_v7::NoteV7Error::Kind::ValueOutOfRange);
  auto e2 = note_v7::commitment_from_opening_wire(5, bad_bl, bad_bl);
  EXPECT_EQ(e2.error(), note_v7::NoteV7Error::non_canonical_limb(0, ~0ULL));
}

}  // namespace
}  // namespace ormek_shield
