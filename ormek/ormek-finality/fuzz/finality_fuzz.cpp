// libFuzzer target for every reader of outside input in this component, chosen by the
// first byte: 0 committee vote JSON, 1 committee list, 2 sign seed, 3 trusted-producer
// list, 4 the producer gate on a header read from JSON. Accepted votes must write back
// to the same vote; nothing may fault or hang.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ormek_finality/config.hpp"
#include "ormek_finality/producer_signing.hpp"
#include "ormek_finality/vote.hpp"
#include "ormek_header/header_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t which = data[0] % 5;
  vesk_core::ByteSpan rest{data + 1, size - 1};
  std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  using namespace ormek_finality;
  switch (which) {
    case 0: {
      auto v = decode_vote_json(rest);
      if (v) {
        auto again = decode_vote_json(encode_vote_json(*v));
        if (!again || !(*again == *v)) std::abort();
        (void)v->verify();
      }
      break;
    }
    case 1: (void)observer::env_config::parse_committee(text); break;
    case 2: {
      auto committee = observer::env_config::parse_committee(std::string(64, 'a'));
      if (committee.ok()) (void)observer::env_config::parse_seed(text, *committee);
      break;
    }
    case 3: (void)producer_signing::parse_pins(text); break;
    case 4: {
      auto h = ormek_header::header_json::read_document(rest);
      if (h.ok()) {
        producer_signing::Hash32 id{};
        producer_signing::ProducerPins pins({producer_signing::Pin{h->producer, 0}});
        (void)producer_signing::check_producer_on_apply(*h, pins, id);
      }
      break;
    }
  }
  return 0;
}
