// Skipping MessagePack values: the walk ends exactly behind a well-formed value of any
// shape (runs of small integers, as byte arrays are written, stepped over eight bytes at
// a time among them), and fails on a value cut short, on 0xc1 anywhere inside and past
// the nesting budget.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "msgpack_skip_windows.hpp"
#include "vesk_codec/msgpack.hpp"

using vesk_codec::MpReader;
using vesk_codec::MpWriter;

namespace {

// A random value; integers dominate, mostly small, often in arrays of 0 to 40.
void random_value(MpWriter& w, std::mt19937_64& rng, int depth) {
  const unsigned pick = unsigned(rng() % 16);
  if (depth > 0 && pick < 5) {
    const uint32_t n = uint32_t(rng() % 41);
    w.array(n);
    for (uint32_t i = 0; i < n; ++i) random_value(w, rng, depth - 1);
    return;
  }
  if (depth > 0 && pick == 5) {
    const uint32_t n = uint32_t(rng() % 5);
    w.map(n);
    for (uint32_t i = 0; i < 2 * n; ++i) random_value(w, rng, depth - 1);
    return;
  }
  switch (pick % 8) {
    case 0: w.nil(); break;
    case 1: w.boolean(rng() & 1); break;
    case 2: w.sint(int64_t(rng() % 80) - 40); break;
    case 3: w.str(std::string(rng() % 40, char(0xcc))); break;
    case 4: w.uint(rng() % 70000); break;
    default: w.uint(rng() % 256); break;  // fixints and uint 8, the byte-array form
  }
}

bool skips_to_end(const std::vector<uint8_t>& bytes) {
  MpReader r(bytes);
  return r.skip_value() && r.remaining() == 0;
}

}  // namespace

TEST(MsgpackSkip, EndsBehindEveryWellFormedValue) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> bytes;
    vesk_codec::Sink sink(bytes);
    MpWriter w(sink, vesk_codec::Form::Named);
    random_value(w, rng, 1 + round % 5);
    sink.finish();
    ASSERT_TRUE(skips_to_end(bytes)) << round;
    // With a tail, the walk stops where the value ends.
    std::vector<uint8_t> tailed = bytes;
    tailed.insert(tailed.end(), {0xcc, 0x01, 0xc1});
    MpReader t(tailed);
    ASSERT_TRUE(t.skip_value());
    EXPECT_EQ(t.remaining(), 3u) << round;
    // Every cut of a container fails.
    if (bytes.size() > 1) {
      for (int c = 0; c < 8; ++c) {
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + long(1 + rng() % (bytes.size() - 1)));
        MpReader r(cut);
        EXPECT_FALSE(r.skip_value()) << round << " cut at " << cut.size();
      }
    }
  }
}

TEST(MsgpackSkip, ByteRunsWithMarkersInside) {
  // An array of 32 integers written as uint 8 whose payloads are 0xcc, and one whose
  // last element's payload would lie past an eight-byte window.
  for (size_t n : {1u, 7u, 8u, 9u, 15u, 16u, 31u, 32u, 33u, 100u}) {
    for (uint8_t fill : {uint8_t(0x05), uint8_t(0xcc), uint8_t(0xff)}) {
      std::vector<uint8_t> bytes;
      vesk_codec::Sink sink(bytes);
      MpWriter w(sink, vesk_codec::Form::Named);
      w.array(uint32_t(n));
      for (size_t i = 0; i < n; ++i) w.uint(i % 3 == 0 ? 7 : fill);
      sink.finish();
      EXPECT_TRUE(skips_to_end(bytes)) << n << " " << int(fill);
      // One element fewer than the count announces: the walk runs off the end.
      std::vector<uint8_t> short_by_one(bytes.begin(), bytes.end() - (fill >= 0x80 && (n - 1) % 3 != 0 ? 2 : 1));
      MpReader r(short_by_one);
      EXPECT_FALSE(r.skip_value()) << n << " " << int(fill);
      // 0xc1 in place of the last element.
      std::vector<uint8_t> reserved = short_by_one;
      reserved.push_back(0xc1);
      MpReader q(reserved);
      EXPECT_FALSE(q.skip_value()) << n << " " << int(fill);
    }
  }
}

