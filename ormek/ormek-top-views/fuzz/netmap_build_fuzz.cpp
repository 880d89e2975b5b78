// The map model over any three answers (topology, certificate, recent blocks, split at
// NUL bytes), built three times on one streak table and drawn: bounded, never failing.
#include <cstdint>
#include <string_view>

#include "panels/lenient_json.hpp"
#include "ormek_top_views/netmap_ui.hpp"

namespace nm = ormek_top::netmap_ui;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view t(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (auto& p : parts) {
    const size_t cut = t.find('\0');
    p = t.substr(0, cut);
    t = cut == std::string_view::npos ? std::string_view() : t.substr(cut + 1);
  }
  auto topo = ormek_top::lenient::parse(parts[0]);
  if (!topo) return 0;
  auto cert = ormek_top::lenient::parse(parts[1]);
  auto recent = ormek_top::lenient::parse(parts[2]);
  nm::Streaks streaks;
  nm::MapSlot slot;
  for (int i = 0; i < 3; ++i) {
    auto m = nm::build(*topo, cert ? &*cert : nullptr, recent ? &*recent : nullptr, streaks);
    if (m.peers.size() > nm::kMaxPeers || streaks.size() > nm::kMaxPeers || m.machines == 0) __builtin_trap();
    if (m.block_makers > m.recent_blocks || m.rig_blocks > m.recent_blocks) __builtin_trap();
    for (const auto& p : m.peers)
      if (!(p.progress >= 0 && p.progress <= 1)) __builtin_trap();
    slot.map = std::move(m);
  }
  ormek_top_term::Buffer buf(ormek_top_term::Rect{0, 0, 120, 40});
  nm::draw_map(buf, slot, buf.area(), nm::Instant{}, size * 977);
  return 0;
}
