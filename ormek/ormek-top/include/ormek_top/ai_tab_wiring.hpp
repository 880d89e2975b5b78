// The assistant's modules joined once at the dashboard's start, the AI tab's view seams,
// and the wake-up descriptor that the answering and setup workers signal so that the
// frame loop's input wait returns as soon as an event is queued.
#pragma once

#include "ormek_top/ai_tab_ui.hpp"

namespace ormek_top::vesk_moe {
class StreamSender;
namespace detail {
struct ModelSeams;
}
}  // namespace ormek_top::vesk_moe

namespace ormek_top::tui_loop {

struct AiTurn;

// Joins the chat, model and setup modules to each other; the first call only.
void install_ai_seams();
// The model module's view of the tool catalogue: granted scopes, their definitions and
// per-scope counts (what the abilities line and the model list show).
void add_tool_seams(vesk_moe::detail::ModelSeams& seams);
// The view's seams on the real modules.
tabs_ui::AiTabSeams ai_view_seams();
// The answering worker's body: a cloud model gets one cloud turn, any other model one
// streamed local chat turn.
void run_turn(const AiTurn& turn, const vesk_moe::StreamSender& events);

// The process's wake-up descriptor (an eventfd; -1 when the system gave none).
int ai_wake_fd();
// Signals it (any thread); clears it (the frame loop, after its wait).
void ai_wake();
void ai_wake_drain();

}  // namespace ormek_top::tui_loop
