// The boot's opening of the mining-history store: the durable store in the data
// directory's "mining-history", or a temporary one when that cannot be opened (the history
// is for people; consensus never reads it).
//
// Threads: called once on the boot path, before the API state exists.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "ormek_api/mining_history.hpp"
#include "vesk_core/result.hpp"

namespace ormek_node::runtime {

using MiningHistoryHandle = std::shared_ptr<ormek_api::mining_history::MiningHistoryStore>;

// Opens `dir` with the engine's defaults; on failure writes "⚠ mining-history store failed
// to open (<error>) — falling back to an in-memory store. ..." to `err` and opens a
// temporary store. Fails only when the temporary store cannot be opened either, with
// "open ephemeral mining history store: <error>" (the boot stops on it).
vesk_core::Result<MiningHistoryHandle, std::string> open_mining_history_or_ephemeral(const std::filesystem::path& dir,
                                                                                  std::FILE* err);

// The stop hook of an opened store: syncs a durable store's log, removes a temporary
// store's directory.
std::function<void()> mining_history_close_hook(MiningHistoryHandle store);

}  // namespace ormek_node::runtime
