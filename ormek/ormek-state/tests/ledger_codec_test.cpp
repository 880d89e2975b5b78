// The ledger's direct bulk path against the general codec: the same bytes written, and for
// any input (cut, altered, or in shapes a writer never takes) the same ledger read or the
// same refusal. Also the one-pass tree build behind the readers.
#include <map>
#include <random>

#include "fixtures.hpp"
#include "ledger_codec_paths.hpp"
#include "mp.hpp"

namespace {

using namespace ormek_state;
using mp::Bytes;
using mp::operator<<;
using vesk_codec::Form;
using ormek_state::ledger_codec_paths::IdPath;

// Runs `body` once per reader and writer of ids (those the CPU lacks fall back to the
// next narrower one), leaving the widest allowed again afterwards.
template <class F>
void on_every_id_path(F&& body) {
  for (IdPath p : {IdPath::Widest, IdPath::Shuffle, IdPath::Bytes}) {
    SCOPED_TRACE("id path " + std::to_string(int(p)));
    ormek_state::ledger_codec_paths::cap_id_path(p);
    body();
  }
  ormek_state::ledger_codec_paths::cap_id_path(IdPath::Widest);
}

Hash32 random_id(std::mt19937_64& rng) {
  Hash32 x;
  for (auto& b : x) b = uint8_t(rng());
  return x;
}

// A ledger whose bulk fields have `n` entries each (ids with bytes on both sides of 0x80).
OrmekState bulk_ledger(uint32_t seed, size_t n) {
  std::mt19937_64 rng(seed);
  OrmekState s;
  for (size_t i = 0; i < n; ++i) s.set_balance(random_id(rng), i % 2 ? NATIVE : random_id(rng), (u128(rng()) << 64) | rng());
  for (size_t i = 0; i < n; ++i) s.set_contract_slot(random_id(rng), random_id(rng), random_id(rng));
  for (size_t i = 0; i < n; ++i) s.push_event_hash(random_id(rng));
  s.set_pool(random_id(rng), PoolState{random_id(rng), random_id(rng), 5, 7, 11, 30, 0});
  s.master_wallet = random_id(rng);
  s.native_supply = u128(rng()) << 70;
  return s;
}

// What the general reader makes of the bytes: a refusal text, or the ledger re-encoded.
std::string general(const Bytes& b) {
  auto r = vesk_codec::from_msgpack<OrmekState>(b);
  return r.ok() ? "ok " + fx::hex(vesk_codec::to_msgpack(*r, Form::Positional)) : r.error().message;
}
std::string direct(const Bytes& b) {
  auto r = decode_state(b);
  return r.ok() ? "ok " + fx::hex(encode_state(*r)) : r.error().message;
}

TEST(LedgerCodec, WritesTheGeneralCodecsBytes) {
  // Head forms: empty, fix (< 16), 16-bit and 32-bit counts.
  on_every_id_path([] {
    for (size_t n : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(300)}) {
      const OrmekState s = bulk_ledger(uint32_t(n) + 1, n);
      const Bytes b = encode_state(s);
      EXPECT_EQ(b, vesk_codec::to_msgpack(s, Form::Positional)) << n;
      EXPECT_EQ(direct(b), "ok " + fx::hex(b)) << n;
    }
  });
  OrmekState big;
  std::mt19937_64 rng(3);
  for (uint32_t i = 0; i < 65536 + 3; ++i) big.wallets.insert_or_assign({random_id(rng), NATIVE}, u128(i) + 1);
  const Bytes b = encode_state(big);
  EXPECT_EQ(b, vesk_codec::to_msgpack(big, Form::Positional));
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 6), (Bytes{0x9b, 0xdf, 0x00, 0x01, 0x00, 0x03}));
  EXPECT_EQ(encode_state(*decode_state(b)), b);
}

