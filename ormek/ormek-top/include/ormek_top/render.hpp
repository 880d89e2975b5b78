// The status texts of the one-shot print and the lite loop. This build writes the status
// record's fields one per line; the drawn scorecard and full view replace these bodies.
#pragma once

#include <string>
#include <string_view>

#include "ormek_top/status_feed.hpp"

namespace ormek_top::render {

// "height: N\n" ... ; "status: offline\n" first when `have_status` is false.
std::string render_lite(const NodeStatus& status, bool have_status);
// The lite lines, then "api: URL\n" and "source: LABEL\n".
std::string render_full(const NodeStatus& status, bool have_status, std::string_view api, std::string_view source);

}  // namespace ormek_top::render
