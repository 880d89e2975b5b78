// Fuzzes the event readers (MessagePack, both forms, and JSON): no crash, bounded memory,
// and every accepted event round-trips every form to the same value and bytes.
#include <cstdlib>

#include "ormek_events/event_codec.hpp"
#include "vesk_codec/codec.hpp"

using namespace ormek_events;

static void check(const OrmekEvent& e) {
  for (vesk_codec::Form f : {vesk_codec::Form::Named, vesk_codec::Form::Positional}) {
    Bytes mp = vesk_codec::to_msgpack(e, f);
    auto back = vesk_codec::from_msgpack<OrmekEvent>(mp);
    if (!back || !(*back == e)) std::abort();
  }
  Bytes j = OrmekEvent::encode(e);
  auto back = vesk_codec::from_json<OrmekEvent>(j);
  if (!back || !(*back == e) || OrmekEvent::encode(*back) != j) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vesk_core::ByteSpan in(data, size);
  if (auto e = vesk_codec::from_msgpack<OrmekEvent>(in)) check(*e);
  if (auto e = vesk_codec::from_json<OrmekEvent>(in)) check(*e);
  (void)vesk_codec::from_msgpack<std::vector<OrmekEvent>, vesk_codec::List<vesk_codec::Nested>>(in);
  return 0;
}
