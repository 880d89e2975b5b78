// What the assistant's tmux walks share: a one-node devnet, waiting for a text on the screen,
// typing a line as a person does, and reading numbers and file modes back.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "exe_support.hpp"
#include "ormek_devnet/devnet.hpp"
#include "tmux_pane.hpp"

namespace ormek_top::testing {

// One devnet node in a folder of its own (`dir()`), its API up and its chain past height 2;
// `error()` says why not.
class OneNode {
 public:
  OneNode(const std::string& prefix, uint32_t seed) {
    std::mt19937 rng(seed);
    ormek_devnet::Options o = ormek_devnet::test::devnet_options(prefix, 1, rng);
    if (!ormek_devnet::test::usable(o)) {
      error_ = "no free ports or folder for the devnet";
      return;
    }
    dir_ = o.dir;
    auto net = ormek_devnet::Devnet::start(o);
    if (!net.ok()) {
      error_ = net.error();
      return;
    }
    net_.emplace(std::move(net.value()));
    const auto& n = net_->nodes()[0];
    if (!net_->wait_for_apis(std::chrono::seconds(60)).ok()) error_ = "the API did not come up\n";
    else if (!ormek_devnet::test::poll_until(std::chrono::seconds(120), [&] { return height() >= 2; }))
      error_ = "node 0 does not mint\n";
    if (!error_.empty()) error_ += ormek_devnet::test::slurp(n.log);
  }
  ~OneNode() { (void)stop(); }
  OneNode(const OneNode&) = delete;
  OneNode& operator=(const OneNode&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::filesystem::path& dir() const { return dir_; }
  uint16_t api() const { return net_->nodes()[0].api_port; }
  // The height of the node's mining challenge; 0 when it cannot be read.
  uint64_t height() const {
    auto b = ormek_devnet::test::http(api(), "GET", "/v1/mining/challenge");
    auto h = b ? ormek_devnet::test::member(*b, "height") : std::nullopt;
    return h ? std::stoull(*h) : 0;
  }
  // Ends the node (SIGTERM) and gives its exit status; empty when it was not running.
  std::vector<int> stop() {
    if (!net_) return {};
    net_->signal_all(SIGTERM);
    std::vector<int> codes = net_->wait_all();
    net_.reset();
    return codes;
  }

 private:
  std::filesystem::path dir_;
  std::optional<ormek_devnet::Devnet> net_;
  std::string error_;
};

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