// Ids whose bytes sit on the edges of the one-byte form (0x7f, 0x80, the marker 0xcc
// itself, runs of wide bytes of odd and even length, across each group of eight) are
// written and read as the general codec does; so is an id with a single element in a
// form a writer never takes (0xcc before a small byte, at each position).
TEST(LedgerCodec, IdsOnTheEdgesOfTheByteForms) {
  on_every_id_path([&] {
    std::vector<Hash32> ids;
    for (uint8_t b : {0x00, 0x7f, 0x80, 0xcc, 0xff}) ids.push_back(fx::filled(b));
    for (int run : {1, 2, 3, 7, 8, 9, 15, 16, 17, 31}) {
      for (int at : {0, 1, 7, 8, 13, 32 - run}) {
        Hash32 h = fx::filled(0x41);
        for (int i = at; i < at + run && i < 32; ++i) h[size_t(i)] = uint8_t(i % 3 ? 0xcc : 0x9f);
        ids.push_back(h);
      }
    }
    for (int i = 0; i < 32; ++i) ids.push_back(fx::pattern(i));
    OrmekState s;
    for (size_t i = 0; i < ids.size(); ++i) {
      s.set_balance(ids[i], ids[(i * 7) % ids.size()], u128(i) + 1);
      s.push_event_hash(ids[i]);
    }
    const Bytes b = encode_state(s);
    EXPECT_EQ(b, vesk_codec::to_msgpack(s, Form::Positional));
    EXPECT_EQ(direct(b), "ok " + fx::hex(b));
    // One element as 0xcc then a small byte, in an id followed by enough bytes for any reader.
    for (size_t at = 0; at < 32; ++at) {
      Bytes id{0xdc, 0x00, 0x20};
      for (size_t i = 0; i < 32; ++i)
        id << (i == at ? Bytes{0xcc, 0x05} : (i % 3 == 0 ? Bytes{0x33} : Bytes{0xcc, uint8_t(0x80 + i)}));
      const Bytes row = mp::cat({{0x9a, 0x80}, {0x80}, mp::arr(2), id, mp::id(fx::pattern(int(at))), {0x80, 0xc0}, mp::acc0(),
                           mp::bin16(0), mp::acc0(), mp::acc0(), mp::acc0()});
      EXPECT_EQ(direct(row), general(row)) << at;
    }
  });
}

TEST(LedgerCodec, ReadsWhatTheGeneralReaderReadsForCutAndAlteredInput) {
  on_every_id_path([&] {
    const Bytes good = encode_state(bulk_ledger(9, 3));
    ASSERT_EQ(direct(good), general(good));
    for (size_t len = 0; len < good.size(); ++len) {
      const Bytes cut(good.begin(), good.begin() + ptrdiff_t(len));
      ASSERT_EQ(direct(cut), general(cut)) << "cut at " << len;
    }
    // Every byte replaced by markers and values that change what it means.
    for (size_t at = 0; at < good.size(); ++at) {
      for (uint8_t v : {0x00, 0x10, 0x1f, 0x20, 0x7f, 0x80, 0x92, 0x9a, 0xc0, 0xc4, 0xcc, 0xcd, 0xdc, 0xde, 0xff}) {
        Bytes b = good;
        b[at] = v;
        ASSERT_EQ(direct(b), general(b)) << "byte " << at << " set to " << int(v);
      }
    }
  });
}

