// The status texts of the lite loop and the one-shot print: one coloured status line, and
// the full report (header, release and session lines, a boxed block of node, roots, tip,
// economics and finality rows, source and key lines). 256-colour SGR sequences; the box
// and symbol glyphs are always Unicode. Texts from outside pass the cell filter first.
// Every value besides the status is read afresh through `Inputs` on each call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ormek_top_views/feed.hpp"
#include "ormek_top_views/status_feed.hpp"

namespace ormek_top::render {

// The light ledger view as the economics rows read it.
struct LedgerView {
  unsigned __int128 supply = 0;
  std::optional<std::string> error;
  uint64_t height = 0;
  uint64_t header_tip = 0;
  uint64_t header_low = 0;
  uint64_t walked = 0;
};

// The integrity panel's readings the report shows (all unread: no pool row, the finality
// rows' not-read forms).
struct PoolReading {
  std::string root;  // hex text
  uint64_t height = 0;
  bool in_header = false;
};
struct NetworkView {
  uint64_t height = 0;
  uint64_t agree = 0;
  uint64_t total = 0;
};
struct IntegrityView {
  std::optional<PoolReading> pool_base;
  uint64_t certified = 0;
  std::optional<NetworkView> network;
  double rate = 0;
};

// The neighbours the renderers ask at render time; tests freeze them.
struct Inputs {
  std::function<feed::TipVerify(const status_records::Tip&)> verify_tip;
  // (seconds since the height last changed, stalled) for (height, enabled).
  std::function<std::pair<uint64_t, bool>(uint64_t, bool)> stall_check;
  std::function<std::string()> countdown;                   // "LIVE" once launched
  std::function<std::optional<std::string>()> served_version;  // nothing: channel unreachable
  std::function<std::optional<std::string>()> session;      // the web-login wallet id
  std::function<std::optional<LedgerView>()> ledger;        // nothing while pending
  std::function<IntegrityView()> integrity;
  std::function<std::optional<std::string>()> own_node_line;
  std::function<std::string()> feed_err;  // empty when none
  static Inputs production();
};

// The whole report, newline-ended lines beginning with an empty line. `live`: a status was
// obtained; `api_url` is named when nothing answered; `source` "feed", "feed-stale",
// "local" or "offline".
std::string render_full(const NodeStatus& status, bool live, std::string_view api_url, std::string_view source,
                        const Inputs& inputs = Inputs::production());
// One newline-ended status line.
std::string render_lite(const NodeStatus& status, bool live, const Inputs& inputs = Inputs::production());

// A box row: the label grey, padded to 12 characters (never cut), the value, then at least
// one blank before the right border (49 cells for label-width values).
std::string row(std::string_view label, std::string_view value);
// A section title line; at least one "─" follows the title (64 cells for short titles).
std::string mid_title(std::string_view title);

}  // namespace ormek_top::render
