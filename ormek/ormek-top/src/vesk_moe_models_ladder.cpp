// The model ladder: the pick that AI setup installs, the model command's choices, the
// model shown when the tab opens, and the small name tests.
#include <fmt/format.h>

#include <thread>

#include "ormek_top_base/text_util.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"
#include "vesk_moe_models_detail.hpp"

namespace ormek_top::vesk_moe {
namespace {

std::string lower_trimmed(std::string_view s) {
  return text::ascii_lower(std::string(vesk_core::trim_unicode_whitespace(s)));
}

double gib(uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kGiB); }

constexpr double kPhoneMaxParamsB = 2.5;
constexpr double kCpuMaxParamsB = 10;
constexpr double kManyCoresAboveParamsB = 5;  // bigger models need kManyCores on a CPU
constexpr unsigned kManyCores = 8;

}  // namespace

bool mythos_alias(std::string_view t) {
  std::string s = lower_trimmed(t);
  return s == "mythos" || s == "qwythos";
}

// The whole input must match after trimming and dropping leading slashes: "/Setup" does, "install
// now" does not.
bool is_setup_command(std::string_view t) {
  std::string_view s = vesk_core::trim_unicode_whitespace(t);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  std::string w = text::ascii_lower(std::string(s));
  for (std::string_view c : {"setup", "set up", "install", "retry", "f5", "auto-setup", "autosetup"})
    if (w == c) return true;
  return false;
}

namespace detail {

// Folds ASCII letters only. Comparing the sizes first avoids building two strings for most unequal
// names.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::ascii_lower(std::string(a)) == text::ascii_lower(std::string(b));
}

// The ladder comes first in its own order, then installed names not yet listed. Comparing against
// the growing result also drops installed names that differ only in case. An empty upload name
// hides nothing.
std::vector<std::string> model_options_with(const std::vector<std::string>& installed, std::string_view upload) {
  std::vector<std::string> out(kModelLadder.begin(), kModelLadder.end());
  for (const std::string& name : installed) {
    if (!upload.empty() && same_name(name, upload)) continue;
    bool listed = false;
    for (const std::string& o : out) listed = listed || same_name(o, name);
    if (!listed) out.push_back(name);
  }
  return out;
}

}  // namespace detail

std::vector<std::string> model_options(const std::vector<std::string>& installed) {
  return detail::model_options_with(installed, community_upload_ref());
}

std::optional<std::string> model_on_open(const std::optional<std::string>& current,
                                         const std::optional<std::string>& chosen,
                                         const std::vector<std::string>& installed) {
  // A chosen model counts only if it is installed or the seam accepts it as a Claude model.
  // Otherwise the current model wins, then the first installed one.
  if (chosen) {
    auto seams = detail::model_seams();
    if (seams.have_model(installed, *chosen) || seams.is_claude_model(*chosen)) return chosen;
  }
  if (current) return current;
  if (!installed.empty()) return installed.front();
  return std::nullopt;
}

namespace detail {

PickInputs pick_inputs() {
  PickInputs in;
  in.explicit_choice = model_seams().explicit_model_choice();
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is not known; that is taken as one core.
  in.cores = n == 0 ? 1 : n;
  if (vesk_core::env_get("TERMUX_VERSION")) {
    in.phone = true;
  } else if (auto prefix = vesk_core::env_get("PREFIX")) {
    in.phone = vesk_core::is_valid_utf8(*prefix) && prefix->find("com.termux") != std::string::npos;
  }
  return in;
}

// Returns the tag and the reason shown for it. An explicit choice beats everything, then come the
// phone, GPU and CPU rules. The first fitting candidate wins, so the list has to run from most to
// least wanted, with the smallest last.
std::pair<std::string, std::string> pick_from_ladder_with(const std::vector<std::string>& candidates,
                                                          const Hardware& hw, const PickInputs& in) {
  if (in.explicit_choice) return *in.explicit_choice;
  if (candidates.empty()) return {"qwen3:8b", "qwen3:8b (the manifest names no models; built-in default)"};
  if (in.phone) {
    // The last candidate stands if no tag has a known parameter count within the phone limit.
    std::string model = candidates.back();
    for (const std::string& c : candidates) {
      auto p = tag_params_b(c);
      if (p && *p <= kPhoneMaxParamsB) {
        model = c;
        break;
      }
    }
    return {model, fmt::format("{} — this is a phone (Termux); the small model keeps answers under a minute on a "
                               "phone CPU (ORMEK_AI_MODEL=<tag> overrides)",
                               model)};
  }
  struct Sized {
    const std::string* tag;
    double params;
    uint64_t bytes;
  };
  std::vector<Sized> sized;
  for (const std::string& c : candidates) {
    auto p = tag_params_b(c);
    auto b = approx_model_bytes(c);
    // Keeps only tags whose parameter count and size can both be derived. The pointers refer into
    // candidates, which outlives this list.
    if (p && b) sized.push_back({&c, *p, *b});
  }
  // Known VRAM decides alone: if nothing fits it, the CPU rule is not tried, however much RAM
  // there is, and the smallest rung is taken below.
  if (hw.vram_bytes) {
    for (const Sized& s : sized)
      if (s.bytes <= *hw.vram_bytes)
        return {*s.tag, fmt::format("{} — {:.0f} GB VRAM fits it (~{:.1f} GB needed)", *s.tag, gib(*hw.vram_bytes),
                                    gib(s.bytes))};
  } else if (hw.ram_bytes) {
    for (const Sized& s : sized) {
      // Two and a half times the model size in integer arithmetic: 6 GiB needs 15 GiB of RAM. The
      // check before multiplying keeps a huge size from wrapping to a small need.
      uint64_t need = (s.bytes > UINT64_MAX / 5 ? UINT64_MAX : s.bytes * 5) / 2;
      // An 8B model on 4 cores is refused whatever the RAM, while a 4B model passes this test.
      // Above 10B the CPU is ruled out altogether.
      bool cores_ok = s.params <= kManyCoresAboveParamsB || in.cores >= kManyCores;
      if (s.params <= kCpuMaxParamsB && *hw.ram_bytes >= need && cores_ok)
        return {*s.tag, fmt::format("{} — no GPU, but {} cores and {:.0f} GB RAM run it on CPU (~{:.1f} GB needed)",
                                    *s.tag, in.cores, gib(*hw.ram_bytes), gib(s.bytes))};
    }
  }
  // Sizes were known but nothing fitted. The last entry comes from candidates, not from sized, so
  // its own size may be unknown.
  if (!sized.empty()) {
    const std::string& last = candidates.back();
    return {last, fmt::format("{} — the smallest rung; nothing bigger measured as fitting ({}, {} cores)", last,
                              describe_hardware(hw), in.cores)};
  }
  // No tag gave usable sizes, so nothing can be compared and the list's own first preference is
  // taken.
  const std::string& first = candidates.front();
  return {first,
          fmt::format("{} (model sizes not derivable from the tags; taking the manifest's first choice)", first)};
}

}  // namespace detail

std::pair<std::string, std::string> pick_from_ladder(const std::vector<std::string>& candidates, const Hardware& hw) {
  return detail::pick_from_ladder_with(candidates, hw, detail::pick_inputs());
}

}  // namespace ormek_top::vesk_moe
