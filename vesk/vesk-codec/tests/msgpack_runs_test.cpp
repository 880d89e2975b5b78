// Byte runs (MpReader::byte_run) with each window loop this processor has: the values
// taken, where the reader stops and the room respected, against the run read one
// element at a time, for runs that end at, before and past 64-byte window edges, pairs
// split by an edge, the input ending inside a run or on a lone 0xcc, and every room.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "msgpack_skip_windows.hpp"
#include "vesk_codec/msgpack.hpp"

using vesk_codec::MpReader;
using vesk_codec::detail::RunWindows;

namespace {

struct Run {
  std::vector<uint8_t> values;
  size_t end = 0;  // offset behind the last value taken
};

// A fixint is one value, 0xcc and the byte after it another; anything else, a 0xcc
// without its byte or a full `room` ends the run.
Run element_run(const std::vector<uint8_t>& in, size_t room) {
  Run r;
  size_t p = 0;
  while (r.values.size() < room && p < in.size()) {
    if (in[p] < 0x80) {
      r.values.push_back(in[p]);
      p += 1;
    } else if (in[p] == 0xcc && p + 1 < in.size()) {
      r.values.push_back(in[p + 1]);
      p += 2;
    } else {
      break;
    }
  }
  r.end = p;
  return r;
}

void expect_run(const std::vector<uint8_t>& in, size_t room, const std::string& what) {
  const Run want = element_run(in, room);
  constexpr size_t kGuard = 16;
  std::vector<uint8_t> out(room + kGuard, 0xa5);
  MpReader r(in);
  const size_t n = r.byte_run(out.data(), room);
  ASSERT_EQ(n, want.values.size()) << what << " room " << room;
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + long(n)), want.values) << what << " room " << room;
  EXPECT_EQ(r.offset(), want.end) << what << " room " << room;
  EXPECT_FALSE(r.failed()) << what;
  for (size_t i = room; i < out.size(); ++i) ASSERT_EQ(out[i], 0xa5) << what << " room " << room << ": wrote at " << i;
}

template <class F>
void with_each_run_loop(F&& f) {
  const RunWindows chosen = vesk_codec::detail::run_windows();
  for (const RunWindows w : {RunWindows::Sse2, RunWindows::Ssse3, RunWindows::Avx2}) {
    if (!vesk_codec::detail::set_run_windows(w)) {
      ASSERT_NE(w, RunWindows::Sse2);
      continue;
    }
    SCOPED_TRACE(int(w));
    f();
  }
  ASSERT_TRUE(vesk_codec::detail::set_run_windows(chosen));
}

}  // namespace

TEST(MsgpackByteRuns, WindowEdgesAndRooms) {
  // `lead` bytes of the writer's pattern (fixints, or pairs from 0x80 up), then a stop or
  // a straddling pair, then more of the pattern, so the stop lands before, on and past the
  // last byte of the first and second 64-byte windows.
  struct Stop {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Stop stops[] = {
      {"none", {}},
      {"pair", {0xcc, 0x9a}},
      {"pair of 0xcc", {0xcc, 0xcc}},
      {"pair with a low byte", {0xcc, 0x11}},  // no writer makes it; still a value
      {"nil", {0xc0}},
      {"uint 16", {0xcd, 0x00, 0x01}},
      {"fixneg", {0xe0}},
      {"marker not 0xcc", {0xd0, 0x80}},
      {"reserved", {0xc1}},
      {"two markers", {0xcc, 0xcc, 0xcc}},
  };
  with_each_run_loop([&] {
    for (bool pairs : {false, true}) {
      for (size_t lead : {0u, 1u, 7u, 8u, 61u, 62u, 63u, 64u, 65u, 66u, 125u, 126u, 127u, 128u, 129u}) {
        for (const Stop& s : stops) {
          std::vector<uint8_t> in;
          while (in.size() < lead) {
            if (pairs && in.size() + 2 <= lead) in.insert(in.end(), {0xcc, uint8_t(0x80 + in.size() % 0x80)});
            else in.push_back(uint8_t(in.size() % 0x80));
          }
          in.insert(in.end(), s.bytes.begin(), s.bytes.end());
          for (int i = 0; i < 80; ++i) {
            if (pairs && i % 3 == 0) in.insert(in.end(), {0xcc, 0xff});
            else in.push_back(0x7e);
          }
          const std::string what = std::string(s.name) + (pairs ? " after pairs" : " after fixints") + ", lead " +
                                   std::to_string(lead);
          for (size_t room : {1u, 7u, 8u, 9u, 16u, 31u, 32u, 33u, 40u, 63u, 64u, 65u, 100u, 1000u}) {
            expect_run(in, room, what);
            // The input ends inside the run, on the stop, and on a lone 0xcc.
            for (size_t cut : {lead, lead + 1, lead + s.bytes.size(), lead + 64}) {
              if (cut >= in.size()) continue;
              std::vector<uint8_t> part(in.begin(), in.begin() + long(cut));
              expect_run(part, room, what + " cut at " + std::to_string(cut));
              part.push_back(0xcc);
              expect_run(part, room, what + " cut at " + std::to_string(cut) + " then 0xcc");
            }
          }
        }
      }
    }
  });
}

TEST(MsgpackByteRuns, RandomMixesAgreeWithElementReads) {
  // Mostly the writer's two forms, now and then another marker, at random rooms and cuts.
  std::mt19937_64 rng(2026);
  with_each_run_loop([&] {
    for (int round = 0; round < 3000; ++round) {
      std::vector<uint8_t> in;
      const size_t n = rng() % 400;
      const unsigned odd = unsigned(rng() % 4) * 10;  // per mille of other markers
      for (size_t i = 0; i < n; ++i) {
        const uint8_t x = uint8_t(rng());
        if (rng() % 1000 < odd) {
          const uint8_t others[] = {0xc0, 0xc1, 0xcd, 0xd0, 0xe5, 0xa1, 0x91};
          in.push_back(others[rng() % sizeof others]);
          continue;
        }
        if (x >= 0x80) in.push_back(0xcc);
        in.push_back(x);
      }
      const size_t room = 1 + rng() % 300;
      expect_run(in, room, "round " + std::to_string(round));
    }
  });
}
