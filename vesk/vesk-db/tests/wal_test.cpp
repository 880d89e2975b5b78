// WAL records (zlib CRC-32), replay of damaged tails, batch envelopes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>

#include "test_util.hpp"
#include "vesk_db/db.hpp"
#include "wal.hpp"

namespace vesk_db {
namespace {

using test::B;
using test::TempDir;

// Writes the bytes to the file "w" and replays it into a map, so a later record for a key
// overwrites an earlier one and the map's size counts distinct keys. The file is truncated on each
// call, which lets one TempDir serve many cases. An empty value stays in the map as an entry.
std::map<Bytes, Bytes> replay_bytes(const TempDir& d, const Bytes& wal_bytes, uint64_t* clean = nullptr) {
  auto p = d / "w";
  test::write_all_file(p, wal_bytes);
  int fd = ::open(p.c_str(), O_RDONLY);
  std::map<Bytes, Bytes> m;
  auto r = wal::replay(fd, wal_bytes.size(), [&](ByteSpan k, ByteSpan v) { m[Bytes(k.begin(), k.end())] = Bytes(v.begin(), v.end()); }, nullptr);
  ::close(fd);
  EXPECT_TRUE(r.ok());
  if (clean) *clean = r->clean_len;
  return m;
}

TEST(Wal, RecordLayoutAndCrc) {
  EXPECT_EQ(wal::crc32(B("123456789")), 0xCBF43926u);  // the standard CRC-32 check value
  Bytes rec;
  wal::append_record(rec, B("key"), B("value"));
  // Header of 12 bytes (CRC at 0, key length at 4, value length at 8), then key and value: 20
  // bytes here.
  ASSERT_EQ(rec.size(), 12u + 3 + 5);
  EXPECT_EQ(vesk_core::load_le32(rec.data() + 4), 3u);
  EXPECT_EQ(vesk_core::load_le32(rec.data() + 8), 5u);
  // zlib computed directly over bytes 4..end
  uLong z = ::crc32(0L, rec.data() + 4, uInt(rec.size() - 4));
  EXPECT_EQ(vesk_core::load_le32(rec.data()), uint32_t(z));
}

// The folding CRC takes the blocks of 64 bytes and more; zlib's own code is the reference
// at every length and alignment around those steps.
TEST(Wal, CrcAgreesWithZlib) {
  // Sized for the furthest read below: offset 15 plus length 69983 ends at 69998.
  Bytes buf(70000);
  // A fixed xorshift seed gives the same bytes on every run, so a mismatch can be reproduced from
  // the printed offset and length.
  uint64_t x = 88172645463325252ull;
  for (auto& c : buf) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = uint8_t(x);
  }
  for (size_t off = 0; off < 16; ++off) {
    for (size_t n : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(63), size_t(64), size_t(65), size_t(79),
                     size_t(80), size_t(127), size_t(128), size_t(129), size_t(1000), size_t(4096), size_t(69983)}) {
      const uint32_t want = uint32_t(::crc32(::crc32(0L, Z_NULL, 0), buf.data() + off, uInt(n)));
      EXPECT_EQ(wal::crc32(ByteSpan(buf.data() + off, n)), want) << off << " " << n;
    }
  }
}

// The envelope built in one pass must be byte for byte the records appended one by one
// under a header whose CRC zlib takes over all of them, after bytes already in the buffer.
TEST(Wal, BatchEnvelopeBytes) {
  std::vector<Bytes> keys, values;
  for (int i = 0; i < 40; ++i) {
    // Only seven distinct keys for 40 pairs, so the envelope must keep duplicates in order; every
    // fifth value is empty and the longest is 39 * 13 = 507 bytes.
    keys.push_back(Bytes{uint8_t('k'), uint8_t('0' + i % 7)});
    values.push_back(i % 5 == 0 ? Bytes() : Bytes(size_t(i * 13), uint8_t('a' + i % 26)));
  }
  // The spans point into keys and values, so neither vector may change from here on.
  std::vector<std::pair<ByteSpan, ByteSpan>> pairs;
  for (size_t i = 0; i < keys.size(); ++i) pairs.emplace_back(keys[i], values[i]);
  Bytes records;
  for (const auto& [k, v] : pairs) wal::append_record(records, k, v);
  Bytes want = B("xyz");
  Bytes env(wal::kHeader);
  // The marker sits where a plain record has its key length, and the total size of the inner
  // records where it has its value length.
  vesk_core::store_le32(env.data() + 4, wal::kBatchMarker);
  vesk_core::store_le32(env.data() + 8, uint32_t(records.size()));
  env.insert(env.end(), records.begin(), records.end());
  // Stored last, because the CRC covers the marker, the size and all the records; the "xyz" prefix
  // stays outside it.
  vesk_core::store_le32(env.data(), uint32_t(::crc32(0L, env.data() + 4, uInt(env.size() - 4))));
  want.insert(want.end(), env.begin(), env.end());
  Bytes got = B("xyz");
  wal::append_batch(got, pairs);
  EXPECT_EQ(got, want);
}

