#include "ormek_top_views/render.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "ormek_top_views/text_width.hpp"

namespace {

using namespace ormek_top;
using render::Inputs;

const std::string kFingerprint = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// Every neighbour frozen: a verifying tip, no stall, launched, channel at our version, no
// session, ledger pending, integrity unread, no hosted node, no feed error.
Inputs frozen() {
  Inputs in;
  in.verify_tip = [](const status_records::Tip& t) {
    feed::TipVerify v;
    v.ok = true;
    v.matches = true;
    v.height = t.height;
    v.micros = 412;
    v.fingerprint = kFingerprint;
    v.stated_hash = t.hash;
    return v;
  };
  in.stall_check = [](uint64_t, bool) { return std::pair<uint64_t, bool>{0, false}; };
  in.countdown = [] { return std::string("LIVE"); };
  in.served_version = [] { return std::optional<std::string>("10.8.4"); };
  in.session = [] { return std::optional<std::string>(); };
  in.ledger = [] { return std::optional<render::LedgerView>(); };
  in.integrity = [] { return render::IntegrityView{}; };
  in.own_node_line = [] { return std::optional<std::string>(); };
  in.feed_err = [] { return std::string(); };
  return in;
}

NodeStatus tip_status() {
  NodeStatus s;
  s.network = "ormek-g3";
  s.version = "0.9.1";
  s.height = 1200;
  s.peers = 7;
  s.producer = "rig-01";
  s.uptime_secs = 90061;
  s.native_supply = static_cast<unsigned __int128>(1234567) * 10000000000u;
  s.blocks_per_sec = 7999;
  s.index_ready = true;
  status_records::Tip tip;
  tip.height = 1234;
  tip.hash = kFingerprint;
  for (uint8_t i = 0; i < 32; ++i) {
    tip.roots.wallet_state_root[i] = i;
    tip.roots.dex_state_root[i] = static_cast<uint8_t>(0x20 + i);
    tip.roots.event_log_root[i] = static_cast<uint8_t>(0x40 + i);
    tip.roots.contract_state_root[i] = static_cast<uint8_t>(0x60 + i);
  }
  s.tip = tip;
  return s;
}

std::string strip(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b') {
      const size_t m = s.find('m', i);
      if (m == std::string_view::npos) break;
      i = m;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

size_t width(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return text_width::display_width(line);
}

std::string line_with(const std::string& text, std::string_view needle) {
  const size_t at = text.find(needle);
  if (at == std::string::npos) return {};
  const size_t from = text.rfind('\n', at) + 1;
  return text.substr(from, text.find('\n', at) - from);
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void golden(const std::string& file, const std::string& got) {
  const std::string path = std::string(ORMEK_TEST_DIR) + "/data/" + file;
  if (std::getenv("ORMEK_WRITE_GOLDENS")) std::ofstream(path, std::ios::binary) << got;
  EXPECT_EQ(got, read(path)) << file;
}

TEST(Render, BoxGeometry) {
  const std::string v48(48, 'x');
  struct RowCase {
    const char* label;
    std::string value;
    size_t width;
  } rows[] = {
      {"height", v48, 68},
      {"height", v48 + "x", 69},                                   // one blank still, border moves out
      {"height", "\x1b[38;5;220m" + v48 + "\x1b[0m", 68},          // colour counts nothing
      {"pool (5th, live)", v48, 72},                               // the label is never cut
      {"x", "\u6f22" + std::string(46, 'x'), 68},                  // a wide glyph counts two
  };
  for (const auto& c : rows) {
    const std::string line = render::row(c.label, c.value);
    EXPECT_EQ(width(line), c.width) << line;
    EXPECT_EQ(line.back(), '\n');
  }
  const std::string t60(60, 'T');
  struct TitleCase {
    std::string title;
    size_t width;
    size_t dashes;
  } titles[] = {
      {t60, 68, 1},
      {t60 + "T", 69, 1},
      {"NODE", 68, 57},
      {"STATE ROOTS  \x1b[38;5;114m\u2713 VERIFIED\x1b[0m  (tip-proof \u00b7 ormek-g3)", 68, 14},
  };
  for (const auto& c : titles) {
    const std::string line = render::mid_title(c.title);
    EXPECT_EQ(width(line), c.width) << line;
    const std::string plain = strip(line);
    const size_t tail = plain.rfind(' ');
    EXPECT_EQ(plain.substr(tail + 1), std::string() + [&] {
      std::string d;
      for (size_t i = 0; i < c.dashes; ++i) d += "\u2500";
      return d;
    }() + "\u2524\n");
  }
}

TEST(Render, BoxLineGoldens) {
  const std::string got = render::mid_title(std::string(60, 'T')) + render::mid_title(std::string(61, 'T')) +
                          render::row("value", std::string(48, 'v')) + render::row("value", std::string(49, 'v')) +
                          render::row("pool (5th, live)", "x");
  golden("render_box.txt", got);
}

TEST(Render, FullReportGoldens) {
  // Offline: an empty status, a remembered feed error with an escape, a URL with user-info.
  {
    Inputs in = frozen();
    in.countdown = [] { return std::string("3d 04h 05m"); };
    in.feed_err = [] { return std::string("feed: connect refused \x1b[31mred"); };
    in.served_version = [] { return std::optional<std::string>(); };
    NodeStatus empty;
    empty.index_ready = false;
    golden("render_full_offline.txt",
           render::render_full(empty, false, "http://alice:secret@127.0.0.1:8645/v1/status", "offline", in));
  }
  // A verified tip with everything read: pool row, ledger, finality, a 19-byte id, update.
  {
    Inputs in = frozen();
    in.served_version = [] { return std::optional<std::string>("10.9.0"); };
    in.session = [] { return std::optional<std::string>("wallet-0123456789ab"); };
    in.ledger = [] {
      return std::optional<render::LedgerView>(render::LedgerView{
          static_cast<unsigned __int128>(2000000) * 10000000000u, std::nullopt, 1230, 1229, 1029, 200});
    };
    in.integrity = [] {
      render::IntegrityView v;
      v.pool_base = render::PoolReading{kFingerprint, 1233, false};
      v.certified = 1200;
      v.network = render::NetworkView{1230, 3, 4};
      v.rate = 0.25;
      return v;
    };
    in.stall_check = [](uint64_t, bool) { return std::pair<uint64_t, bool>{51, true}; };
    in.own_node_line = [] { return std::optional<std::string>("node · following · h 1,234"); };
    NodeStatus s = tip_status();
    s.producer = std::string(49, 'p');
    golden("render_full_tip.txt", render::render_full(s, true, "http://127.0.0.1:8645", "feed", in));
  }
  // A failing tip, a stale channel, a ledger error, an 18-byte id, a fast status.
  {
    Inputs in = frozen();
    in.verify_tip = [](const status_records::Tip& t) {
      feed::TipVerify v;
      v.height = t.height;
      v.micros = 9;
      v.fingerprint = kFingerprint;
      v.stated_hash = std::string(64, 'e');
      v.error = "tip hash does not match\x07";
      return v;
    };
    in.served_version = [] { return std::optional<std::string>("10.8.3"); };
    in.session = [] { return std::optional<std::string>("wallet-0123456789a"); };
    in.ledger = [] {
      return std::optional<render::LedgerView>(render::LedgerView{0, std::string("header 17: parent link broken"), 9, 20, 0, 3});
    };
    in.integrity = [] {
      render::IntegrityView v;
      v.pool_base = render::PoolReading{"abc", 5, true};
      return v;
    };
    NodeStatus s = tip_status();
    s.blocks_per_sec = 8000;
    s.producer = std::string(48, 'p');
    s.index_ready = false;
    golden("render_full_failed.txt", render::render_full(s, true, "http://127.0.0.1:8645", "local", in));
  }
}

TEST(Render, LiteLineGoldens) {
  Inputs in = frozen();
  std::string got;
  got += render::render_lite(tip_status(), true, in);
  NodeStatus no_tip = tip_status();
  no_tip.tip.reset();
  got += render::render_lite(no_tip, true, in);
  got += render::render_lite(NodeStatus{}, false, in);
  Inputs failing = frozen();
  failing.verify_tip = [](const status_records::Tip& t) {
    feed::TipVerify v;
    v.height = t.height;
    return v;
  };
  failing.stall_check = [](uint64_t, bool) { return std::pair<uint64_t, bool>{60, true}; };
  got += render::render_lite(tip_status(), true, failing);
  golden("render_lite.txt", got);
  // The peer count runs straight into the word.
  EXPECT_NE(got.find("\x1b[38;5;141m7\x1b[0mpeers  "), std::string::npos);
}

TEST(Render, RateColoursAndBar) {
  struct Case {
    double rate;
    const char* colour;
    const char* value;
  } cases[] = {
      {999.9, "\x1b[38;5;245m", "1000 / 8000 \u2593\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591 12%"},
      {1000, "\x1b[38;5;114m", "1000 / 8000 \u2593\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591\u2591 13%"},
      {8000, "\x1b[38;5;220m", "8000 / 8000 \u2593\u2593\u2593\u2593\u2593\u2593\u2593\u2593\u2593\u2593 100%"},
      {7999, "\x1b[38;5;114m", "7999 / 8000 \u2593\u2593\u2593\u2593\u2593\u2593\u2593\u2593\u2593\u2593 100%"},
      {16000, "\x1b[38;5;220m", "16000 / 8000 \u2593\u2593\u2593\u2593\u2593\u2593\u2593\u2593\u2593\u2593 100%"},
  };
  for (const auto& c : cases) {
    NodeStatus s = tip_status();
    s.blocks_per_sec = c.rate;
    const std::string full = render::render_full(s, true, "", "local", frozen());
    const std::string line = line_with(full, "blocks/s");
    EXPECT_NE(line.find(std::string("blocks/s    ") + "\x1b[0m" + c.colour), std::string::npos) << line;
    EXPECT_NE(strip(line).find(c.value), std::string::npos) << strip(line);
  }
  NodeStatus idle = tip_status();
  idle.blocks_per_sec = 0;
  EXPECT_EQ(line_with(render::render_full(idle, true, "", "local", frozen()), "blocks/s"), "");
}

TEST(Render, FullReportRules) {
  const auto full = [](const NodeStatus& s, bool live, std::string_view source, const Inputs& in) {
    return strip(render::render_full(s, live, "http://127.0.0.1:8645", source, in));
  };
  // The countdown piece.
  for (const auto& [text, shown] : std::vector<std::pair<std::string, std::string>>{
           {"LIVE", "\u25c6 TEST CHAIN LIVE"}, {"", "\u00b7 T- to test chain"}, {"live", "\u00b7 T-live to test chain"}}) {
    Inputs in = frozen();
    in.countdown = [t = text] { return t; };
    EXPECT_NE(full(tip_status(), true, "local", in).find(shown), std::string::npos) << text;
  }
  // Wallet ids: 18 bytes whole, 19 cut to 18 and "…", a character at byte 18 not split.
  for (const auto& [id, shown] : std::vector<std::pair<std::string, std::string>>{
           {"abcdefghijklmnopqr", "\u25c9 abcdefghijklmnopqr\n"},
           {"abcdefghijklmnopqrs", "\u25c9 abcdefghijklmnopqr\u2026\n"},
           {"abcdefghijklmnopq\u00e9", "\u25c9 abcdefghijklmnopq\u2026\n"}}) {
    Inputs in = frozen();
    in.session = [i = id] { return std::optional<std::string>(i); };
    EXPECT_NE(full(tip_status(), true, "local", in).find(shown), std::string::npos) << id;
  }
  // A tip of height 0: the full report's height row shows the status height.
  NodeStatus zero = tip_status();
  zero.tip->height = 0;
  EXPECT_NE(full(zero, true, "local", frozen()).find("height      1200 "), std::string::npos);
  EXPECT_NE(strip(render::render_lite(zero, true, frozen())).find(" h0  "), std::string::npos);
  // Only the exact source "feed" prints the synced line.
  for (const char* source : {"local", "feed-stale", "feed"}) {
    const bool synced = full(tip_status(), true, source, frozen()).find("synced from verified live feed") != std::string::npos;
    EXPECT_EQ(synced, std::string_view(source) == "feed") << source;
  }
  // The reason is cut after 160 characters.
  {
    Inputs in = frozen();
    std::string why;
    for (int i = 0; i < 200; ++i) why += "\u00e9";
    in.feed_err = [why] { return why; };
    const std::string line = line_with(full(NodeStatus{}, false, "offline", in), "why: ");
    EXPECT_EQ(line, "  why: " + why.substr(0, 320));
  }
  // The verify row: nothing walked, or no header tip, is no pass.
  struct LedgerCase {
    uint64_t header_tip;
    uint64_t walked;
    const char* shown;
  } ledgers[] = {
      {0, 0, "headers not minted yet (pre-P1 node)"},
      {20, 0, "headers not minted yet (pre-P1 node)"},
      {20, 5, "\u2713 headers #3\u2192#20 self-linked \u00b7 5 walked"},
  };
  for (const auto& c : ledgers) {
    Inputs in = frozen();
    in.ledger = [c] { return std::optional<render::LedgerView>(render::LedgerView{0, std::nullopt, 9, c.header_tip, 3, c.walked}); };
    EXPECT_NE(line_with(full(tip_status(), true, "local", in), "verify   ").find(c.shown), std::string::npos) << c.shown;
  }
  // Supply beyond the cap: a full bar, the percentage unclamped.
  {
    NodeStatus rich = tip_status();
    rich.native_supply = static_cast<unsigned __int128>(42000000) * 10000000000u;
    std::string bar;
    for (int i = 0; i < 30; ++i) bar += "\u2588";
    EXPECT_NE(full(rich, true, "local", frozen()).find(bar + "  200.0000%"), std::string::npos);
  }
}

TEST(Render, OutsideTextsAreFiltered) {
  NodeStatus s = tip_status();
  s.tip.reset();
  s.producer = "evil\x1b[2J";
  s.version = "1.0\u202e";
  s.network = "net\x1b]0;x\x07";
  s.wallet_root = std::string(30, 'a') + "\x1b[31m";
  Inputs in = frozen();
  in.own_node_line = [] { return std::optional<std::string>("up\x1b[H"); };
  in.session = [] { return std::optional<std::string>("id\x1b"); };
  const std::string out = render::render_full(s, true, "", "local", in) + render::render_lite(s, true, in);
  for (const char* raw : {"\x1b[2J", "\x1b]0", "\x07", "\u202e", "\x1b[H", "id\x1b"})
    EXPECT_EQ(out.find(raw), std::string::npos) << raw;
  const std::string offline = render::render_full(NodeStatus{}, false, "https://bob:pw@feed.example/s", "offline", in);
  EXPECT_NE(offline.find("(https://***@feed.example/s)"), std::string::npos);
  EXPECT_EQ(offline.find("pw@"), std::string::npos);
}

}  // namespace
