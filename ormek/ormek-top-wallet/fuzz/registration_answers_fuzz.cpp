// The registration readers over any answer text: the pool's note form, a registration
// query (with and without an alternate key, and with the alternate equal to the expected
// key) and a registration attempt's answer. Each gives a state or a non-empty reason, and
// the states follow from the keys passed.
#include <cstdint>
#include <string>
#include <string_view>

#include "shield/shield_answers.hpp"

namespace ss = ormek_top::shield_setup;
using Kind = ss::RegistrationState::Kind;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string expected = "AbCd" + std::string(60, '0');
  const std::string alternate = "ffff" + std::string(60, '1');
  (void)ss::pool_flag_from_answer(body);

  const auto plain = ss::registration_from_answer(body, expected, std::nullopt);
  const auto with_alt = ss::registration_from_answer(body, expected, alternate);
  const auto same = ss::registration_from_answer(body, expected, expected);
  if (plain.ok() != with_alt.ok() || plain.ok() != same.ok()) __builtin_trap();
  if (!plain.ok()) {
    if (plain.error().empty() || plain.error() != with_alt.error()) __builtin_trap();
  } else {
    if (plain->kind == Kind::RegisteredAlternate || same->kind == Kind::RegisteredAlternate) __builtin_trap();
    // The alternate key only turns another key into the alternate one.
    if (with_alt->kind != plain->kind && !(plain->kind == Kind::RegisteredOther &&
                                           with_alt->kind == Kind::RegisteredAlternate))
      __builtin_trap();
    if (same->kind != plain->kind) __builtin_trap();
  }

  const auto outcome = ss::outcome_from_answer(body, "w");
  if (outcome.wallet != "w") __builtin_trap();
  if (outcome.kind == ss::RegisterOutcome::Kind::NoSeed) __builtin_trap();
  if (outcome.kind == ss::RegisterOutcome::Kind::Accepted && !outcome.error.empty()) __builtin_trap();
  return 0;
}
