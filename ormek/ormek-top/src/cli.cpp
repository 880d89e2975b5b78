// The verb table and the short verbs: version prints, provenance, login and logout, the
// self-update verbs and rollback. The mining verbs are in mine_verbs.cpp.
#include "ormek_top/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "cli_update.hpp"
#include "mine_verbs.hpp"
#include "serve_verb.hpp"
#include "ormek_top/chain_verbs.hpp"
#include "ormek_top/entry.hpp"
#include "ormek_top_views/kgauge_ui.hpp"
#include "ormek_top_wallet/payout.hpp"
#include "ormek_top_wallet/rig_name.hpp"
#include "ormek_top_host/boot_health.hpp"
#include "ormek_top_base/build_info.hpp"
#include "ormek_top_host/release.hpp"
#include "ormek_top_host/self_update.hpp"
#include "ormek_top_wallet/login.hpp"
#include "ormek_top_wallet/session.hpp"
#include "ormek_top_base/line_channel.hpp"
#include "ormek_top_views/status_feed.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "ormek_top_wallet/wallet_phrase.hpp"
#include "ormek_top_serve/wallet_ui.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_top::cli {

namespace {

constexpr const char* kRed = "\x1b[38;5;203m";
constexpr const char* kGrey = "\x1b[38;5;245m";
constexpr const char* kGreen = "\x1b[38;5;114m";
constexpr const char* kCyan = "\x1b[38;5;80m";
constexpr const char* kYellow = "\x1b[38;5;220m";
constexpr const char* kReset = "\x1b[0m";
constexpr const char* kNetworkId = "ormek-g3";

std::string manifest_url() {
  return std::string(build_info::release_bases()[0]) + "/" + std::string(release::kManifestName);
}

std::string exe_blake3() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  if (!in) return "?";
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return "?";
  return vesk_core::hex_encode(vesk_blake3::hash(bytes));
}

void verb_provenance() {
  std::printf("ormek-top v%.*s\n", static_cast<int>(build_info::version().size()), build_info::version().data());
  std::printf("vesk-rev:      %.*s\n", static_cast<int>(build_info::vesk_rev().size()), build_info::vesk_rev().data());
  std::printf("binary blake3: %s\n", exe_blake3().c_str());
  std::printf("channel:       %s\n", manifest_url().c_str());
  std::printf("target:        %.*s\n", static_cast<int>(build_info::platform_key().size()),
              build_info::platform_key().data());
}

// The seed of `login`: the value after the first "--seed". "-" reads one line from
// standard input, so the seed never shows in the process list; a seed written on the
// command line still works but is warned about.
std::optional<std::string> login_seed(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--seed") continue;
    if (i + 1 >= args.size()) return std::nullopt;
    if (args[i + 1] == "-") {
      // One line, at most 4 KiB: a seed is 66 characters; anything longer is refused
      // by the seed check, never held whole.
      std::string line;
      for (int c; line.size() < 4096 && (c = std::getchar()) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
      return line;
    }
    std::fprintf(stderr,
                 "%s\u26a0 a seed on the command line can be read by other programs on this machine "
                 "(process list, shell history) \u2014 prefer: ormek-top login --seed -%s\n",
                 kYellow, kReset);
    return args[i + 1];
  }
  return std::nullopt;
}

void verb_logout() {
  session::clear_session();
  std::printf("\n  %slogged out \u2014 session cleared%s\n\n", kGrey, kReset);
}

enum class Verb { None, Help, Version, Selfcheck, NetworkId, Provenance, Login, Logout, Update, Revert, Mine, MineLegacy, MineRig,
                  HashAt, VerifyChain, FullSync, KGauge, Autostart, VeskOpen, VeskRegister, VeskUnregister, Serve,
                  Wallet };

