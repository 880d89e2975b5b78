// libFuzzer target: the MessagePack readers (both structure forms, tagged records).
#include "../tests/via_buffer.hpp"
#include "fuzz_common.hpp"

using namespace codec_fuzz;

// The example block read with its events through the buffered path only.
struct BlockViaBuffer {
  uint64_t at_height = 0;
  std::vector<Mutation> mutations;
  std::vector<Event> events;
};
constexpr auto vesk_codec_describe(Tag<BlockViaBuffer>) {
  return record<BlockViaBuffer>("Block", field<&BlockViaBuffer::at_height, U64>("at_height"),
                                field<&BlockViaBuffer::mutations, List<Nested>>("mutations"),
                                field<&BlockViaBuffer::events, List<codec_test::ViaBuffer>>("events"));
}

namespace {

// What a read gives: where the reader stopped and the value's JSON, or the message.
template <class T, class C>
std::string outcome(std::span<const uint8_t> in, size_t cap) {
  MpReader r(in);
  Buffered arena(in, cap);
  r.arena = &arena;
  T v{};
  if (!read_msgpack<C>(r, v)) return "error: " + r.error().message;
  std::string s = "ok at " + std::to_string(r.offset()) + ": ";
  if constexpr (std::is_same_v<T, BlockViaBuffer> || std::is_same_v<T, Block>) {
    s += std::to_string(v.at_height) + " " + to_json_string<List<Nested>>(v.mutations) + " " + to_json_string<List<Nested>>(v.events);
  } else {
    s += to_json_string(v);
  }
  return s;
}

// Tag-first values read straight must give exactly what the buffered read gives: value,
// end position or message. Also under a cap small enough that the straight read is not
// tried for all of the input.
template <class A, class CA, class B, class CB>
void straight_against_buffered(std::span<const uint8_t> in) {
  for (size_t cap : {size_t(8) << 20, in.size() * 4 + 64}) {
    if (outcome<A, CA>(in, cap) != outcome<B, CB>(in, cap)) fail("straight MessagePack read differs from buffering");
  }
}

template <class T, class C = Nested>
void mp_round_trip(std::span<const uint8_t> in) {
  auto r = from_msgpack<T, C>(in, size_t(8) << 20);
  if (!r.ok()) return;
  for (Form f : {Form::Named, Form::Positional}) {
    auto once = to_msgpack<C>(*r, f);
    auto again = from_msgpack<T, C>(once);
    if (!again.ok()) fail("written MessagePack does not read back");
    if (to_msgpack<C>(*again, f) != once) fail("MessagePack re-encoding differs");
  }
  // JSON of the same value must read back too (amounts, bytes, tags).
  auto j = to_json<C>(*r);
  auto back = from_json<T, C>(j);
  if (!back.ok() || to_json<C>(*back) != j) fail("JSON of a MessagePack value differs");
  (void)debug_string<C>(*r, true);
}

}  // namespace

#ifndef FUZZ_ENTRY
#define FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif
extern "C" int FUZZ_ENTRY(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0: mp_round_trip<Account>(in); break;
    case 1:
      mp_round_trip<Event>(in);
      straight_against_buffered<Event, Nested, Event, codec_test::ViaBuffer>(in);
      break;
    case 2: mp_round_trip<Mutation>(in); break;
    case 3:
      mp_round_trip<Block>(in);
      straight_against_buffered<Block, Nested, BlockViaBuffer, Nested>(in);
      break;
    case 4: mp_round_trip<Scheme>(in); break;
    case 6:
      mp_round_trip<Tx>(in);
      straight_against_buffered<Tx, Nested, Tx, codec_test::ViaBuffer>(in);
      break;
    case 7:
      mp_round_trip<Order>(in);
      straight_against_buffered<Order, Nested, Order, codec_test::ViaBuffer>(in);
      break;
    default: {
      Buffered arena(in, size_t(8) << 20);
      MpReader r(in);
      uint32_t at;
      (void)arena.from_msgpack(r, at);
      break;
    }
  }
  return 0;
}
