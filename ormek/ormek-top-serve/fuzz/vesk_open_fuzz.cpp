// Any bytes as a vesk:// URL: the reading gives a local page of safe characters, a command the
// console would accept, or a refusal, and surrounding white space never changes it. Any bytes split
// at NUL as a command: the console accepts only what some URL gives. Any bytes as the debounce
// file: it holds a request exactly when an independent reading says so.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_top_serve/wallet_ui.hpp"

namespace wu = ormek_top::wallet_ui;

namespace {

bool safe(std::string_view s) {
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '/')) return false;
  return true;
}

// The stored time as a person would read it: digits after an optional "+", within 64 bits.
std::optional<uint64_t> stored_time(std::string t) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && ws(t.front())) t.erase(t.begin());
  while (!t.empty() && ws(t.back())) t.pop_back();
  if (!t.empty() && t[0] == '+') t.erase(t.begin());
  if (t.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > UINT64_MAX) return std::nullopt;
  }
  return static_cast<uint64_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const wu::VeskAction a = wu::parse_vesk_url(in);
  switch (a.kind) {
    case wu::VeskAction::Kind::LocalPage:
      if (a.page.empty() || a.page[0] != '/' || !safe(a.page) || !a.argv.empty()) __builtin_trap();
      break;
    case wu::VeskAction::Kind::Command:
      if (!wu::is_vesk_command(a.argv) || !a.page.empty()) __builtin_trap();
      break;
    case wu::VeskAction::Kind::Refused:
      if (a.reason.empty() || !a.argv.empty()) __builtin_trap();
      break;
  }
  if (!(wu::parse_vesk_url(" \t" + std::string(in) + "\r\n") == a)) __builtin_trap();

  std::vector<std::string> argv(1);
  for (char c : in) {
    if (c == '\0')
      argv.emplace_back();
    else
      argv.back() += c;
  }
  if (wu::is_vesk_command(argv)) {
    const std::string url =
        argv[0] == "veskc" ? "vesk://" + argv[1] + (argv.size() == 3 ? "/" + argv[2] : "") : argv[2];
    const wu::VeskAction back = wu::parse_vesk_url(url);
    if (back.kind != wu::VeskAction::Kind::Command || back.argv != argv) __builtin_trap();
  }

  if (size >= 8) {
    uint64_t now;
    std::memcpy(&now, data, 8);
    now >>= (data[0] & 63);
    // Memory-backed when the system has it: the file is rewritten on every run.
    static const std::filesystem::path file =
        (std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                   : std::filesystem::temp_directory_path()) /
        ("ormek-top-vesk-open-fuzz-" + std::to_string(::getpid()));
    const std::string text(in.substr(8));
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
    const auto last = text.size() <= 64 ? stored_time(text) : std::nullopt;
    const bool holds = last && (now > *last ? now - *last : 0) <= 1199;
    if (wu::debounce_pass(file, now) == holds) __builtin_trap();
    std::ifstream back(file, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(back)), {});
    if (after != (holds ? text : std::to_string(now))) __builtin_trap();
  }
  return 0;
}
