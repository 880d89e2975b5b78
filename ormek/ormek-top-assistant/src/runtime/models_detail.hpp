// Inside the assistant's model module: what it takes from the assistant's other modules
// (wired once at start with set_model_seams), the parsers of the tools' and server's
// answers, the inputs of the pick, and the capability cache with its clock passed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormek_top_assistant/models.hpp"
#include "vesk_codec/json_value.hpp"
#include "vesk_core/result.hpp"
#include "vesk_http_client/client.hpp"

namespace ormek_top::vesk_moe::detail {

// The calls this module makes into the route, the setup runtime, the cloud names and the
// tool catalogue. Each default is the safe stand-in used until the real one is wired: the
// server on 127.0.0.1:11434, a loopback-only client, no explicit choice, no tools.
struct ModelSeams {
  // The explicit model choice and its reason (environment, else the saved choice).
  std::function<std::optional<std::pair<std::string, std::string>>()> explicit_model_choice;
  // The model server's base URL without a trailing "/".
  std::function<std::string()> ollama_base;
  // Whether that server runs on this machine.
  std::function<bool()> ollama_is_local;
  // A client of the current AI route whose whole request times out after `timeout`, or the
  // route's refusal text (a refused route, a proxy that cannot be set up).
  std::function<vesk_core::Result<vesk_http_client::Client, std::string>(std::chrono::seconds timeout)> route_client;
  // Whether the installed list holds the model.
  std::function<bool(const std::vector<std::string>& installed, std::string_view name)> have_model;
  // Whether the name is a model of the cloud assistant.
  std::function<bool(std::string_view name)> is_claude_model;
  // The tool scopes granted to a model off this device or on it.
  std::function<std::vector<uint8_t>(bool off_device, std::optional<std::string> remote_scopes)> granted_scopes;
  // The tool definitions of the scopes (a JSON array).
  std::function<vesk_codec::JsonValue(const std::vector<uint8_t>& scopes)> tool_defs_for;
  // How many tools each of the four scopes offers among `scopes`.
  std::function<std::array<size_t, 4>(const std::vector<uint8_t>& scopes)> tool_counts;
};
ModelSeams default_model_seams();
// Replaces the seams (at start, before any thread uses them; tests restore them after).
void set_model_seams(ModelSeams seams);
ModelSeams model_seams();

// ---- parsers

// One GPU of `nvidia-smi --query-gpu=memory.total,name` output.
struct GpuLine {
  uint64_t mib = 0;
  std::string name;
};
// The GPU with the most memory among the output's lines (the first of equals), or none.
std::optional<GpuLine> parse_gpu_lines(std::string_view output);
// The numbers of one comma-separated reading line, in order; other pieces skipped.
std::vector<uint64_t> parse_load_line(std::string_view line);
// A GpuLoad from the first line of a load query's output (absent fields unless exactly
// three numbers: utilisation, memory used, memory in all).
GpuLoad load_from_output(std::string_view output);
// Caps from an /api/show answer body (Unknown when it is not JSON or has no list).
Caps caps_from_show_body(std::string_view body);
// The display names of tool definitions (a JSON array): "/function/name" without its
// leading "ormek_" prefixes and with "_" as spaces; definitions without a name are skipped.
std::vector<std::string> tool_names(const vesk_codec::JsonValue& defs);

// ---- sizes

// approx_model_bytes with the community upload reference given.
std::optional<uint64_t> approx_model_bytes_with(std::string_view name, std::string_view upload_ref);
// "{:.0} GB" of a byte count.
std::string gb_text(uint64_t bytes);

// ---- the pick

// Model names compared with ASCII letters lower-cased (equal length).
bool same_name(std::string_view a, std::string_view b);
// model_options with the community upload reference given.
std::vector<std::string> model_options_with(const std::vector<std::string>& installed, std::string_view upload_ref);

struct PickInputs {
  std::optional<std::pair<std::string, std::string>> explicit_choice;
  unsigned cores = 1;  // logical processors, 1 when the system says 0
  bool phone = false;  // Termux
};
// The real inputs: the explicit choice seam, the processor count, TERMUX_VERSION / PREFIX.
PickInputs pick_inputs();
std::pair<std::string, std::string> pick_from_ladder_with(const std::vector<std::string>& candidates,
                                                          const Hardware& hw, const PickInputs& in);
// The sampler's steps, for tests.
struct SamplerSteps {
  std::function<bool()> is_local;
  std::function<void()> sleep_second;
  std::function<std::optional<std::string>()> read_tool;  // the load query's output; none: not run
};
void sample_load_with(GpuLoadCell& load, const std::atomic<bool>& stop, const SamplerSteps& steps);

// ---- the capability cache

// "  Qwen3:8B " and "qwen3:8b" share one entry.
std::string caps_key(std::string_view model);

// Per model (by key): the moment stored and the value. A Checking entry also marks one
// probe in flight for its key: while it is in flight no second probe is started, even
// after the entry's lifetime.
class CapsCache {
 public:
  using Clock = std::chrono::steady_clock;
  struct Lookup {
    Caps caps;
    bool start_probe = false;  // the caller starts the one probe for this key
  };
  Lookup lookup(const std::string& key, Clock::time_point now);
  // A probe's answer (ends its flight) or the model list's own fetch (`from_probe` false).
  void store(const std::string& key, Clock::time_point now, Caps caps, bool from_probe);
  void forget(const std::string& key);

 private:
  struct Entry {
    Clock::time_point at;
    Caps caps;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::set<std::string> in_flight_;
};
// Whether an entry stored at `at` is too old at `now` (fresh when the clock reads earlier).
bool caps_stale(const Caps& caps, CapsCache::Clock::time_point at, CapsCache::Clock::time_point now);
// The process-wide cache (never destroyed: probe threads may outlive everything else).
CapsCache& caps_cache();

// The probe job: asks the server through a route client with this time-out and stores
// the answer under `key`. Runs on its own thread.
inline constexpr std::chrono::seconds kProbeTimeout{15};
void run_caps_probe(const std::string& model, const std::string& key);

}  // namespace ormek_top::vesk_moe::detail
