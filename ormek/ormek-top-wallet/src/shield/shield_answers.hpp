// The readers of the node's answers that the registration and the note listener act on,
// as pure functions of the answer text (fuzzed on their own source file): the pool's note
// form, a registration query, a registration attempt, one line of the note event stream.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ormek_top_wallet/shield_setup.hpp"
#include "vesk_core/result.hpp"

namespace vesk_swarm_secret {
struct SecretIdentity;
}  // namespace vesk_swarm_secret

namespace ormek_top::shield_setup {

// A node URL without its trailing "/" characters.
inline std::string trim_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// The anchor answer (or its "data"): whether it names a v7 epoch as a plain unsigned
// integer. None when the text is not JSON.
std::optional<bool> pool_flag_from_answer(std::string_view body);

// An address answer against the expected key (and the alternate one when given), keys
// compared ignoring ASCII case. Errors: "bad response: {parser's words}", "registered but
// no pk_shield in response", the node's non-empty error text, "unrecognized response".
vesk_core::Result<RegistrationState, std::string> registration_from_answer(
    std::string_view body, const std::string& expected, const std::optional<std::string>& alternate);

// A registration answer for `wallet`: Accepted with "txid" (empty when not a text) when
// "ok" is true; otherwise Failed with "bad response: …", the "error" text, or "unknown
// error".
RegisterOutcome outcome_from_answer(std::string_view body, std::string wallet);

// Whether one line of the note event stream may announce a note of `identity`: a "data:"
// line holding exactly one JSON object of kind "note" whose view tag matches (or that has
// no usable key and tag). Every other line is ignored (false).
bool note_line_wakes(std::string_view line, const vesk_swarm_secret::SecretIdentity& identity);

}  // namespace ormek_top::shield_setup
