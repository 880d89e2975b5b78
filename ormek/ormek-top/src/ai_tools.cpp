#include "ormek_top/ai_tools.hpp"

#include "ormek_top/top_core.hpp"

namespace ormek_top::ai_tools {

std::string wallet_seed_path() { return top_core::vesk_home() + "/.vesk/ormek-wallet-seed"; }

// Creating a wallet (phrase and seed files) comes with the wallet tools; until then the
// miner falls back to the host-derived address.
vesk_core::Result<std::string, std::string> create_wallet() {
  return vesk_core::Err(std::string("this build cannot create wallets yet"));
}

void chat_agent(const std::string& model, const vesk_moe::History& history, const std::string& question,
                const std::string& skills, std::string_view /*node_api_base*/, const vesk_moe::StreamSender& events) {
  vesk_moe::chat_stream(model, history, question, skills, events);
}

}  // namespace ormek_top::ai_tools
