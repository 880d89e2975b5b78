// MessagePack form: smallest integer forms, byte arrays as integer arrays, the plain
// 128-bit form, externally tagged enums, both structure forms, and the reader's limits.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "example_types.hpp"
#include "test_util.hpp"

using namespace vesk_codec;
using namespace codec_test;
using namespace codec_example;

namespace mt {

using Key = std::pair<Hash, Hash>;
struct Ledger {
  std::map<Key, u128> balances;
  u128 supply = 0;
  std::optional<Hash> master;
  std::set<Hash> spent;
  std::array<uint64_t, 4> acc{};
  bool operator==(const Ledger&) const = default;
};
constexpr auto vesk_codec_describe(Tag<Ledger>) {
  return record<Ledger>("Ledger", field<&Ledger::balances, MapOf<Pair<Bytes<32>, Bytes<32>>, PlainU128>>("balances"),
                        field<&Ledger::supply, PlainU128>("supply"),
                        field<&Ledger::master, Optional<Bytes<32>>>("master", Presence::OptionalNamed),
                        field<&Ledger::spent, Set<Bytes<32>>>("spent"),
                        field<&Ledger::acc, Array<U64, 4>>("acc"));
}

}  // namespace mt

using mt::Ledger;

namespace {

std::vector<uint8_t> set_balance_body(bool named, int fields = 3) {
  std::vector<uint8_t> out{uint8_t((named ? 0x80 : 0x90) | fields)};
  const char* names[] = {"wallet", "token", "amount"};
  for (int i = 0; i < fields; ++i) {
    if (named) out = cat(out, fixstr(names[i]));
    out = i < 2 ? cat(out, mp_bytes_array(32, 0)) : cat(out, fixstr("1500"));
  }
  return out;
}
std::vector<uint8_t> mutation(std::vector<uint8_t> key, std::vector<uint8_t> body) {
  return cat(cat(B({0x81}), key), body);
}

}  // namespace

TEST(CodecMsgpackWriter, SmallestForms) {
  struct C {
    uint64_t v;
    std::vector<uint8_t> bytes;
  };
  const C cases[] = {
      {0, B({0x00})},
      {127, B({0x7f})},
      {128, B({0xcc, 0x80})},
      {255, B({0xcc, 0xff})},
      {256, B({0xcd, 0x01, 0x00})},
      {65535, B({0xcd, 0xff, 0xff})},
      {65536, B({0xce, 0x00, 0x01, 0x00, 0x00})},
      {4294967296ull, B({0xcf, 0, 0, 0, 1, 0, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_msgpack<U64>(c.v, Form::Named), c.bytes) << c.v;
    auto back = from_msgpack<uint64_t, U64>(c.bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.v);
  }
  EXPECT_EQ(to_msgpack<U8>(uint8_t(200), Form::Named), B({0xcc, 0xc8}));
  // Strings take the smallest header.
  EXPECT_EQ(to_msgpack<Text>(std::string(31, 'a'), Form::Named)[0], 0xbf);
  EXPECT_EQ(to_msgpack<Text>(std::string(32, 'a'), Form::Named)[0], 0xd9);
  EXPECT_EQ(to_msgpack<Text>(std::string(256, 'a'), Form::Named)[0], 0xda);
  EXPECT_EQ(to_msgpack<Text>(std::string(65536, 'a'), Form::Named)[0], 0xdb);
}

TEST(CodecMsgpackWriter, ByteArraysAsIntegerArrays) {
  Mutation zero = PushEventHash{};
  auto want = cat(cat(B({0x81, 0xad}), str_bytes("PushEventHash")), mp_bytes_array(32, 0));
  EXPECT_EQ(to_msgpack(zero, Form::Named), want);
  EXPECT_EQ(to_msgpack(zero, Form::Positional), want);
  Mutation ff = PushEventHash{[] { Hash h; h.fill(0xff); return h; }()};
  auto bytes = to_msgpack(ff, Form::Named);
  EXPECT_EQ(bytes.size(), 2 + 13 + 3 + 64u);  // 0xdc 0x00 0x20 and 32 x (0xcc 0xff): 67 bytes of array
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 15, bytes.end()), mp_bytes_array(32, 0xff));
  // Externally tagged struct variant in both forms.
  Mutation sb = SetBalance{Hash{}, Hash{}, 1500};
  EXPECT_EQ(to_msgpack(sb, Form::Named), mutation(fixstr("SetBalance"), set_balance_body(true)));
  EXPECT_EQ(to_msgpack(sb, Form::Positional), mutation(fixstr("SetBalance"), set_balance_body(false)));
}

