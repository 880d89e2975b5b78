#include "ormek_vm/talus_call.hpp"

#include "ormek_vm/talus_cover.hpp"
#include "vesk_blake3/blake3.hpp"

namespace ormek_vm::contracts::talus_cover {

std::vector<uint8_t> TalusCall::encode(const TalusCall& c) { return vesk_codec::to_json(c); }

vesk_core::Result<TalusCall, TalusError> TalusCall::decode(std::span<const uint8_t> calldata) {
  auto r = vesk_codec::from_json<TalusCall>(calldata);
  if (!r.ok()) return vesk_core::Err(TalusError{te::BadCalldata{std::move(r).error().message}});
  return std::move(r).value();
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
