// The assistant joined once at the dashboard's start with the host's and the wallet's
// services, the AI tab's view seams, and the wake-up descriptor that the answering and setup workers signal so that the
// frame loop's input wait returns as soon as an event is queued.
#pragma once

#include "ormek_top_views/ai_tab_ui.hpp"

namespace ormek_top::vesk_moe {
class StreamSender;
}  // namespace ormek_top::vesk_moe

namespace ormek_top::app {
class App;
}

namespace ormek_top::ai_bridge {
// The frame's hand-over with the web chats: publish the tab's model and node, show a
// key-check verdict, then the mirrored events. Dashboard thread only.
void tick(app::App& app);
}  // namespace ormek_top::ai_bridge

namespace ormek_top::tui_loop {

struct AiTurn;

// Gives the assistant the host's and the wallet's services (the first call only; before
// any thread that may read them: the App's balance threads, a model turn).
void install_assistant_services();
// The services, then the assistant's modules joined to each other; the first call only.
void install_ai_seams();
// The view's seams on the real modules.
tabs_ui::AiTabSeams ai_view_seams();
// The answering worker's body: the assistant's turn for the tab's question.
void run_turn(const AiTurn& turn, const vesk_moe::StreamSender& events);

// The process's wake-up descriptor (an eventfd; -1 when the system gave none).
int ai_wake_fd();
// Signals it (any thread); clears it (the frame loop, after its wait).
void ai_wake();
void ai_wake_drain();

}  // namespace ormek_top::tui_loop
