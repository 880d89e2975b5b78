// Model sizes, the fit rule and the texts built from them. This file is compiled without
// floating-point contraction: a size is (billions × 0.65 + 1) × 2^30 cut to whole bytes,
// and a fused multiply-add would round it differently on some machines than on others.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "ormek_top_assistant/dashboard.hpp"
#include "ormek_top_base/build_info.hpp"
#include "ormek_top_base/text_util.hpp"
#include "vesk_core/text.hpp"
#include "runtime/models_detail.hpp"

namespace ormek_top::vesk_moe {
namespace {

constexpr uint64_t kUploadBytes = 6'850'472'837;     // 6.38 GiB
constexpr uint64_t kCommunityBytes = 6'700'148'981;  // 6.24 GiB
constexpr uint64_t kGptOssBytes = 66'464'618'905;    // 61.9 GiB
constexpr uint64_t kHeadroom = uint64_t(2) << 30;

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// A float count of bytes as whole bytes: fraction dropped, below 0 (or NaN) 0, past the
// 64-bit range the largest value.
uint64_t whole_bytes(double x) {
  if (!(x > 0)) return 0;
  if (x >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(x);
}

std::string_view fit_sentence(Fit fit) {
  switch (fit) {
    case Fit::Gpu:
      return "It fits your GPU.";
    case Fit::Cpu:
      return "It fits in memory, but whatever is not on a GPU runs on the CPU, which is slow for a model this size.";
    case Fit::TooBig:
    case Fit::Unknown:
      break;
  }
  return "I cannot measure whether it fits here.";
}

}  // namespace

std::string_view community_upload_ref() { return ormek_top_assistant::dashboard().community_upload_ref(); }

std::optional<double> tag_params_b(std::string_view tag) {
  size_t colon = tag.rfind(':');
  std::string part = text::ascii_lower(std::string(colon == std::string_view::npos ? tag : tag.substr(colon + 1)));
  size_t n = 0;
  while (n < part.size() && ((part[n] >= '0' && part[n] <= '9') || part[n] == '.')) ++n;
  if (n == 0 || n >= part.size() || part[n] != 'b') return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + n, value, std::chars_format::fixed);
  if (end != part.data() + n) return std::nullopt;  // "1.2.3", "."
  if (ec == std::errc::result_out_of_range) {
    // Too many digits for a double: a whole part with a digit other than 0 overflowed,
    // otherwise the number underflowed to nothing.
    std::string_view whole(part.data(), part.find('.') == std::string::npos ? n : part.find('.'));
    return whole.find_first_not_of('0') == std::string_view::npos ? 0.0 : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

namespace detail {

std::optional<uint64_t> approx_model_bytes_with(std::string_view name, std::string_view upload_ref) {
  std::string key = text::ascii_lower(std::string(vesk_core::trim_unicode_whitespace(name)));
  if (!upload_ref.empty() && key == text::ascii_lower(std::string(upload_ref))) return kUploadBytes;
  if (key == kCommunityTag) return kCommunityBytes;
  if (key == "gpt-oss:120b") return kGptOssBytes;
  auto params = tag_params_b(name);
  if (!params) return std::nullopt;
  double bytes = (*params * 0.65 + 1.0) * static_cast<double>(kGiB);
  return whole_bytes(bytes);
}

std::string gb_text(uint64_t bytes) {
  return fmt::format("{:.0f} GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
}

}  // namespace detail

std::optional<uint64_t> approx_model_bytes(std::string_view name) {
  return detail::approx_model_bytes_with(name, community_upload_ref());
}

Fit model_fit(std::optional<uint64_t> need, const Hardware& hw, std::optional<uint64_t> memory) {
  if (!need) return Fit::Unknown;
  bool apple = hw.gpu_name && hw.gpu_name->starts_with("Apple");
  uint64_t gpu_mem = apple ? 0 : hw.vram_bytes.value_or(0);
  if (gpu_mem >= *need) return Fit::Gpu;
  std::optional<uint64_t> mem = memory ? memory : hw.ram_bytes;
  if (!mem) return Fit::Unknown;
  return sat_add(gpu_mem, *mem) < sat_add(*need, kHeadroom) ? Fit::TooBig : Fit::Cpu;
}

std::string_view fit_verdict_text(Fit fit) {
  switch (fit) {
    case Fit::Gpu:
      return "fits your GPU";
    case Fit::Cpu:
      return "fits in memory, slow on CPU";
    case Fit::TooBig:
      return "too big here right now";
    case Fit::Unknown:
      break;
  }
  return "cannot tell if it fits";
}

std::string describe_hardware(const Hardware& hw) {
  std::string memory = hw.ram_bytes ? detail::gb_text(*hw.ram_bytes) + " RAM" : "RAM unknown";
  if (hw.gpu_name && hw.vram_bytes)
    return fmt::format("{}, {} VRAM, {}", *hw.gpu_name, detail::gb_text(*hw.vram_bytes), memory);
  return "no GPU detected (CPU inference), " + memory;
}

std::string machine_text(const Hardware& hw, std::optional<uint64_t> free_now) {
  if (!free_now) return describe_hardware(hw);
  return fmt::format("{}, {} free right now", describe_hardware(hw), detail::gb_text(*free_now));
}

std::string model_too_big_text(std::string_view model, uint64_t need, const Hardware& hw,
                               std::optional<uint64_t> free) {
  return fmt::format(
      "`{0}` does not fit here right now: it needs about {1} of memory ({2}).\n"
      "Loading it anyway could push other programs on this machine out of memory, so nothing was downloaded or "
      "started.\n"
      "Close other programs and try again, or type `model` to see what fits. To skip this check, start ormek-top "
      "with ORMEK_AI_MODEL={0}.",
      model, detail::gb_text(need), machine_text(hw, free));
}

std::string model_download_question(std::string_view model, std::optional<uint64_t> need, Fit fit) {
  std::string_view fit_text = fit_sentence(fit);
  if (text::ascii_lower(std::string(model)) == kCommunityTag) {
    return fmt::format(
        "`{0}` (mythos) is not on this machine yet. ormek-top downloads the community upload {1} (~5.4 GB) and "
        "repairs it here: as published it cannot run on ollama (it carries an extra MTP layer) and has no chat "
        "format, so it could not use tools either. The repair copies it without that layer and adds the Qwen 3.5 "
        "chat format, which gives it the ORMEK tools; the unrepaired download is removed afterwards. It needs ~13 GB "
        "of free disk while repairing (~5.2 GB after) and ~{2} of memory to run. {3}\n"
        "It is a Qwen 3.5 9B fine-tune with its refusals removed (\"abliterated\"); it is not ChatGPT or Claude.\n"
        "Type yes to download it. Anything else cancels.",
        kCommunityTag, community_upload_ref(), need ? detail::gb_text(*need) : std::string("a few GB"), fit_text);
  }
  std::string size = need ? fmt::format("It is a ~{} download and needs ~{} of memory to run.",
                                        detail::gb_text(*need > kGiB ? *need - kGiB : 0), detail::gb_text(*need))
                          : std::string("I cannot tell its size from the name.");
  return fmt::format("`{}` is not on this machine yet. {} {}\nType yes to download it. Anything else cancels.", model,
                     size, fit_text);
}

}  // namespace ormek_top::vesk_moe
