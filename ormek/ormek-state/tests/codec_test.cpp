// Byte-exact forms of the ledger, pool, epoch records and mutations, and what the
// readers accept, default and refuse.
#include <random>

#include "fixtures.hpp"
#include "mp.hpp"

namespace {

using namespace ormek_state;
using mp::Bytes;
using mp::operator<<;
using vesk_codec::Form;

// The positional form of a pool with nothing in it: an array of 13 (0x9d). Two empty arrays come
// first, then the locked value as a 16-byte binary, then ten one-byte elements. That is 3 + 18 +
// 10 = 31 bytes, the size checked in the first test. Other tests build on these bytes, so a change
// to the pool's layout has to be made here first.
Bytes empty_pool_bytes() {
  return mp::cat({{0x9d, 0x90, 0x90}, mp::bin16(0), {0x90, 0x80, 0x80, 0x90, 0x00, 0x90, 0x80, 0x80, 0xc0, 0xc2}});
}
// The ledger's first ten elements, all empty or zero: wallets, pools, events, contracts, a nil
// master wallet, the wallet accumulator, the native supply, then the pool, contract and event
// accumulators. The header is the caller's choice, because the same ten elements serve as a
// complete array of ten (0x9a) or as the start of one of eleven or twelve (0x9b, 0x9c). The caller
// must append whatever the header promises beyond ten.
Bytes empty_state_prefix(uint8_t header) {
  return mp::cat({{header, 0x80, 0x80, 0x90, 0x80, 0xc0}, mp::acc0(), mp::bin16(0), mp::acc0(), mp::acc0(), mp::acc0()});
}

// Reduces a read to one string, so a table row can expect either "ok" or an error text. The
// decoded value is dropped, so tests that inspect it call the reader themselves.
template <class T>
std::string read_error(const Bytes& b) {
  auto r = vesk_codec::from_msgpack<T>(b);
  return r.ok() ? "ok" : r.error().message;
}

TEST(StateCodec, EmptyLedgerAndPoolBytes) {
  const Bytes pool = empty_pool_bytes();
  ASSERT_EQ(pool.size(), 31u);
  EXPECT_EQ(vesk_codec::to_msgpack(ShieldedPool{}, Form::Positional), pool);
  // The pool is the eleventh and last element of the ledger. The prefix takes 6 + 18 + 4 * 5 = 44
  // bytes, since an all-zero accumulator is an array of four one-byte limbs, and the pool's 31
  // bring it to 75.
  const Bytes state = mp::cat({empty_state_prefix(0x9b), pool});
  ASSERT_EQ(state.size(), 75u);
  EXPECT_EQ(encode_state(OrmekState{}), state);
  auto back = decode_state(state);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(encode_state(*back), state);
}

TEST(StateCodec, EpochRecordBytes) {
  LiveEpochV7 live;
  // Four elements: epoch 0, two empty arrays and the 16-byte amount with its two-byte header, so 4
  // + 18 = 22 bytes. The named form below holds the same values in the same order, with a map
  // header of 4 and a key before each value.
  const Bytes positional = mp::cat({{0x94, 0x00, 0x90, 0x90}, mp::bin16(0)});
  ASSERT_EQ(positional.size(), 22u);
  EXPECT_EQ(vesk_codec::to_msgpack(live, Form::Positional), positional);
  EXPECT_EQ(vesk_codec::to_msgpack(live, Form::Named),
            mp::cat({{0x84}, mp::str("epoch"), {0x00}, mp::str("notes"), {0x90}, mp::str("ciphertexts"), {0x90},
                     mp::str("value_locked"), mp::bin16(0)}));
  EpochArchive a;
  a.generation = PoolGeneration::V7;
  // A 32-byte id is written as an array of 32 integers, not as a binary. 32 is past the 15 that a
  // one-byte array header can count, so the header is 0xdc 0x00 0x20. The total is 1 + 3 + 32 + 3
  // = 39 bytes, and the last one is the generation.
  const Bytes arch = mp::cat({{0x94, 0xdc, 0x00, 0x20}, mp::zeros(32), {0x90, 0x90, 0x07}});
  ASSERT_EQ(arch.size(), 39u);
  EXPECT_EQ(vesk_codec::to_msgpack(a, Form::Positional), arch);
}

TEST(StateCodec, ArchiveGenerationReading) {
  // A four-element archive complete except for its generation, so that each row's tail supplies
  // only that value. The tails 2 and 3 fit a u8 but name no known generation, while 256 (0xcd 0x01
  // 0x00) is refused earlier, as out of range for the integer type.
  const Bytes head = mp::cat({{0x94}, mp::id(Hash32{}), {0x90, 0x90}});
  struct Row { Bytes tail; std::string expect; };
  const Row rows[] = {
      {{0x07}, "ok"},
      {{0x01}, "ok"},
      {{0x02}, "unknown pool generation 2"},
      {{0x03}, "unknown pool generation 3"},
      {{0xcd, 0x01, 0x00}, "invalid value: integer `256`, expected u8"},
  };
  for (const auto& r : rows) EXPECT_EQ(read_error<EpochArchive>(mp::cat({head, r.tail})), r.expect);
  // Three elements, or a named record without `generation`: a V1 archive, written back with 1.
  auto three = vesk_codec::from_msgpack<EpochArchive>(mp::cat({{0x93}, mp::id(Hash32{}), {0x90, 0x90}}));
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(three->generation, PoolGeneration::V1);
  // The generation is the last element of the positional form, so the final byte alone shows which
  // one was written back.
  EXPECT_EQ(vesk_codec::to_msgpack(*three, Form::Positional).back(), 0x01);
  auto named = vesk_codec::from_msgpack<EpochArchive>(
      mp::cat({{0x83}, mp::str("root"), mp::id(Hash32{}), mp::str("notes"), {0x90}, mp::str("ciphertexts"), {0x90}}));
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->generation, PoolGeneration::V1);
  EXPECT_EQ(read_error<EpochArchive>(mp::cat({{0x81}, mp::str("notes"), {0x90}})), "missing field `root`");
  // Only the first 14 characters are compared, which are exactly "invalid length". The check
  // therefore holds whether the length complained of is that of the two-element record or that of
  // the empty array standing where the root belongs.
  EXPECT_EQ(read_error<EpochArchive>({0x92, 0x90, 0x90}).substr(0, 14), "invalid length");
  EXPECT_EQ(read_error<LiveEpochV7>(mp::cat({{0x93, 0x00, 0x90, 0x90}})),
            "invalid length 3, expected struct LiveEpochV7 with 4 elements");
  // Both `ciphertexts` and `value_locked` are absent here; the error names the one that comes
  // first in field order.
  EXPECT_EQ(read_error<LiveEpochV7>(mp::cat({{0x82}, mp::str("epoch"), {0x00}, mp::str("notes"), {0x90}})),
            "missing field `ciphertexts`");
  EXPECT_EQ(read_error<LiveEpochV7>({0xc0}).find("expected struct LiveEpochV7") != std::string::npos, true);
}

