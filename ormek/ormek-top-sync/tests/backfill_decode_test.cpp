// Backfill answer shapes, body limits, height spans, the producer gate on every ingest road
// and the target rule.
#include <gtest/gtest.h>

#include "ingest_support.hpp"
#include "ormek_header/pages.hpp"
#include "ormek_record/compress.hpp"
#include "ormek_record/record.hpp"
#include "ormek_top_sync/block_sync/verify.hpp"
#include "vesk_codec/json_value.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/ed25519.hpp"

#include <thread>

namespace v = ormek_top_sync::block_sync::verify;
using namespace sv_test;
using vesk_core::Bytes;
using vesk_core::ByteSpan;

namespace {

struct Logged {
  std::vector<std::string> lines;
  v::LogFn fn() {
    return [this](std::string l) { lines.push_back(std::move(l)); };
  }
};

Bytes json_answer(const std::vector<std::string>& values) {
  std::string s = "{\"blocks\":[";
  for (size_t i = 0; i < values.size(); ++i) s += (i ? "," : "") + values[i];
  return as_bytes_of(s + "]}");
}

}  // namespace

TEST(BackfillDecode, AnswerShapes) {
  const auto chain = gated_chain(1, 3);
  const Bytes v1 = ormek_header::encode_v1_header_page(chain);
  const Bytes legacy = ormek_header::encode_legacy_header_page(chain);
  Bytes corrupt_v = tagged('V', as_bytes_of("not a zstd frame at all"));
  Bytes eight_v = as_bytes_of("VRMEKB1");
  eight_v.push_back(0);
  Bytes busy = as_bytes_of("ORMEKB1");
  busy.push_back(0);
  Bytes busy_plus = busy;
  busy_plus.push_back(0);
  struct Case {
    const char* name;
    Bytes bytes;
    size_t headers;
    std::string line;  // "" for no log line
  };
  const std::vector<Case> cases = {
      {"busy reply", busy, 0, ""},
      {"busy reply and one more byte", busy_plus, 0, "[p2p-sync] resp: unparseable (9 bytes)"},
      {"8 bytes from 'V'", eight_v, 0, "[p2p-sync] resp: bad header page (tag Some('V'), 8 B)"},
      {"empty", {}, 0, "[p2p-sync] resp: unparseable (0 bytes)"},
      {"corrupt 'V'", corrupt_v, 0,
       "[p2p-sync] resp: bad header page (tag Some('V'), " + std::to_string(corrupt_v.size()) + " B)"},
      {"skeleton 'S'", tagged('S', v1), 0,
       "[p2p-sync] resp: unparseable (" + std::to_string(v1.size() + 1) + " bytes)"},
      {"'H' legacy page", tagged('H', legacy), 3, ""},
      {"'V' zstd v1 page", tagged('V', zstd_of(v1)), 3, ""},
      {"'Z' zstd legacy page", tagged('Z', zstd_of(legacy)), 3, ""},
      {"'H' legacy page cut short", tagged('H', ByteSpan(legacy).first(legacy.size() - 1)), 0,
       "[p2p-sync] resp: bad header page (tag Some('H'), " + std::to_string(legacy.size()) + " B)"},
      {"JSON answer", json_answer({"{\"header\":" + header_json(chain[0]) + "}"}), 1, ""},
  };
  for (const auto& c : cases) {
    Logged log;
    const auto got = v::decode_backfill_headers(c.bytes, log.fn());
    EXPECT_EQ(got.size(), c.headers) << c.name;
    if (c.line.empty()) {
      EXPECT_TRUE(log.lines.empty()) << c.name;
    } else {
      ASSERT_EQ(log.lines.size(), 1u) << c.name;
      EXPECT_EQ(log.lines[0], c.line) << c.name;
    }
    if (c.headers == 3) {
      EXPECT_EQ(got[2].height, 3u) << c.name;
      EXPECT_EQ(got[2].parent_hash, chain[1].hash()) << c.name;
    }
  }
}

