// The dashboard's share miner and the mine-rig verb's shielded-registration notice.
//
// The share miner hashes a 30-second window header with BLAKE3, signs each share it finds
// with the wallet's Ed25519 key and posts it to the mining endpoint; its report lines go to
// a sink. Within one window the nonce runs on from pass to pass, so no share is posted
// twice; a new window starts again at 0. The stop flag is tested after every hash.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_sqisign/ed25519.hpp"

namespace ormek_top::share_miner {

using LineSink = std::function<void(std::string)>;

// ORMEK_MINE_DIFFICULTY: an unsigned 32-bit decimal (optional "+"), else 12.
uint32_t difficulty_setting();

// "ormek-g0-{unix_secs / 30}".
std::string window_header(uint64_t unix_secs);

// Leading zero bits of `hash`, from the most significant bit of its first byte, >= bits.
bool meets(const std::array<uint8_t, 32>& hash, uint32_t bits);

// The signed text and the submission body of one share.
std::string signed_text(std::string_view miner, std::string_view header, uint64_t nonce, uint64_t req_nonce);
std::string submission_body(std::string_view miner, std::string_view header, uint64_t nonce, uint32_t difficulty,
                            std::string_view sig_hex, uint64_t req_nonce);

// The next request nonce: the present Unix milliseconds, raised above `previous`.
uint64_t next_request_nonce(uint64_t previous, uint64_t now_ms);

// Where the share miner reaches beyond itself: the shielded keeper and scanner of the
// wallet (started once, before mining, when `seed_hex` holds a seed).
struct Hooks {
  std::function<void(const std::string& money_node, const std::string& seed_hex, LineSink send)> start_shielded;
};

// The thread body: runs until `stop` is set (or it has no key / no HTTP client).
void run(std::optional<vesk_sqisign::ed25519::KeyPair> key, LineSink send, std::string url,
         std::shared_ptr<std::atomic<bool>> stop, Hooks hooks = {});

// The mine-rig verb's notice about shielded rewards, printed to standard output.
void registration_notice(std::string node_url, std::string_view wallet);
// The notice's text for a registration answer (`registered` true when the answer is an
// object with a non-empty string `pk_shield`).
std::string registration_notice_text(bool registered, std::string_view wallet);

}  // namespace ormek_top::share_miner
