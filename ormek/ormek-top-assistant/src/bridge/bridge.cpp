// The assistant's web routes: the status, the key requests and the streamed web chat. A chat
// runs one turn on a worker thread and writes each of its events as one NDJSON line while
// the connection thread waits; what the model asks to do is only reported.
#include "ormek_top_assistant/bridge.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <memory>
#include <boost/json.hpp>
#include <mutex>
#include <thread>

#include "ormek_top_assistant/cloud.hpp"
#include "ormek_top_assistant/dashboard.hpp"
#include "ormek_top_base/base.hpp"
#include "ormek_top_assistant/tools.hpp"
#include "runtime/detail.hpp"

namespace ormek_top::ai_bridge {

namespace json = boost::json;

namespace {

constexpr std::string_view kNoModel =
    "no AI model here yet: open ormek-top's AI tab (it sets one up), or type `claude key` there to use Claude";
constexpr std::string_view kBusy = "the assistant is busy with 4 web chats; try again in a moment";
constexpr std::string_view kNoCloud = "the cloud assistant is not part of this build";
// A browser that stops reading must not hold a web chat slot for ever.
constexpr int kSendTimeoutSecs = 30;

bool send_all(int fd, std::string_view out) {
  while (!out.empty()) {
    const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    out.remove_prefix(size_t(n));
  }
  return true;
}

// The chat's refusals: no Cache-Control line, members "error" then "ok".
void chat_refuse(int fd, std::string_view status, std::string_view text) {
  const std::string body = json::serialize(json::object{{"error", text}, {"ok", false}});
  (void)send_all(fd, "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// One NDJSON line; members are given in byte order of their names.
std::string ndjson(std::initializer_list<std::pair<std::string_view, json::value>> members) {
  json::object o;
  for (const auto& [k, v] : members) o.emplace(k, v);
  return json::serialize(o) + "\n";
}

std::string error_json(std::string_view text) { return json::serialize(json::object{{"error", text}, {"ok", false}}); }

std::mutex& cloud_mu() {
  static std::mutex m;
  return m;
}
CloudSeams& cloud_cell() {
  static CloudSeams s;
  return s;
}
CloudSeams cloud() {
  std::lock_guard l(cloud_mu());
  return cloud_cell();
}

// Holds one of the four web chat places while it lives.
class WebChatSlot {
 public:
  WebChatSlot() : held_(active().fetch_add(1) < kMaxWebChats) {
    if (!held_) active().fetch_sub(1);
  }
  ~WebChatSlot() {
    if (held_) active().fetch_sub(1);
  }
  WebChatSlot(const WebChatSlot&) = delete;
  WebChatSlot& operator=(const WebChatSlot&) = delete;
  bool held() const { return held_; }

 private:
  static std::atomic<size_t>& active() {
    static std::atomic<size_t> n{0};
    return n;
  }
  bool held_;
};

// The model name when it may go into a response head (no CR, LF or other surprise).
std::optional<std::string> head_safe(std::optional<std::string> name) {
  if (name && vesk_moe::detail::is_model_name(*name)) return name;
  return std::nullopt;
}

}  // namespace

void install_cloud(CloudSeams seams) {
  std::lock_guard l(cloud_mu());
  cloud_cell() = std::move(seams);
}

std::optional<std::string> take_key_check() {
  const auto seams = cloud();
  return seams.take_key_check ? seams.take_key_check() : std::nullopt;
}

std::optional<std::string> model_for_web() {
  // Each source is passed over when its name could not travel in a response head.
  // The snapshot holds the tab's model once the dashboard has drawn a frame.
  if (auto tab = published_model(); tab && *tab)
    if (auto m = head_safe(*tab)) return m;
  if (auto choice = vesk_moe::explicit_model_choice())
    if (auto m = head_safe(choice->first)) return m;
  for (auto& name : vesk_moe::list_models()) return head_safe(std::move(name));
  return std::nullopt;
}

std::string status_json() {
  const auto model = model_for_web();
  const auto seams = cloud();
  const bool key_saved = seams.key && seams.key().has_value();
  const std::string_view provider = !model ? "none" : claude_ai::is_claude_model(*model) ? "claude" : "local";
  json::object o;
  o.emplace("claude_key_saved", key_saved);
  o.emplace("mirrors_to", "ormek-top AI tab");
  o.emplace("mode", provider);
  o.emplace("model", model ? json::value(*model) : json::value(nullptr));
  o.emplace("ok", true);
  o.emplace("provider", provider);
  return json::serialize(o);
}

std::pair<uint16_t, std::string> claude_key_json(std::string_view body) {
  boost::system::error_code ec;
  const json::value v = json::parse(body, ec);
  if (ec) return {400, error_json("body must be JSON")};
  const json::object* o = v.if_object();
  const auto seams = cloud();
  const auto* forget = o ? o->if_contains("forget") : nullptr;
  if (forget && forget->is_bool() && forget->as_bool()) {
    auto r = seams.forget_key_in ? seams.forget_key_in(ormek_top_base::vesk_home())
                                 : vesk_core::Result<void, std::string>(vesk_core::Err(std::string(kNoCloud)));
    if (!r) return {500, error_json(r.error())};
    mirror(WebNote{"the web console removed the saved Anthropic key"});
    return {200, R"({"ok":true})"};
  }
  const auto* k = o ? o->if_contains("key") : nullptr;
  const std::string key = k && k->is_string() ? std::string(k->as_string()) : std::string();
  auto saved = seams.save_key_in ? seams.save_key_in(ormek_top_base::vesk_home(), key)
                                 : vesk_core::Result<void, std::string>(vesk_core::Err(std::string(kNoCloud)));
  if (!saved) return {400, error_json(saved.error())};
  auto verdict = seams.verify_key ? seams.verify_key(key)
                                  : vesk_core::Result<void, std::string>(vesk_core::Err(std::string(kNoCloud)));
  const std::string masked = seams.mask ? seams.mask(key) : std::string("…");
  mirror(WebNote{"the web console saved an Anthropic key (" + masked + ")" +
                 (verdict ? ", and Anthropic accepted it" : "")});
  json::object out;
  out.emplace("accepted", verdict.ok());
  out.emplace("key", masked);
  out.emplace("ok", true);
  if (!verdict) out.emplace("warning", verdict.error());
  return {200, json::serialize(out)};
}

void run_web_turn(const std::string& model, const vesk_moe::History& history, const std::string& question,
                  std::string_view node_api_base, const vesk_moe::StreamSender& events) {
  const std::string note(kWebTurnNote);
  if (claude_ai::is_claude_model(model)) {
    const auto seams = cloud();
    if (!seams.chat_agent_claude) {
      events.send(vesk_moe::EvError{std::string(kNoCloud)});
      return;
    }
    seams.chat_agent_claude(model, history, question, note, node_api_base, events);
    return;
  }
  ai_tools::chat_agent(model, history, question, note, node_api_base, events);
}

void serve_chat(int fd, std::string_view body) {
  auto request = read_chat_body(body);
  if (!request) return chat_refuse(fd, "400 Bad Request", request.error());
  const std::string& message = request->message;
  const vesk_moe::History& history = request->history;

  const WebChatSlot slot;
  if (!slot.held()) return chat_refuse(fd, "503 Service Unavailable", kBusy);
  const auto model = model_for_web();
  if (!model) return chat_refuse(fd, "503 Service Unavailable", kNoModel);

  const timeval limit{kSendTimeoutSecs, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson; charset=utf-8\r\nCache-Control: "
                    "no-store\r\nX-Ormek-AI-Model: " +
                        *model + "\r\nConnection: close\r\n\r\n"))
    return;
  (void)send_all(fd, ndjson({{"model", json::value(*model)}, {"t", "start"}}));
  mirror(WebUser{message});

  // The worker holds the only sender, so the channel closes when its turn is over.
  auto channel = std::make_unique<std::pair<vesk_moe::StreamSender, vesk_moe::StreamReceiver>>(vesk_moe::stream_channel());
  vesk_moe::StreamReceiver rx = std::move(channel->second);
  const std::string base = published_api_base().value_or(ormek_top_assistant::dashboard().public_node());
  std::thread([model = *model, history, message, base, tx = channel->first] {
    run_web_turn(model, history, message, base, tx);
  }).detach();
  channel.reset();

  for (;;) {
    auto ev = rx.recv();
    if (!ev) break;
    std::string line;
    bool last = false;
    if (const auto* t = std::get_if<vesk_moe::EvText>(&*ev)) {
      mirror(WebReply{t->text});
      line = ndjson({{"t", "token"}, {"v", json::value(t->text)}});
    } else if (const auto* n = std::get_if<vesk_moe::EvNotice>(&*ev)) {
      mirror(WebTool{n->text});
      line = ndjson({{"t", "tool"}, {"v", json::value(n->text)}});
    } else if (const auto* a = std::get_if<vesk_moe::EvAction>(&*ev)) {
      mirror(WebNote{"the web console's AI asked to: " + a->summary +
                     ". Nothing was run; type it here if you want it."});
      line = ndjson({{"t", "confirm"},
                     {"v", json::value(a->summary + " — confirm this in ormek-top's AI tab; the web console never runs it")}});
      last = true;
    } else if (const auto* e = std::get_if<vesk_moe::EvError>(&*ev)) {
      mirror(WebReply{e->text});
      line = ndjson({{"t", "whole"}, {"v", json::value(e->text)}});
      last = true;
    } else if (const auto* d = std::get_if<vesk_moe::EvDone>(&*ev)) {
      line = ndjson({{"ms", json::value(d->eval_duration / 1'000'000)},
                     {"prompt_tokens", json::value(d->prompt_eval_count)},
                     {"reason", json::value(d->reason)},
                     {"t", "done"},
                     {"tokens", json::value(d->eval_count)}});
      last = true;
    }
    if (!line.empty() && !send_all(fd, line)) break;
    if (last) break;
  }
  { auto drop = std::move(rx); }  // a turn still running now fails to send and ends
  mirror(WebEnd{});
}

}  // namespace ormek_top::ai_bridge