Verb verb_of(const std::string& w) {
  if (w == "help") return Verb::Help;
  if (w == "-V" || w == "version" || w == "--version") return Verb::Version;
  if (w == "--selfcheck") return Verb::Selfcheck;
  if (w == "network-id") return Verb::NetworkId;
  if (w == "provenance") return Verb::Provenance;
  if (w == "login") return Verb::Login;
  if (w == "logout") return Verb::Logout;
  if (w == "update" || w == "--self-update") return Verb::Update;
  if (w == "revert") return Verb::Revert;
  if (w == "mine") return Verb::Mine;
  if (w == "__mine_legacy") return Verb::MineLegacy;
  if (w == "mine-rig") return Verb::MineRig;
  if (w == "hash-at") return Verb::HashAt;
  if (w == "verify-chain") return Verb::VerifyChain;
  if (w == "full-sync") return Verb::FullSync;
  if (w == "kgauge") return Verb::KGauge;
  if (w == "autostart") return Verb::Autostart;
  if (w == "vesk-open") return Verb::VeskOpen;
  if (w == "vesk-register") return Verb::VeskRegister;
  if (w == "vesk-unregister") return Verb::VeskUnregister;
  if (w == "serve") return Verb::Serve;
  if (w == "wallet") return Verb::Wallet;
  return Verb::None;
}

}  // namespace

namespace {

// autostart [enable|disable]: switches launch at login, or shows it.
void verb_autostart(const std::vector<std::string>& args) {
  const std::string what = args.size() > 1 ? args[1] : "";
  if (what != "enable" && what != "disable") {
    std::printf("  launch at login: %s (ormek-top autostart enable|disable)\n",
                wallet_ui::autostart_enabled() ? "on" : "off");
    return;
  }
  if (auto r = wallet_ui::autostart_set(what == "enable"); !r) {
    std::fprintf(stderr, "  %s\u2717 autostart: %s%s\n", kRed, r.error().c_str(), kReset);
    std::exit(1);
  }
  std::printf("  %s\u2713 %s%s\n", kGreen,
              what == "enable" ? "ormek-top starts at login" : "ormek-top no longer starts at login", kReset);
}

// vesk-open <URL>, and inside the console it opens: vesk-open --confirm <command...>.
void verb_vesk_open(const std::vector<std::string>& args) {
  if (args.size() > 1 && args[1] == "--confirm") {
    std::fflush(stdout);
    std::exit(wallet_ui::run_confirmed(std::vector<std::string>(args.begin() + 2, args.end()), stdin, stdout));
  }
  wallet_ui::vesk_open(args.size() > 1 ? args[1] : "");
}

// The payout verbs, apart from the table: `wallet mine-to [ADDRESS|own]` (its own entry
// beside the `wallet` verb's other sub-verbs) and `miner-name [NAME...|reset]`. Their exit
// code when one of them ran (a refused mine-to: 1).
std::optional<int> payout_verb(const std::vector<std::string>& args) {
  if (args.size() >= 2 && args[0] == "wallet" && args[1] == "mine-to") {
    return payout::run_cli_exit(args.size() > 2 ? std::optional<std::string_view>(args[2]) : std::nullopt);
  }
  if (args[0] == "miner-name") {
    rig_name::run_cli(std::vector<std::string>(args.begin() + 1, args.end()));
    return 0;
  }
  return std::nullopt;
}

constexpr const char* kLoginUsage =
    "usage: ormek-top login [--seed -]   log in with your wallet: its 64-hex seed is read from standard input\n"
    "       ormek-top login              a throw-away demo wallet\n"
    "       ormek-top logout             clear the session\n";

}  // namespace

