// The tray's item, menu and loop over sd-bus. The item is exported at /StatusNotifierItem
// (org.kde.StatusNotifierItem) and its menu at /MenuBar (com.canonical.dbusmenu, version 3):
// the protocols every freedesktop panel speaks. A panel that is not running yet is waited
// for: the item registers again whenever the watcher's name gets an owner.
#include "vesk_platform/tray.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "vesk_core/thread_name.hpp"

namespace vesk_platform::tray {

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

std::string errno_text(int r) { return std::strerror(r < 0 ? -r : r); }

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

std::atomic<unsigned> g_items{0};

}  // namespace

struct Tray::State {
  TrayOptions opt;
  sd_bus* bus = nullptr;
  std::string name;
  uint32_t revision = 1;
  int wake_fd = -1;
  bool end_requested = false;  // tray thread only
  std::thread thread;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool ended = false;  // guarded by mu

  ~State() {
    if (bus) sd_bus_flush_close_unref(bus);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void mark_ended() {
    std::lock_guard lk(mu);
    ended = true;
    cv.notify_all();
  }

  // Menu ids: 0 is the root; entry i has id i + 1.
  const MenuEntry* entry(int32_t id) const {
    if (id < 1 || static_cast<size_t>(id) > opt.menu.size()) return nullptr;
    return &opt.menu[static_cast<size_t>(id) - 1];
  }
};

namespace {

using State = Tray::State;

// ---- message building ----------------------------------------------------------------

int append_sv_string(sd_bus_message* m, const char* key, const std::string& v) {
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", key);
  if (r >= 0) r = sd_bus_message_append(m, "v", "s", v.c_str());
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int append_sv_int(sd_bus_message* m, const char* key, int32_t v) {
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", key);
  if (r >= 0) r = sd_bus_message_append(m, "v", "i", v);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

int append_sv_bool(sd_bus_message* m, const char* key, bool v) {
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", key);
  if (r >= 0) r = sd_bus_message_append(m, "v", "b", static_cast<int>(v));
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// The a{sv} of one menu item (id 0: the root).
int append_item_props(sd_bus_message* m, const State& s, int32_t id) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r < 0) return r;
  if (id == 0) {
    r = append_sv_string(m, "children-display", "submenu");
  } else if (const MenuEntry* e = s.entry(id)) {
    if (e->kind == MenuEntry::Kind::separator) {
      r = append_sv_string(m, "type", "separator");
    } else {
      r = append_sv_string(m, "label", e->label);
      if (r >= 0) r = append_sv_bool(m, "enabled", true);
      if (r >= 0 && e->kind == MenuEntry::Kind::check) {
        r = append_sv_string(m, "toggle-type", "checkmark");
        if (r >= 0) r = append_sv_int(m, "toggle-state", e->checked ? 1 : 0);
      }
    }
    if (r >= 0) r = append_sv_bool(m, "visible", true);
  }
  if (r < 0) return r;
  return sd_bus_message_close_container(m);
}

// One (ia{sv}av) node; the root carries every entry as a child.
int append_node(sd_bus_message* m, const State& s, int32_t id, bool with_children) {
  int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (r >= 0) r = sd_bus_message_append(m, "i", id);
  if (r >= 0) r = append_item_props(m, s, id);
  if (r >= 0) r = sd_bus_message_open_container(m, 'a', "v");
  if (r >= 0 && id == 0 && with_children) {
    for (size_t i = 0; i < s.opt.menu.size() && r >= 0; ++i) {
      r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)");
      if (r >= 0) r = append_node(m, s, static_cast<int32_t>(i + 1), false);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// ---- the item ------------------------------------------------------------------------

int item_string(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* u,
                sd_bus_error*) {
  const auto& s = *static_cast<State*>(u);
  std::string v;
  const std::string_view p = property;
  if (p == "Category") v = "ApplicationStatus";
  else if (p == "Id") v = s.opt.id;
  else if (p == "Title") v = s.opt.tooltip;
  else if (p == "Status") v = "Active";
  else if (p == "IconName") v = s.opt.icon_name;
  return sd_bus_message_append(reply, "s", v.c_str());
}

int item_window_id(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "i", 0);
}

int item_is_menu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "b", 0);
}

int item_menu(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "o", kMenuPath);
}

int item_pixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "a(iiay)", 0);
}

int item_tooltip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* u, sd_bus_error*) {
  const auto& s = *static_cast<State*>(u);
  int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
  if (r >= 0) r = sd_bus_message_append(reply, "s", s.opt.icon_name.c_str());
  if (r >= 0) r = sd_bus_message_append(reply, "a(iiay)", 0);
  if (r >= 0) r = sd_bus_message_append(reply, "ss", s.opt.tooltip.c_str(), "");
  if (r >= 0) r = sd_bus_message_close_container(reply);
  return r;
}

