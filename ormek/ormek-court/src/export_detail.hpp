// What export and verification share about turning an event into a record's content.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_court/disclosure.hpp"
#include "ormek_court/records.hpp"

namespace ormek_court::detail {

// The scope's subjects as 64-hex texts, ascending (the order of the wallets).
std::vector<std::string> subject_hexes(const Scope& scope);

// Whether the event passes the scope's kind and token filters and has a subject with a
// role; the record's role ("any" without subjects) when it does.
std::optional<std::string_view> admit(const OrmekEvent& e, const Scope& scope);

// Applies minimization to an event's fields: unrevealed counterparties that are not
// subjects become pseudonyms (or, without a key, keep their value and are listed in
// `pseudonymised` for the caller), unrevealed amounts are removed; `redacted` lists the
// treated keys in treatment order.
void minimize(EventFields& f, const Minimization& m, const std::vector<std::string>& subjects,
              const Hash32* pseudonym_key, const Hash32& order_id, std::vector<std::string>& redacted,
              std::vector<std::string_view>* pseudonymised);

}  // namespace ormek_court::detail