void verb_update(FetchLatest fetch, Install install, Relaunch relaunch) {
  const std::string running(build_info::version());
  std::printf("\n  %schecking vesk release channel%s %s%s%s\n", kGrey, kReset, kCyan, manifest_url().c_str(), kReset);
  std::fflush(stdout);
  auto latest = fetch();
  if (!latest.ok()) {
    std::fprintf(stderr, "  %s\u2717 update check: %s%s\n\n", kRed, latest.error().c_str(), kReset);
    std::fflush(stderr);
    std::exit(1);
  }
  const Release& rel = latest.value();
  if (top_core::version_gt(rel.version, running)) {
    std::printf("  %s\u2191 v%s \u2192 v%s%s (%.*s) \u2014 downloading + BLAKE3-verifying\u2026\n", kYellow,
                running.c_str(), rel.version.c_str(), kReset, static_cast<int>(build_info::platform_key().size()),
                build_info::platform_key().data());
    std::fflush(stdout);
    auto done = install(rel);
    if (!done.ok()) {
      std::fprintf(stderr, "  %s\u2717 %s%s\n\n", kRed, done.error().c_str(), kReset);
      std::fflush(stderr);
      std::exit(1);
    }
    std::printf("  %s%s%s\n", kGreen, done.value().c_str(), kReset);
    std::printf("  %srelaunching v%s\u2026%s\n", kGrey, rel.version.c_str(), kReset);
    std::fflush(stdout);
    relaunch(rel.version, nullptr);
    std::exit(0);
  }
  const std::string text = channel_msg::release_channel_current_msg(rel.version);
  const bool stale = top_core::version_gt(running, rel.version);
  std::printf("  %s%s%s\n\n", stale ? kRed : kGreen, text.c_str(), kReset);
}

bool is_verb(const std::string& word) { return verb_of(word) != Verb::None || word == "miner-name"; }

std::optional<int> dispatch(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  if (const auto code = payout_verb(args)) {
    std::fflush(stdout);
    return code;
  }
  const std::string version(build_info::version());
  int code = 0;
  switch (verb_of(args[0])) {
    case Verb::None:
      return std::nullopt;
    case Verb::Help:
      help::print_help(version);
      break;
    case Verb::Version:
      std::printf("ormek-top v%s\n", version.c_str());
      break;
    case Verb::Selfcheck:
      std::printf("%s\n", version.c_str());
      break;
    case Verb::NetworkId:
      std::printf("header=%s net=%s g3_rules=true\n", kNetworkId, kNetworkId);
      break;
    case Verb::Provenance:
      verb_provenance();
      break;
    case Verb::Login:
      // Asking how it works never logs in (nor makes a wallet).
      if (std::find_if(args.begin() + 1, args.end(), [](const std::string& a) { return a == "-h" || a == "--help"; }) !=
          args.end()) {
        std::fputs(kLoginUsage, stdout);
        break;
      }
      top_core::do_login(login_seed(args));
      break;
    case Verb::Logout:
      verb_logout();
      break;
    case Verb::Update:
      verb_update(release::fetch_latest, self_update::self_update, self_update::relaunch_new_binary);
      break;
    case Verb::Revert:
      code = boot_health::do_revert() ? 0 : 1;
      break;
    case Verb::Mine:
      mine_verbs::mine();
      break;
    case Verb::MineLegacy:
      mine_verbs::mine_legacy(args);
      break;
    case Verb::MineRig:
      mine_verbs::mine_rig(args);
      break;
    case Verb::HashAt:
      chain_verbs::hash_at(args);
    case Verb::VerifyChain:
      chain_verbs::verify_chain(args);
    case Verb::FullSync:
      chain_verbs::full_sync(args);
      break;
    case Verb::KGauge:
      kgauge_ui::run_cli(std::vector<std::string>(args.begin() + 1, args.end()));
      break;
    case Verb::Autostart:
      verb_autostart(args);
      break;
    case Verb::VeskOpen:
      verb_vesk_open(args);
      break;
    case Verb::VeskRegister:
      if (auto r = wallet_ui::vesk_register_scheme(); !r) {
        std::fprintf(stderr, "  %s\u2717 vesk-register: %s%s\n", kRed, r.error().c_str(), kReset);
        std::exit(1);
      }
      break;
    case Verb::VeskUnregister:
      (void)wallet_ui::vesk_unregister_scheme();
      break;
    case Verb::Serve:
      if (serve_verb::run(args) != 0) std::exit(1);
      break;
    case Verb::Wallet:
      code = wallet_phrase::run_cli(std::vector<std::string>(args.begin() + 1, args.end()));
      break;
  }
  std::fflush(stdout);
  return code;
}

}  // namespace ormek_top::cli