TEST(BackfillDecode, BodyLimitIsSixtyFourMebibytes) {
  const Bytes exact(v::kMaxBodyBytes, 'a');
  const Bytes over(v::kMaxBodyBytes + 1, 'a');
  auto a = v::zstd_decompress_body(zstd_of(exact));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->size(), v::kMaxBodyBytes);
  EXPECT_FALSE(v::zstd_decompress_body(zstd_of(over)).has_value());
  // Truncated and corrupt frames.
  auto small = zstd_of(as_bytes_of(std::string(5000, 'x') + "tail"));
  EXPECT_FALSE(v::zstd_decompress_body(ByteSpan(small).first(small.size() - 3)).has_value());
  EXPECT_FALSE(v::zstd_decompress_body({}).has_value());
  auto ok = v::zstd_decompress_body(small);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 5004u);
  // A frame stating 8 MiB (window 2 MiB) that gives 32 zeros, its last block empty; the
  // same blocks stating 32 bytes decode.
  const Bytes short_of_stated = {0x28, 0xb5, 0x2f, 0xfd, 0x80, 0x58, 0x00, 0x00, 0x80,
                                 0x00, 0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00};
  EXPECT_FALSE(v::zstd_decompress_body(short_of_stated).has_value());
  Bytes stated_32 = short_of_stated;
  stated_32[6] = 32;
  stated_32[8] = 0;
  auto as_stated = v::zstd_decompress_body(stated_32);
  ASSERT_TRUE(as_stated.has_value());
  EXPECT_EQ(*as_stated, Bytes(32, 0));
}

TEST(BackfillDecode, GossipFrameInflation) {
  Bytes scratch;
  const Bytes plain = as_bytes_of("{\"a\":1}");
  auto same = v::inflate_gossip_frame(plain, scratch);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->data(), plain.data());  // not copied
  auto z = tagged('Z', zstd_of(plain));
  auto out = v::inflate_gossip_frame(z, scratch);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(Bytes(out->begin(), out->end()), plain);
  EXPECT_FALSE(v::inflate_gossip_frame(as_bytes_of("Zjunk"), scratch).has_value());
  EXPECT_TRUE(v::inflate_gossip_frame({}, scratch).has_value());
}

TEST(BackfillDecode, JsonValuesAndHeightSpans) {
  const auto chain = gated_chain(5, 6);
  std::string str_height = header_json(chain[1]);
  const auto pos = str_height.find("\"height\":6");
  ASSERT_NE(pos, std::string::npos);
  str_height.replace(pos, 10, "\"height\":\"7\"");
  const Bytes answer = json_answer({"{\"header\":" + header_json(chain[0]) + "}", "{\"other\":1}",
                                    "{\"header\":" + str_height + "}", "[1,2]"});
  const auto got = v::decode_backfill_headers(answer);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], chain[0]);
  EXPECT_EQ(v::max_header_height(answer), 5u);
  EXPECT_EQ(v::header_height_range(answer), (std::pair<uint64_t, uint64_t>{5, 5}));

  const Bytes page = tagged('H', ormek_header::encode_legacy_header_page(gated_chain(10, 14)));
  EXPECT_EQ(v::max_header_height(page), 14u);
  EXPECT_EQ(v::header_height_range(page), (std::pair<uint64_t, uint64_t>{10, 14}));
  Bytes busy = as_bytes_of("ORMEKB1");
  busy.push_back(0);
  for (const Bytes& none : {Bytes{}, busy, as_bytes_of("{"), json_answer({}), tagged('V', as_bytes_of("x"))}) {
    EXPECT_FALSE(v::max_header_height(none).has_value());
    EXPECT_FALSE(v::header_height_range(none).has_value());
  }
  // Heights as digits only.
  for (const char* bad : {"1.0", "1e3", "-0", "18446744073709551616", "01x"}) {
    EXPECT_FALSE(v::json_u64(vesk_codec::JsonValue::number(bad)).has_value()) << bad;
  }
  EXPECT_EQ(v::json_u64(vesk_codec::JsonValue::number("18446744073709551615")), UINT64_MAX);
}

