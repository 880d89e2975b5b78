/*
 * Checks the JSON, MessagePack and leaf-hash encodings of OrmekEvent against fixed bytes and
 * against each other. The shared samples are compared with stored known answers, then sent through
 * JSON and both MessagePack forms and back. The remaining tests build single events by hand and
 * pin exact byte prefixes or JSON fragments, so a change of layout fails even when encoder and
 * decoder still agree.
 */
#include <gtest/gtest.h>

#include "ormek_events/event_codec.hpp"
#include "samples.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_events {
namespace {

using test::B;
using test::str;
using vesk_codec::Form;

TEST(EventEncoding, MatchesIndependentKnownAnswers) {
  auto vectors = test::load_vectors(std::string(ORMEK_TEST_DIR) + "/data/canonical_events.txt");
  auto events = test::sample_events();
  // Must stop the test here: the loop indexes vectors by event position, and a vector file that
  // could not be opened loads as an empty list.
  ASSERT_EQ(vectors.size(), events.size());
  bool kinds[kEventKindCount] = {};
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(vectors[i].kind);
    EXPECT_EQ(event_kind_name(events[i].kind()), vectors[i].kind);
    EXPECT_EQ(str(OrmekEvent::encode(events[i])), vectors[i].json);
    EXPECT_EQ(vesk_core::hex_encode(OrmekEvent::leaf_hash(events[i])), vectors[i].blake3_hex);
    kinds[size_t(events[i].kind())] = true;
  }
  // A kind without a sample leaves its slot false, so a new event kind fails here until it gets a
  // sample and a vector line.
  for (bool k : kinds) EXPECT_TRUE(k);
}

TEST(EventEncoding, EveryVariantRoundTripsEveryForm) {
  for (const OrmekEvent& e : test::sample_events()) {
    SCOPED_TRACE(event_kind_name(e.kind()));
    Bytes json = OrmekEvent::encode(e);
    EXPECT_EQ(json, vesk_codec::to_json(e));  // the block's JSON events are the same bytes
    auto from_json = vesk_codec::from_json<OrmekEvent>(json);
    ASSERT_TRUE(from_json) << from_json.error().message;
    EXPECT_EQ(*from_json, e);
    EXPECT_EQ(OrmekEvent::encode(*from_json), json);
    for (Form form : {Form::Named, Form::Positional}) {
      Bytes mp = vesk_codec::to_msgpack(e, form);
      // The decoder is not told the form; it has to recognise named and positional input from the
      // bytes alone.
      auto back = vesk_codec::from_msgpack<OrmekEvent>(mp);
      ASSERT_TRUE(back) << back.error().message;
      EXPECT_EQ(*back, e);
      // Equality of the values is not enough, since the bytes must also come back unchanged.
      EXPECT_EQ(vesk_codec::to_msgpack(*back, form), mp);
    }
  }
}

TEST(EventEncoding, MessagePackLayout) {
  Bytes named = vesk_codec::to_msgpack(OrmekEvent(Send{B(1), B(2), 1, B(0), 0}), Form::Named);
  // 0x86 is a map of six pairs, the kind tag plus Send's five fields. 0xdc 0x00 0x20 opens an
  // array of 32 elements, so a hash is written as single integers and not as a binary blob.
  const uint8_t head[] = {0x86, 0xa4, 'k', 'i', 'n', 'd', 0xa4, 'S', 'e', 'n', 'd', 0xa4, 'f', 'r', 'o', 'm', 0xdc, 0x00, 0x20, 1};
  ASSERT_GE(named.size(), sizeof head);
  EXPECT_TRUE(std::equal(head, head + sizeof head, named.begin()));
  Bytes pos = vesk_codec::to_msgpack(OrmekEvent(Send{B(1), B(2), 1, B(0), 0}), Form::Positional);
  const uint8_t phead[] = {0x96, 0xa4, 'S', 'e', 'n', 'd', 0xdc, 0x00, 0x20, 1};
  EXPECT_TRUE(std::equal(phead, phead + sizeof phead, pos.begin()));

  // The low four bits count the entries: SwapExecuted has seven fields plus the tag, giving 0x88
  // as a map and 0x98 as an array; ValidatorJoined has two, giving 0x83 and 0x93.
  EXPECT_EQ(vesk_codec::to_msgpack(OrmekEvent(SwapExecuted{}), Form::Named)[0], 0x88);
  EXPECT_EQ(vesk_codec::to_msgpack(OrmekEvent(SwapExecuted{}), Form::Positional)[0], 0x98);
  EXPECT_EQ(vesk_codec::to_msgpack(OrmekEvent(ValidatorJoined{}), Form::Named)[0], 0x83);
  EXPECT_EQ(vesk_codec::to_msgpack(OrmekEvent(ValidatorJoined{}), Form::Positional)[0], 0x93);

  // The honour order: named 0x81 "order" name; positional 0x91 name.
  HonorConferred h{OrmekOrder::Elefantordenen, "r", B(1), "c", B(2)};
  std::string n = str(vesk_codec::to_msgpack(OrmekEvent(h), Form::Named));
  // The literal is split after \xae because E is a hexadecimal digit and would otherwise be read
  // as part of the escape.
  EXPECT_NE(n.find(std::string("\xa5order\x81\xa5order\xae" "Elefantordenen", 23)), std::string::npos);
  std::string p = str(vesk_codec::to_msgpack(OrmekEvent(h), Form::Positional));
  EXPECT_NE(p.find(std::string("\x91\xae" "Elefantordenen")), std::string::npos);
  // Named: the order key right after the tag.
  EXPECT_EQ(str(OrmekEvent::encode(h)).substr(0, 60),
            "{\"kind\":\"HonorConferred\",\"order\":{\"order\":\"Elefantordenen\"},");
}

TEST(EventEncoding, ValueForms) {
  // Height is a bare JSON number while amounts are quoted decimal strings, which keeps 128-bit
  // values exact in readers that parse numbers as doubles.
  EXPECT_NE(str(OrmekEvent::encode(MintReward{B(1), 7, 0})).find("\"height\":7,\"amount\":\"0\""), std::string::npos);
  EXPECT_NE(str(OrmekEvent::encode(GaugePushed{B(1), B(2), -5, 1, B(3)})).find("\"value_e6\":\"-5\""),
            std::string::npos);
  EXPECT_NE(str(OrmekEvent::encode(ContractCall{B(1), {9, 8, 7, 6}, 0, B(2)})).find("\"method\":[9,8,7,6],"),
            std::string::npos);
  EXPECT_NE(str(OrmekEvent::encode(MandateClosed{"a\"\\\x01\xC3\xA9", B(2)})).find("\"id\":\"a\\\"\\\\\\u0001\xC3\xA9\""),
            std::string::npos);
}

}  // namespace
}  // namespace ormek_events
