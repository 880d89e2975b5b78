#include <gtest/gtest.h>

#include <map>

#include "ormek_header/header_codec.hpp"
#include "ormek_top_views/ledger_verify.hpp"

namespace lv = ormek_top::ledger_verify;
using ormek_header::OrmekBlockHeaderV0;

namespace {

vesk_core::Bytes filled(size_t n, uint8_t v) { return vesk_core::Bytes(n, v); }

// A header that passes its own check, at `height` on top of `parent`.
OrmekBlockHeaderV0 header_at(uint64_t height, const vesk_core::Hash32& parent) {
  OrmekBlockHeaderV0 h;
  h.version = 0;
  h.network_id = ormek_header::kNetworkG3;
  h.height = height;
  h.parent_hash = parent;
  h.timestamp_ms = 1760000000000ull + height;
  h.nonce_sqisign.bytes = filled(292, static_cast<uint8_t>(height));
  h.vdf_input = ormek_header::vdf_input_from(h.parent_hash, h.nonce_sqisign.bytes);
  h.vdf_proof = {{1, 2}, {}, 5};
  h.difficulty = 1;
  h.sig_scheme = ormek_header::SigScheme::Ed25519Hot;
  h.producer_sig.bytes = filled(64, 9);
  h.shielded_pool_root = vesk_core::Hash32{};
  return h;
}

// A ledger service of `top` linked headers from height 1, with supply and tip answers.
struct Ledger {
  std::map<uint64_t, OrmekBlockHeaderV0> headers;
  uint64_t tip = 0, floor = 1;
  std::string supply = R"({"data":{"native_supply":"+42","pct":1.5,"height":9}})";
  int header_reads = 0;

  void grow(uint64_t top) {
    vesk_core::Hash32 parent{};
    if (!headers.empty()) parent = headers.rbegin()->second.hash();
    for (uint64_t h = headers.empty() ? 1 : headers.rbegin()->first + 1; h <= top; ++h) {
      headers[h] = header_at(h, parent);
      parent = headers[h].hash();
    }
    tip = top;
  }
  lv::Fetch fetch() {
    return [this](const std::string& path) -> std::optional<std::string> {
      if (path == "/v1/supply") return "banner line\n" + supply + "\ntrailer";
      if (path == "/tip") return R"({"header_tip":)" + std::to_string(tip) + R"(,"header_floor":)" + std::to_string(floor) + "}";
      const std::string prefix = "/header?height=";
      if (path.rfind(prefix, 0) == 0) {
        ++header_reads;
        const uint64_t h = std::stoull(path.substr(prefix.size()));
        auto it = headers.find(h);
        if (it == headers.end()) return R"({"found":false})";
        vesk_core::Bytes out;
        ormek_header::header_json::write(it->second, out);
        std::string text(out.begin(), out.end());
        return "HTTP/1.1 200 OK\r\n\r\n" + text.insert(1, R"("found":true,)");
      }
      return std::nullopt;
    };
  }
};

}  // namespace

TEST(LedgerWalk, SupplyReadingTable) {
  struct Case {
    const char* supply;
    bool view;
    unsigned __int128 native;
    double pct;
    uint64_t height;
  } cases[] = {
      {R"({"native_supply":"+42","pct":1.5,"height":9})", true, 42, 1.5, 9},
      {R"({"data":{"native_supply":"42","minted_pct":2.5}})", true, 42, 2.5, 0},
      {R"({"native_supply":"42","pct":"3"})", true, 42, 0, 0},
      {R"({"native_supply":42})", false, 0, 0, 0},
      {R"({"native_supply":"-1"})", false, 0, 0, 0},
      {R"({"native_supply":"+"})", false, 0, 0, 0},
      {R"({"native_supply":"340282366920938463463374607431768211456"})", false, 0, 0, 0},
      {R"({"native_supply":"7","height":-2})", true, 7, 0, 0},
      {"no json here", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Ledger l;
    l.supply = c.supply;
    std::optional<lv::Cursor> cursor;
    auto v = lv::refresh(cursor, l.fetch());
    ASSERT_EQ(v.has_value(), c.view) << c.supply;
    if (!v) continue;
    EXPECT_TRUE(v->native_supply == c.native) << c.supply;
    EXPECT_EQ(v->minted_pct, c.pct) << c.supply;
    EXPECT_EQ(v->height, c.height) << c.supply;
    EXPECT_EQ(v->header_tip, 0u);  // no headers: no walk
    EXPECT_FALSE(v->error);
  }
}

TEST(LedgerWalk, WalksTwoHundredThenOnlyTheNewStretch) {
  Ledger l;
  l.grow(1000);
  std::optional<lv::Cursor> cursor;
  auto v = lv::refresh(cursor, l.fetch());
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->error);
  EXPECT_EQ(v->header_tip, 1000u);
  EXPECT_EQ(v->linked_from, 800u);
  EXPECT_EQ(v->walked, 200u);
  l.grow(1005);
  v = lv::refresh(cursor, l.fetch());
  EXPECT_EQ(v->linked_from, 800u);
  EXPECT_EQ(v->walked, 205u);
}

