// The assistant as the views and the web surface start it: its modules joined once, and one
// turn of a question on the calling thread. What it needs of the dashboard around it comes
// through dashboard.hpp, installed before the first call here.
#pragma once

#include <string>

#include "ormek_top_assistant/runtime.hpp"

namespace ormek_top_assistant {

// Joins the chat, model, setup, tool, cloud and web-chat modules to each other; the first
// call only. Before the first thread that may talk to a model.
void join_modules();

// One turn on the calling thread: a cloud model gets the cloud turn, any other model the
// local tool agent; either one's read tools ask the node the wallet reads from. The turn
// ends with one Done, Action or Error on `events`, or silently when the receiver is gone.
void run_turn(const std::string& model, const ormek_top::vesk_moe::History& history, const std::string& question,
              const std::string& extra_system, const ormek_top::vesk_moe::StreamSender& events);

}  // namespace ormek_top_assistant
