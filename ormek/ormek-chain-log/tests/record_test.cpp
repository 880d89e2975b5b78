#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <random>
#include <utility>

#include "ormek_chain_log/block.hpp"
#include "ormek_chain_log/block_read_slices.hpp"
#include "ormek_chain_log/block_writer.hpp"
#include "ormek_chain_log/chain_log.hpp"
#include "ormek_record/compress.hpp"
#include "ormek_record/record.hpp"
#include "chain_log_support.hpp"

using namespace ormek_chain_log;
using namespace ormek_chain_log::testing;
using ormek_chain_log::chain_log::decode_record;
using ormek_chain_log::chain_log::encode_record;

TEST(BlockForms, NamedAndPositionalLeadBytesAndRoundTrip) {
  Block b = seeded_block(42, 1);
  auto named = ormek_chain_log::block::to_msgpack_named(b);
  auto pos = ormek_chain_log::block::to_msgpack_positional(b);
  ASSERT_GE(named.size(), 16u);
  EXPECT_EQ(named[0], 0x83);
  EXPECT_EQ(named[1], 0xa6);  // "header"
  EXPECT_EQ(named[8], 0xde);
  EXPECT_EQ(named[9], 0x00);
  EXPECT_EQ(named[10], 0x18);
  EXPECT_EQ(pos[0], 0x93);
  EXPECT_EQ(pos[1], 0xdc);
  EXPECT_EQ(pos[2], 0x00);
  EXPECT_EQ(pos[3], 0x18);
  // Byte arrays are integer arrays, never bin: network_id is array of 8 (0x98).
  EXPECT_EQ(pos[5], 0x98);
  EXPECT_EQ(*ormek_chain_log::block::from_msgpack(named), b);
  EXPECT_EQ(*ormek_chain_log::block::from_msgpack(pos), b);
  EXPECT_EQ(*ormek_chain_log::block::from_json(ormek_chain_log::block::to_json(b)), b);
}

namespace {

// One of each alternative in turn, default-made, then random bytes where the common ones
// hold them (transfers' balances, registry slots, event hashes; shielded spends a proof).
template <class V, size_t... I>
V nth_alternative(size_t i, std::index_sequence<I...>) {
  V v;
  ((i == I ? (void)v.template emplace<I>() : (void)0), ...);
  return v;
}

Block block_of(size_t mutations, size_t events, uint64_t seed) {
  Block b = seeded_block(1000 + seed, seed);
  std::mt19937_64 rng(seed);
  auto fill = [&](auto& arr) {
    for (auto& x : arr) x = uint8_t(rng());
  };
  constexpr size_t kMutationKinds = std::variant_size_v<ormek_state::StateMutation::variant>;
  constexpr size_t kEventKinds = std::variant_size_v<ormek_events::OrmekEvent::variant_base>;
  b.transition.mutations.clear();
  for (size_t i = 0; i < mutations; ++i) {
    auto m = nth_alternative<ormek_state::StateMutation>(rng() % 5 == 0 ? i % kMutationKinds : i % 4,
                                                     std::make_index_sequence<kMutationKinds>{});
    if (auto* x = std::get_if<ormek_state::SetBalance>(&m)) {
      fill(x->wallet);
      x->amount = (unsigned __int128)rng() << (rng() % 64);
    } else if (auto* y = std::get_if<ormek_state::SetContractSlot>(&m)) {
      fill(y->slot);
      fill(y->value);
    } else if (auto* z = std::get_if<ormek_state::PushEventHash>(&m)) {
      fill(z->hash);
    } else if (auto* w = std::get_if<ormek_state::ShieldedSpend>(&m)) {
      w->proof.resize(rng() % 300);
      fill(w->proof);
    }
    b.transition.mutations.emplace_back(std::move(m));
  }
  b.events.clear();
  for (size_t i = 0; i < events; ++i) {
    auto e = nth_alternative<ormek_events::OrmekEvent>(rng() % 3 == 0 ? i % kEventKinds : 0,
                                                       std::make_index_sequence<kEventKinds>{});
    if (auto* s = std::get_if<ormek_events::Send>(&e)) {
      fill(s->from);
      fill(s->to);
      s->amount = (unsigned __int128)rng() * 1000;
      s->fee = rng() % 100000;
    }
    b.events.emplace_back(std::move(e));
  }
  return b;
}

}  // namespace