TEST(StateCodec, PoolReadingRules) {
  // The shortest array accepted for a pool has four elements. The other nine take their defaults,
  // and writing the result back gives the full 13-element form. With three elements the read
  // fails, and the message still speaks of 13.
  const Bytes four = mp::cat({{0x94, 0x90, 0x90}, mp::bin16(0), {0x90}});
  auto p = vesk_codec::from_msgpack<ShieldedPool>(four);
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(vesk_codec::to_msgpack(*p, Form::Positional), empty_pool_bytes());
  EXPECT_EQ(read_error<ShieldedPool>(mp::cat({{0x93, 0x90, 0x90}, mp::bin16(0)})),
            "invalid length 3, expected struct ShieldedPool with 13 elements");
  // A valid pool with its header raised from 13 to 14 and a nil added to match, so the bytes are
  // well formed and only the count is wrong. Too many elements give a different message from too
  // few.
  Bytes fourteen = empty_pool_bytes();
  fourteen[0] = 0x9e;  // array of 14
  fourteen.push_back(0xc0);
  EXPECT_EQ(read_error<ShieldedPool>(fourteen), "array had incorrect length, expected 13");
  // Named records follow the same requirement as arrays: `nullifiers` has no default, although the
  // fields after the fourth do. Repeating a field is an error here, unlike repeating a key in a
  // ledger map, where the later value wins.
  EXPECT_EQ(read_error<ShieldedPool>(mp::cat({{0x82}, mp::str("notes"), {0x90}, mp::str("value_locked"), mp::bin16(0)})),
            "missing field `nullifiers`");
  EXPECT_EQ(read_error<ShieldedPool>(mp::cat({{0x82}, mp::str("notes"), {0x90}, mp::str("notes"), {0x90}})),
            "duplicate field `notes`");
  EXPECT_EQ(read_error<ShieldedPool>({0x80}), "missing field `notes`");
  // Integer keys 0..12 read like names; an unknown key (or 13) is skipped.
  Bytes by_index = {0x86, 0x00, 0x90, 0x01, 0x90, 0x02};
  // With the three keys already placed, this makes the six entries that the 0x86 header announces.
  // The values of the skipped keys, 0xc3 and 0x05, must still be consumed, or the next key would
  // be read from the wrong byte.
  by_index << mp::bin16(0) << Bytes{0x03, 0x90, 0x0d, 0xc3} << mp::str("extra") << Bytes{0x05};
  auto q = vesk_codec::from_msgpack<ShieldedPool>(by_index);
  ASSERT_TRUE(q.ok()) << q.error().message;
  // Nullifiers [b, a, b] read as the set {a, b}; a value_locked fixint 5 reads as 5.
  const Hash32 a = fx::filled(1), b = fx::filled(2);
  Bytes nl = mp::cat({{0x94, 0x90, 0x93}, mp::id(b), mp::id(a), mp::id(b), {0x05, 0x90}});
  auto r = vesk_codec::from_msgpack<ShieldedPool>(nl);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->nullifier_list(), (std::vector<Hash32>{a, b}));
  EXPECT_EQ(r->value_locked_v1, 5u);
  Bytes written = vesk_codec::to_msgpack(*r, Form::Positional);
  // Skips the array header and the empty notes, then takes the nullifier array: one header byte
  // and two ids of 3 + 32 = 35 bytes each, 71 in all. Three were read, but the header is 0x92, and
  // a precedes b although b came first in the input.
  EXPECT_EQ(Bytes(written.begin() + 2, written.begin() + 2 + 1 + 2 * 35), mp::cat({{0x92}, mp::id(a), mp::id(b)}));
  // v7 nil and v7 absent both mean no live epoch.
  EXPECT_FALSE(p->v7.has_value());
}

