#include "ormek_vm/talus_call.hpp"

#include "ormek_vm/talus_cover.hpp"
#include "vesk_blake3/blake3.hpp"

namespace ormek_vm::contracts::talus_cover {

std::vector<uint8_t> TalusCall::encode(const TalusCall& c) { return vesk_codec::to_json(c); }

// The calldata is read whole before the call's fields are matched, so a fault in the
// text or in finding "call" is placed (" at line L column C") and a fault in the fields
// is not: the reader is the whole-value JSON read with unplaced variant fields.
vesk_core::Result<TalusCall, TalusError> TalusCall::decode(std::span<const uint8_t> calldata) {
  auto refused = [](vesk_codec::JsonReader& r) {
    return vesk_core::Err(TalusError{te::BadCalldata{r.take_error().message}});
  };
  vesk_codec::JsonReader r(calldata);
  r.set_unplaced_variant_fields(true);
  vesk_codec::Buffered arena(calldata, vesk_codec::Buffered::kDefaultCap);
  r.arena = &arena;
  TalusCall c;
  if (!vesk_codec::Nested::json_read(r, c)) return refused(r);
  if (r.peek() >= 0) {
    r.fail_syntax("trailing characters");
    return refused(r);
  }
  return c;
}

Selector selector_of(std::string_view method_name) {
  vesk_blake3::Hasher h;
  h.update(std::string_view("ORMEK/talus/v1/"));
  h.update(method_name);
  const Hash32 d = h.finalize();
  return {d[0], d[1], d[2], d[3]};
}

Selector TalusCall::selector(const TalusCall& c) { return selector_of(c.method_name()); }

}  // namespace ormek_vm::contracts::talus_cover