// The writer that slices large blocks onto the pool gives the serial writer's bytes, at
// the sizes where it switches over and where slices end, with every alternative of both
// lists; the record made from it is the frame of those bytes.
TEST(BlockForms, SlicedNamedWriterGivesTheSerialBytes) {
  const std::pair<size_t, size_t> sizes[] = {
      {0, 0},       {1, 0},       {0, 1},       {2047, 0},    {2048, 0},    {0, 2048},   {1024, 1023},
      {1024, 1024}, {1536, 512},  {1537, 511},  {1535, 513},  {4096, 1},    {1, 4096},   {511, 4097},
      {65535, 3},   {65536, 16},  {24577, 8192}, {2048, 65537},
  };
  uint64_t seed = 1;
  for (const auto& [muts, events] : sizes) {
    const Block b = block_of(muts, events, seed++);
    const auto serial = vesk_codec::to_msgpack(b, vesk_codec::Form::Named);
    vesk_core::UninitBytes sliced{7, 7, 7};  // a reused buffer: its old bytes go
    ormek_chain_log::block::write_msgpack_named(sliced, b);
    ASSERT_EQ(vesk_core::Bytes(sliced.begin(), sliced.end()), serial) << muts << " mutations, " << events << " events";
    EXPECT_EQ(ormek_chain_log::block::to_msgpack_named(b), serial);
    auto rec = encode_record(b);
    ASSERT_TRUE(rec.ok());
    auto frame = ormek_record::c::v2_compress(serial);
    ASSERT_TRUE(frame.ok());
    ASSERT_EQ(rec->size(), ormek_record::kFrameHeaderSize + frame->size());
    EXPECT_EQ(vesk_core::Bytes(rec->begin() + ormek_record::kFrameHeaderSize, rec->end()), *frame);
    EXPECT_EQ((*rec)[0], ormek_record::kFrameByte);
    EXPECT_EQ(ormek_record::probe_height(*rec), std::optional<uint64_t>(b.header.height));
    if (muts + events < 20000) {
      EXPECT_EQ(decode_record(*rec), std::optional<Block>(b));
    }
  }
}

// The reader that reads large bodies in slices on the pool gives the serial reader's
// Block; large bodies in the writer's layout take the pool's road, the positional form
// and small bodies the serial reader's.
TEST(BlockForms, SlicedReaderGivesTheSerialBlock) {
  const std::pair<size_t, size_t> sizes[] = {
      {0, 0}, {40, 3}, {20000, 0}, {0, 20000}, {9000, 9000}, {65536, 16}, {24577, 8192}, {2048, 65537},
  };
  uint64_t seed = 100;
  for (const auto& [muts, events] : sizes) {
    const Block b = block_of(muts, events, seed++);
    const auto body = ormek_chain_log::block::to_msgpack_named(b);
    Block got;
    const bool sliced = ormek_chain_log::block::read_msgpack_in_slices(body, got);
    if (body.size() >= (size_t(1) << 20)) {
      EXPECT_TRUE(sliced) << muts << " mutations, " << events << " events";
    }
    if (sliced) {
      EXPECT_EQ(got, b) << muts << " mutations, " << events << " events";
    }
    auto r = ormek_chain_log::block::from_msgpack_sliced(body);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, b) << muts << " mutations, " << events << " events";
    if (muts + events > 1000) {
      const auto pos = ormek_chain_log::block::to_msgpack_positional(b);
      EXPECT_FALSE(ormek_chain_log::block::read_msgpack_in_slices(pos, got));
      auto p = ormek_chain_log::block::from_msgpack_sliced(pos);
      ASSERT_TRUE(p.ok()) << p.error().message;
      EXPECT_EQ(*p, b);
    }
  }
}

