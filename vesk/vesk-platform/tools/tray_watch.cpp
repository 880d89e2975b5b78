// vesk-tray-watch: the panel and notification daemon of a test desktop. It owns
// org.kde.StatusNotifierWatcher and org.freedesktop.Notifications on the session bus, prints
// "ready", waits for one tray item to register and prints what a panel would show of it, then
// clicks the menu entries it is told to, in order, and lists the menu again after each.
//
//   vesk-tray-watch [--timeout-ms N] [--activate] [--click LABEL]... [--want-notice] [--wait-gone]
//
// Lines: "ready", "registered <name>", "id|title|tooltip|icon|menu <text>",
// "entry <id> <action|check|separator> <on|off|-> <label>", "clicked <label>", "activated",
// "notice <app> | <icon> | <summary> | <body> | <ms>", "gone". Exit 0 when every step was done,
// 1 with "tray-watch: <why>" otherwise (2 for a bad argument).
#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Watch {
  sd_bus* bus = nullptr;
  std::string item;  // the item's bus name, once registered
  std::string item_path = "/StatusNotifierItem";
  bool gone = false;
  int notices = 0;
  Clock::time_point deadline;
};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int on_register_item(sd_bus_message* m, void* u, sd_bus_error*) {
  auto& w = *static_cast<Watch*>(u);
  const char* service = nullptr;
  if (sd_bus_message_read(m, "s", &service) < 0) return -EINVAL;
  if (w.item.empty()) {
    if (service[0] == '/') {
      w.item = sd_bus_message_get_sender(m);
      w.item_path = service;
    } else {
      w.item = service;
    }
    say("registered " + w.item);
  }
  return sd_bus_reply_method_return(m, "");
}

int on_register_host(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

int watcher_items(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* u, sd_bus_error*) {
  auto& w = *static_cast<Watch*>(u);
  if (w.item.empty()) return sd_bus_message_append(reply, "as", 0);
  return sd_bus_message_append(reply, "as", 1, w.item.c_str());
}

int watcher_true(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "b", 1);
}

int watcher_version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "i", 0);
}

const sd_bus_vtable kWatcher[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", on_register_item, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", on_register_host, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", watcher_items, 0, 0),
    SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", watcher_true, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ProtocolVersion", "i", watcher_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierItemUnregistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
    SD_BUS_VTABLE_END};

int on_notify(sd_bus_message* m, void* u, sd_bus_error*) {
  auto& w = *static_cast<Watch*>(u);
  const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  uint32_t replaces = 0;
  int32_t timeout = 0;
  int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
  if (r >= 0) r = sd_bus_message_skip(m, "asa{sv}");
  if (r >= 0) r = sd_bus_message_read(m, "i", &timeout);
  if (r < 0) return r;
  ++w.notices;
  say(std::string("notice ") + app + " | " + icon + " | " + summary + " | " + body + " | " + std::to_string(timeout));
  return sd_bus_reply_method_return(m, "u", static_cast<uint32_t>(w.notices));
}

int on_capabilities(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "as", 1, "body"); }

int on_server_info(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "ssss", "vesk-tray-watch", "vesk", "1", "1.2");
}

const sd_bus_vtable kNotifications[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", on_notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetCapabilities", "", "as", on_capabilities, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetServerInformation", "", "ssss", on_server_info, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

int on_owner_changed(sd_bus_message* m, void* u, sd_bus_error*) {
  auto& w = *static_cast<Watch*>(u);
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  if (!w.item.empty() && w.item == name && (!new_owner || !*new_owner)) w.gone = true;
  return 0;
}

// Runs the bus until `done` or the deadline; false at the deadline or on a bus error.
template <class Done>
bool pump(Watch& w, Done done) {
  while (!done()) {
    int r = sd_bus_process(w.bus, nullptr);
    if (r < 0) return false;
    if (r > 0) continue;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(w.deadline - Clock::now()).count();
    if (left <= 0) return false;
    sd_bus_wait(w.bus, static_cast<uint64_t>(left));
  }
  return true;
}

std::optional<std::string> get_string(Watch& w, const char* property) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  char* out = nullptr;
  const int r = sd_bus_get_property_string(w.bus, w.item.c_str(), w.item_path.c_str(), "org.kde.StatusNotifierItem",
                                           property, &e, &out);
  sd_bus_error_free(&e);
  if (r < 0) return std::nullopt;
  std::string s = out;
  std::free(out);
  return s;
}

