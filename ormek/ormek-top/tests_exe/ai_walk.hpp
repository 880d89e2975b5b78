// What the assistant's tmux walks share: waiting for a text on the screen, typing a line as
// a person does, and reading numbers and file modes back.
#pragma once

#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "exe_support.hpp"
#include "tmux_pane.hpp"

namespace ormek_top::testing {

inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

inline bool shows(Tmux& t, const std::string& text, std::chrono::seconds limit = std::chrono::seconds(120)) {
  return ormek_devnet::test::poll_until(limit, [&] { return t.screen().find(text) != std::string::npos; });
}

// The tab takes more than 16 bytes at once for a paste, so a person's typing goes in pieces.
inline bool type_line(Tmux& t, const std::string& text) {
  for (size_t i = 0; i < text.size(); i += 6) {
    if (!t.keys("-l " + sh_quote(text.substr(i, 6)))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  return t.keys("Enter");
}

// The digits right after `marker`, or empty.
inline std::string digits_after(const std::string& s, const std::string& marker) {
  const size_t p = s.find(marker);
  if (p == std::string::npos) return {};
  size_t e = p + marker.size();
  while (e < s.size() && std::isdigit(static_cast<unsigned char>(s[e]))) ++e;
  return s.substr(p + marker.size(), e - p - marker.size());
}

// The screen's lines joined without their wraps, so a quoted number is found whole.
inline std::string screen_text(Tmux& t) {
  std::string out = t.screen();
  for (char& c : out)
    if (c == '\n') c = ' ';
  return out;
}

}  // namespace ormek_top::testing