// Cut and damaged bodies: the sliced reader's answer is the serial reader's, the refusal
// text included, wherever the cut or the damage falls.
TEST(BlockForms, SlicedReaderAnswersDamagedBodiesAsTheSerialOne) {
  const auto body = ormek_chain_log::block::to_msgpack_named(block_of(6000, 3000, 77));
  ASSERT_GE(body.size(), size_t(512) << 10);
  auto same = [&](const vesk_core::Bytes& in, const std::string& what) {
    auto serial = ormek_chain_log::block::from_msgpack(in);
    auto sliced = ormek_chain_log::block::from_msgpack_sliced(in);
    EXPECT_EQ(serial.ok(), sliced.ok()) << what;
    if (serial.ok() && sliced.ok()) {
      EXPECT_EQ(*serial, *sliced) << what;
    } else if (!serial.ok() && !sliced.ok()) {
      EXPECT_EQ(serial.error().message, sliced.error().message) << what;
    }
    return serial.ok();
  };
  std::mt19937_64 rng(5);
  for (int i = 0; i < 40; ++i) {
    const size_t at = i < 4 ? body.size() - size_t(i) - 1 : rng() % body.size();
    same(vesk_core::Bytes(body.begin(), body.begin() + long(at)), "cut at " + std::to_string(at));
  }
  const uint8_t values[] = {0x00, 0x7f, 0x81, 0x8f, 0x9f, 0xa6, 0xc1, 0xcc, 0xdc, 0xdd, 0xde, 0xff};
  int kept = 0, refused = 0;
  for (int i = 0; i < 160; ++i) {
    auto in = body;
    const size_t at = rng() % body.size();
    in[at] = i % 2 ? uint8_t(rng()) : values[size_t(i / 2) % std::size(values)];
    (same(in, "byte " + std::to_string(at) + " = " + std::to_string(in[at])) ? kept : refused)++;
  }
  EXPECT_GT(kept, 0);  // a changed byte of a byte array keeps the body readable
  EXPECT_GT(refused, 0);
}

// A body whose bytes hold, inside one element (a proof given as bin, which readers take
// for a byte array), many copies of a mutation's and an event's MessagePack and of the
// events' key and head: the scan's stretches that start inside it begin at those false
// elements, the pass in order scans them again from the true boundary, and the Block is
// the serial reader's, read on the pool.
TEST(BlockForms, SlicedReaderIsNotMisledByElementsInsideAnElement) {
  Block b = block_of(12000, 6000, 91);
  ormek_state::StateMutation fake = b.transition.mutations[0];
  const auto fake_mut = vesk_codec::to_msgpack(fake, vesk_codec::Form::Named);
  const auto fake_event = vesk_codec::to_msgpack(b.events[0], vesk_codec::Form::Named);
  std::vector<uint8_t> proof;
  const uint8_t key[] = {0xa6, 'e', 'v', 'e', 'n', 't', 's', 0xdc, 0x00, 0x05};
  while (proof.size() < (size_t(900) << 10)) {
    proof.insert(proof.end(), fake_mut.begin(), fake_mut.end());
    proof.insert(proof.end(), fake_event.begin(), fake_event.end());
    proof.insert(proof.end(), std::begin(key), std::end(key));
  }
  auto& spend = b.transition.mutations[b.transition.mutations.size() / 3].emplace<ormek_state::ShieldedSpend>();
  spend.proof = proof;
  const auto named = ormek_chain_log::block::to_msgpack_named(b);
  // The proof as bin (c6, a 32-bit length, the bytes) in place of its array of integers.
  vesk_core::Bytes ints;
  {
    vesk_codec::Sink s(ints);
    vesk_codec::MpWriter w(s, vesk_codec::Form::Named);
    w.str("proof");
    w.byte_array(proof);
  }
  auto at = std::search(named.begin(), named.end(), ints.begin(), ints.end());
  ASSERT_NE(at, named.end());
  vesk_core::Bytes body(named.begin(), at);
  const uint8_t head[] = {0xa5, 'p', 'r', 'o', 'o', 'f', 0xc6, uint8_t(proof.size() >> 24), uint8_t(proof.size() >> 16),
                          uint8_t(proof.size() >> 8), uint8_t(proof.size())};
  body.insert(body.end(), std::begin(head), std::end(head));
  body.insert(body.end(), proof.begin(), proof.end());
  body.insert(body.end(), at + long(ints.size()), named.end());
  auto serial = ormek_chain_log::block::from_msgpack(body);
  ASSERT_TRUE(serial.ok()) << serial.error().message;
  ASSERT_EQ(*serial, b);
  Block got;
  ASSERT_TRUE(ormek_chain_log::block::read_msgpack_in_slices(body, got));
  EXPECT_EQ(got, b);
}

