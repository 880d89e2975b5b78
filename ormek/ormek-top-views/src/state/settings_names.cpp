#include "ormek_top_views/settings_names.hpp"

#include <algorithm>
#include <string>

#include "vesk_core/settings.hpp"

namespace ormek_top::settings_names {

const std::vector<std::string_view>& names() {
  static const std::vector<std::string_view> all = [] {
    std::vector<std::string_view> v = {
        // entry, settings and URLs, mining wallet
        "ORMEK_HEADLESS", "ORMEK_TUI", "ORMEK_TOP_HOME", "ORMEK_ASCII", "ORMEK_MINE_SEED", "ORMEK_MINE_WALLET",
        "ORMEK_MINE_NODE", "ORMEK_MINE_URL", "ORMEK_MINE_CPU", "ORMEK_MINE_DIFFICULTY", "ORMEK_NODE_URL",
        "ORMEK_FEED_URL", "ORMEK_STATUS_API", "ORMEK_LEDGER_URL", "ORMEK_AUTOMINE", "ORMEK_AUTOFULLSYNC", "ORMEK_BROWSER",
        // node host, disk guard, self-update
        "ORMEK_TOP_NODE", "ORMEK_TOP_NODE_CHILD", "ORMEK_TOP_SCREEN_PID", "ORMEK_TOP_FILLED", "ORMEK_TOP_NODE_API",
        "ORMEK_TOP_NO_AUTOUPDATE", "ORMEK_TOP_RELEASE_BASE", "ORMEK_TOP_FLEET_NODE", "ORMEK_TOP_UPDATE_EVERY_SECS", "ORMEK_TOP_JUST_UPDATED", "ORMEK_TOP_WEBHOOK",
        "ORMEK_MIN_FREE_GB", "ORMEK_TOP_DB", "ORMEK_TOP_BOOT_STORE_LIMIT_MB",
        // stores and sync, the ledger's tip and the anchors
        "ORMEK_DEZURO_DIR", "ORMEK_SWARM_DIR", "ORMEK_FULLSYNC", "ORMEK_SPINE_SYNC", "ORMEK_SYNC_RECENT",
        "ORMEK_LEDGER_TIP_URL", "ORMEK_LIVE_TIP_URL", "ORMEK_ANCHOR_URL", "ORMEK_ANCHOR_KEY_URL",
        // the integrity card's monitor, the assistant's set-up at start
        "ORMEK_INTEGRITY_MONITOR_URL", "ORMEK_AI_AUTOSETUP",
        // tip sources: other DNS-over-HTTPS resolver hosts
        "ORMEK_TOP_DOH_CLOUDFLARE", "ORMEK_TOP_DOH_GOOGLE", "ORMEK_TOP_DOH_QUAD9",
        // mining relay
        "ORMEK_MINING_RELAY", "ORMEK_MINING_RELAY_PORT", "ORMEK_MINING_UPSTREAMS", "ORMEK_MINE_THREADS",
        // local web surface: the carried pages' disk switch
        "ORMEK_UI_PREFER_DISK",
    };
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  }();
  return all;
}

void register_top_settings() {
  auto& reg = vesk_core::settings::global_registry();
  for (auto name : names()) {
    // A name another component registered with its own rule keeps that rule.
    if (reg.find(name)) continue;
    reg.add({std::string(name), vesk_core::settings::text(), ""});
  }
}

}  // namespace ormek_top::settings_names
