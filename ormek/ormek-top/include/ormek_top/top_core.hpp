// The dashboard's settings, URLs and mining wallet: what the mining services need of it.
// The settings and URLs themselves are the node host's (ormek_top_host/settings.hpp); the
// wallet's mining address is the wallet's; here are what needs the relay, the ledger, the
// fleet, the miner and the login.
// Every function reads the environment (and the seed file) afresh on each call and is
// thread-safe as long as nobody calls setenv concurrently.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <filesystem>

#include "ormek_top_base/line_channel.hpp"
#include "ormek_top_views/status_feed.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"

#include "vesk_sqisign/ed25519.hpp"

namespace ormek_oauth {
struct AuthRequest;
}

namespace ormek_top::top_core {

// ORMEK_MINE_NODE when set; "http://127.0.0.1:{relay port}" while the local mining relay
// is up and its node verified; else kPublicSiteBase.
std::string engine_node_url();


// Starts the legacy share miner on a background thread with mine_url(), miner_keypair()
// and `stop`, and returns the receiving end of its report lines. A thread that cannot be
// started ends the process ("failed to spawn thread").
lines::Receiver start_mining(std::shared_ptr<std::atomic<bool>> stop);

// The `login` verb: signs a fresh authorisation request with the seed's key (or a new
// random key when `seed_hex` is none) and stores the wallet identifier in the session file.
// A seed that is not 64 hex digits ends the process with 2, an assertion that does not
// verify with 1. Prints to standard output/error itself.
void do_login(std::optional<std::string> seed_hex);
// The request `login` signs: this client's id, redirect address and scope, the PKCE
// challenge given, and a state and a nonce of 64 lower-case hex digits each from
// ormek_oauth::rand32 (never from the clock, so no two logins can share or foretell them).
ormek_oauth::AuthRequest login_request(std::string code_challenge);

}  // namespace ormek_top::top_core