TEST(BackfillDecode, VerifyKeepsOnlyWhatTheGateAdmits) {
  auto chain = gated_chain(1, 4);
  chain[1].producer.fill(0x11);       // not pinned
  chain[2].network_id[0] ^= 1;        // fails precheck
  const auto gate = test_gate();
  const auto kept = v::decode_verify_backfill(tagged('V', zstd_of(ormek_header::encode_v1_header_page(chain))), gate);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].height, 1u);
  EXPECT_EQ(kept[1].height, 4u);
  // A gate with no rule (the process's until the session installs one) refuses all.
  EXPECT_TRUE(v::decode_verify_backfill(tagged('V', zstd_of(ormek_header::encode_v1_header_page(gated_chain(1, 2)))),
                                        ormek_pipeline::chain::ProducerGate{})
                  .empty());
}

// The checked headers as each header's own check gives them (no memo, no batch).
std::vector<sv_test::OrmekBlockHeaderV0> admitted_one_by_one(ByteSpan bytes,
                                                             const ormek_pipeline::chain::ProducerGate& gate) {
  std::vector<sv_test::OrmekBlockHeaderV0> out;
  for (auto& h : v::decode_backfill_headers(bytes, [](std::string) {}))
    if (v::header_admitted(h, gate)) out.push_back(std::move(h));
  return out;
}

// One decode of an answer gives what the two walks over it gave: the admitted headers and
// the heights its bytes carry (a JSON value whose header does not decode still counts).
TEST(BackfillDecode, OneDecodeGivesTheCheckedHeadersAndTheRange) {
  auto chain = gated_chain(20, 24);
  chain[2].producer.fill(0x11);  // refused
  Bytes busy = as_bytes_of("ORMEKB1");
  busy.push_back(0);
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"'V' page", tagged('V', zstd_of(ormek_header::encode_v1_header_page(chain)))},
      {"'H' page", tagged('H', ormek_header::encode_legacy_header_page(chain))},
      {"'V' page of one refused header", tagged('V', zstd_of(ormek_header::encode_v1_header_page({chain[2]})))},
      {"JSON with a value that is not a header",
       json_answer({"{\"header\":" + header_json(chain[0]) + "}", "{\"header\":{\"height\":24}}"})},
      {"busy", busy},
      {"empty", {}},
      {"corrupt 'V'", tagged('V', as_bytes_of("x"))},
      {"empty JSON", json_answer({})},
  };
  const auto gate = test_gate();
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    std::vector<std::string> one, two;
    const auto got = v::decode_verify_backfill_ranged(bytes, gate, [&](std::string l) { one.push_back(l); });
    EXPECT_EQ(got.headers, admitted_one_by_one(bytes, gate));
    ASSERT_EQ(got.ids.size(), got.headers.size());
    for (size_t i = 0; i < got.ids.size(); ++i) EXPECT_EQ(got.ids[i], got.headers[i].hash());
    EXPECT_EQ(got.range, v::header_height_range(bytes));
    (void)v::decode_backfill_headers(bytes, [&](std::string l) { two.push_back(l); });
    EXPECT_EQ(one, two);  // the same log lines, once
  }
}

// Admits every producer, under pins of its own.
class AnyProducer final : public ormek_pipeline::ProducerRule {
 public:
  vesk_core::Result<void, std::string> admit(const ormek_header::OrmekBlockHeaderV0&,
                                             const vesk_core::Hash32&) const override {
    return {};
  }
  bool allows(const vesk_core::Hash32&, uint64_t) const override { return true; }
  const vesk_core::Hash32& digest() const override { return digest_; }

 private:
  vesk_core::Hash32 digest_ = [] {
    vesk_core::Hash32 d{};
    d.fill(7);
    return d;
  }();
};