TEST(LedgerWalk, FloorZeroStopsAtOne) {
  Ledger l;
  l.grow(5);
  l.floor = 0;
  std::optional<lv::Cursor> cursor;
  auto v = lv::refresh(cursor, l.fetch());
  EXPECT_EQ(v->linked_from, 1u);
  EXPECT_EQ(v->walked, 4u);
  EXPECT_EQ(l.header_reads, 5);  // 5 down to 1; height 0 never asked
}

TEST(LedgerWalk, TipFaultsTable) {
  Ledger l;
  l.grow(10);
  l.headers.erase(10);
  std::optional<lv::Cursor> cursor;
  auto v = lv::refresh(cursor, l.fetch());
  EXPECT_EQ(v->error, "tip header #10 unavailable");
  l.grow(10);
  l.headers[10].version = 3;
  v = lv::refresh(cursor, l.fetch());
  EXPECT_EQ(v->error, "precheck failed at tip #10");
  EXPECT_EQ(v->linked_from, 0u);
  EXPECT_FALSE(cursor);
}

TEST(LedgerWalk, MissingParentEndsQuietly) {
  Ledger l;
  l.grow(10);
  l.headers.erase(6);
  std::optional<lv::Cursor> cursor;
  auto v = lv::refresh(cursor, l.fetch());
  EXPECT_FALSE(v->error);
  EXPECT_EQ(v->linked_from, 7u);
}

TEST(LedgerWalk, BreakStaysReportedUntilTheHeadersLink) {
  Ledger l;
  l.grow(20);
  const auto good = l.headers[15];
  l.headers[15].timestamp_ms += 1;  // a different hash below 16's parent link
  std::optional<lv::Cursor> cursor;
  auto v = lv::refresh(cursor, l.fetch());
  EXPECT_EQ(v->error, "linkage break: #16.parent != hash(#15)");
  l.grow(22);  // new headers above: the next walk still crosses the break
  v = lv::refresh(cursor, l.fetch());
  EXPECT_EQ(v->error, "linkage break: #16.parent != hash(#15)");
  l.headers[15] = good;  // mended
  v = lv::refresh(cursor, l.fetch());
  EXPECT_FALSE(v->error);
  EXPECT_EQ(v->linked_from, 1u);
  v = lv::refresh(cursor, l.fetch());
  EXPECT_FALSE(v->error);
}

TEST(LedgerWalk, PrecheckBelowTheTip) {
  Ledger l;
  l.grow(8);
  l.headers[5].network_id[0] ^= 1;
  std::optional<lv::Cursor> cursor;
  auto v = lv::refresh(cursor, l.fetch());
  EXPECT_EQ(v->error, "precheck failed at #5");
}

TEST(LedgerWalk, AnswerReaders) {
  EXPECT_TRUE(lv::json_of_answer("junk {\"a\":1} junk"));
  EXPECT_FALSE(lv::json_of_answer("} {"));
  EXPECT_FALSE(lv::json_of_answer("{\"a\":}"));
  EXPECT_FALSE(lv::header_of_answer(R"({"found":false,"height":3})"));
  EXPECT_FALSE(lv::header_of_answer(R"({"height":"x"})"));
  const auto h = header_at(3, {});
  vesk_core::Bytes out;
  ormek_header::header_json::write(h, out);
  auto back = lv::header_of_answer(std::string(out.begin(), out.end()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->hash(), h.hash());
}