TEST(StateCodec, LedgerReadingRules) {
  const Bytes pool = empty_pool_bytes();
  // Ten elements: empty pool. Nine: length error. Twelve: mismatch naming 11.
  Bytes ten = empty_state_prefix(0x9a);
  auto s10 = decode_state(ten);
  ASSERT_TRUE(s10.ok()) << s10.error().message;
  EXPECT_EQ(encode_state(*s10), mp::cat({empty_state_prefix(0x9b), pool}));
  Bytes nine = empty_state_prefix(0x99);
  // Drops the last accumulator, which is five bytes long, so that the body really holds the nine
  // elements its header states.
  nine.resize(nine.size() - 5);
  EXPECT_EQ(decode_state(nine).error().message, "invalid length 9, expected struct OrmekState with 11 elements");
  Bytes twelve = mp::cat({empty_state_prefix(0x9c), pool, {0xc0}});
  EXPECT_NE(decode_state(twelve).error().message.find("11"), std::string::npos);
  EXPECT_EQ(decode_state(Bytes{0x05}).error().message.find("expected struct OrmekState") != std::string::npos, true);

  // Named form: integer keys, names, extras, missing fields.
  auto named = [&](bool with_master, bool with_shielded, bool with_supply, bool extra) {
    Bytes b;
    int n = 8 + with_master + with_shielded + with_supply + extra;
    b << mp::map(n);
    b << mp::str("wallets") << Bytes{0x80} << Bytes{0x01, 0x80} << mp::str("block_events") << Bytes{0x90};
    b << Bytes{0x03, 0x80};  // key 3 = contracts
    if (with_master) b << mp::str("master_wallet") << Bytes{0xc0};
    b << mp::str("wallet_acc") << mp::acc0();
    if (with_supply) b << mp::str("native_supply") << mp::bin16(0);
    b << mp::str("pool_acc") << mp::acc0() << mp::str("contract_acc") << mp::acc0() << mp::str("events_acc") << mp::acc0();
    if (with_shielded) b << mp::str("shielded") << pool;
    if (extra) b << Bytes{0x0b, 0x07};  // key 11 is skipped
    return b;
  };
  auto full = decode_state(named(true, true, true, true));
  ASSERT_TRUE(full.ok()) << full.error().message;
  // Leaves out the master wallet and the pool, the two fields that may be absent; the result
  // equals a default ledger. The native supply is kept because a record without it is refused, as
  // the check two statements below shows.
  auto minimal = decode_state(named(false, false, true, false));
  ASSERT_TRUE(minimal.ok()) << minimal.error().message;
  EXPECT_EQ(encode_state(*minimal), encode_state(OrmekState{}));
  EXPECT_EQ(decode_state(named(true, true, false, false)).error().message, "missing field `native_supply`");
  // Named writer output starts with the map header and the first name.
  auto nb = encode_state(OrmekState{}, Form::Named);
  // Ten bytes are one for the header of an 11-entry map, eight for the string "wallets" with its
  // length byte, and one for the empty map that follows.
  EXPECT_EQ(Bytes(nb.begin(), nb.begin() + 10), mp::cat({{0x8b}, mp::str("wallets"), {0x80}}));
  EXPECT_EQ(encode_state(*decode_state(nb)), encode_state(OrmekState{}));
}