// Pages that overlap one checked before keep exactly what checking every header again
// would keep: an equal header is settled, a different one at a seen height is checked,
// and another rule (or none) never takes the earlier verdicts.
TEST(BackfillDecode, OverlappingPagesGetTheVerdictsOfTheirOwnHeaders) {
  const auto gate = test_gate();
  const auto first = gated_chain(300, 309);
  const auto page = [](const std::vector<sv_test::OrmekBlockHeaderV0>& hs) {
    return tagged('V', zstd_of(ormek_header::encode_v1_header_page(hs)));
  };
  ASSERT_EQ(v::decode_verify_backfill(page(first), gate).size(), 10u);
  auto second = gated_chain(305, 314, first[4].hash());
  ASSERT_EQ(second[0], first[5]);
  second[2] = gated_header(307, first[6].hash(), false);  // same height, refused producer
  second[3] = gated_header(308, first[7].hash(), true, 9);  // same height, another admitted header
  second[4].network_id[0] ^= 1;                             // 309 altered: fails precheck
  const auto kept = v::decode_verify_backfill(page(second), gate);
  EXPECT_EQ(kept, admitted_one_by_one(page(second), gate));
  ASSERT_EQ(kept.size(), 8u);
  EXPECT_EQ(kept[0], first[5]);
  EXPECT_EQ(kept[2], second[3]);
  // The same pages under another rule and under none.
  ormek_pipeline::chain::ProducerGate foreign;
  foreign.rule = std::make_shared<AnyProducer>();
  auto others = gated_chain(300, 302);
  for (auto& h : others) h.producer.fill(0x33);
  EXPECT_EQ(v::decode_verify_backfill(page(others), foreign).size(), 3u);
  EXPECT_TRUE(v::decode_verify_backfill(page(others), gate).empty());
  EXPECT_TRUE(v::decode_verify_backfill(page(first), ormek_pipeline::chain::ProducerGate{}).empty());
  // A second object of the same rule is a rule of its own here.
  EXPECT_EQ(v::decode_verify_backfill(page(first), test_gate()).size(), 10u);
}

namespace ed = vesk_sqisign::ed25519;

// Admits an Ed25519Hot header of one key whose signature verifies.
class SignedByOneKey final : public ormek_pipeline::ProducerRule {
 public:
  explicit SignedByOneKey(const vesk_core::Hash32& key) : key_(key) { digest_.fill(0x5d); }
  vesk_core::Result<void, std::string> admit(const ormek_header::OrmekBlockHeaderV0& h,
                                             const vesk_core::Hash32&) const override {
    if (h.producer != key_) return vesk_core::Err(std::string("producer not pinned"));
    if (auto e = h.verify_producer_sig()) return vesk_core::Err(e->to_string());
    return {};
  }
  bool allows(const vesk_core::Hash32& p, uint64_t) const override { return p == key_; }
  const vesk_core::Hash32& digest() const override { return digest_; }

 private:
  vesk_core::Hash32 key_, digest_{};
};

ed::KeyPair seeded_key(uint8_t b) {
  ed::Seed seed{};
  seed.fill(b);
  return ed::keypair_from_seed(seed);
}

void sign_with(sv_test::OrmekBlockHeaderV0& h, const ed::KeyPair& key) {
  h.producer = key.public_key;
  const auto sig = ed::sign(key, h.signing_bytes());
  h.producer_sig.bytes.assign(sig.begin(), sig.end());
}

