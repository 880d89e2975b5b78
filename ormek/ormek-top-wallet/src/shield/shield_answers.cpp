// Pure readers of the registration answers and the note event lines.
#include "shield/shield_answers.hpp"

#include <algorithm>

#include "ormek_top_base/json_util.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/text.hpp"
#include "vesk_swarm_secret/sealing.hpp"

namespace ormek_top::shield_setup {

namespace json = boost::json;
using vesk_core::Err;

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool ok_true(const json::value& v) {
  const auto* ok = jsonu::member(v, "ok");
  return ok && ok->is_bool() && ok->get_bool();
}

}  // namespace

std::optional<bool> pool_flag_from_answer(std::string_view body) {
  auto parsed = jsonu::parse(body);
  if (!parsed.value) return std::nullopt;
  const json::value& v = jsonu::data_or_self(*parsed.value);
  const auto* v7 = jsonu::member(v, "v7");
  if (!v7 || !v7->is_object()) return false;
  return jsonu::as_u64(jsonu::member(*v7, "epoch")).has_value();
}

vesk_core::Result<RegistrationState, std::string> registration_from_answer(
    std::string_view body, const std::string& expected, const std::optional<std::string>& alternate) {
  auto parsed = jsonu::parse(body);
  if (!parsed.value) return Err("bad response: " + parsed.error);
  const json::value& v = *parsed.value;
  if (ok_true(v)) {
    const auto key = jsonu::as_string(jsonu::member(v, "pk_shield"));
    if (!key) return Err(std::string("registered but no pk_shield in response"));
    if (ascii_iequal(*key, expected)) return RegistrationState{RegistrationState::Kind::Registered, {}};
    if (alternate && ascii_iequal(*key, *alternate))
      return RegistrationState{RegistrationState::Kind::RegisteredAlternate, *key};
    return RegistrationState{RegistrationState::Kind::RegisteredOther, *key};
  }
  const std::string error = jsonu::as_string(jsonu::member(v, "error")).value_or("");
  if (error.find("has not registered") != std::string::npos)
    return RegistrationState{RegistrationState::Kind::NotRegistered, {}};
  if (!error.empty()) return Err(error);
  return Err(std::string("unrecognized response"));
}

RegisterOutcome outcome_from_answer(std::string_view body, std::string wallet) {
  RegisterOutcome out{RegisterOutcome::Kind::Failed, std::move(wallet), {}, {}};
  auto parsed = jsonu::parse(body);
  if (!parsed.value) {
    out.error = "bad response: " + parsed.error;
    return out;
  }
  if (ok_true(*parsed.value)) {
    out.kind = RegisterOutcome::Kind::Accepted;
    out.txid = jsonu::as_string(jsonu::member(*parsed.value, "txid")).value_or("");
    return out;
  }
  const auto* error = jsonu::member(*parsed.value, "error");
  out.error = error && error->is_string() ? std::string(error->get_string()) : std::string("unknown error");
  return out;
}

bool note_line_wakes(std::string_view line, const vesk_swarm_secret::SecretIdentity& identity) {
  if (line.size() <= 4 || line.substr(0, 5) != "data:") return false;
  const std::string_view rest = vesk_core::trim_unicode_whitespace(line.substr(5));
  if (rest.empty()) return false;
  auto parsed = jsonu::parse(rest);
  if (!parsed.value || !parsed.value->is_object()) return false;
  const json::value& v = *parsed.value;
  const auto kind = jsonu::as_string(jsonu::member(v, "kind"));
  if (!kind || *kind != "note") return false;
  const auto eph = jsonu::as_string(jsonu::member(v, "eph_pk"));
  const auto tag = jsonu::as_u64(jsonu::member(v, "vt"));
  if (!eph || !tag || *tag >= 256 || eph->size() % 2 != 0) return true;
  auto key = vesk_core::hex_decode(*eph);
  if (!key.ok() || key->size() != 32) return true;
  vesk_swarm_secret::Key32 pk{};
  std::copy(key->begin(), key->end(), pk.begin());
  return vesk_swarm_secret::view_tag(identity, pk) == uint8_t(*tag);
}

}  // namespace ormek_top::shield_setup
