// The model module's view of the tool catalogue, as join_modules installs it (tests).
#pragma once

namespace ormek_top::vesk_moe::detail {
struct ModelSeams;
}

namespace ormek_top_assistant {

// Granted scopes, their definitions and per-scope counts (what the abilities line and the
// model list show).
void add_tool_seams(ormek_top::vesk_moe::detail::ModelSeams& seams);

}  // namespace ormek_top_assistant