TEST(BlockForms, ReadersRejectWrongShapes) {
  Block b = seeded_block(3, 2);
  auto pos = ormek_chain_log::block::to_msgpack_positional(b);
  auto two = pos;
  two[0] = 0x92;
  auto r = ormek_chain_log::block::from_msgpack(two);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("invalid length 2, expected struct Block with 3 elements"), std::string::npos)
      << r.error().message;
  auto json = ormek_chain_log::block::to_json(b);
  std::string text(json.begin(), json.end());
  EXPECT_EQ(text.rfind("{\"header\":{", 0), 0u);
  std::string no_events = text.substr(0, text.rfind(",\"events\"")) + "}";
  auto e = ormek_chain_log::block::from_json(vesk_core::as_bytes(no_events));
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().message.find("missing field `events`"), std::string::npos) << e.error().message;
}

TEST(Records, EachFormRoundTripsAndCarriesItsMarker) {
  Block b = seeded_block(77, 3);
  struct Case {
    const char* json;
    const char* v1;
    uint8_t first, second;
  } cases[] = {{nullptr, nullptr, 0xB5, 2}, {nullptr, "1", 0xB5, 1}, {"1", nullptr, '{', '"'}, {"1", "1", '{', '"'},
               {"true", "01", 0xB5, 2}, {" 1", nullptr, 0xB5, 2}};
  for (const auto& c : cases) {
    ScopedEnv j("ORMEK_CHAINLOG_JSON", c.json), v("ORMEK_CHAINLOG_V1", c.v1);
    auto rec = encode_record(b);
    ASSERT_TRUE(rec.ok());
    EXPECT_EQ((*rec)[0], c.first) << (c.json ? c.json : "-") << "/" << (c.v1 ? c.v1 : "-");
    EXPECT_EQ((*rec)[1], c.second);
    auto back = decode_record(*rec);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, b);
    EXPECT_EQ(ormek_record::probe_height(*rec), std::optional<uint64_t>(77));
  }
}

// The header read from the front of a record: the header of every framed form, without
// the rest; JSON and a body that does not start with its header need the whole body; a
// damaged front is refused.
TEST(Records, HeaderFromTheFrontAlone) {
  using ormek_chain_log::chain_log::RecordHeader;
  using ormek_chain_log::chain_log::record_header;
  Block b = seeded_block(77, 3);
  for (const char* v1 : {static_cast<const char*>(nullptr), "1"}) {
    ScopedEnv v("ORMEK_CHAINLOG_V1", v1);
    auto rec = encode_record(b);
    ASSERT_TRUE(rec.ok());
    auto h = record_header(*rec);
    ASSERT_EQ(h.kind, RecordHeader::Kind::Header);
    EXPECT_EQ(*h.header, b.header);
  }
  {
    ScopedEnv j("ORMEK_CHAINLOG_JSON", "1");
    EXPECT_EQ(record_header(*encode_record(b)).kind, RecordHeader::Kind::Whole);
  }
  // A named body whose keys start with `events`: only the whole body can tell.
  vesk_core::Bytes body{0x83, 0xA6, 'e', 'v', 'e', 'n', 't', 's', 0x90};
  auto other = ormek_chain_log::chain_log::record_v2_from_body(body, 1);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(record_header(*other).kind, RecordHeader::Kind::Whole);
  // A payload cut inside its frame's header shows nothing yet (the whole read refuses it);
  // one that is no zstd frame at all is refused at once.
  vesk_core::Bytes cut = *other;
  cut.resize(ormek_record::kFrameHeaderSize + 3);
  EXPECT_EQ(record_header(cut).kind, RecordHeader::Kind::Whole);
  EXPECT_FALSE(decode_record(cut));
  vesk_core::Bytes junk(other->begin(), other->begin() + ormek_record::kFrameHeaderSize);
  junk.resize(junk.size() + 100, 0);
  EXPECT_EQ(record_header(junk).kind, RecordHeader::Kind::Refused);
  EXPECT_EQ(record_header(vesk_core::Bytes{0xB5, 2}).kind, RecordHeader::Kind::Refused);
}

