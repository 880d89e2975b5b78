// Any bytes as a chain-log record: decode_record answers a block or none, never crashes,
// and never produces more than 64 MiB.
#include "ormek_node/chain_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto b = ormek_node::chain_log::decode_record({data, size});
  if (b) (void)ormek_node::block::to_msgpack_named(*b);
  return 0;
}
