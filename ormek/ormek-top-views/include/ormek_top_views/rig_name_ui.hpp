// The miner-name dialog ([E]) over the wallet's saved miner name (saved and applied through interfaces::Wallet).
#pragma once

#include <optional>
#include <string>

#include "ormek_top_term/buffer.hpp"
#include "ormek_top_term/keys.hpp"

namespace ormek_top::app {
class App;
}
namespace ormek_top_term {
class Frame;
}

namespace ormek_top::rig_name {

// The miner-name dialog ([E]): the box (at most 60 characters) and an optional message.
struct RigNameUi {
  std::u32string input;
  std::optional<std::string> message;
};
inline constexpr size_t kMaxNameInput = 60;

// Opens the dialog with an empty box and no message.
void open(app::App& app);
// A key press for the open dialog (nothing while it is closed): characters type, Ctrl+U
// empties, Backspace removes one, Esc closes, Enter saves and applies the name.
void on_key(app::App& app, const ormek_top_term::KeyEvent& key);
// The dialog centred in `area`, sized like the payout dialog; nothing while it is closed.
void draw(ormek_top_term::Frame& frame, const app::App& app, ormek_top_term::Rect area);

}  // namespace ormek_top::rig_name