int item_activate(sd_bus_message* m, void* u, sd_bus_error*) {
  auto& s = *static_cast<State*>(u);
  if (s.opt.on_activate) s.opt.on_activate();
  return sd_bus_reply_method_return(m, "");
}

int item_ignore(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

const sd_bus_vtable kItemTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", item_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", item_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", item_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", item_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", item_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", item_window_id, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", item_pixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", item_tooltip, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", item_is_menu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", item_menu, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", item_activate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", item_ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", item_ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", item_ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

// ---- the menu ------------------------------------------------------------------------

int menu_version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "u", 3u);
}

int menu_string(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                sd_bus_error*) {
  return sd_bus_message_append(reply, "s", std::string_view(property) == "TextDirection" ? "ltr" : "normal");
}

int menu_theme_path(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "as", 0);
}

int menu_get_layout(sd_bus_message* m, void* u, sd_bus_error* e) {
  const auto& s = *static_cast<State*>(u);
  int32_t parent = 0, depth = 0;
  int r = sd_bus_message_read(m, "ii", &parent, &depth);
  if (r < 0) return r;
  if (parent != 0 && !s.entry(parent))
    return sd_bus_error_setf(e, "org.freedesktop.DBus.Error.InvalidArgs", "no menu item %d", parent);
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_append(reply, "u", s.revision);
  if (r >= 0) r = append_node(reply, s, parent, depth != 0);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

int menu_group_properties(sd_bus_message* m, void* u, sd_bus_error*) {
  const auto& s = *static_cast<State*>(u);
  std::vector<int32_t> ids;
  int r = sd_bus_message_enter_container(m, 'a', "i");
  if (r < 0) return r;
  int32_t id = 0;
  while ((r = sd_bus_message_read(m, "i", &id)) > 0) ids.push_back(id);
  if (r < 0) return r;
  sd_bus_message_exit_container(m);
  if (ids.empty())
    for (size_t i = 0; i <= s.opt.menu.size(); ++i) ids.push_back(static_cast<int32_t>(i));
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
  for (int32_t i : ids) {
    if (r < 0) break;
    if (i != 0 && !s.entry(i)) continue;
    r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
    if (r >= 0) r = sd_bus_message_append(reply, "i", i);
    if (r >= 0) r = append_item_props(reply, s, i);
    if (r >= 0) r = sd_bus_message_close_container(reply);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// A click: a check entry flips, the menu's listeners hear the new state, the callback runs.
void click(State& s, int32_t id) {
  if (id < 1 || static_cast<size_t>(id) > s.opt.menu.size()) return;
  MenuEntry& e = s.opt.menu[static_cast<size_t>(id) - 1];
  if (e.kind == MenuEntry::Kind::separator) return;
  if (e.kind == MenuEntry::Kind::check) {
    e.checked = !e.checked;
    ++s.revision;
    sd_bus_emit_signal(s.bus, kMenuPath, kMenuIface, "LayoutUpdated", "ui", s.revision, 0);
  }
  if (e.on_click && e.on_click(e.checked) == After::end) s.end_requested = true;
}

int menu_event(sd_bus_message* m, void* u, sd_bus_error*) {
  auto& s = *static_cast<State*>(u);
  int32_t id = 0;
  const char* event = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &event);
  if (r < 0) return r;
  if (std::string_view(event) == "clicked") click(s, id);
  // Panels often send events without asking for a reply; answering those would be an error.
  if (sd_bus_message_get_expect_reply(m)) return sd_bus_reply_method_return(m, "");
  return 1;
}

int menu_event_group(sd_bus_message* m, void* u, sd_bus_error*) {
  auto& s = *static_cast<State*>(u);
  std::vector<int32_t> clicked;
  int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
    int32_t id = 0;
    const char* event = nullptr;
    if ((r = sd_bus_message_read(m, "is", &id, &event)) < 0) return r;
    if (std::string_view(event) == "clicked") clicked.push_back(id);
    if ((r = sd_bus_message_skip(m, "vu")) < 0) return r;
    sd_bus_message_exit_container(m);
  }
  if (r < 0) return r;
  for (int32_t id : clicked) click(s, id);
  return sd_bus_reply_method_return(m, "ai", 0);
}

int menu_about_to_show(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "b", 0); }

int menu_about_to_show_group(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "aiai", 0, 0);
}

const sd_bus_vtable kMenuTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", menu_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", menu_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", menu_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", menu_theme_path, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", menu_get_layout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", menu_group_properties, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", menu_event, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", menu_event_group, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", menu_about_to_show, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", menu_about_to_show_group, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END};

// ---- the watcher and the notice ------------------------------------------------------

