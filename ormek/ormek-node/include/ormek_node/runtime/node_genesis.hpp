// The genesis this node builds: the built-in one, or on a devnet
// (ORMEK_DEVNET_MASTER_WALLET set) the same block naming the devnet's master wallet, so a
// devnet's master key can sign what only the master may (oracle prices). Every node of a
// devnet must be given the same wallet: the genesis hash does not show it, so nodes with
// different masters agree on blocks until one holds what only the master may sign.
//
// Pure functions of the given environment; thread-safe.
#pragma once

#include <optional>
#include <string>

#include "ormek_chain_log/block.hpp"
#include "vesk_core/result.hpp"
#include "vesk_core/settings.hpp"

namespace ormek_node::runtime {

inline constexpr const char* kDevnetMasterSetting = "ORMEK_DEVNET_MASTER_WALLET";

// The devnet's master wallet: nullopt when the setting is unset (the main network); an
// error when it is set but not 64 hex digits (one leading "0x" allowed).
vesk_core::Result<std::optional<vesk_core::Hash32>, std::string> devnet_master(const vesk_core::settings::Env& env);

// The genesis naming `master`, or the built-in genesis for nullopt.
vesk_core::Result<ormek_chain_log::block::Block, std::string> node_genesis(const std::optional<vesk_core::Hash32>& master);

// "⚠ devnet genesis: master {64 hex} — not the main network" (no line feed).
std::string devnet_genesis_line(const vesk_core::Hash32& master);

}  // namespace ormek_node::runtime
