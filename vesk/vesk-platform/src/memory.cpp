#include "vesk_platform/memory.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"

namespace vesk_platform {
namespace {

// Limit files are a few bytes; /proc/meminfo a few KiB. Anything past 1 MiB is not one of
// them and is not read further.
constexpr std::streamsize kMaxRead = 1 << 20;

std::optional<std::string> read_small(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string s(size_t(kMaxRead), '\0');
  in.read(s.data(), kMaxRead);
  if (in.bad()) return std::nullopt;
  s.resize(size_t(in.gcount()));
  return s;
}

// cgroup v2: "max" is no limit, 0 is not a limit either.
std::optional<uint64_t> cgroup2_limit(const std::filesystem::path& p) {
  auto text = read_small(p);
  if (!text) return std::nullopt;
  std::string_view t = vesk_core::trim_unicode_whitespace(*text);
  if (t == "max") return std::nullopt;
  auto n = vesk_core::parse_unsigned(t);
  if (!n || *n == 0) return std::nullopt;
  return n;
}

std::optional<uint64_t> cgroup1_limit(const std::filesystem::path& p) {
  auto text = read_small(p);
  if (!text) return std::nullopt;
  auto n = vesk_core::parse_unsigned(vesk_core::trim_unicode_whitespace(*text));
  // v1 writes "unlimited" as a huge page-aligned number near 2^63.
  if (!n || *n == 0 || *n > (uint64_t(1) << 62) - 1) return std::nullopt;
  return n;
}

}  // namespace

std::optional<uint64_t> meminfo_bytes(std::string_view meminfo_text, std::string_view field) {
  std::istringstream lines{std::string(meminfo_text)};
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(lines, line)) {
    if (line.rfind(prefix, 0) != 0) continue;
    std::istringstream words(line.substr(prefix.size()));
    std::string word;
    if (!(words >> word)) continue;
    auto kib = vesk_core::parse_unsigned(word);
    if (!kib) continue;
    return *kib > UINT64_MAX / 1024 ? UINT64_MAX : *kib * 1024;
  }
  return std::nullopt;
}

std::optional<uint64_t> physical_memory_bytes(const std::filesystem::path& root) {
  auto text = read_small(root / "proc/meminfo");
  return text ? meminfo_bytes(*text, "MemTotal") : std::nullopt;
}

std::optional<uint64_t> available_memory_bytes(const std::filesystem::path& root) {
  auto text = read_small(root / "proc/meminfo");
  return text ? meminfo_bytes(*text, "MemAvailable") : std::nullopt;
}

uint64_t memory_ceiling_bytes(const std::filesystem::path& root) {
  if (auto v = cgroup2_limit(root / "sys/fs/cgroup/memory.high")) return *v;
  if (auto v = cgroup2_limit(root / "sys/fs/cgroup/memory.max")) return *v;
  if (auto v = cgroup1_limit(root / "sys/fs/cgroup/memory/memory.limit_in_bytes")) return *v;
  if (auto v = physical_memory_bytes(root)) return *v;
  return kDefaultMemoryCeiling;
}

}  // namespace vesk_platform