void register_with_watcher(State& s) {
  // No watcher yet is normal (the panel starts later): the call's answer is not needed.
  sd_bus_call_method_async(s.bus, nullptr, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem", nullptr, nullptr, "s", s.name.c_str());
}

int on_name_owner_changed(sd_bus_message* m, void* u, sd_bus_error*) {
  auto& s = *static_cast<State*>(u);
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  if (std::string_view(name) == kWatcherName && new_owner && *new_owner) register_with_watcher(s);
  return 0;
}

void send_notice(State& s) {
  if (!s.opt.notice) return;
  const Notice& n = *s.opt.notice;
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(s.bus, &m, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                         "org.freedesktop.Notifications", "Notify");
  if (r >= 0)
    r = sd_bus_message_append(m, "susssasa{sv}i", s.opt.id.c_str(), 0u, s.opt.icon_name.c_str(), n.title.c_str(),
                              n.body.c_str(), 0, 0, static_cast<int32_t>(n.shown_for.count()));
  // Without a notification daemon the notice is simply not shown.
  if (r >= 0) sd_bus_call_async(s.bus, nullptr, m, nullptr, nullptr, 0);
  sd_bus_message_unref(m);
}

// ---- the loop ------------------------------------------------------------------------

void run(const std::shared_ptr<State>& sp) {
  vesk_core::set_current_thread_name("vesk-tray");
  State& s = *sp;
  using Clock = std::chrono::steady_clock;
  auto next_check = Clock::now() + s.opt.check_every;
  while (!s.end_requested) {
    int r = sd_bus_process(s.bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    const auto now = Clock::now();
    if (now >= next_check) {
      if (s.opt.watched_pid > 0 && !process_exists(s.opt.watched_pid)) break;
      next_check = now + s.opt.check_every;
    }
    uint64_t bus_timeout = UINT64_MAX;
    sd_bus_get_timeout(s.bus, &bus_timeout);
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(next_check - now).count() + 1;
    if (bus_timeout != UINT64_MAX) {
      timespec ts{};
      ::clock_gettime(CLOCK_MONOTONIC, &ts);
      const uint64_t mono = static_cast<uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
      const int64_t bus_ms = bus_timeout > mono ? static_cast<int64_t>((bus_timeout - mono) / 1000) : 0;
      wait_ms = std::min<int64_t>(wait_ms, bus_ms);
    }
    pollfd fds[2] = {{sd_bus_get_fd(s.bus), static_cast<short>(sd_bus_get_events(s.bus)), 0},
                     {s.wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(std::max<int64_t>(wait_ms, 0))) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) break;
  }
  // Closing the connection takes the item off the panel.
  sd_bus_flush(s.bus);
  sd_bus_close(s.bus);
  s.mark_ended();
}

}  // namespace

vesk_core::Result<std::unique_ptr<Tray>, std::string> Tray::start(TrayOptions options) {
  auto s = std::make_shared<State>();
  s->opt = std::move(options);
  int r = sd_bus_open_user(&s->bus);
  if (r < 0) {
    s->bus = nullptr;
    return vesk_core::Err(std::string("no session bus: ") + errno_text(r));
  }
  s->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++g_items);
  auto fail = [](const char* call, int code) {
    return vesk_core::Err(std::string("tray: ") + call + ": " + errno_text(code));
  };
  if ((r = sd_bus_add_object_vtable(s->bus, nullptr, kItemPath, kItemIface, kItemTable, s.get())) < 0)
    return fail("export item", r);
  if ((r = sd_bus_add_object_vtable(s->bus, nullptr, kMenuPath, kMenuIface, kMenuTable, s.get())) < 0)
    return fail("export menu", r);
  if ((r = sd_bus_request_name(s->bus, s->name.c_str(), 0)) < 0) return fail("request name", r);
  if ((r = sd_bus_match_signal(s->bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameOwnerChanged", on_name_owner_changed, s.get())) < 0)
    return fail("watch the watcher", r);
  s->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake_fd < 0) return fail("eventfd", errno);
  register_with_watcher(*s);
  send_notice(*s);
  s->thread = std::thread([s] { run(s); });
  return std::unique_ptr<Tray>(new Tray(s));
}

Tray::Tray(std::shared_ptr<State> s) : s_(std::move(s)) {}

Tray::~Tray() {
  const uint64_t one = 1;
  if (::write(s_->wake_fd, &one, sizeof one) < 0) {
    // The loop also ends when the descriptor closes below; nothing else to do.
  }
  if (s_->thread.joinable()) s_->thread.join();
}

const std::string& Tray::bus_name() const { return s_->name; }

bool Tray::running() const {
  std::lock_guard lk(s_->mu);
  return !s_->ended;
}

bool Tray::wait_ended(std::chrono::milliseconds limit) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, limit, [&] { return s_->ended; });
}

}  // namespace vesk_platform::tray
