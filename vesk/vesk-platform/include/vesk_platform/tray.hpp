// A notification-area icon on a Linux desktop: a StatusNotifierItem on the session D-Bus
// with a dbusmenu context menu, registered with the desktop's StatusNotifierWatcher, and a
// start notice through org.freedesktop.Notifications. The icon lives as long as the process
// it watches, checked every two seconds, or until a menu entry ends it.
//
// Threading: the tray runs on a thread of its own ("vesk-tray") that owns its bus
// connection; every callback runs on that thread, one at a time. start() and the handle's
// destructor may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk_core/result.hpp"

namespace vesk_platform::tray {

// What the tray does after a menu entry's callback.
enum class After { keep, end };

struct MenuEntry {
  enum class Kind { action, check, separator };
  Kind kind = Kind::action;
  std::string label;
  // A check entry's state at start; each click flips it before the callback sees it.
  bool checked = false;
  // Given the entry's state after the click (false for actions).
  std::function<After(bool checked)> on_click;
};

struct Notice {
  std::string title;
  std::string body;
  std::chrono::milliseconds shown_for{2500};
};

struct TrayOptions {
  // The item's Id and the application name of its notice.
  std::string id;
  // Title and tooltip text.
  std::string tooltip;
  // A freedesktop icon name, e.g. "dialog-information".
  std::string icon_name;
  std::vector<MenuEntry> menu;
  // A primary click (or double click, by the desktop's convention) on the icon.
  std::function<void()> on_activate;
  std::optional<Notice> notice;
  // The tray ends once no process with this id exists (0: never).
  pid_t watched_pid = 0;
  std::chrono::milliseconds check_every{2000};
};

class Tray {
 public:
  // Connects to the session bus, exports the item and its menu, asks the watcher to show it
  // (again whenever a watcher appears) and sends the notice. Errors: "no session bus: <why>"
  // when DBUS_SESSION_BUS_ADDRESS is unset or unreachable, "tray: <call>: <why>" otherwise.
  static vesk_core::Result<std::unique_ptr<Tray>, std::string> start(TrayOptions options);

  // Ends the tray (the icon disappears with the connection) and waits for its thread.
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The item's well-known bus name, "org.kde.StatusNotifierItem-<pid>-<n>".
  const std::string& bus_name() const;
  // False once the tray ended by itself (watched process gone, an entry's After::end, a
  // lost bus). Thread-safe.
  bool running() const;
  // Blocks until the tray ended by itself or `limit` passed; returns running() == false.
  bool wait_ended(std::chrono::milliseconds limit) const;

  struct State;

 private:
  explicit Tray(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

}  // namespace vesk_platform::tray