// Byte arrays of every length up to a few groups of eight and past the head's size steps,
// in patterns that put bytes from 0x80 up at every place of a group, against the form
// written out byte by byte: a byte below 0x80 as itself, any other as 0xcc and the byte.
TEST(CodecMsgpackWriter, ByteArraysOfEveryShapeMatchTheByteRule) {
  auto by_rule = [](const std::vector<uint8_t>& v) {
    std::vector<uint8_t> out;
    const size_t n = v.size();
    if (n < 16) {
      out.push_back(uint8_t(0x90 | n));
    } else if (n <= 0xffff) {
      out.insert(out.end(), {0xdc, uint8_t(n >> 8), uint8_t(n)});
    } else {
      out.insert(out.end(), {0xdd, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    }
    for (uint8_t x : v) {
      if (x >= 0x80) out.push_back(0xcc);
      out.push_back(x);
    }
    return out;
  };
  uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const std::function<uint8_t(size_t)> patterns[] = {
      [](size_t) { return uint8_t(0x00); },
      [](size_t) { return uint8_t(0x7f); },
      [](size_t) { return uint8_t(0x80); },
      [](size_t) { return uint8_t(0xff); },
      [](size_t i) { return uint8_t(i % 2 ? 0x80 : 0x7f); },
      [](size_t i) { return uint8_t(i % 8 == 7 ? 0xcc : i); },
      [](size_t i) { return uint8_t(i * 37); },
      [&](size_t) { return uint8_t(next()); },
  };
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 41; ++n) lengths.push_back(n);
  for (size_t n : {63, 64, 65, 255, 256, 65535, 65536, 65537}) lengths.push_back(n);
  for (const auto& pattern : patterns) {
    for (size_t n : lengths) {
      std::vector<uint8_t> v(n);
      for (size_t i = 0; i < n; ++i) v[i] = pattern(i);
      std::vector<uint8_t> out{0x42};  // after what the buffer held
      {
        Sink s(out);
        MpWriter w(s, Form::Named);
        w.byte_array(v);
      }
      auto want = by_rule(v);
      want.insert(want.begin(), 0x42);
      ASSERT_EQ(out, want) << "length " << n;
    }
  }
}

TEST(CodecMsgpackPlainU128, FormsAndRefusals) {
  std::vector<uint8_t> one = B({0xc4, 0x10});
  one.resize(17, 0);
  one.push_back(0x01);
  EXPECT_EQ(to_msgpack<PlainU128>(u128(1), Form::Named), one);
  std::vector<uint8_t> two64 = B({0xc4, 0x10, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(to_msgpack<PlainU128>(u128(1) << 64, Form::Named), two64);
  struct C {
    std::vector<uint8_t> in;
    const char* result;  // decimal value or error
  };
  std::vector<uint8_t> short_bin = B({0xc4, 0x0f});
  short_bin.resize(17, 0);
  std::vector<uint8_t> long_bin = B({0xc4, 0x11});
  long_bin.resize(19, 0);
  std::vector<uint8_t> bin16 = B({0xc5, 0x00, 0x10});
  bin16.resize(19, 0);
  const C cases[] = {
      {one, "1"},
      {B({0x01}), "1"},
      {B({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), "18446744073709551615"},
      {B({0xd0, 0x05}), "5"},
      {two64, "18446744073709551616"},
      {short_bin, "array had incorrect length, expected 16"},
      {long_bin, "array had incorrect length, expected 16"},
      {B({0x90}), "array had incorrect length, expected 16"},
      {bin16, "wrong msgpack marker Bin16"},
      {B({0xa1, '1'}), "wrong msgpack marker FixStr(1)"},
      {B({0xdc, 0x00, 0x00}), "wrong msgpack marker Array16"},
      {B({0xc0}), "wrong msgpack marker Null"},
      {B({0xff}), "invalid value: integer `-1`, expected u128"},
      {B({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0}), "invalid value: integer `-9223372036854775808`, expected u128"},
  };
  for (const auto& c : cases) {
    auto r = from_msgpack<u128, PlainU128>(c.in);
    std::string got;
    if (r.ok()) {
      char b[40];
      got.assign(b, format_u128(*r, b));
    } else {
      got = r.error().message;
    }
    EXPECT_EQ(got, c.result) << hex(c.in);
  }
}

TEST(CodecMsgpackExternalEnum, VariantKeysAndBodies) {
  const Mutation want = SetBalance{Hash{}, Hash{}, 1500};
  struct C {
    std::vector<uint8_t> in;
    const char* message;  // nullptr: reads as `want`
  };
  auto named = set_balance_body(true);
  auto by_index = cat(cat(cat(B({0x83, 0x00}), mp_bytes_array(32, 0)), cat(B({0x01}), mp_bytes_array(32, 0))),
                      cat(B({0x02}), fixstr("1500")));
  auto extra_key = named;
  extra_key[0] = 0x84;
  extra_key = cat(extra_key, cat(fixstr("memo"), B({0x81, 0xa1, 'x', 0x92, 0x01, 0x02})));
  auto dup_token = named;
  dup_token[0] = 0x84;
  dup_token = cat(dup_token, cat(fixstr("token"), B({0xc0})));
  auto no_amount = set_balance_body(true, 2);
  auto four = cat(set_balance_body(false), B({0x00}));
  four[0] = 0x94;
  const C cases[] = {
      {mutation(fixstr("SetBalance"), named), nullptr},
      {mutation(fixstr("SetBalance"), set_balance_body(false)), nullptr},
      {mutation(B({0x00}), named), nullptr},
      {mutation(B({0xcd, 0x00, 0x00}), named), nullptr},
      {mutation(cat(B({0xc4, 10}), str_bytes("SetBalance")), named), nullptr},
      {mutation(fixstr("SetBalance"), by_index), nullptr},
      {mutation(fixstr("SetBalance"), extra_key), nullptr},
      {mutation(B({0x03}), named), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {mutation(fixstr("Nope"), named), "unknown variant `Nope`, expected one of `SetBalance`, `PushEventHash`, `SetMaster`"},
      {mutation(B({0xa2, 0xff, 0xfe}), named), "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {mutation(B({0xc4, 2, 'N', 0xff}), named), "unknown variant `N\xEF\xBF\xBD`, expected one of `SetBalance`, `PushEventHash`, `SetMaster`"},
      {mutation(B({0xff}), named), "invalid type: integer `-1`, expected variant identifier"},
      {mutation(fixstr("SetBalance"), dup_token), "duplicate field `token`"},
      {mutation(fixstr("SetBalance"), no_amount), "missing field `amount`"},
      {mutation(fixstr("SetBalance"), set_balance_body(false, 2)),
       "invalid length 2, expected struct variant Mutation::SetBalance with 3 elements"},
      {mutation(fixstr("SetBalance"), four), "array had incorrect length, expected 3"},
      {mutation(fixstr("SetBalance"), B({0x05})), "invalid type: integer `5`, expected struct variant Mutation::SetBalance"},
      {mutation(fixstr("SetMaster"), B({0x90})), "invalid length 0, expected struct variant Mutation::SetMaster with 1 element"},
      {B({0x82}), "array had incorrect length, expected 2"},
      {B({0x80}), "array had incorrect length, expected 0"},
      {fixstr("SetBalance"), "invalid type: unit variant, expected struct variant"},
      {fixstr("PushEventHash"), "invalid type: unit variant, expected newtype variant"},
      {B({0xc0}), "invalid type: unit value, expected variant identifier"},
  };
  for (const auto& c : cases) {
    auto r = from_msgpack<Mutation>(c.in);
    if (!c.message) {
      ASSERT_TRUE(r.ok()) << hex(c.in) << ": " << r.error().message;
      EXPECT_EQ(*r, want);
    } else {
      EXPECT_EQ(err_of(r), c.message) << hex(c.in);
    }
  }
}

TEST(CodecMsgpackFixedArrays, ArrayOrBin) {
  auto push = [](std::vector<uint8_t> hash) { return mutation(fixstr("PushEventHash"), hash); };
  std::vector<uint8_t> bin32 = B({0xc4, 32});
  bin32.resize(34, 7);
  std::vector<uint8_t> bin31 = B({0xc4, 31});
  bin31.resize(33, 7);
  std::vector<uint8_t> bin33 = B({0xc4, 33});
  bin33.resize(35, 7);
  Hash sevens;
  sevens.fill(7);
  auto a = from_msgpack<Mutation>(push(bin32));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(std::get<PushEventHash>(*a).hash, sevens);
  auto b = from_msgpack<Mutation>(push(bin33));  // a longer bin gives its first 32 bytes
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(std::get<PushEventHash>(*b).hash, sevens);
  EXPECT_EQ(err_of(from_msgpack<Mutation>(push(bin31))), "invalid length 31, expected an array of length 32");
  EXPECT_EQ(err_of(from_msgpack<Mutation>(push(mp_bytes_array(31, 0)))), "invalid length 31, expected an array of length 32");
  EXPECT_EQ(err_of(from_msgpack<Mutation>(push(mp_bytes_array(33, 0)))), "array had incorrect length, expected 32");
  auto big = mp_bytes_array(32, 0);
  big[3] = 0xcd;
  big.insert(big.begin() + 4, {0x01, 0x00});
  EXPECT_EQ(err_of(from_msgpack<Mutation>(push(big))), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(err_of(from_msgpack<Mutation>(push(fixstr("x")))), "invalid type: string \"x\", expected an array of length 32");
}

TEST(CodecMsgpackReader, StructFormsDefaultsAndOptionals) {
  Ledger l;
  l.balances[{Hash{}, Hash{}}] = 5;
  Hash one{};
  one[0] = 1;
  l.balances[{one, Hash{}}] = u128(1) << 100;
  l.supply = 77;
  l.spent = {one, Hash{}};
  l.acc = {1, 2, 3, UINT64_MAX};
  for (Form f : {Form::Named, Form::Positional}) {
    auto r = from_msgpack<Ledger>(to_msgpack(l, f));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, l);
  }
  auto named = to_msgpack(l, Form::Named);
  EXPECT_EQ(named[0], 0x85);
  // Pair keys arriving out of order read into the ordered map; writing sorts them again.
  std::vector<uint8_t> swapped = cat(B({0x81, 0xa8}), str_bytes("balances"));
  swapped = cat(swapped, B({0x82}));
  auto pair_key = [](uint8_t first) {
    auto k = cat(B({0x92}), mp_bytes_array(32, 0));
    k[4] = first;
    return cat(k, mp_bytes_array(32, 0));
  };
  swapped = cat(swapped, cat(pair_key(1), B({0x05})));
  swapped = cat(swapped, cat(pair_key(0), B({0x06})));
  swapped = cat(swapped, cat(cat(fixstr("supply"), B({0x00})), cat(fixstr("spent"), B({0x90}))));
  swapped = cat(swapped, cat(fixstr("acc"), B({0x94, 0, 0, 0, 0})));
  swapped[0] = 0x84;
  auto s = from_msgpack<Ledger>(swapped);
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(s->balances.begin()->second, 6u);
  EXPECT_FALSE(s->master.has_value());  // optional left out of the named form
  auto rewritten = to_msgpack(*s, Form::Named);
  auto k0 = pair_key(0), k1 = pair_key(1);
  auto p0 = std::search(rewritten.begin(), rewritten.end(), k0.begin(), k0.end());
  auto p1 = std::search(rewritten.begin(), rewritten.end(), k1.begin(), k1.end());
  EXPECT_LT(p0, p1);  // ascending key order on writing
  // Positional: the optional must be present (as nil).
  std::vector<uint8_t> pos = B({0x95, 0x80, 0x00, 0xc0});
  EXPECT_TRUE(from_msgpack<Ledger>(cat(cat(pos, B({0x90})), B({0x94, 0, 0, 0, 0}))).ok());
  EXPECT_EQ(err_of(from_msgpack<Ledger>(B({0x92, 0x80, 0x00}))), "invalid length 2, expected struct Ledger with 5 elements");
  // A later duplicate map key wins.
  std::vector<uint8_t> dup = cat(B({0x85, 0xa8}), str_bytes("balances"));
  dup = cat(dup, cat(B({0x82}), cat(cat(pair_key(0), B({0x01})), cat(pair_key(0), B({0x02})))));
  dup = cat(dup, cat(cat(fixstr("supply"), B({0x00})), cat(fixstr("master"), B({0xc0}))));
  dup = cat(dup, cat(cat(fixstr("spent"), B({0x90})), cat(fixstr("acc"), B({0x94, 0, 0, 0, 0}))));
  auto d = from_msgpack<Ledger>(dup);
  ASSERT_TRUE(d.ok()) << d.error().message;
  EXPECT_EQ(d->balances.size(), 1u);
  EXPECT_EQ(d->balances.begin()->second, 2u);
  // A named map with an unknown key holding a nested map reads as if it were absent.
  auto unknown = cat(dup, cat(fixstr("zz"), B({0x81, 0xa1, 'a', 0x81, 0xa1, 'b', 0x90})));
  unknown[0] = 0x86;
  EXPECT_TRUE(from_msgpack<Ledger>(unknown).ok());
  // Integer keys of signed form, nil, or float fail as field identifiers.
  EXPECT_EQ(err_of(from_msgpack<Ledger>(B({0x81, 0xd0, 0x00, 0xc0}))), "invalid type: integer `0`, expected field identifier");
  EXPECT_EQ(err_of(from_msgpack<Ledger>(B({0x81, 0xc0, 0xc0}))), "invalid type: unit value, expected field identifier");
}

TEST(CodecMsgpackReader, LimitsAndLowLevelErrors) {
  // Nesting: 1,023 containers read, 1,024 fail. The record map takes one level.
  // Through the skipping path of a record and through a buffered (tagged) value.
  using Ext = codec_example::Extension;
  auto ext_doc = [](int arrays) {
    auto out = cat(cat(cat(B({0x83}), fixstr("kind")), B({0x01})), cat(fixstr("data"), B({0x90})));
    out = cat(out, fixstr("zz"));
    out.insert(out.end(), size_t(arrays), 0x91);
    out.push_back(0xc0);
    return out;
  };
  EXPECT_TRUE(from_msgpack<Ext>(ext_doc(1022)).ok()) << err_of(from_msgpack<Ext>(ext_doc(1022)));
  EXPECT_EQ(err_of(from_msgpack<Ext>(ext_doc(1023))), "depth limit exceeded");
  auto ev_doc = [](int arrays) {
    auto out = cat(cat(B({0x84}), cat(fixstr("kind"), fixstr("ValidatorJoined"))), cat(fixstr("validator"), mp_bytes_array(32, 0)));
    out = cat(out, cat(fixstr("stake"), fixstr("1")));
    out = cat(out, fixstr("zz"));
    out.insert(out.end(), size_t(arrays), 0x91);
    out.push_back(0xc0);
    return out;
  };
  EXPECT_TRUE(from_msgpack<Event>(ev_doc(1022)).ok());
  EXPECT_EQ(err_of(from_msgpack<Event>(ev_doc(1023))), "depth limit exceeded");
  // Truncation and reserved markers.
  EXPECT_EQ(err_of(from_msgpack<uint64_t, U64>(B({}))), "IO error while reading marker: failed to fill whole buffer");
  EXPECT_EQ(err_of(from_msgpack<uint64_t, U64>(B({0xcd, 0x01}))), "IO error while reading data: failed to fill whole buffer");
  EXPECT_EQ(err_of(from_msgpack<uint64_t, U64>(B({0xc1}))), "wrong msgpack marker Reserved");
  EXPECT_EQ(err_of(from_msgpack<std::string, Text>(B({0xa5, 'a'}))), "IO error while reading data: failed to fill whole buffer");
  // Extensions: refused where a value is expected, skipped as unknown entries.
  EXPECT_EQ(err_of(from_msgpack<uint64_t, U64>(B({0xd4, 0x01, 0x00}))), "invalid type: newtype struct, expected u64");
  auto with_ext = cat(cat(cat(B({0x83}), fixstr("kind")), B({0x01})), cat(fixstr("data"), B({0x90})));
  with_ext = cat(with_ext, cat(fixstr("zz"), B({0xc7, 0x02, 0x05, 0xaa, 0xbb})));
  EXPECT_TRUE(from_msgpack<Ext>(with_ext).ok());
  // A forged element count reserves nothing large: it fails when the data runs out.
  auto r = from_msgpack<std::vector<Hash>, List<Bytes<32>>>(B({0xdd, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(err_of(r), "IO error while reading marker: failed to fill whole buffer");
  auto rb = from_msgpack<std::vector<uint8_t>, ByteVec>(B({0xc6, 0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(err_of(rb), "IO error while reading data: failed to fill whole buffer");
}

TEST(CodecMsgpackReader, BlockNamedAndPositionalDecodeAlike) {
  Block b;
  b.at_height = 42;
  b.mutations = {SetBalance{Hash{}, Hash{}, 1}, PushEventHash{}, SetMaster{}};
  b.events = {Send{}, ValidatorJoined{Hash{}, u128(1) << 90},
              HonorConferred{Hash{}, Order::Elefantordenen, 8, 30, 1u << 20, "ABC"}};
  auto named = to_msgpack(b, Form::Named);
  auto positional = to_msgpack(b, Form::Positional);
  EXPECT_NE(named, positional);
  EXPECT_EQ(named[0], 0x83);
  EXPECT_EQ(positional[0], 0x93);
  auto rn = from_msgpack<Block>(named);
  auto rp = from_msgpack<Block>(positional);
  ASSERT_TRUE(rn.ok()) << rn.error().message;
  ASSERT_TRUE(rp.ok()) << rp.error().message;
  EXPECT_EQ(*rn, b);
  EXPECT_EQ(*rp, b);
  EXPECT_EQ(to_msgpack(*rn, Form::Named), named);
  // Order inside an event: {"order":name} named, [name] positional.
  auto honor = to_msgpack(Event{HonorConferred{}}, Form::Positional);
  auto pos_order = cat(B({0x91}), fixstr("Ridderkorset"));
  EXPECT_NE(std::search(honor.begin(), honor.end(), pos_order.begin(), pos_order.end()), honor.end());
}
