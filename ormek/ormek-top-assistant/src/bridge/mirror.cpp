// The hand-over between web chats and the AI tab: a bounded queue the connection threads
// fill, a snapshot the dashboard publishes each frame, and the writing of the queued events
// into a conversation as "🌐 " lines.
#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "ormek_top_assistant/bridge.hpp"

namespace ormek_top::ai_bridge {

namespace {

constexpr std::string_view kGlobe = "🌐 ";

struct Snapshot {
  std::optional<std::string> model;
  std::string node_api_base;
};

std::shared_mutex& now_mu() {
  static std::shared_mutex m;
  return m;
}
std::optional<Snapshot>& now_cell() {
  static std::optional<Snapshot> s;
  return s;
}
std::mutex& queue_mu() {
  static std::mutex m;
  return m;
}
std::vector<WebEv>& queue_cell() {
  static std::vector<WebEv> q;
  return q;
}

std::atomic<void (*)()>& wake_cell() {
  static std::atomic<void (*)()> w{nullptr};
  return w;
}

}  // namespace

void install_mirror_wake(void (*wake)()) { wake_cell().store(wake, std::memory_order_release); }

void mirror(WebEv event) {
  std::lock_guard l(queue_mu());
  auto& q = queue_cell();
  if (q.size() >= kMirrorQueueMax) return;
  q.push_back(std::move(event));
  // The dashboard shows it on the next frame, not after its idle wait.
  if (auto wake = wake_cell().load(std::memory_order_acquire)) wake();
}

std::vector<WebEv> take_mirrored() {
  std::vector<WebEv> out;
  std::lock_guard l(queue_mu());
  out.swap(queue_cell());
  return out;
}

void publish(std::optional<std::string> model, std::string node_api_base) {
  std::unique_lock l(now_mu());
  now_cell() = Snapshot{std::move(model), std::move(node_api_base)};
}

std::optional<std::optional<std::string>> published_model() {
  std::shared_lock l(now_mu());
  if (!now_cell()) return std::nullopt;
  return now_cell()->model;
}

std::optional<std::string> published_api_base() {
  std::shared_lock l(now_mu());
  if (!now_cell() || now_cell()->node_api_base.empty()) return std::nullopt;
  return now_cell()->node_api_base;
}

void reset_for_tests() {
  {
    std::unique_lock l(now_mu());
    now_cell().reset();
  }
  (void)take_mirrored();
}

void apply_mirrored(std::vector<std::pair<std::string, std::string>>& lines, WebReplyMarker& marker,
                    const std::vector<WebEv>& events) {
  for (const WebEv& ev : events) {
    if (const auto* u = std::get_if<WebUser>(&ev)) {
      lines.emplace_back("user", std::string(kGlobe) + u->text);
      marker.reset();
    } else if (const auto* r = std::get_if<WebReply>(&ev)) {
      // The open line is only grown while it is still the web answer it was: the
      // conversation may have been cleared or had a local line appended meanwhile.
      const bool open = marker && *marker < lines.size() && lines[*marker].first == "assistant" &&
                        lines[*marker].second.starts_with("🌐");
      if (!open) {
        lines.emplace_back("assistant", std::string(kGlobe));
        marker = lines.size() - 1;
      }
      lines[*marker].second += r->text;
    } else if (const auto* t = std::get_if<WebTool>(&ev)) {
      lines.emplace_back("tool", std::string(kGlobe) + t->text);
      marker.reset();
    } else if (const auto* n = std::get_if<WebNote>(&ev)) {
      lines.emplace_back("assistant", std::string(kGlobe) + n->text);
      marker.reset();
    } else {
      marker.reset();
    }
  }
}

}  // namespace ormek_top::ai_bridge
