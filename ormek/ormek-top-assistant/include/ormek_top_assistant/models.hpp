// What the assistant knows of models and of this machine: the GPU and memory facts
// (measured once per process), the built-in model ladder and the pick of a model that
// fits, model sizes and the fit verdict, a model's capabilities as the model server lists
// them (cached per model, asked on a thread of its own), and the AI tab's texts built
// from all of that.
//
// Threading: `detect_hardware` measures once, safe for concurrent first use. The
// capability cache is process-wide behind one mutex that is held for one lookup or store,
// never across a request; `model_caps` never waits on the network and is meant for the
// tab's drawing thread. `model_list_text` and `fetch_caps_at` block (use them on a worker).
// Everything else is a pure function of its arguments and the environment.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk_http_client {
class Client;
}

namespace ormek_top::vesk_moe {

inline constexpr uint64_t kGiB = uint64_t(1) << 30;

// The machine. `vram_bytes` and `gpu_name` are both present or both absent.
struct Hardware {
  std::optional<uint64_t> vram_bytes;   // the NVIDIA GPU with the most memory
  std::optional<uint64_t> ram_bytes;    // total physical memory
  std::optional<std::string> gpu_name;  // that GPU's name as its driver tool reports it
  bool operator==(const Hardware&) const = default;
};

// The live GPU load shown while an answer is produced. `cpu_util_pct` is never measured
// here and is written absent with every sample.
struct GpuLoad {
  std::optional<uint64_t> vram_used_mib;
  std::optional<uint64_t> vram_total_mib;
  std::optional<uint32_t> gpu_util_pct;
  std::optional<uint32_t> cpu_util_pct;
  bool operator==(const GpuLoad&) const = default;
};

// The reading shared between the sampler thread (writer) and the tab's drawing (reader);
// `mu` is held only to write or read one sample.
struct GpuLoadCell {
  std::mutex mu;
  GpuLoad load;
};

// The models the assistant offers, best first.
inline constexpr std::array<std::string_view, 7> kModelLadder = {
    "gpt-oss:120b", "qwen3.8:27b", "qwen3.5:9b", "qwythos-9b:vesk", "qwen3:8b", "qwen3:4b", "qwen3:1.7b"};
// The local tag under which the community model is built and registered.
inline constexpr std::string_view kCommunityTag = "qwythos-9b:vesk";

// The registry reference of the community upload that the setup repairs (a build setting;
// empty when the build names none, and then no name equals it).
std::string_view community_upload_ref();

// ---- hardware

// The NVIDIA GPU with the most memory (`nvidia-smi`), both parts absent when there is none
// or the tool fails.
std::pair<std::optional<uint64_t>, std::optional<std::string>> detect_gpu();
// Total physical memory in bytes; absent when the system does not say.
std::optional<uint64_t> detect_ram();
// The process-wide value, measured on first use and never refreshed.
const Hardware& detect_hardware();
// The physical memory available right now; absent when the system does not say.
std::optional<uint64_t> free_ram_bytes();

// Thread body: once a second, while the model server is on this machine, writes the GPU's
// load into `load`; returns about a second (plus one tool run) after `stop` is set.
void sample_load(std::shared_ptr<GpuLoadCell> load, std::shared_ptr<std::atomic<bool>> stop);

// ---- sizes and fit

// The billions of parameters a tag states after its last ":" ("qwen3:1.7b" 1.7), or none.
std::optional<double> tag_params_b(std::string_view tag);
// Approximate memory a model needs in bytes; none means "size unknown".
std::optional<uint64_t> approx_model_bytes(std::string_view name);

enum class Fit { Gpu, Cpu, TooBig, Unknown };
// `memory` overrides the machine's physical memory when given (the memory free right now).
Fit model_fit(std::optional<uint64_t> need, const Hardware& hw, std::optional<uint64_t> memory);
// The model list's words for a verdict: "fits your GPU", "fits in memory, slow on CPU",
// "too big here right now", "cannot tell if it fits".
std::string_view fit_verdict_text(Fit fit);

// "RTX 4090, 24 GB VRAM, 64 GB RAM" or "no GPU detected (CPU inference), RAM unknown".
std::string describe_hardware(const Hardware& hw);
// describe_hardware, with ", {} GB free right now" when `free_now` is known.
std::string machine_text(const Hardware& hw, std::optional<uint64_t> free_now);
std::string model_too_big_text(std::string_view model, uint64_t need, const Hardware& hw, std::optional<uint64_t> free);
// The question asked before a download; its "Type yes" is what the answer filter looks for.
std::string model_download_question(std::string_view model, std::optional<uint64_t> need, Fit fit);

// ---- the ladder and small texts

// True for "mythos" and "qwythos" (trimmed, ASCII case ignored).
bool mythos_alias(std::string_view text);
// The model AI setup installs and the reason shown: an explicit choice first, else the
// first candidate (best first) that fits this machine. Never fails.
std::pair<std::string, std::string> pick_from_ladder(const std::vector<std::string>& candidates, const Hardware& hw);
// True for "setup", "set up", "install", "retry", "f5", "auto-setup", "autosetup" (trimmed,
// leading "/" removed, ASCII case ignored).
bool is_setup_command(std::string_view text);
// The ladder, then the installed names not already in it (the community upload never).
std::vector<std::string> model_options(const std::vector<std::string>& installed);
// The model the tab shows on opening.
std::optional<std::string> model_on_open(const std::optional<std::string>& current,
                                         const std::optional<std::string>& chosen,
                                         const std::vector<std::string>& installed);

// ---- capabilities

// What a model can do according to the model server.
struct Caps {
  enum class Kind { Checking, Unknown, Known };
  Kind kind = Kind::Unknown;
  std::vector<std::string> names;  // Known: the server's capability names, in its order

  static Caps checking() { return {Kind::Checking, {}}; }
  static Caps unknown() { return {Kind::Unknown, {}}; }
  static Caps known(std::vector<std::string> names) { return {Kind::Known, std::move(names)}; }
  // True only for Known with a member equal to `capability` byte for byte.
  bool has(std::string_view capability) const;
  // "Checking", "Unknown" or Known(["completion", "tools"]).
  std::string debug_text() const;
  bool operator==(const Caps&) const = default;
};

// The cached capabilities; on a missing or outdated entry stores Checking and starts one
// probe thread. Never waits on the network.
Caps model_caps(std::string_view model);
// POST {base}/api/show for `model` through `client` (blocks for one request).
Caps fetch_caps_at(vesk_http_client::Client& client, std::string_view base, std::string_view model);
// Drops the cached entry of the model.
void forget_caps(std::string_view model);

// The line under the current model: tools offered, thinking, images.
std::string abilities_line(const Caps& caps, const std::vector<uint8_t>& scopes);
// The display names of the tools of `scopes`, joined with " · ".
std::string tool_names_text(const std::vector<uint8_t>& scopes);
// The "model" command's list: a row per choice with its size, status, fit and tools.
// Blocks: it may ask the server about installed models whose capabilities are not known yet.
std::string model_list_text(const std::vector<std::string>& installed, const std::optional<std::string>& current,
                            const Hardware& hw, std::optional<uint64_t> free_now);

}  // namespace ormek_top::vesk_moe
