// The payout dialog of the terminal dashboard ([P]): shows where mined coins go, takes a
// pasted or typed address, has the network check it on a thread of its own, asks for a
// yes and then saves it (or goes back to this computer's own wallet) and moves the running
// miner. Lives on the dashboard's thread inside the App; the check thread shares nothing
// with it but the future its one verdict arrives on, which the dialog drops when it stops
// listening (a late verdict then goes nowhere).
#pragma once

#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ormek_top_wallet/wallet_values.hpp"
#include "ormek_top_term/buffer.hpp"
#include "ormek_top_term/keys.hpp"
#include "ormek_top_term/text.hpp"
#include "vesk_core/result.hpp"

namespace ormek_top::app {
class App;
}
namespace ormek_top_term {
class Frame;
}

namespace ormek_top::payout {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr size_t kMaxInput = 400;                       // characters in the box
inline constexpr auto kCheckTimeout = std::chrono::seconds(45);  // then the check counts as no answer
inline constexpr auto kConfirmGuard = std::chrono::milliseconds(400);  // a "y" sooner is ignored

// Typing in the box.
struct Editing {};
// The check thread runs; its verdict arrives on `verdict` (a broken promise: the thread
// ended without one).
struct Checking {
  std::future<Check> verdict;
  std::string address;
  Instant started;
};
// The verdict (only OnChain or NotSeen) is shown and the person decides.
struct Confirm {
  Check verdict;
  std::string address;
  Instant shown;
};
using Stage = std::variant<Editing, Checking, Confirm>;

struct PayoutUi {
  Stage stage = Editing{};
  std::u32string input;  // the box, at most kMaxInput characters
  std::optional<std::string> message;

  // Appends `text` (UTF-8) character by character: control characters are dropped, apart
  // from tab, line feed and carriage return, which become one space when the box is not
  // empty; past kMaxInput the rest is dropped with the too-long message.
  void insert(std::string_view text);
  // The box as UTF-8.
  std::string text() const;
  // In Checking: takes the verdict without waiting, or gives up after kCheckTimeout.
  void poll(Instant now);
};

// Each frame: PayoutUi::poll when the dialog is open.
void poll(std::optional<PayoutUi>& ui, Instant now);

// Opens a fresh dialog (Editing, empty box, no message), replacing any open one.
void open(app::App& app);

// A key press for the open dialog: true when it was Enter (in any stage), after which the
// dashboard drops the key presses still queued (a paste stops at its first line end).
// False, doing nothing, while the dialog is closed.
bool on_key(app::App& app, const ormek_top_term::KeyEvent& key);

// After a save or clear: success closes the dialog, re-points the miner and pins the
// notice; an error goes back to editing with "Could not save it: {}".
void finish(app::App& app, const vesk_core::Result<void, std::string>& outcome);

// The dialog centred in `area`; nothing while it is closed.
void draw(ormek_top_term::Frame& frame, const app::App& app, ormek_top_term::Rect area);

// Greedy word wrap at white space (words never broken) to `width` (at least 8) characters,
// every line in `style`.
std::vector<ormek_top_term::Line> wrapped(std::string_view text, size_t width, ormek_top_term::Style style);

// The system clipboard's text through `xclip -o -selection clipboard` (an argument vector,
// no shell), at most 401 UTF-16 units and up to the first NUL; none when it cannot be read.
std::optional<std::string> read_clipboard();

}  // namespace ormek_top::payout
