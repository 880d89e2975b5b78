// Where mined coins go: the payout address (home/.vesk/ormek-mine-payout), the parser that
// turns a paste into a clean address or one refusal sentence, the network check of an
// address, and the `wallet mine-to` command. No state is kept in memory: every read goes to
// the file, so a change made by another process is seen at once. The file operations take
// no locks (the ".new" sibling and its rename keep readers from a half-written file); all
// functions may run on any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ormek_top_wallet/wallet_values.hpp"  // Check, short_addr, rows_of
#include "vesk_core/result.hpp"

namespace ormek_top::top_core {
class SharedHttp;
}

namespace ormek_top::payout {

// A clean address (64 lower-case hex digits), or the sentence that says what was pasted
// instead and what to do. Secrets (recovery words, secret keys, coin links) get their own
// refusals. Never fails otherwise; any bytes are taken (bad UTF-8 reads as U+FFFD).
vesk_core::Result<std::string, std::string> parse_address(std::string_view pasted);

// True when the 64 hex digits decode to a curve point that is not of small order.
bool is_wallet_key(std::string_view hex64);

// At least two white-space separated pieces, at least half of them holding a character
// that is not a hex digit.
bool looks_like_words(std::string_view text);

// home + "/.vesk/ormek-mine-payout".
std::string payout_path(std::string_view home);

// The saved address; none for a missing, unreadable or unparsable file (never reported).
std::optional<std::string> load_in(std::string_view home);

// Parses `pasted` (a refusal comes back unchanged), creates home/.vesk and writes the
// address and a line feed through the ".new" sibling; the file must read back as the
// address. Errors are sentences naming the path.
vesk_core::Result<void, std::string> save_in(std::string_view home, std::string_view pasted);

// Removes the payout file: true when one was removed, false when there was none.
vesk_core::Result<bool, std::string> clear_in(std::string_view home);

// load_in(top_core::vesk_home()): none means this computer's own wallet.
std::optional<std::string> chosen();

// chosen(), else top_core::miner_wallet().
std::string mining_wallet();

// Asks the money node (top_core::money_node_url) about `address` (64 hex): whether it was
// seen, can be paid privately, or is really the secret key of a wallet. Blocks: up to two
// probes of two look-ups each (6 s per request, three attempts). Network trouble is
// NoAnswer, never an error.
Check check(const std::string& address);

// GET base (trailing "/" removed) + path; the body must be JSON (the status is not looked
// at). A failure is retried after 300 ms, then after 600 ms; none after three failures.
// The answer comes back as its compact JSON text.
std::optional<std::string> look_up(top_core::SharedHttp& http, std::string_view base, std::string_view path);

// The console's side of `wallet mine-to`: reads one answer to a prompt.
using Ask = std::function<std::string(std::string_view prompt)>;

// `wallet mine-to [ARG]`: shows the target (no argument), goes back to the own wallet
// ("own"), or checks and saves an address, asking for a typed "yes" only for an address
// never seen. True when the target was set or cleared. Prints to standard output and error.
bool run_cli(std::optional<std::string_view> arg);
// The same with the prompt reader and the check given (tests).
bool run_cli(std::optional<std::string_view> arg, const Ask& ask, const std::function<Check(const std::string&)>& check_fn);
// How `wallet mine-to` ended: the target shown, set (or cleared), declined at the prompt,
// or refused (a bad or secret address, no answer from the network, a file not written).
enum class CliOutcome { Shown, Set, Declined, Refused };
CliOutcome run_cli_outcome(std::optional<std::string_view> arg, const Ask& ask,
                           const std::function<Check(const std::string&)>& check_fn);
// run_cli's exit code for the verb: 1 when refused, else 0 (a decline is the user's choice).
int run_cli_exit(std::optional<std::string_view> arg);

}  // namespace ormek_top::payout