TEST(StateCodec, BalancesAccumulatorsAndOrder) {
  OrmekState s;
  const Hash32 w1 = fx::filled(0x10), w2 = fx::filled(0x80), t1 = fx::filled(0x01), t2 = fx::filled(0xf0);
  // Balances are set out of key order on purpose: the wallet with the larger id goes in first, and
  // within the other wallet the larger token does. The expected bytes below are in sorted order,
  // so insertion order must not show in the output.
  s.set_balance(w2, t1, 1);
  s.set_balance(w1, t2, u128(1) << 64);
  s.set_balance(w1, t1, 7);
  // Replaces the accumulator after the balances are set, since set_balance updates it as well.
  // Limbs of 0, 1, 0, 0 give the short, known bytes 0x94 0x00 0x01 0x00 0x00, and finding them in
  // the output shows that the writer emits the stored value and does not recompute it.
  s.wallet_acc.limbs = {0, 1, 0, 0};
  const Bytes b = encode_state(s);
  // wallets: map of 3 in (wallet, token) order.
  Bytes expect = mp::cat({{0x9b, 0x83}});
  expect << Bytes{0x92} << mp::id(w1) << mp::id(t1) << mp::bin16(7);
  // Amounts are big-endian in 16 bytes. 2^64 sets the lowest bit of the upper half, which is the
  // byte at index 7, hence seven zeros, a one and eight zeros.
  expect << Bytes{0x92} << mp::id(w1) << mp::id(t2) << Bytes{0xc4, 0x10} << mp::zeros(7) << Bytes{0x01} << mp::zeros(8);
  expect << Bytes{0x92} << mp::id(w2) << mp::id(t1) << mp::bin16(1);
  expect << Bytes{0x80, 0x90, 0x80, 0xc0, 0x94, 0x00, 0x01, 0x00, 0x00};
  // Guards the range built on the next line, which would run past the end of `b` if the output
  // were shorter than expected.
  ASSERT_GE(b.size(), expect.size());
  EXPECT_EQ(Bytes(b.begin(), b.begin() + expect.size()), expect);
  // A byte >= 128 takes its two-byte form (0xcc 0x80).
  EXPECT_EQ(mp::id(w2)[3], 0xcc);
  // A balance given as the single byte 0x05 reads as 5.
  Bytes small = b;
  auto back = decode_state(b);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->balance_of(w1, t2), u128(1) << 64);
  // A ten-element ledger with one wallet entry whose amount is a bare small integer. The native
  // supply is given the same way, as 0x00, so both places accept an integer where the writer emits
  // a 16-byte binary.
  Bytes one = mp::cat({{0x9a, 0x81, 0x92}, mp::id(w1), mp::id(t1), {0x05, 0x80, 0x90, 0x80, 0xc0}, mp::acc0(), {0x00},
                       mp::acc0(), mp::acc0(), mp::acc0()});
  auto fiver = decode_state(one);
  ASSERT_TRUE(fiver.ok()) << fiver.error().message;
  EXPECT_EQ(fiver->balance_of(w1, t1), 5u);
  // A map key given twice keeps the later value.
  Bytes dup = mp::cat({{0x9a, 0x82, 0x92}, mp::id(w1), mp::id(t1), {0x05, 0x92}, mp::id(w1), mp::id(t1), {0x09, 0x80, 0x90, 0x80, 0xc0},
                       mp::acc0(), {0x00}, mp::acc0(), mp::acc0(), mp::acc0()});
  auto d = decode_state(dup);
  ASSERT_TRUE(d.ok()) << d.error().message;
  EXPECT_EQ(d->balance_of(w1, t1), 9u);
  // The map header announced two entries, but both have the same wallet and token, so a single
  // entry remains.
  EXPECT_EQ(d->wallets.size(), 1u);
}

