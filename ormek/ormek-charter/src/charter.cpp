// The charter's exact bytes: lines joined by a single line feed, the last one ended too.
#include "ormek_charter/charter.hpp"

#include <vesk_blake3/blake3.hpp>

namespace ormek_charter {

namespace {
// The compiler joins the adjacent literals into one, so each piece must carry its own line feed; a
// bare "\n" piece is a blank line. The view takes its length from the first zero byte, so a zero
// inside the text would cut it short. The amounts hang together through decimals: at 10 decimals,
// 210000000000000000 glyphs are 21,000,000 coins and 20000000000 glyphs are 2 coins.
constexpr std::string_view kText =
    "ORMEK MAINNET CHARTER\n"
    "\n"
    "Draft notice: not signed and not final; every value equals the test network's code as of 2026-12-01.\n"
    "\n"
    "This charter states the economic rules of the ormek main network, in words for people and in numbers for nodes.\n"
    "Each number below is a consensus constant; the build checks these lines against the code.\n"
    "\n"
    "A parameter line starts with an asterisk and a blank; every other line is prose for people.\n"
    "A parameter line reads: asterisk, blank, key, blank, equals sign, blank, value.\n"
    "\n"
    "Supply\n"
    "Coins are minted only as block rewards; the reward halves on a fixed clock of seconds, and nothing is premined.\n"
    "* network_id = ormek-m1\n"
    "* decimals = 10\n"
    "* max_supply_glyphs = 210000000000000000\n"
    "* premine_glyphs = 0\n"
    "* seconds_per_halving = 126230400\n"
    "* max_reward_per_block_glyphs = 20000000000\n"
    "\n"
    "Fees taken from each block reward\n"
    "A share of every block reward funds development, the citizens' welfare stipend and the commons reserve.\n"
    "* dev_fee_bps_initial = 500\n"
    "* welfare_from_height = 900000\n"
    "* dev_fee_bps = 750\n"
    "* welfare_bps = 200\n"
    "* commons_bps = 120\n"
    "\n"
    "Fees taken from DEX swaps\n"
    "Every swap on the built-in exchange pays a protocol fee, in basis points of the amount swapped in.\n"
    "* dex_protocol_fee_bps = 30\n"
    "\n"
    "Changing this charter\n"
    "A change is published as a new charter that names, in its own text, the hash of the one it replaces.\n"
    "Old charters are never deleted; they stay readable beside the charter in force, so history can be checked.\n"
    "A change of any parameter is a change of consensus and takes effect at a stated\n"
    "block height, announced well before that height is reached and never at once, so every node operator can upgrade in time.\n"
    "The prose may be mended for clarity without a vote when no number and no rule changes, and the mended text is a new charter too.\n"
    "Until it is signed, this draft binds nobody and the running code alone is authoritative; it stays open for public review.\n";
// Stops the build when an edit changes the length. An edit of equal length, such as 750 to 760,
// gets past this line and shows up in the tests' parameter list and digest.
static_assert(kText.size() == 1896);
}  // namespace

// The view points into a string literal, so it stays valid for the whole run and callers need not
// copy it.
std::string_view charter_text() noexcept { return kText; }

// Hashes the text anew on each call; nothing is cached.
vesk_core::Hash32 charter_hash() noexcept { return vesk_blake3::hash(kText); }

}  // namespace ormek_charter