struct Entry {
  int32_t id = 0;
  std::string kind = "action";
  std::string state = "-";
  std::string label;
};

// Reads one a{sv} of menu item properties into `e`.
int read_props(sd_bus_message* m, Entry& e) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    const char* type = nullptr;
    if ((r = sd_bus_message_peek_type(m, nullptr, &type)) < 0) return r;
    const std::string k = key;
    if (std::strcmp(type, "s") == 0) {
      const char* v = nullptr;
      if ((r = sd_bus_message_read(m, "v", "s", &v)) < 0) return r;
      if (k == "label") e.label = v;
      if (k == "type" && std::string_view(v) == "separator") e.kind = "separator";
      if (k == "toggle-type" && std::string_view(v) == "checkmark") e.kind = "check";
    } else if (std::strcmp(type, "i") == 0) {
      int32_t v = 0;
      if ((r = sd_bus_message_read(m, "v", "i", &v)) < 0) return r;
      if (k == "toggle-state") e.state = v == 1 ? "on" : "off";
    } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
      return r;
    }
    sd_bus_message_exit_container(m);
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

std::optional<std::vector<Entry>> layout(Watch& w, const std::string& menu_path) {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(w.bus, w.item.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout", &e,
                             &reply, "iias", 0, -1, 0);
  sd_bus_error_free(&e);
  if (r < 0) return std::nullopt;
  std::vector<Entry> out;
  uint32_t revision = 0;
  int32_t root = 0;
  Entry root_props;
  r = sd_bus_message_read(reply, "u", &revision);
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
  if (r >= 0) r = sd_bus_message_read(reply, "i", &root);
  if (r >= 0) r = read_props(reply, root_props);
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "v");
  while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)")) > 0) {
    Entry entry;
    r = sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_read(reply, "i", &entry.id);
    if (r >= 0) r = read_props(reply, entry);
    if (r >= 0) r = sd_bus_message_skip(reply, "av");
    if (r >= 0) r = sd_bus_message_exit_container(reply);
    if (r >= 0) r = sd_bus_message_exit_container(reply);
    out.push_back(std::move(entry));
  }
  sd_bus_message_unref(reply);
  if (r < 0) return std::nullopt;
  return out;
}

void print_entries(const std::vector<Entry>& entries) {
  for (const auto& e : entries)
    say("entry " + std::to_string(e.id) + " " + e.kind + " " + e.state + (e.label.empty() ? "" : " " + e.label));
}

sd_bus* g_bus = nullptr;