TEST(StateCodec, PoolStateForms) {
  PoolState p{fx::filled(1), fx::filled(2), 1000000, 2500, 50000, 30, 0};
  const std::string json = vesk_codec::to_json_string(p);
  // Starts at `reserve_a` to leave out the two 32-number token arrays before it. Amounts are
  // quoted decimal strings, while the fee rate is a plain number.
  EXPECT_EQ(json.substr(json.find("\"reserve_a\"")),
            R"("reserve_a":"1000000","reserve_b":"2500","lp_shares":"50000","fee_bps":30,"accrued_fees":"0"})");
  auto named = vesk_codec::to_msgpack(p, Form::Named);
  EXPECT_EQ(Bytes(named.begin(), named.begin() + 10), mp::cat({{0x87}, mp::str("token_a"), {0xdc}}));
  auto pos = vesk_codec::to_msgpack(p, Form::Positional);
  EXPECT_EQ(pos[0], 0x97);
  // In a pool state the amounts are decimal strings in MessagePack too, unlike wallet balances,
  // which are binaries. Searching for the length-prefixed string checks this without spelling out
  // the whole record.
  const Bytes shares = mp::str("50000");
  EXPECT_NE(std::search(pos.begin(), pos.end(), shares.begin(), shares.end()), pos.end());
  // fee_bps 30 is one byte, 300 is 0xcd 0x01 0x2c.
  p.fee_bps = 300;
  auto pos300 = vesk_codec::to_msgpack(p, Form::Positional);
  const Bytes fee300 = {0xcd, 0x01, 0x2c};
  EXPECT_NE(std::search(pos300.begin(), pos300.end(), fee300.begin(), fee300.end()), pos300.end());
  // Reverse-ordered named keys read the same.
  Bytes rev = mp::cat({{0x87}, mp::str("accrued_fees"), mp::str("0"), mp::str("fee_bps"), {0x1e}, mp::str("lp_shares"),
                       mp::str("3"), mp::str("reserve_b"), mp::str("2"), mp::str("reserve_a"), mp::str("1"),
                       mp::str("token_b"), mp::id(fx::filled(2)), mp::str("token_a"), mp::id(fx::filled(1))});
  auto rp = vesk_codec::from_msgpack<PoolState>(rev);
  ASSERT_TRUE(rp.ok()) << rp.error().message;
  EXPECT_EQ(*rp, (PoolState{fx::filled(1), fx::filled(2), 1, 2, 3, 30, 0}));
  std::string ids = "[" + std::string(63, ' ') + "]";
  std::string a32 = "[0";
  for (int i = 1; i < 32; ++i) a32 += ",0";
  a32 += "]";
  struct Row { std::string text; std::string expect; };
  // The fee rows sit on either side of the u16 limit: 65535 is accepted, so the error is the
  // missing last field, while 65536 is itself refused. In the last row the unquoted amount is
  // reported although later fields are missing too, because values are checked as they are met.
  const Row rows[] = {
      {"[" + a32 + "," + a32 + R"(,"1","2","3",30,"0"])", "ok"},
      {"[" + a32 + "," + a32 + R"(,"1","2","3",30,"0",1])", "trailing characters at line 1 column "},
      {R"({"token_a":)" + a32 + R"(,"token_b":)" + a32 + R"(,"reserve_a":"1","reserve_b":"2","lp_shares":"3","fee_bps":65535})",
       "missing field `accrued_fees` at line 1 column "},
      {R"({"token_a":)" + a32 + R"(,"token_b":)" + a32 + R"(,"reserve_a":"1","reserve_b":"2","lp_shares":"3","fee_bps":65536,"accrued_fees":"0"})",
       "invalid value: integer `65536`, expected u16 at line 1 column "},
      {R"({"token_a":)" + a32 + R"(,"token_b":)" + a32 + R"(,"reserve_a":1000000})", "invalid type: integer `1000000`, expected a string"},
  };
  for (const auto& r : rows) {
    auto got = vesk_codec::from_json<PoolState>(r.text);
    const std::string msg = got.ok() ? "ok" : got.error().message;
    // Compares only as much of the message as the row gives, so the column number that ends a JSON
    // error need not be kept in step with the text.
    EXPECT_EQ(msg.substr(0, r.expect.size()), r.expect) << r.text;
  }
}

