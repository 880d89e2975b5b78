// The boot's opening of the mining-history store, with its temporary fallback.
#include "ormek_node/runtime/mining_history_open.hpp"

#include "fmt/format.h"

namespace ormek_node::runtime {

using ormek_api::mining_history::MiningHistoryStore;

// Opens the mining-history store in the given directory and, if that fails, warns and opens a
// temporary one, so the caller sees an error only when both fail.
vesk_core::Result<MiningHistoryHandle, std::string> open_mining_history_or_ephemeral(const std::filesystem::path& dir,
                                                                                  std::FILE* err) {
  auto durable = MiningHistoryStore::open(dir);
  if (durable.ok()) return MiningHistoryHandle(std::move(*durable));
  fmt::print(err,
             "\u26a0 mining-history store failed to open ({}) \u2014 falling back to an in-memory store. Network Power "
             "history won't persist across restarts; consensus is unaffected.\n",
             durable.error());
  std::fflush(err);
  auto temporary = MiningHistoryStore::open_ephemeral();
  if (!temporary.ok()) return vesk_core::Err(temporary.error());
  return MiningHistoryHandle(std::move(*temporary));
}

// The returned hook keeps its own handle, so the store object is still there to close when the
// stop path runs, whoever else has let go.
std::function<void()> mining_history_close_hook(MiningHistoryHandle store) {
  return [store = std::move(store)] { store->close(); };
}

}  // namespace ormek_node::runtime
