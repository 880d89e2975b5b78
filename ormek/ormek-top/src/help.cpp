// The help text, word for word.
#include <cstdio>
#include <string>

#include "ormek_top/entry.hpp"

namespace ormek_top::help {

namespace {
// The operators' public site and its API pages (build-time settings).
constexpr std::string_view kSiteHost = "ormek.network";
constexpr std::string_view kApiDocs = "https://ormek.network/api.html";
constexpr std::string_view kOpenApi = "https://ormek.network/ormek-top-openapi.json";
}  // namespace

std::string help_text(std::string_view version, std::string_view api) {
  std::string t;
  t.reserve(9000);
  auto line = [&t](std::string_view s) {
    t += s;
    t += '\n';
  };
  t += "ormek-top ";
  t += version;
  line(" \u2014 ORMEK full node, dashboard, miner and wallet host");
  line("");
  line("  One program: it runs a full ORMEK node (the same code the network's own nodes run),");
  line("  shows it on a live dashboard, mines, and serves the wallet UI locally. Run it with no");
  line("  arguments and it does all of that.");
  line("");
  line("USAGE");
  line("  ormek-top [FLAGS]                 your node + the live dashboard (default)");
  line("  ormek-top <SUBCOMMAND> [ARGS]");
  line("");
  line("YOUR NODE");
  line("  With a terminal, ormek-top runs the node beside the dashboard (quitting stops it; it");
  line("  writes its state first). With no terminal \u2014 systemd, docker, a server \u2014 it runs the node");
  line("  alone, exactly like `ormek-node start`. The node downloads every block from block 0,");
  line("  checks it and applies it. It follows the chain; it does not produce blocks.");
  line("    data      a folder beside the block store, ormek-top-node-<network>/  (ORMEK_DB_PATH)");
  line("    log       <data>/ormek-top-node.log");
  line("    API       http://127.0.0.1:18181, or the next free port \u2014 this machine only");
  line("    ORMEK_TOP_NODE=0     dashboard only, no node");
  line("    ORMEK_HEADLESS=1     node only, even in a terminal");
  line("  If ORMEK_DB_PATH is set, ormek-top runs the node exactly as the environment says (an");
  line("  operator's unit or container) and fills in nothing.");
  line("");
  line("DASHBOARD");
  line("  -l, --lite                        compact scorecard instead of the full dashboard");
  line("  -1, --once                        print one snapshot and exit (scripts, CI, cron)");
  line("  -n, --interval N                  seconds between refreshes (default 2)");
  line("      --tui                         interactive alt-screen TUI with key bindings");
  line("      --api URL                     status endpoint");
  t += "                                    (default ";
  t += api;
  line(")");
  line("      --feed URL                    live block feed the dashboard syncs from");
  line("  -h, --help                        this text");
  line("");
  line("  In the TUI: [M]ine  [F]ull  [V]erify  [Y]resync  [U]pdate  [L]ogin  [T]stats  [Q]uit");
  line("");
  line("CHAIN \u2014 download and verify");
  line("  full-sync                         download AND verify genesis\u2192tip, then exit 0 once the");
  line("                                    verified spine reaches the network tip.");
  line("                                    [--target H] [--timeout S]");
  line("  verify-chain                      re-verify the LOCAL store (precheck + parent linkage).");
  line("                                    Exit 1 on a break, 0 for a clean spine to genesis.");
  line("                                    [--json]");
  line("  hash-at <H> [<H> \u2026]               print the block hash the LOCAL store holds at each height, so two");
  line("                                    nodes can be compared at equal height. Exit 1 if a height is not");
  line("                                    held. Use on a store no other ormek-top has open. [--json]");
  line("  kgauge [URL]                      one K-gauge reading: K_fix, its four disagreement");
  line("                                    channels and the witness W (could a disagreement be seen?),");
  line("                                    every input shown. Reads the node's /v1 routes (default: the");
  line("                                    --api origin), starts no node.");
  line("");
  line("    Verifying is the point: `verified` in the dashboard is the height THIS process has");
  line("    checked itself. `tip` is only what the network claims. A gap means catching up, not");
  line("    breakage \u2014 but a `verify_break` means the store is not a connected chain, and that");
  line("    matters far more than being behind.");
  line("");
  line("MINING");
  line("  mine                              mine using the seed/wallet resolved below");
  line("  mine-rig [WALLET] [NODE_URL]      mine to WALLET (64 hex) against a node (ORMEK_MINE_THREADS=N)");
  line("");
  line("    THE EASY WAY: press P in the dashboard and paste the address your coins should go to");
  t += "    (phone app or ";
  t += kSiteHost;
  line(" > Receive). No environment variable needed.");
  line("    Without the dashboard: ormek-top wallet mine-to <address>   (or: wallet mine-to own)");
  line("");
  line("    Reward address resolution, HIGHEST priority first \u2014 this order surprises people:");
  line("      0. the payout address set with P or `wallet mine-to` (dashboard; also `mine-rig`");
  line("         when no address, ORMEK_MINE_WALLET or ORMEK_MINE_SEED is given)");
  line("      1. ORMEK_MINE_SEED, or the wallet this computer made or imported (its key is here)");
  line("      2. ORMEK_MINE_WALLET          (an address only; ignored when 1 exists)");
  line("      3. the wallet chosen in the UI  (GET /api/v1/use-wallet; ignored when 1 exists)");
  line("      4. a hash of the hostname     \u2190 unspendable fallback; nobody holds this key");
  line("");
  line("    So a ORMEK_MINE_SEED left over from an earlier session silently keeps crediting THAT");
  line("    wallet unless you set a payout address with P. The Mining tab (3) and");
  line("    `GET /api/v1/mine-wallet` (`payout`, else `mining_wallet`) show the address actually");
  line("    being credited \u2014 check it rather than assuming.");
  line("");
  line("WALLET AND API");
  line("  serve [--yes]                     serve the wallet UI + local API on 127.0.0.1:9800;");
  line("                                    --yes: make a wallet when there is none, also without a terminal");
  line("  miner-name [NAME|--reset]         show or set this computer's miner name ([E] in the screen)");
  line("  login / logout                    wallet session on this machine");
  line("  host                              host mode");
  line("");
  t += "    The local API is documented, live and runnable at ";
  line(kApiDocs);
  t += "    (machine-readable: ";
  t += kOpenApi;
  line(").");
  line("");
  line("    \U0001F512 The endpoints under /api/v1/mine-sign, /mine-shield, /mine-send-private and");
  line("    /adopt-seed SIGN WITH THE MINING SEED in this process. They are bound to loopback and");
  line("    must stay there: anything that can reach them can spend as you.");
  line("");
  line("UPDATES AND INTEGRATION");
  line("  update                            check for and install a signed release");
  line("  autostart enable|disable          start ormek-top on login");
  line("  provenance                        show build provenance for this binary");
  line("  vesk-register / vesk-unregister   register the vesk:// URL scheme with the desktop");
  line("  vesk-open <URL>                   open a vesk:// URL");
  line("  vscode                            VS Code integration");
  line("");
  line("ENVIRONMENT");
  line("  Identity and rewards");
  line("    ORMEK_MINE_SEED                 seed to mine and sign with (highest priority)");
  line("    ORMEK_MINE_WALLET               reward address only (ignored when this computer has a");
  line("                                    wallet, which is almost always \u2014 press P instead)");
  line("    ORMEK_MINE_CPU=1                force CPU mining even where a GPU is present");
  line("    ORMEK_MINE_DIFFICULTY           override share difficulty");
  line("    ORMEK_MINE_NODE / ORMEK_MINE_URL  node to mine against");
  line("");
  line("  Endpoints");
  line("    ORMEK_NODE_URL                  node this process proxies /api and /v1 to");
  line("    ORMEK_FEED_URL                  live block feed");
  line("    ORMEK_LEDGER_URL                ledger/supply endpoint");
  line("");
  line("  Storage");
  line("    ORMEK_TOP_DB                    local block store location");
  line("    ORMEK_MIN_FREE_GB               your node needs this much free disk to start (default 4; it stops itself below 1; 0 = off)");
  line("    ORMEK_DEZURO_DIR                dezuro artifact store");
  line("    ORMEK_SWARM_DIR                 swarm coordination directory");
  line("    ORMEK_TOP_BOOT_STORE_LIMIT_MB   cap the store read at boot");
  line("");
  line("  Behaviour");
  line("    ORMEK_HEADLESS=1                never enter the TUI (same as --once for automation)");
  line("    ORMEK_AUTOMINE=1                start mining on launch");
  line("    ORMEK_AUTOFULLSYNC=1            start a full-sync on launch");
  line("    ORMEK_FULLSYNC / ORMEK_SPINE_SYNC / ORMEK_SYNC_RECENT");
  line("                                    sync-path toggles");
  line("    ORMEK_ASCII=1                   ASCII-only output (terminals without box drawing)");
  line("    VESK_STATIC_DIR                 directory the wallet UI is served FROM.");
  line("                                    Point it at the current wallet files if the bundled");
  line("                                    copy is older than the deployed one.");
  line("    VESK_WALLET_URL                 wallet URL to open");
  line("    ORMEK_BROWSER                   browser used to open the wallet");
  line("");
  line("EXIT CODES");
  line("  0   success \u2014 for `full-sync`, the verified spine reached the tip;");
  line("      for `verify-chain`, the local store is a clean connected chain to genesis");
  line("  1   verification failed, or the requested state was not reached");
  line("");
  line("EXAMPLES");
  line("  ormek-top                                     watch a node");
  line("  ormek-top --lite --interval 5                 quiet scorecard, refreshed every 5s");
  line("  ormek-top --once                              one snapshot for a script");
  line("  ormek-top verify-chain --json                 audit the local store, machine-readable");
  line("  ORMEK_MINE_SEED=$(cat seed) ormek-top mine    mine and be paid to that seed's wallet");
  line("  ormek-top full-sync --timeout 900             download+verify, give up after 15 minutes");
  return t;
}

std::string usage_text() {
  return "usage: ormek-top [FLAGS]                 your node + the live dashboard\n"
         "       ormek-top <SUBCOMMAND> [ARGS]\n"
         "       ormek-top help                    every flag and subcommand\n";
}

void print_help(std::string_view version) {
  const std::string t = help_text(version);
  std::fwrite(t.data(), 1, t.size(), stdout);
  std::fflush(stdout);
}

}  // namespace ormek_top::help