TEST(StateCodec, AmountStrings) {
  struct Row { const char* text; const char* expect; };
  // A leading plus sign and leading zeros are accepted; a minus sign, spaces, underscores and a
  // hexadecimal prefix are not. The two long numbers are 2^128 - 1, the largest value that fits,
  // and 2^128, the first that does not.
  const Row rows[] = {
      {R"("+42")", "42"}, {R"("007")", "7"}, {R"("0")", "0"},
      {R"("340282366920938463463374607431768211455")", "340282366920938463463374607431768211455"},
      {R"("")", "cannot parse integer from empty string"}, {R"("+")", "invalid digit found in string"},
      {R"("-1")", "invalid digit found in string"}, {R"(" 1")", "invalid digit found in string"},
      {R"("1_000")", "invalid digit found in string"}, {R"("0x10")", "invalid digit found in string"},
      {R"("340282366920938463463374607431768211456")", "number too large to fit in target type"},
  };
  for (const auto& r : rows) {
    auto got = vesk_codec::from_json<u128, vesk_codec::AmountU128>(std::string_view(r.text));
    const std::string msg = got.ok() ? ormek_shield::u128_to_string(*got) : got.error().message;
    EXPECT_EQ(msg.substr(0, std::string(r.expect).size()), r.expect) << r.text;
  }
  EXPECT_EQ(vesk_codec::to_json_string<vesk_codec::AmountU128>(u128(0)), "\"0\"");
}

// One sample of every variant, with every optional field filled and left empty.
std::vector<StateMutation> samples() {
  const Hash32 a = fx::pattern(1), b = fx::pattern(2), c = fx::pattern(3);
  PoolState ps{a, b, 1000000, 2500, 50000, 30, 9};
  std::vector<StateMutation> v;
  v.push_back(SetBalance{a, b, (u128(1) << 100) + 3});
  v.push_back(SetPool{c, ps});
  v.push_back(PushEventHash{c});
  v.push_back(SetContractSlot{a, b, c});
  v.push_back(RegisterShieldedAddress{a, b, c, std::vector<uint8_t>(129, 7)});
  v.push_back(RegisterShieldedAddress{a, b, std::nullopt, std::nullopt});
  v.push_back(Shield{a, 200, c, std::string("env\"text\"")});
  v.push_back(Shield{a, 200, c, std::nullopt});
  v.push_back(ShieldedCoinbase{a, 5, b, std::string("ct")});
  v.push_back(ShieldedSpend{a, b, {c}, {a, b}, 100000, {1, 2, 3}, {std::string("x"), std::nullopt}});
  v.push_back(Unshield{a, 1000, b, c, {a, b}, {9, 8}, {}});
  v.push_back(SwapDelta{a, b, c, 10, a, 20, 1, ps});
  v.push_back(LpDelta{a, b, 1, 2, 3, 4, ps});
  v.push_back(LpBurnDelta{a, b, 1, 2, 3, 4, ps});
  v.push_back(SetMasterWallet{a});
  v.push_back(RotateMasterWallet{b});
  return v;
}

TEST(MutationCodec, EveryVariantRoundTripsInEveryForm) {
  for (const StateMutation& m : samples()) {
    auto json = vesk_codec::to_json(m);
    auto j = vesk_codec::from_json<StateMutation>(json);
    ASSERT_TRUE(j.ok()) << j.error().message;
    EXPECT_EQ(*j, m) << std::string(json.begin(), json.end());
    // The reader is not told which form it gets: the same call decodes both, going by whether the
    // fields arrive as a map or as an array.
    for (Form f : {Form::Named, Form::Positional}) {
      auto bytes = vesk_codec::to_msgpack(m, f);
      auto back = vesk_codec::from_msgpack<StateMutation>(bytes);
      ASSERT_TRUE(back.ok()) << back.error().message;
      EXPECT_EQ(*back, m);
    }
    auto compact = vesk_codec::to_compact(m);
    auto cb = vesk_codec::from_compact<StateMutation>(compact);
    ASSERT_TRUE(cb.ok()) << cb.error().message;
    EXPECT_EQ(*cb, m);
  }
  StateTransition t{42, samples()};
  auto tj = vesk_codec::from_json<StateTransition>(vesk_codec::to_json(t));
  ASSERT_TRUE(tj.ok());
  EXPECT_EQ(*tj, t);
}

