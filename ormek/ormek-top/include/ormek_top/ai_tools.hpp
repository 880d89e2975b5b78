// What the dashboard shell uses of the assistant's wallet tools.
#pragma once

#include <string>
#include <string_view>

#include "ormek_top/vesk_moe.hpp"
#include "vesk_core/result.hpp"

namespace ormek_top::ai_tools {

// home + "/.vesk/ormek-wallet-seed".
std::string wallet_seed_path();

// Creates a new wallet (recovery phrase and seed files), puts its seed into this process's
// ORMEK_MINE_SEED and saves its address; the new address, or the reason it failed.
vesk_core::Result<std::string, std::string> create_wallet();

// One assistant turn of a local model, the AI tab's worker body. Until the tools and the
// prompt veil are built it is the plain streamed chat (`vesk_moe::chat_stream`, with the
// skills block as its extra system text); the node API base is not used yet.
void chat_agent(const std::string& model, const vesk_moe::History& history, const std::string& question,
                const std::string& skills, std::string_view node_api_base, const vesk_moe::StreamSender& events);

}  // namespace ormek_top::ai_tools
