// ChainLog::open on mutated files: the input is split into chain.log, chain.off and
// chain.idx; open, reads and replay must give an error or a consistent log, never crash.
#include <unistd.h>

#include <filesystem>

#include "ormek_node/chain_log.hpp"
#include "vesk_core/atomic_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  static const fs::path dir = fs::temp_directory_path() / ("ormek-chainlog-fuzz-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const size_t a = size / 3, b = 2 * size / 3;
  (void)vesk_core::write_file_atomic(dir / "chain.log", vesk_core::ByteSpan(data, a));
  (void)vesk_core::write_file_atomic(dir / "chain.off", vesk_core::ByteSpan(data + a, b - a));
  (void)vesk_core::write_file_atomic(dir / "chain.idx", vesk_core::ByteSpan(data + b, size - b));
  {
    auto log = ormek_node::chain_log::ChainLog::open(dir);
    if (log.ok()) {
      for (uint64_t i = 0; i < log->record_count() && i < 16; ++i) (void)log->get(i);
      (void)log->get_range_by_height(0, 50);
      (void)log->tip_real_height();
    }
  }
  (void)ormek_node::chain_log::ChainLog::replay_from(dir, 3, [](ormek_node::block::Block&&) {});
  return 0;
}