TEST(MutationCodec, FixedBytes) {
  const StateMutation master = SetMasterWallet{Hash32{}};
  const Bytes zeros32 = mp::cat({{0xdc, 0x00, 0x20}, mp::zeros(32)});
  // A mutation is a map of one entry, from variant name to content. For a variant with fields the
  // content is a map in the named form and an array in the positional one, even with a single
  // field, hence 0x81 against 0x91.
  EXPECT_EQ(vesk_codec::to_msgpack(master, Form::Named),
            mp::cat({{0x81}, mp::str("SetMasterWallet"), {0x81}, mp::str("wallet"), zeros32}));
  EXPECT_EQ(vesk_codec::to_msgpack(master, Form::Positional), mp::cat({{0x81}, mp::str("SetMasterWallet"), {0x91}, zeros32}));
  const StateMutation push = PushEventHash{Hash32{}};
  // This variant wraps a bare hash with no field name, so the content follows the name directly
  // and both forms give the same bytes.
  for (Form f : {Form::Named, Form::Positional})
    EXPECT_EQ(vesk_codec::to_msgpack(push, f), mp::cat({{0x81}, mp::str("PushEventHash"), zeros32}));
  std::string z = "[0";
  for (int i = 1; i < 32; ++i) z += ",0";
  z += "]";
  EXPECT_EQ(vesk_codec::to_json_string(push), R"({"PushEventHash":)" + z + "}");
  const StateMutation bal = SetBalance{Hash32{}, Hash32{}, 1500};
  EXPECT_EQ(vesk_codec::to_json_string(bal), R"({"SetBalance":{"wallet":)" + z + R"(,"token":)" + z + R"(,"amount":"1500"}})");
  // Index keys: 11 is LpBurnDelta, 13 RotateMasterWallet, 14 refused.
  auto by13 = vesk_codec::from_msgpack<StateMutation>(mp::cat({{0x81, 0x0d, 0x91}, zeros32}));
  ASSERT_TRUE(by13.ok());
  EXPECT_TRUE(std::holds_alternative<RotateMasterWallet>(*by13));
  EXPECT_EQ(read_error<StateMutation>(mp::cat({{0x81, 0x0e, 0x91}, zeros32})),
            "invalid value: integer `14`, expected variant index 0 <= i < 14");
}

TEST(MutationCodec, ReadingRulesAndTexts) {
  std::string z = "[0";
  for (int i = 1; i < 32; ++i) z += ",0";
  z += "]";
  const std::string names =
      "one of `SetBalance`, `SetPool`, `PushEventHash`, `SetContractSlot`, `RegisterShieldedAddress`, `Shield`, "
      "`ShieldedCoinbase`, `ShieldedSpend`, `Unshield`, `SwapDelta`, `LpDelta`, `LpBurnDelta`, `SetMasterWallet`, "
      "`RotateMasterWallet`";
  struct Row { std::string text; std::string expect; };
  // The length in an error is the zero-based position of the first required element not found, not
  // always the count given. The ShieldedSpend row gives two elements but reports 3, because the
  // third may be left out and the fourth may not. The Unshield row gives four and reports 4, as
  // its fifth is required. Field names are case-sensitive, so `Wallet` is skipped as unknown and
  // `wallet` is then missing. The last text also lacks its closing brace, but the empty array is
  // reported first.
  const Row rows[] = {
      {R"({"SetMasterWallet":{"wallet":)" + z + R"(,"extra":1}})", "ok"},
      {R"({"Shield":{"from":)" + z + R"(,"amount":"5","cm":)" + z + "}}", "ok"},
      {R"({"Shield":[)" + z + R"(,"5",)" + z + "]}", "ok"},
      {R"({"Shield":{"from":)" + z + R"(,"amount":"5"}})", "missing field `cm`"},
      {R"({"ShieldedSpend":[)" + z + "," + z + "]}",
       "invalid length 3, expected struct variant StateMutation::ShieldedSpend with 7 elements"},
      {R"({"Unshield":[)" + z + R"(,"1",)" + z + "," + z + "]}",
       "invalid length 4, expected struct variant StateMutation::Unshield with 7 elements"},
      {R"({"Unshield":[)" + z + R"(,"1",)" + z + "," + z + ",[],[1]]}", "ok"},
      {R"({"RegisterShieldedAddress":[)" + z + "," + z + "]}", "ok"},
      {R"({"SetMasterWallet":{"wallet":)" + z + R"(,"wallet":)" + z + "}}", "duplicate field `wallet`"},
      {R"({"SetMasterWallet":{"Wallet":)" + z + "}}", "missing field `wallet`"},
      {R"({"SetBalance":{"wallet":)" + z + "}}", "missing field `token`"},
      {R"("SetBalance")", "invalid type: unit variant, expected struct variant"},
      {R"("PushEventHash")", "invalid type: unit variant, expected newtype variant"},
      {R"({"setBalance":{}})", "unknown variant `setBalance`, expected " + names},
      {R"({"SetPool":null})", "invalid type: null, expected struct variant StateMutation::SetPool"},
      {R"({"SetMasterWallet":[)" + z + R"(],"SetPool":{}})", "expected value"},
      {R"({"SetBalance":{"wallet":)" + z + R"(,"token":)" + z + R"(,"amount":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"SetMasterWallet":[[1,2]]})", "invalid length 2, expected an array of length 32"},
      {R"({"SetMasterWallet":[])", "invalid length 0, expected struct variant StateMutation::SetMasterWallet with 1 element"},
  };
  for (const auto& r : rows) {
    auto got = vesk_codec::from_json<StateMutation>(r.text);
    const std::string msg = got.ok() ? "ok" : got.error().message;
    EXPECT_EQ(msg.substr(0, r.expect.size()), r.expect) << r.text;
  }
}