// The lanes' road hashes each header once and checks it with that id: every kept header
// comes with exactly its own id, whether checked now or settled by an earlier page, and a
// forged header (a signature byte flipped, a signed field changed, another key's signature)
// is refused on the pool as one by one, also at a height an earlier page had admitted.
// Two lanes at once get the same answer.
TEST(BackfillDecode, EachKeptHeaderComesWithItsOwnIdAndForgeriesAreRefused) {
  const auto key = seeded_key(0x21), other = seeded_key(0x22);
  ormek_pipeline::chain::ProducerGate gate;
  gate.rule = std::make_shared<SignedByOneKey>(key.public_key);
  std::vector<sv_test::OrmekBlockHeaderV0> chain;
  vesk_core::Hash32 parent{};
  for (uint64_t h = 700; h < 740; ++h) {  // 16 or more: checked on the pool
    chain.push_back(good_header(h, parent));
    sign_with(chain.back(), key);
    parent = chain.back().hash();
  }
  auto forged = chain;
  forged[5].producer_sig.bytes[9] ^= 0x01;
  forged[17].timestamp_ms += 1;  // signed field changed, signature kept
  sign_with(forged[30], other);
  const auto page = [](const std::vector<sv_test::OrmekBlockHeaderV0>& hs) {
    return tagged('V', zstd_of(ormek_header::encode_v1_header_page(hs)));
  };
  auto ids_are_their_own = [](const v::CheckedAnswer& got) {
    ASSERT_EQ(got.ids.size(), got.headers.size());
    for (size_t i = 0; i < got.headers.size(); ++i) EXPECT_EQ(got.ids[i], got.headers[i].hash()) << i;
  };
  // Forged first, so that nothing of it was settled before.
  const auto bad = v::decode_verify_backfill_ranged(page(forged), gate);
  ids_are_their_own(bad);
  EXPECT_EQ(bad.headers, admitted_one_by_one(page(forged), gate));
  ASSERT_EQ(bad.headers.size(), chain.size() - 3);
  for (const auto& h : bad.headers) EXPECT_TRUE(h.height != 705 && h.height != 717 && h.height != 730) << h.height;
  // The genuine page, checked and then settled by comparison; the forged one again after it.
  for (int round = 0; round < 2; ++round) {
    const auto good = v::decode_verify_backfill_ranged(page(chain), gate);
    ids_are_their_own(good);
    EXPECT_EQ(good.headers, chain);
  }
  const auto again = v::decode_verify_backfill_ranged(page(forged), gate);
  ids_are_their_own(again);
  EXPECT_EQ(again.headers, bad.headers);
  // Two lanes at once, on overlapping pages.
  v::CheckedAnswer a, b;
  std::thread ta([&] { a = v::decode_verify_backfill_ranged(page(forged), gate); });
  std::thread tb([&] { b = v::decode_verify_backfill_ranged(page(chain), gate); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.headers, bad.headers);
  EXPECT_EQ(b.headers, chain);
  ids_are_their_own(a);
  ids_are_their_own(b);
}

TEST(BackfillDecode, IngestBytesStoresOnlyAdmittedHeaders) {
  StoreDir dir;
  auto store = dir.open();
  auto chain = gated_chain(0, 5);
  chain[3].producer.fill(0x11);  // a foreign producer's header is never stored
  const auto gate = test_gate();
  const Bytes page = tagged('V', zstd_of(ormek_header::encode_v1_header_page(chain)));
  // 0..2 go in; 4 and 5 no longer link to a stored parent and the store refuses them.
  EXPECT_EQ(v::ingest_backfill_bytes(page, store, gate), 3u);
  EXPECT_TRUE(store.has_height(2));
  EXPECT_FALSE(store.has_height(3));
  EXPECT_FALSE(store.has_height(4));
  EXPECT_EQ(v::ingest_backfill_bytes(page, store, ormek_pipeline::chain::ProducerGate{}), 0u);
}

TEST(BackfillDecode, TargetRule) {
  struct Case {
    uint64_t tip, oracle, h, want;
  };
  const Case cases[] = {
      {0, 0, 5'000'000, 5'000'000},    {1'000, 0, 5'000'000, 1'000},       {1'000, 0, 2'001'000, 2'001'000},
      {1'000, 0, 2'001'001, 1'000},    {0, 100, 65'636, 65'636},           {0, 100, 65'637, 0},
      {500, 100, 400, 500},            {UINT64_MAX - 5, 0, UINT64_MAX, UINT64_MAX},
      {0, UINT64_MAX - 1, UINT64_MAX, UINT64_MAX},
  };
  for (const auto& c : cases) {
    uint64_t tip = c.tip;
    EXPECT_EQ(v::raise_network_tip(tip, c.oracle, c.h), c.want != c.tip);
    EXPECT_EQ(tip, c.want) << c.tip << " " << c.oracle << " " << c.h;
  }
}

class IngestTest : public ::testing::Test {
 protected:
  StoreDir dir;
  ormek_block_store::BlockStore store = dir.open();
  std::mutex mu;
  FakeState state;
  FakeNet net;
  v::NewBlocks fresh;
  ormek_pipeline::chain::ProducerGate gate = test_gate();
};

TEST_F(IngestTest, NewHeaderUpdatesStateProgressAndList) {
  const auto chain = gated_chain(0, 1);
  ASSERT_TRUE(v::ingest_header(chain[0], store, mu, state, net, fresh, gate));
  ASSERT_TRUE(v::ingest_header(chain[1], store, mu, state, net, fresh, gate));
  EXPECT_EQ(state.headers_ingested, 2u);
  EXPECT_EQ(state.synced_to, store.synced);
  EXPECT_EQ(state.contiguous_to, store.synced);
  EXPECT_EQ(state.network_tip, 1u);
  const std::string hex = vesk_core::hex_encode(ByteSpan(chain[1].hash()));
  EXPECT_EQ(state.last_hash, hex);
  ASSERT_EQ(net.progress.size(), 2u);
  EXPECT_EQ(net.progress[1].hash, hex);
  EXPECT_EQ(net.progress[1].tip, 1u);
  EXPECT_EQ(net.progress[1].best, 1u);
  auto rows = fresh.drain();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].hash_hex, hex);
  // Again: not new, the target may still move.
  state.network_tip = 0;
  EXPECT_FALSE(v::ingest_header(chain[1], store, mu, state, net, fresh, gate));
  EXPECT_EQ(state.network_tip, 1u);
  EXPECT_EQ(net.progress.size(), 2u);
}

TEST_F(IngestTest, RefusedHeaderIsNotStoredAndMovesNothing) {
  auto forged = gated_header(0, {}, /*pinned=*/false);
  EXPECT_FALSE(v::ingest_header(forged, store, mu, state, net, fresh, gate));
  EXPECT_FALSE(store.has_height(0));
  EXPECT_EQ(state.network_tip, 0u);
  EXPECT_EQ(state.updated_at, std::chrono::steady_clock::time_point{});
  EXPECT_TRUE(net.progress.empty());
}

TEST_F(IngestTest, RecordsAndBlockValues) {
  const auto chain = gated_chain(0, 2);
  // JSON record.
  const Bytes rec = as_bytes_of("{\"header\":" + header_json(chain[0]) + ",\"transition\":{\"x\":[1,{}]}}");
  EXPECT_TRUE(v::ingest_record(rec, store, mu, state, net, fresh, gate));
  Bytes b5_short = {0xB5, 1, 0, 0, 0, 0, 0, 0, 0};
  Bytes b5_v3 = {0xB5, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0x28};
  EXPECT_FALSE(v::ingest_record(b5_short, store, mu, state, net, fresh, gate));
  EXPECT_FALSE(v::ingest_record(b5_v3, store, mu, state, net, fresh, gate));
  EXPECT_FALSE(v::ingest_record({}, store, mu, state, net, fresh, gate));

  using JV = vesk_codec::JsonValue;
  JV only_json = JV::object();
  only_json.members["header_json"] = JV::string(header_json(chain[1]));
  EXPECT_TRUE(v::ingest_block_value(only_json, store, mu, state, net, fresh, gate));
  JV json_obj = JV::object();
  json_obj.members["header_json"] = vesk_codec::to_json_value(chain[2]);
  EXPECT_FALSE(v::ingest_block_value(json_obj, store, mu, state, net, fresh, gate));
  JV bad_header = JV::object();
  bad_header.members["header"] = JV::u64(3);
  bad_header.members["header_json"] = JV::string(header_json(chain[2]));
  EXPECT_FALSE(v::ingest_block_value(bad_header, store, mu, state, net, fresh, gate));
  EXPECT_FALSE(store.has_height(2));
  EXPECT_EQ(state.headers_ingested, 2u);
}

TEST(NewBlocksList, KeepsTheNewestTenThousand) {
  v::NewBlocks list;
  for (uint64_t i = 0; i <= v::kNewBlocksCap; ++i) {
    ormek_block_store::StoredBlock b;
    b.header.height = i;
    list.push(std::move(b));
  }
  EXPECT_EQ(list.size(), v::kNewBlocksCap);
  auto rows = list.drain();
  EXPECT_EQ(rows.front().header.height, 1u);
  EXPECT_EQ(rows.back().header.height, v::kNewBlocksCap);
  EXPECT_EQ(list.size(), 0u);
}