TEST(Records, DecodeEdgeCases) {
  Block b = seeded_block(9, 4);
  auto v2 = *encode_record(b);
  auto json = ormek_chain_log::block::to_json(b);
  auto with = [&](std::string tail) {
    auto j = json;
    j.insert(j.end(), tail.begin(), tail.end());
    return j;
  };
  auto height_changed = v2;
  height_changed[2] ^= 0x55;
  auto truncated = v2;
  truncated.resize(v2.size() - 3);
  struct Case {
    const char* name;
    vesk_core::Bytes bytes;
    bool decodes;
  } cases[] = {
      {"empty", {}, false},
      {"marker only", {0xB5}, false},
      {"nine bytes", vesk_core::Bytes(v2.begin(), v2.begin() + 9), false},
      {"json + spaces and newline", with("  \n\r\t"), true},
      {"json + x", with(" x"), false},
      {"height bytes changed", height_changed, true},
      {"truncated payload", truncated, false},
      {"other first byte", {0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, false},
  };
  ::testing::internal::CaptureStderr();
  for (auto& c : cases) {
    auto d = decode_record(c.bytes);
    EXPECT_EQ(d.has_value(), c.decodes) << c.name;
    if (d) {
      EXPECT_EQ(*d, b) << c.name;
    }
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(Records, NewerVersionWarnsOncePerMinute) {
  auto v3 = *encode_record(seeded_block(1, 5));
  v3[1] = 3;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(decode_record(v3).has_value());
  EXPECT_FALSE(decode_record(v3).has_value());
  auto v0 = v3;
  v0[1] = 0;
  EXPECT_FALSE(decode_record(v0).has_value());
  std::string err = ::testing::internal::GetCapturedStderr();
  // Only the first of the three prints inside the minute.
  EXPECT_EQ(err,
            "\xE2\x9B\x94 block record in body format v3, newer than this binary understands (max v2) \xE2\x80\x94 this "
            "node must be UPGRADED to keep following the chain\n");
}

TEST(Records, V1StreamOfSeveralFramesDecodesAndOversizeFails) {
  Block b = seeded_block(5, 6);
  ScopedEnv v("ORMEK_CHAINLOG_V1", "1");
  auto rec = *encode_record(b);
  ASSERT_EQ(rec[1], 1);
  // A stream cut inside its frame fails.
  auto cut = rec;
  cut.resize(rec.size() - 1);
  EXPECT_FALSE(decode_record(cut).has_value());
  // The body in one raw block, then an empty last block, in a frame stating its size: it
  // decodes when the size is the body's and fails when the frame states more (1 MiB more:
  // more than the first output buffer, so the frame is read piece by piece).
  vesk_core::Bytes body(ZSTD_getFrameContentSize(rec.data() + 10, rec.size() - 10));
  ASSERT_EQ(ZSTD_decompress(body.data(), body.size(), rec.data() + 10, rec.size() - 10), body.size());
  auto framed = [&](uint32_t stated) {
    vesk_core::Bytes out(rec.begin(), rec.begin() + 10);
    const uint32_t raw = uint32_t(body.size()) << 3;
    const uint8_t head[] = {0x28, 0xb5, 0x2f, 0xfd, 0x80, 0x58, uint8_t(stated), uint8_t(stated >> 8),
                            uint8_t(stated >> 16), uint8_t(stated >> 24), uint8_t(raw), uint8_t(raw >> 8),
                            uint8_t(raw >> 16)};
    out.insert(out.end(), std::begin(head), std::end(head));
    out.insert(out.end(), body.begin(), body.end());
    for (uint8_t x : {0x01, 0x00, 0x00}) out.push_back(x);
    return out;
  };
  auto exact = decode_record(framed(uint32_t(body.size())));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(*exact, b);
  EXPECT_FALSE(decode_record(framed(uint32_t(body.size()) + (1u << 20))).has_value());
}