// Seeded random ledgers: write -> read -> write gives the same bytes, in both forms.
OrmekState random_ledger(uint32_t seed) {
  std::mt19937_64 rng(seed);
  auto h = [&] {
    Hash32 x;
    for (auto& b : x) b = uint8_t(rng());
    return x;
  };
  OrmekState s;
  // One balance in three is in a random token, the others in the native coin. Setting the lowest
  // bit keeps the amount from being zero, which would store no entry, and the shift by 40 lets
  // amounts go beyond 64 bits.
  for (int i = 0; i < 40; ++i) s.set_balance(h(), i % 3 ? NATIVE : h(), (u128(rng()) << 40) | 1);
  for (int i = 0; i < 5; ++i) s.set_pool(h(), PoolState{h(), h(), rng(), rng(), rng(), uint16_t(rng()), rng()});
  for (int i = 0; i < 7; ++i) s.push_event_hash(h());
  for (int i = 0; i < 9; ++i) s.set_contract_slot(h(), h(), h());
  if (seed % 2) s.master_wallet = h();
  auto& p = s.shielded;
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(p.append_note_in(false, fx::v1_cm(rng() % 1000000 + 1), i % 2 ? Ciphertext("c") : std::nullopt).ok());
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(p.spend_nullifier_in_epoch(i % 2, h()).ok());
  p.value_locked_v1 = rng();
  for (int i = 0; i < 3; ++i) p.push_anchor_for(h(), uint32_t(i));
  p.addresses.insert_or_assign(h(), h());
  p.encrypt_keys.insert_or_assign(h(), h());
  p.sqi_keys.insert_or_assign(h(), std::vector<uint8_t>(129, uint8_t(seed)));
  if (seed % 3) {
    p.v7.emplace();
    // The epoch number is taken before rotate_epoch is called, so it is one above the value the
    // pool had until then. The notes appended below go to this live epoch, which must therefore
    // exist first.
    p.v7->epoch = p.epoch + 1;
    p.rotate_epoch();
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(p.append_note_in(true, fx::v7_cm(rng() % 100000), fx::envelope(i)).ok());
    p.v7->value_locked = rng();
  }
  return s;
}

TEST(StateCodec, RandomLedgersRoundTripByteForByte) {
  // Odd seeds set a master wallet and seeds not divisible by 3 add a live epoch, so 1 to 12 cover
  // all four combinations: 1 has both, 2 only the epoch, 3 only the wallet and 6 neither.
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    const OrmekState s = random_ledger(seed);
    for (Form f : {Form::Positional, Form::Named}) {
      const Bytes b = encode_state(s, f);
      auto back = decode_state(b);
      ASSERT_TRUE(back.ok()) << back.error().message;
      // Encoded bytes are compared first, in the form they were read from; the roots are then
      // compared as well, so that a decoded ledger is shown to commit to the same values and not
      // only to print alike.
      EXPECT_EQ(encode_state(*back, f), b) << seed;
      EXPECT_EQ(back->roots(), s.roots());
      EXPECT_EQ(back->shielded_pool_root(), s.shielded_pool_root());
    }
  }
}

}  // namespace
