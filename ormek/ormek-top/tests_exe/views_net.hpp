// The views' devnet for the tests that drive ormek-top-views in tmux: three nodes (node 0
// takes easy mining solves, two blocks a second), the operators' host stand-in over node 0
// with the monitor file of all three, and the views program's launch as a new user starts
// it (own home and store, join.env sourced, 200 x 60). Needs ORMEK_NODE_EXE,
// ORMEK_TOP_OPERATOR_EXE and ORMEK_TOP_VIEWS_EXE.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "exe_support.hpp"
#include "operator_child.hpp"
#include "ormek_devnet/devnet.hpp"
#include "tmux_pane.hpp"

namespace ormek_top::testing {

namespace views_net_detail {
using namespace std::chrono_literals;
namespace dt = ormek_devnet::test;
namespace fs = std::filesystem;

// The mining wallet of the new user: an address only (no key on this machine).
inline constexpr const char* kWallet = "5ab1c0ffee5ab1c0ffee5ab1c0ffee5ab1c0ffee5ab1c0ffee5ab1c0ffee5ab1";
inline constexpr const char* kFffd = "\xef\xbf\xbd";

inline uint64_t rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

// The grouped number right after `label` on the screen ("tip 1,234" -> 1234).
inline std::optional<uint64_t> number_after(const std::string& screen, const std::string& label) {
  const auto at = screen.find(label);
  if (at == std::string::npos) return std::nullopt;
  std::string digits;
  for (size_t i = at + label.size(); i < screen.size() && (std::isdigit(static_cast<unsigned char>(screen[i])) || screen[i] == ','); ++i)
    if (screen[i] != ',') digits.push_back(screen[i]);
  if (digits.empty()) return std::nullopt;
  return std::stoull(digits);
}

// The screen row holding `marker` (empty when none).
inline std::string row_with(const std::string& screen, const std::string& marker) {
  const auto at = screen.find(marker);
  if (at == std::string::npos) return {};
  const auto begin = screen.rfind('\n', at);
  const auto end = screen.find('\n', at);
  return screen.substr(begin == std::string::npos ? 0 : begin + 1, end == std::string::npos ? std::string::npos : end - begin - 1);
}

// ASAN_OPTIONS of a program whose home is `home`. Under AddressSanitizer freed buffers wait
// in a quarantine (256 MiB by default) before reuse, which would read as growth in the
// memory checks. A report goes to "sanitizer.<pid>" in the home (ViewsNet::sanitizer_reports
// reads it there): on the pane it would be cut to the screen's rows.
inline std::string child_asan_options(const fs::path& home) {
  return "quarantine_size_mb=16:log_path=" + (home / "sanitizer").string();
}

// A devnet of three with node 0 taking cheap solves, and the stand-in over node 0.
class ViewsNet {
 public:
  explicit ViewsNet(const std::string& prefix) {
    std::mt19937 rng(std::random_device{}());
    opts_ = dt::devnet_options(prefix, 3, rng);
    if (!dt::usable(opts_)) return;
    // Two blocks a second: the light ledger's walk (200 headers every 30 s) keeps up.
    opts_.extra_env.push_back({"ORMEK_PRODUCE_MS", "500"});
    opts_.node_env = {{{"ORMEK_MINING_BLAKE4_BITS", "12"},
                       {"ORMEK_MINING_VDF_T", "64"},
                       {"ORMEK_SHARE_EASE_BITS", "4"},
                       {"ORMEK_SHARE_VDF_T", "8"}},
                      {},
                      {}};
    auto net = ormek_devnet::Devnet::start(opts_);
    if (!net.ok()) {
      error_ = net.error();
      return;
    }
    net_.emplace(std::move(net.value()));
    if (!net_->wait_for_apis(60s).ok()) {
      error_ = "APIs did not come up";
      return;
    }
    const auto& n = net_->nodes();
    if (!dt::poll_until(90s, [&] { auto i = dt::integrity(n[0].api_port); return i && i->height >= 3; })) {
      error_ = "node 0 does not mint";
      return;
    }
    op_.emplace(n[0].api_port, n[0].data_dir.string(),
                std::vector<std::pair<std::string, std::string>>{{"node1", n[1].data_dir.string()},
                                                                 {"node2", n[2].data_dir.string()}});
    if (op_->port == 0) error_ = "the stand-in did not start";
  }
  // The devnet's directory goes with it unless a test failed (its logs and captures are
  // then what tells why).
  ~ViewsNet() {
    op_.reset();
    if (net_) {
      net_->signal_all(SIGTERM);
      net_->wait_all();
    }
    const bool failed = ::testing::Test::HasFailure() || ::testing::UnitTest::GetInstance()->Failed();
    std::error_code ec;
    if (!failed && !opts_.dir.empty()) fs::remove_all(opts_.dir, ec);
  }
  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty() && op_; }
  const Operator& op() const { return *op_; }
  const ormek_devnet::NodePlan& node(size_t i) const { return net_->nodes()[i]; }
  // The devnet's directory (its join.env is there).
  const fs::path& dir() const { return opts_.dir; }
  // What a sanitizer reported in the program started as `name` (its home's
  // "sanitizer.<pid>" files), for the message of a test that failed on it.
  std::string sanitizer_reports(const std::string& name) const {
    std::string out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(opts_.dir / name, ec)) {
      if (e.path().filename().string().rfind("sanitizer.", 0) != 0) continue;
      std::ifstream in(e.path(), std::ios::binary);
      out += "\n--- " + e.path().string() + "\n";
      out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
  }
  uint64_t height0() const {
    auto i = dt::integrity(node(0).api_port);
    return i ? i->height : 0;
  }
  uint64_t chain_height0() const {
    const auto miners = dt::http(node(0).api_port, "GET", "/v1/mining/miners");
    const auto h = miners ? dt::member(*miners, "height") : std::nullopt;
    return h && !h->empty() && std::isdigit(static_cast<unsigned char>((*h)[0])) ? std::stoull(*h) : 0;
  }
  // ormek-top-views in tmux at 200 x 60: a new user's home and store, join.env sourced.
  TmuxProgram views(const std::string& name) const { return program(name, {ORMEK_TOP_VIEWS_EXE}); }
  // `ormek-top --tui --no-sync` the same way, with no hosted node and no update check: the
  // light monitor until [Y] starts the block sync (which would otherwise keep the dashboard
  // online through the mesh while the stand-in stalls).
  TmuxProgram dashboard(const std::string& name) const {
    TmuxProgram p = program(name, {ORMEK_TOP_EXE, "--tui", "--no-sync"});
    p.env["ORMEK_TOP_NODE"] = "0";
    p.env["ORMEK_TOP_NO_AUTOUPDATE"] = "1";
    return p;
  }
  // `ormek-top --tui` hosting its own node, which joins the devnet through join.env on the
  // given P2P port and loopback API port; no update check.
  TmuxProgram hosting(const std::string& name, uint16_t p2p_port, uint16_t api_port) const {
    TmuxProgram p = program(name, {ORMEK_TOP_EXE, "--tui"});
    p.env["ORMEK_P2P_PORT"] = std::to_string(p2p_port);
    p.env["ORMEK_MONEY_API"] = fmt::format("127.0.0.1:{}", api_port);
    p.env["ORMEK_TOP_NO_AUTOUPDATE"] = "1";
    return p;
  }
  // `ormek-top` with `args` before the stand-in's status and feed, the same home and
  // settings as `dashboard` (no hosted node, no update check).
  TmuxProgram top(const std::string& name, std::vector<std::string> args) const {
    args.insert(args.begin(), ORMEK_TOP_EXE);
    TmuxProgram p = program(name, std::move(args));
    p.env["ORMEK_TOP_NODE"] = "0";
    p.env["ORMEK_TOP_NO_AUTOUPDATE"] = "1";
    return p;
  }