TEST(Wal, ReplayStopsAtDamage) {
  TempDir d;
  Bytes good;
  wal::append_record(good, B("a"), B("1"));
  wal::append_record(good, B(""), B("empty-key"));
  wal::append_record(good, B("b"), B("2"));
  wal::append_record(good, B("a"), B(""));  // tombstone
  struct Case {
    const char* name;
    Bytes bytes;
    size_t keys;
  };
  Bytes cut = good;
  // The last record is 13 bytes (header and "a"), so losing one byte drops the tombstone alone and
  // "a" keeps its earlier value; the count is still 3.
  cut.resize(good.size() - 1);
  Bytes badcrc = good;
  Bytes extra;
  wal::append_record(extra, B("zz"), B("9"));
  Bytes mid = good;
  mid[0] ^= 1;  // first record's CRC wrong: nothing after it applies
  vesk_core::append(badcrc, extra);
  // Index good.size() is the first CRC byte of the appended "zz" record, so the four records
  // before it still apply.
  badcrc[good.size()] ^= 0xFF;
  std::vector<Case> cases = {
      {"empty", {}, 0}, {"fragment", Bytes(5, 1), 0}, {"good", good, 3}, {"cut", cut, 3}, {"badcrc", badcrc, 3},
      {"first_bad", mid, 0},
  };
  for (const auto& c : cases) {
    auto m = replay_bytes(d, c.bytes);
    EXPECT_EQ(m.size(), c.keys) << c.name;
  }
  auto m = replay_bytes(d, good);
  EXPECT_EQ(m[B("a")], Bytes());  // tombstone kept
  EXPECT_EQ(m[B("")], B("empty-key"));
  uint64_t clean = 0;
  replay_bytes(d, cut, &clean);
  Bytes three;
  wal::append_record(three, B("a"), B("1"));
  wal::append_record(three, B(""), B("empty-key"));
  wal::append_record(three, B("b"), B("2"));
  // The clean length ends after the last whole record: 14 + 21 + 14 = 49 bytes, although the cut
  // file has 61.
  EXPECT_EQ(clean, three.size());
}

TEST(Wal, BatchIsAllOrNothing) {
  TempDir d;
  std::vector<std::pair<ByteSpan, ByteSpan>> pairs;
  Bytes k1 = B("x"), k2 = B("y"), v = B("vv");
  // The pairs only view k1, k2 and v, which is why these are named locals and not temporaries.
  pairs.push_back({k1, v});
  pairs.push_back({k2, v});
  Bytes batch;
  wal::append_batch(batch, pairs);
  EXPECT_EQ(vesk_core::load_le32(batch.data() + 4), wal::kBatchMarker);
  // Tries every proper prefix. Dropping the final 15 bytes, for example, leaves the record for "x"
  // complete, yet it must not be applied without "y".
  for (size_t cut = 0; cut < batch.size(); ++cut) {
    Bytes b(batch.begin(), batch.begin() + long(cut));
    EXPECT_TRUE(replay_bytes(d, b).empty()) << cut;
  }
  EXPECT_EQ(replay_bytes(d, batch).size(), 2u);
}

TEST(Wal, LargeRecordAndProgress) {
  TempDir d;
  Bytes w;
  wal::append_record(w, B("big"), Bytes(20 << 20, 'v'));  // larger than the 8 MiB window
  for (int i = 0; i < 3; ++i) wal::append_record(w, B("k" + std::to_string(i)), Bytes(3 << 20, 'w'));
  auto p = d / "w";
  test::write_all_file(p, w);
  int fd = ::open(p.c_str(), O_RDONLY);
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  // Counts records with a non-empty value; the big one and the three smaller ones make 4.
  size_t n = 0;
  auto r = wal::replay(fd, w.size(), [&](ByteSpan, ByteSpan v) { n += v.size() ? 1 : 0; },
                       [&](uint64_t a, uint64_t b) { reports.emplace_back(a, b); });
  ::close(fd);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(n, 4u);
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front(), std::make_pair(uint64_t(0), uint64_t(w.size())));
  EXPECT_EQ(reports.back().first, w.size());
  // Reports are at least 4 MiB apart, except that the last one marks the end of the file and may
  // follow its predecessor sooner, so the loop stops before it.
  for (size_t i = 1; i + 1 < reports.size(); ++i) EXPECT_GE(reports[i].first - reports[i - 1].first, 4194304u);
}

}  // namespace
}  // namespace vesk_db