int fail(const std::string& why) {
  say("tray-watch: " + why);
  if (g_bus) sd_bus_flush_close_unref(g_bus);
  g_bus = nullptr;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  long timeout_ms = 10000;
  bool activate = false, want_notice = false, wait_gone = false;
  std::vector<std::string> clicks;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--timeout-ms" && i + 1 < argc) timeout_ms = std::strtol(argv[++i], nullptr, 10);
    else if (a == "--activate") activate = true;
    else if (a == "--want-notice") want_notice = true;
    else if (a == "--wait-gone") wait_gone = true;
    else if (a == "--click" && i + 1 < argc) clicks.emplace_back(argv[++i]);
    else {
      std::fprintf(stderr, "usage: vesk-tray-watch [--timeout-ms N] [--activate] [--click LABEL]... "
                           "[--want-notice] [--wait-gone]\n");
      return 2;
    }
  }
  Watch w;
  w.deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  if (sd_bus_open_user(&w.bus) < 0) return fail("no session bus");
  g_bus = w.bus;
  if (sd_bus_add_object_vtable(w.bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", kWatcher,
                               &w) < 0 ||
      sd_bus_add_object_vtable(w.bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                               kNotifications, &w) < 0 ||
      sd_bus_match_signal(w.bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "NameOwnerChanged", on_owner_changed, &w) < 0)
    return fail("cannot export the watcher");
  if (sd_bus_request_name(w.bus, "org.kde.StatusNotifierWatcher", 0) < 0 ||
      sd_bus_request_name(w.bus, "org.freedesktop.Notifications", 0) < 0)
    return fail("another watcher holds the names");
  say("ready");
  if (!pump(w, [&] { return !w.item.empty(); })) return fail("no item registered");

  const auto id = get_string(w, "Id");
  const auto title = get_string(w, "Title");
  const auto icon = get_string(w, "IconName");
  std::string menu_path;
  {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_get_property(w.bus, w.item.c_str(), w.item_path.c_str(), "org.kde.StatusNotifierItem", "Menu", &e,
                            &reply, "o") >= 0) {
      const char* p = nullptr;
      if (sd_bus_message_read(reply, "o", &p) >= 0) menu_path = p;
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&e);
    reply = nullptr;
    if (sd_bus_get_property(w.bus, w.item.c_str(), w.item_path.c_str(), "org.kde.StatusNotifierItem", "ToolTip", &e,
                            &reply, "(sa(iiay)ss)") >= 0) {
      const char *tip_icon = nullptr, *tip_title = nullptr, *tip_text = nullptr;
      if (sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss") >= 0 &&
          sd_bus_message_read(reply, "s", &tip_icon) >= 0 && sd_bus_message_skip(reply, "a(iiay)") >= 0 &&
          sd_bus_message_read(reply, "ss", &tip_title, &tip_text) >= 0)
        say(std::string("tooltip ") + tip_title);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&e);
  }
  if (!id || !title || !icon || menu_path.empty()) return fail("the item does not answer its properties");
  say("id " + *id);
  say("title " + *title);
  say("icon " + *icon);
  say("menu " + menu_path);
  auto entries = layout(w, menu_path);
  if (!entries) return fail("the menu does not answer GetLayout");
  print_entries(*entries);

  if (activate) {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(w.bus, w.item.c_str(), w.item_path.c_str(), "org.kde.StatusNotifierItem",
                                     "Activate", &e, nullptr, "ii", 0, 0);
    sd_bus_error_free(&e);
    if (r < 0) return fail("Activate failed");
    say("activated");
  }
  for (const auto& label : clicks) {
    const Entry* target = nullptr;
    for (const auto& e : *entries)
      if (e.label == label) target = &e;
    if (!target) return fail("no menu entry \"" + label + "\"");
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(w.bus, &m, w.item.c_str(), menu_path.c_str(), "com.canonical.dbusmenu",
                                           "Event");
    if (r >= 0) r = sd_bus_message_append(m, "isvu", target->id, "clicked", "i", 0, 0u);
    // Panels send clicks without waiting for an answer; an entry may end the item at once.
    if (r >= 0) r = sd_bus_message_set_expect_reply(m, 0);
    if (r >= 0) r = sd_bus_send(w.bus, m, nullptr);
    sd_bus_message_unref(m);
    if (r < 0) return fail("cannot send the click on \"" + label + "\"");
    say("clicked " + label);
    if (auto again = layout(w, menu_path)) {
      entries = std::move(again);
      print_entries(*entries);
    }
  }
  if (want_notice && !pump(w, [&] { return w.notices > 0; })) return fail("no notice");
  if (wait_gone) {
    if (!pump(w, [&] { return w.gone; })) return fail("the item is still there");
    say("gone");
  }
  sd_bus_flush_close_unref(w.bus);
  return 0;
}