TEST(MsgpackSkip, NestingBudget) {
  auto nested = [](size_t n) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(i + 1 < n ? 0x91 : 0x90);
    return out;
  };
  EXPECT_TRUE(skips_to_end(nested(1023)));
  const auto too_deep = nested(1024);
  MpReader r(too_deep);
  EXPECT_FALSE(r.skip_value());
  EXPECT_EQ(r.error().message, "depth limit exceeded");
}

namespace {

// The walk element by element through next(), as the skip must agree with.
bool reference_skip(MpReader& r) {
  vesk_codec::MpHead h;
  if (!r.next(h)) return false;
  if (h.kind == vesk_codec::MpHead::Reserved) return false;
  if (h.kind != vesk_codec::MpHead::Array && h.kind != vesk_codec::MpHead::Map) return true;
  const uint64_t n = h.kind == vesk_codec::MpHead::Map ? uint64_t(h.len) * 2 : h.len;
  for (uint64_t i = 0; i < n; ++i)
    if (!reference_skip(r)) return false;
  return true;
}

void long_runs_agree_with_element_walk() {
  struct Case {
    const char* name;
    unsigned fixint, cc_low, cc_cc, cc_high;  // weights of the element forms
    uint8_t breaker;                          // one other value in the middle, or 0
  };
  const Case cases[] = {
      {"fixints", 1, 0, 0, 0, 0},         {"uint8 of 0xcc", 0, 0, 1, 0, 0},
      {"uint8 below 0x80", 0, 1, 0, 0, 0}, {"mixed", 3, 1, 2, 3, 0},
      {"mixed, nil inside", 3, 1, 2, 3, 0xc0}, {"mixed, fixneg inside", 3, 1, 2, 3, 0xff},
      {"mixed, 0xc1 inside", 3, 1, 2, 3, 0xc1}, {"mixed, fixstr inside", 3, 1, 2, 3, 0xa1},
  };
  std::mt19937_64 rng(5);
  for (const Case& c : cases) {
    const unsigned total = c.fixint + c.cc_low + c.cc_cc + c.cc_high;
    for (size_t count : {8u, 31u, 32u, 33u, 63u, 64u, 65u, 100u, 127u, 128u, 129u, 300u}) {
      std::vector<uint8_t> bytes = {0xdc, uint8_t(count >> 8), uint8_t(count)};
      for (size_t i = 0; i < count; ++i) {
        if (c.breaker != 0 && i == count / 2) {
          bytes.push_back(c.breaker);
          if (c.breaker == 0xa1) bytes.push_back(0xcc);
          continue;
        }
        unsigned pick = unsigned(rng() % total);
        if (pick < c.fixint) { bytes.push_back(uint8_t(rng() % 0x80)); continue; }
        pick -= c.fixint;
        bytes.push_back(0xcc);
        if (pick < c.cc_low) bytes.push_back(uint8_t(rng() % 0x80));
        else if (pick < c.cc_low + c.cc_cc) bytes.push_back(0xcc);
        else bytes.push_back(uint8_t(0x80 + rng() % 0x80));
      }
      for (int tail = 0; tail < 2; ++tail) {
        std::vector<uint8_t> whole = bytes;
        if (tail) whole.insert(whole.end(), 70, 0x01);
        for (size_t back : {size_t(0), size_t(1), whole.size() / 2, size_t(65)}) {
          if (back >= whole.size()) continue;
          const size_t cut = whole.size() - back;
          const std::vector<uint8_t> in(whole.begin(), whole.begin() + long(cut));
          MpReader a(in), b(in);
          const bool ok = reference_skip(a);
          EXPECT_EQ(b.skip_value(), ok) << c.name << " " << count << " cut " << cut;
          if (ok) {
            EXPECT_EQ(b.offset(), a.offset()) << c.name << " " << count << " cut " << cut;
          }
        }
      }
    }
  }
}

}  // namespace

