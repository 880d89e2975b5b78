// The calls into the assistant's other modules, with safe stand-ins until they are wired.
#include "ormek_top_base/text_util.hpp"
#include "vesk_moe_models_detail.hpp"

namespace ormek_top::vesk_moe::detail {
namespace {

std::mutex& seams_mu() {
  // Never destroyed, because a detached capability probe may still ask for the seams while the
  // process exits.
  static auto* mu = new std::mutex;
  return *mu;
}

// Callers must hold seams_mu() while they use the reference. The first use fills the slot with the
// defaults.
ModelSeams& seams_slot() {
  static auto* slot = new ModelSeams(default_model_seams());
  return *slot;
}

}  // namespace

ModelSeams default_model_seams() {
  ModelSeams s;
  s.explicit_model_choice = [] { return std::optional<std::pair<std::string, std::string>>(); };
  s.ollama_base = [] { return std::string("http://127.0.0.1:11434"); };
  s.ollama_is_local = [] { return true; };
  s.route_client = [](std::chrono::seconds timeout) {
    vesk_http_client::ClientOptions o;
    o.timeout = timeout;
    o.connect_timeout = std::chrono::seconds(2);
    o.loopback_only = true;  // the server on this machine, whatever a name resolves to
    return vesk_http_client::Client::create(std::move(o));
  };
  // Compares whole names without regard to ASCII case, so "qwen3" does not match an installed
  // "qwen3:8b".
  s.have_model = [](const std::vector<std::string>& installed, std::string_view name) {
    std::string want = text::ascii_lower(std::string(name));
    for (const std::string& n : installed)
      if (text::ascii_lower(n) == want) return true;
    return false;
  };
  s.is_claude_model = [](std::string_view) { return false; };
  s.granted_scopes = [](bool, std::optional<std::string>) { return std::vector<uint8_t>(); };
  s.tool_defs_for = [](const std::vector<uint8_t>&) { return vesk_codec::JsonValue::array(); };
  s.tool_counts = [](const std::vector<uint8_t>&) { return std::array<size_t, 4>{}; };
  return s;
}

// Replaces the whole set at once. Code that already took a copy goes on with the old functions.
void set_model_seams(ModelSeams seams) {
  std::lock_guard lock(seams_mu());
  seams_slot() = std::move(seams);
}

// Returns a copy, so the functions are called outside the lock and a slow request does not hold up
// other users of the seams.
ModelSeams model_seams() {
  std::lock_guard lock(seams_mu());
  return seams_slot();
}

}  // namespace ormek_top::vesk_moe::detail