TEST(LedgerCodec, ShapesAWriterNeverTakesReadAsTheGeneralReaderReadsThem) {
  std::mt19937_64 rng(5);
  const Hash32 k1 = random_id(rng), k2 = random_id(rng), tok = random_id(rng);
  auto bin_id = [](const Hash32& h) { return mp::cat({{0xc4, 0x20}, Bytes(h.begin(), h.end())}); };
  auto wide_id = [](const Hash32& h) {  // every byte as 0xcc, even small ones
    Bytes b{0xdc, 0x00, 0x20};
    for (uint8_t x : h) b << Bytes{0xcc, x};
    return b;
  };
  auto ledger_with = [](const Bytes& wallets, const Bytes& events) {
    return mp::cat({{0x9a}, wallets, {0x80}, events, {0x80, 0xc0}, mp::acc0(), mp::bin16(0), mp::acc0(), mp::acc0(),
                    mp::acc0()});
  };
  const Bytes rows[] = {
      // Later key wins, keys out of order, a bin key, a small value as an integer.
      ledger_with(mp::cat({mp::map(3), mp::arr(2), mp::id(k2), mp::id(tok), mp::bin16(9), mp::arr(2), mp::id(k1),
                           mp::id(tok), {0x05}, mp::arr(2), bin_id(k2), mp::id(tok), mp::bin16(4)}),
                  {0x90}),
      // A 16-bit head for a short map and list, ids with every byte widened.
      ledger_with(mp::cat({{0xde, 0x00, 0x01}, mp::arr(2), wide_id(k1), wide_id(tok), mp::bin16(1)}),
                  mp::cat({{0xdc, 0x00, 0x02}, wide_id(k2), bin_id(k1)})),
      // An id of 31 and of 33 elements; a value of 17 bytes.
      ledger_with(mp::cat({mp::map(1), mp::arr(2), Bytes{0xdc, 0x00, 0x1f}, Bytes(31, 1), mp::id(tok), mp::bin16(1)}),
                  {0x90}),
      ledger_with(mp::cat({mp::map(1), mp::arr(2), Bytes{0xdc, 0x00, 0x21}, Bytes(33, 1), mp::id(tok), mp::bin16(1)}),
                  {0x90}),
      ledger_with(mp::cat({mp::map(1), mp::arr(2), mp::id(k1), mp::id(tok), {0xc4, 0x11}, mp::zeros(17)}), {0x90}),
      // A map that claims more entries than the input holds.
      ledger_with({0xdf, 0xff, 0xff, 0xff, 0xff}, {0x90}),
  };
  for (const Bytes& b : rows) EXPECT_EQ(direct(b), general(b)) << fx::hex(b);
  auto first = decode_state(rows[0]);
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->wallets.size(), 2u);
  EXPECT_EQ(*first->wallets.find({k2, tok}), 4u);
  EXPECT_EQ(*first->wallets.find({k1, tok}), 5u);
}

TEST(PMap, OnePassBuildMatchesInsertsInOrder) {
  std::mt19937 rng(11);
  for (size_t n : {size_t(0), size_t(1), size_t(2), size_t(700)}) {
    for (bool sorted : {true, false}) {
      std::vector<std::pair<uint32_t, uint32_t>> items;
      std::map<uint32_t, uint32_t> model;
      for (size_t i = 0; i < n; ++i) {
        const uint32_t k = sorted ? uint32_t(3 * i) : rng() % 300, v = rng();
        items.emplace_back(k, v);
        model[k] = v;  // repeated keys: the later value
      }
      PMap<uint32_t, uint32_t> m;
      m.insert_or_assign(12345, 1);  // replaced
      m.assign(std::move(items));
      // The built tree keeps working: writes, erases and copies as after inserts.
      PMap<uint32_t, uint32_t> copy = m;
      for (int step = 0; step < 2000; ++step) {
        const uint32_t k = rng() % 400;
        if (step % 3 == 0) {
          EXPECT_EQ(m.erase(k), model.erase(k) == 1);
        } else {
          m.insert_or_assign(k, uint32_t(step));
          model[k] = uint32_t(step);
        }
      }
      ASSERT_EQ(m.size(), model.size());
      auto it = model.begin();
      m.for_each([&](uint32_t k, uint32_t v) {
        EXPECT_EQ(k, it->first);
        EXPECT_EQ(v, it->second);
        ++it;
        return true;
      });
      EXPECT_FALSE(copy.contains(12345));
    }
  }
  PSet<uint32_t> s;
  s.assign({5, 1, 5, 3, 1});
  std::vector<uint32_t> got;
  s.for_each([&](uint32_t k) {
    got.push_back(k);
    return true;
  });
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 3, 5}));
}

}  // namespace