TEST(MsgpackSkip, LongRunsOfAnyIntegerFormAgreeWithElementWalk) {
  // Arrays 16 whose elements are fixints and uint 8 in any form (0xcc payloads below 0x80
  // and runs of 0xcc 0xcc, as no writer makes them), some broken by another value, with
  // counts that end the array before, at and after 64-byte windows; then cut and with a
  // trailing value. The skip ends where the walk through next() ends, and fails where it
  // fails, with each window loop this processor has (the portable one always).
  using vesk_codec::detail::SkipWindows;
  const SkipWindows chosen = vesk_codec::detail::skip_windows();
  struct Loop {
    SkipWindows w;
    const char* name;
  };
  for (const Loop loop : {Loop{SkipWindows::Portable, "portable"}, Loop{SkipWindows::Sse2Bmi2, "sse2+bmi2"},
                          Loop{SkipWindows::Avx2Bmi2, "avx2+bmi2"}, Loop{SkipWindows::Avx512Bmi2, "avx512bw+bmi2"}}) {
    if (!vesk_codec::detail::set_skip_windows(loop.w)) {
      ASSERT_NE(loop.w, SkipWindows::Portable);
      std::printf("[ skip     ] %s window loop: not on this processor\n", loop.name);
      continue;
    }
    SCOPED_TRACE(loop.name);
    long_runs_agree_with_element_walk();
  }
  ASSERT_TRUE(vesk_codec::detail::set_skip_windows(chosen));
}

namespace {

using vesk_codec::detail::SkipWindows;

// Each window loop this processor has, pinned in turn; the one chosen is put back.
template <class F>
void with_each_skip_loop(F&& f) {
  const SkipWindows chosen = vesk_codec::detail::skip_windows();
  for (const SkipWindows w : {SkipWindows::Portable, SkipWindows::Sse2Bmi2, SkipWindows::Avx2Bmi2, SkipWindows::Avx512Bmi2}) {
    if (!vesk_codec::detail::set_skip_windows(w)) continue;
    SCOPED_TRACE(int(w));
    f();
  }
  ASSERT_TRUE(vesk_codec::detail::set_skip_windows(chosen));
}

// The skip against the walk through next(): same success, same end, same message.
void expect_skip_as_walk(const std::vector<uint8_t>& in, const std::string& what) {
  MpReader a(in), b(in);
  const bool ok = reference_skip(a);
  const bool got = b.skip_value();
  EXPECT_EQ(got, ok) << what;
  if (ok && got) {
    EXPECT_EQ(b.offset(), a.offset()) << what;
  }
  if (!ok && !got && a.failed()) {
    EXPECT_EQ(b.error().message, a.error().message) << what;
  }
}

}  // namespace