 private:
  // `argv`, then the stand-in's status and feed, in tmux at 200 x 60.
  TmuxProgram program(const std::string& name, std::vector<std::string> argv) const {
    const fs::path home = opts_.dir / name;
    fs::create_directories(home);
    TmuxProgram p;
    p.dir = home / "tmux";
    p.env = {{"HOME", home.string()},
             {"LANG", "C.UTF-8"},
             {"ORMEK_TOP_DB", (home / "ormek-top-blocks.db").string()},
             {"ORMEK_MIN_FREE_GB", "0"},
             {"ORMEK_LEDGER_URL", op_->base()},
             {"ORMEK_INTEGRITY_MONITOR_URL", op_->base() + "/downloads/ormek-integrity.json"},
             {"ORMEK_MINE_NODE", fmt::format("http://127.0.0.1:{}", node(0).api_port)},
             {"ORMEK_MINE_WALLET", kWallet},
             {"ORMEK_MINE_THREADS", "2"},
             {"ASAN_OPTIONS", child_asan_options(home)}};
    for (const std::string& a : {std::string("--api"), op_->base() + "/api/v1/status", std::string("--feed"),
                                 op_->base() + "/ormek-status.json", std::string("--interval"), std::string("1")})
      argv.push_back(a);
    p.argv = std::move(argv);
    p.cols = 200;
    p.rows = 60;
    p.source = opts_.dir / "join.env";
    return p;
  }

  ormek_devnet::Options opts_;
  std::optional<ormek_devnet::Devnet> net_;
  std::optional<Operator> op_;
  std::string error_;
};

}  // namespace views_net_detail

using views_net_detail::child_asan_options;
using views_net_detail::kFffd;
using views_net_detail::kWallet;
using views_net_detail::number_after;
using views_net_detail::row_with;
using views_net_detail::rss_kib;
using views_net_detail::ViewsNet;

}  // namespace ormek_top::testing
