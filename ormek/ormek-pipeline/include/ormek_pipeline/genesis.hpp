// The chain's first block, derived on every node from built-in constants, and the two
// hash forms the node's log lines print.
//
// All functions are pure and thread-safe: build_genesis reads no file, clock, setting or
// random source and returns the same block on every call.
#pragma once

#include <string>

#include "ormek_chain_log/block.hpp"
#include "vesk_core/result.hpp"

namespace ormek_pipeline::genesis {

// 2026-08-26 20:54:00 UTC.
inline constexpr uint64_t kGenesisTimestampMs = 1'787'777'640'000ull;

// The genesis block: height 0, network "ormek-g3", zero parent, nonce and producer, an
// unsigned SqiSign5 signature field of 292 zero bytes, and one mutation naming the
// ledger's genesis master wallet. The error ("staging commit failed: {}") only arises if
// the built-in commit is refused.
vesk_core::Result<ormek_chain_log::block::Block, std::string> build_genesis();
// The same block naming `master` as the ledger's master wallet instead: a devnet's own
// genesis. The header commits to no root the master is in, so the hash is the built-in
// genesis' hash; only the block's transition differs.
vesk_core::Result<ormek_chain_log::block::Block, std::string> build_genesis_with_master(const vesk_core::Hash32& master);

}  // namespace ormek_pipeline::genesis

namespace ormek_pipeline::hex_fmt {

// The first 4 bytes as 8 lower-case hex digits followed by "…" (U+2026).
std::string hex_short_block(const vesk_core::Hash32& hash);
// All 32 bytes as 64 lower-case hex digits, no prefix.
std::string hex_full(const vesk_core::Hash32& hash);

}  // namespace ormek_pipeline::hex_fmt