TEST(MsgpackSkip, RunsEndingAtWindowEdges) {
  // An array 16 whose elements fill `lead` bytes with fixints, then one of the tails below:
  // with lead 61 to 64 the tail's first byte sits at or around the last byte of the
  // element run's first 64-byte window (a 0xcc there has its payload past the window),
  // and the array may end before, at or after the input's end.
  struct Tail {
    const char* name;
    std::vector<uint8_t> bytes;
    unsigned elements;  // how many of the array's elements the tail holds
  };
  const Tail tails[] = {
      {"nothing", {}, 0},
      {"uint 8 high", {0xcc, 0xf0}, 1},
      {"uint 8 of 0xcc", {0xcc, 0xcc}, 1},
      {"uint 8 low", {0xcc, 0x05}, 1},
      {"two uint 8", {0xcc, 0xcc, 0xcc, 0x80}, 2},
      {"nil", {0xc0}, 1},
      {"int 8", {0xd0, 0x80}, 1},
      {"fixneg", {0xff}, 1},
      {"fixstr", {0xa2, 'a', 'b'}, 1},
      {"reserved", {0xc1}, 1},
      {"uint 16", {0xcd, 0x01, 0x00}, 1},
      {"empty array", {0x90}, 1},
      {"array of one uint 8", {0x91, 0xcc, 0xfe}, 1},
  };
  with_each_skip_loop([&] {
    for (unsigned lead : {7u, 8u, 61u, 62u, 63u, 64u, 65u, 127u, 128u}) {
      for (const Tail& t : tails) {
        for (unsigned more : {0u, 1u, 9u, 70u}) {  // fixints after the tail
          const unsigned count = lead + t.elements + more;
          std::vector<uint8_t> in = {0xdc, uint8_t(count >> 8), uint8_t(count)};
          for (unsigned i = 0; i < lead; ++i) in.push_back(uint8_t(i % 0x80));
          in.insert(in.end(), t.bytes.begin(), t.bytes.end());
          for (unsigned i = 0; i < more; ++i) in.push_back(0x7f);
          const std::string what = std::string(t.name) + " lead " + std::to_string(lead) + " more " + std::to_string(more);
          expect_skip_as_walk(in, what);
          // Cut inside the run, at the tail, and by one byte; and with a value after it.
          for (size_t back : {size_t(1), size_t(2), size_t(more + 1), size_t(more + t.bytes.size())}) {
            if (back >= in.size()) continue;
            expect_skip_as_walk(std::vector<uint8_t>(in.begin(), in.end() - long(back)),
                                what + " cut by " + std::to_string(back));
          }
          std::vector<uint8_t> tailed = in;
          tailed.insert(tailed.end(), {0xcc, 0x01});
          expect_skip_as_walk(tailed, what + " with a value after");
          // The last byte a lone 0xcc: the input ends where its payload would be.
          std::vector<uint8_t> lone = in;
          lone.push_back(0xcc);
          lone[1] = uint8_t((count + 1) >> 8);
          lone[2] = uint8_t(count + 1);
          expect_skip_as_walk(lone, what + " then a lone 0xcc");
        }
      }
    }
  });
}

TEST(MsgpackSkip, NestingBudgetAroundRuns) {
  // 1,022 arrays of one around an array of 100 uint 8 values use the budget to its last
  // unit (1,023 containers); one more level fails with the budget's message; an extension
  // at the innermost level spends a unit as a container does.
  auto nested = [](size_t levels, const std::vector<uint8_t>& inner) {
    std::vector<uint8_t> out(levels, 0x91);
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
  };
  std::vector<uint8_t> run = {0xdc, 0x00, 100};
  for (int i = 0; i < 100; ++i) run.insert(run.end(), {0xcc, uint8_t(0x80 + i)});
  const std::vector<uint8_t> ext = {0xd4, 0x01, 0x02};
  const std::vector<uint8_t> fixint = {0x05};
  struct Case {
    size_t levels;
    const std::vector<uint8_t>& inner;
    bool ok;
  };
  const Case cases[] = {{1022, run, true},  {1023, run, false},   {1024, run, false},
                        {1022, ext, true},  {1023, ext, false},   {1023, fixint, true}, {1024, fixint, false}};
  with_each_skip_loop([&] {
    for (const Case& c : cases) {
      const auto in = nested(c.levels, c.inner);
      MpReader r(in);
      EXPECT_EQ(r.skip_value(), c.ok) << c.levels << " levels, inner " << int(c.inner[0]);
      if (c.ok) {
        EXPECT_EQ(r.remaining(), 0u);
        EXPECT_EQ(r.depth_left(), MpReader::kDepthBudget);
      } else {
        EXPECT_EQ(r.error().message, "depth limit exceeded");
      }
    }
  });
}
