// The decode allowance: sequence readers charge what they reserve before they reserve it,
// in every form, and an input that would take more than the allowance is refused before
// its vectors are sized.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "vesk_codec/allowance.hpp"
#include "vesk_codec/codec.hpp"

namespace {

// A small wire element that is large in memory: one byte on the wire, 256 in memory.
struct Wide {
  uint8_t tag = 0;
  std::array<uint8_t, 255> pad{};
  bool operator==(const Wide&) const = default;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<Wide>) {
  return vesk_codec::record<Wide>("Wide", vesk_codec::field<&Wide::tag, vesk_codec::U8>("tag"));
}
struct Holder {
  std::vector<Wide> items;
  std::vector<uint8_t> bytes;
  bool operator==(const Holder&) const = default;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<Holder>) {
  using namespace vesk_codec;
  return record<Holder>("Holder", field<&Holder::items, List<Nested>>("items"), field<&Holder::bytes, ByteVec>("bytes"));
}

Holder holder(size_t n) {
  Holder h;
  h.items.resize(n);
  h.bytes.assign(n, 7);
  return h;
}

// The room each form reserves for `n` items of 256 bytes and `n` bytes, charged under a
// large allowance; the same input refused under one a byte too small for the items.
TEST(Allowance, EveryFormChargesTheRoomBeforeItReserves) {
  constexpr size_t n = 4096;
  const Holder h = holder(n);
  const auto named = vesk_codec::to_msgpack(h, vesk_codec::Form::Named);
  const auto positional = vesk_codec::to_msgpack(h, vesk_codec::Form::Positional);
  const auto json = vesk_codec::to_json(h);
  struct Case {
    const char* name;
    std::function<bool()> read;
    size_t at_least;  // what the charge must cover
  };
  const std::vector<Case> cases = {
      {"named MessagePack", [&] { return vesk_codec::from_msgpack<Holder>(named).ok(); }, n * sizeof(Wide) + n},
      {"positional MessagePack", [&] { return vesk_codec::from_msgpack<Holder>(positional).ok(); },
       n * sizeof(Wide) + n},
      {"JSON", [&] { return vesk_codec::from_json<Holder>(json).ok(); }, n * sizeof(Wide) + n},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vesk_codec::Allowance ample(size_t{1} << 30);
    {
      vesk_codec::AllowanceScope scope(&ample);
      ASSERT_TRUE(c.read());
    }
    EXPECT_GE(ample.taken(), c.at_least);
    EXPECT_FALSE(ample.passed());
    // A charge of exact counts (the MessagePack forms) takes the room it needs and no
    // more than twice it where the count is found as it goes (JSON).
    EXPECT_LE(ample.taken(), 2 * c.at_least + (size_t{1} << 16));

    vesk_codec::Allowance tight(n * sizeof(Wide) - 1);
    {
      vesk_codec::AllowanceScope scope(&tight);
      EXPECT_FALSE(c.read());
    }
    EXPECT_TRUE(tight.passed());
    EXPECT_LE(tight.taken(), n * sizeof(Wide));
  }
  // With no allowance installed nothing is counted and every form reads.
  EXPECT_TRUE(vesk_codec::from_msgpack<Holder>(named).ok());
  EXPECT_TRUE(vesk_codec::from_json<Holder>(json).ok());
}

// A count the input cannot hold is charged no more than the input could fill: a short
// message stating four billion elements is refused for what it is, not for its charge.
TEST(Allowance, AStatedCountIsChargedNoMoreThanTheInputCouldHold) {
  // {"items": array32 of 0xffffffff elements, then nothing}
  std::vector<uint8_t> msg = {0x82, 0xa5, 'i', 't', 'e', 'm', 's', 0xdd, 0xff, 0xff, 0xff, 0xff, 0x81};
  vesk_codec::Allowance a(size_t{1} << 20);
  vesk_codec::AllowanceScope scope(&a);
  auto r = vesk_codec::from_msgpack<Holder>(msg);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(a.passed()) << r.error().message << " taken " << a.taken();
  EXPECT_LE(a.taken(), 16 * sizeof(Wide));
}

// An allowance with a source draws whole chunks from it as values are taken, never past
// its cap, and a source that refuses ends the decoding.
TEST(Allowance, ASourceIsDrawnInChunksAndMayRefuse) {
  size_t granted = 0;
  vesk_codec::Allowance a(size_t{10} << 20, [&](size_t b) {
    granted += b;
    return granted <= (size_t{6} << 20);
  }, size_t{4} << 20);
  EXPECT_TRUE(a.take(1));
  EXPECT_EQ(a.drawn(), size_t{4} << 20);
  EXPECT_TRUE(a.take((size_t{4} << 20) - 1));
  EXPECT_EQ(a.drawn(), size_t{4} << 20);
  EXPECT_FALSE(a.take(1));  // the next chunk passes what the source grants
  EXPECT_TRUE(a.passed());
  EXPECT_FALSE(a.take(0));  // passed for good
  EXPECT_EQ(a.taken(), size_t{4} << 20);

  vesk_codec::Allowance near_cap(size_t{5} << 20, [](size_t) { return true; }, size_t{4} << 20);
  EXPECT_TRUE(near_cap.take(1));
  EXPECT_TRUE(near_cap.take(size_t{4} << 20));
  EXPECT_EQ(near_cap.drawn(), size_t{5} << 20);  // the second chunk stops at the cap
  EXPECT_FALSE(near_cap.take(size_t{1} << 20));
}

// Takes from many threads at once (as the sliced block reader's workers make them): the
// bytes granted add up to taken(), never past the cap or what the source granted; the
// first refusal marks the allowance passed and no take succeeds after it; the source is
// asked by one thread at a time, in whole chunks.
TEST(Allowance, TakesFromManyThreadsAddUpAndStopAtTheCap) {
  constexpr size_t kThreads = 8, kCap = 30000;
  struct Case {
    const char* name;
    bool source;
    size_t grants;  // what the source grants in all
    size_t limit;   // what may be taken in all
  };
  const Case cases[] = {
      {"a cap alone", false, 0, kCap},
      {"a source that grants every chunk", true, SIZE_MAX, kCap},
      {"a source that refuses the 17th chunk", true, 16 * 256, 16 * 256},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::atomic<size_t> granted_by_source{0};
    std::atomic<int> asking{0}, most_asking{0};
    vesk_codec::Allowance::Source source;
    if (k.source)
      source = [&](size_t b) {
        const int now = asking.fetch_add(1) + 1;
        int seen = most_asking.load();
        while (now > seen && !most_asking.compare_exchange_weak(seen, now)) {
        }
        EXPECT_TRUE(b == 256 || granted_by_source.load() + b == kCap) << b;
        bool ok = granted_by_source.load() + b <= k.grants;
        if (ok) granted_by_source += b;
        asking.fetch_sub(1);
        return ok;
      };
    vesk_codec::Allowance a(kCap, source, 256);
    std::atomic<size_t> net{0};
    std::atomic<bool> took_after_refusal{false};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (size_t i = 0;; ++i) {
          if (!a.take(3)) {
            if (a.take(1) || a.take(0)) took_after_refusal = true;
            return;
          }
          net += 3;
          if ((i + t) % 2) {  // half the takes give a byte back
            a.give(1);
            net -= 1;
          }
        }
      });
    for (auto& th : threads) th.join();
    EXPECT_FALSE(took_after_refusal);
    EXPECT_TRUE(a.passed());
    EXPECT_EQ(a.taken(), net.load());
    EXPECT_LE(a.taken(), k.limit);
    // Refused only with fewer than three bytes left, less what was given back after.
    EXPECT_GE(a.taken() + 3 + kThreads, k.limit + 1);
    if (k.source) {
      EXPECT_EQ(a.drawn(), granted_by_source.load());
      EXPECT_LE(a.drawn(), std::min(k.grants, kCap));
      EXPECT_GE(a.drawn(), a.taken());
      EXPECT_EQ(most_asking.load(), 1);
    } else {
      EXPECT_EQ(a.drawn(), 0u);
    }
  }
}

}  // namespace
