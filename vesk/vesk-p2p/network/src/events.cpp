#include "vesk_p2p/network/events.hpp"

#include <algorithm>

namespace vesk_p2p::network {
namespace {
size_t payload_bytes(const SwarmAppEvent& ev) {
  return std::visit(
      [](const auto& e) -> size_t {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, app::GossipMessage>) return e.data.size() + e.topic.size() + 64;
        else if constexpr (std::is_same_v<T, app::BackfillRequest>) return e.request.size() + 64;
        else return 64;
      },
      ev);
}
}  // namespace

ReplySlot& ReplySlot::operator=(ReplySlot&& o) noexcept {
  if (this != &o) {
    drop();
    p_ = std::move(o.p_);
    live_ = std::exchange(o.live_, false);
  }
  return *this;
}

void ReplySlot::complete(RequestResult r) {
  if (!live_) return;
  live_ = false;
  p_.set_value(std::move(r));
}

void ReplySlot::drop() {
  if (live_) complete(vesk_core::Err(std::string("Request dropped before a response arrived")));
}

bool EventList::push(SwarmAppEvent ev) {
  size_t b = payload_bytes(ev);
  std::lock_guard lk(mu_);
  if (events_.size() >= kMaxEvents || bytes_ + b > kMaxBytes) {
    ++refused_;
    return false;
  }
  bytes_ += b;
  if (events_.capacity() == 0) events_.reserve(std::clamp<size_t>(last_drained_, 4, 256));
  events_.push_back(std::move(ev));
  return true;
}

std::vector<SwarmAppEvent> EventList::drain() {
  std::lock_guard lk(mu_);
  bytes_ = 0;
  last_drained_ = events_.size();
  return std::exchange(events_, {});
}

std::vector<std::pair<std::string, Bytes>> EventList::take_topic(const std::string& topic) {
  std::vector<std::pair<std::string, Bytes>> out;
  std::lock_guard lk(mu_);
  std::vector<SwarmAppEvent> keep;
  keep.reserve(events_.size());
  for (auto& ev : events_) {
    auto* g = std::get_if<app::GossipMessage>(&ev);
    if (g && g->topic == topic) {
      bytes_ -= payload_bytes(ev);
      out.emplace_back(std::move(g->topic), std::move(g->data));
    } else {
      keep.push_back(std::move(ev));
    }
  }
  events_ = std::move(keep);
  return out;
}

size_t EventList::size() const {
  std::lock_guard lk(mu_);
  return events_.size();
}

uint64_t EventList::refused() const {
  std::lock_guard lk(mu_);
  return refused_;
}

void Notifier::notify(size_t signals) {
  if (signals == 0) return;
  std::vector<std::shared_ptr<std::function<bool()>>> hooks;
  bool stored;
  {
    std::lock_guard lk(mu_);
    epoch_ += signals;
    stored = permit_;
    permit_ = true;
    if (!hooks_.empty()) hooks = hooks_;
  }
  // While a wake-up is stored no reader sleeps unwoken: a reader that came since took
  // it and returned, and every reader asleep before it was woken by the signal that
  // stored it. Waking them again would only cost a system call per event in a run.
  if (!stored) cv_.notify_all();
  // Each signal runs every hook still live, in the order they were added; a hook that
  // returned false is not run again.
  std::vector<std::function<bool()>*> dead;
  for (size_t s = 0; s < signals && dead.size() < hooks.size(); ++s)
    for (auto& h : hooks)
      if (std::find(dead.begin(), dead.end(), h.get()) == dead.end() && !(*h)()) dead.push_back(h.get());
  if (!dead.empty()) {
    std::lock_guard lk(mu_);
    std::erase_if(hooks_, [&](const auto& h) { return std::find(dead.begin(), dead.end(), h.get()) != dead.end(); });
  }
}

bool Notifier::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  if (permit_) {
    permit_ = false;
    return true;
  }
  uint64_t start = epoch_;
  bool got = cv_.wait_for(lk, timeout, [&] { return epoch_ != start; });
  if (got) permit_ = false;
  return got;
}

void Notifier::add_hook(std::function<bool()> hook) {
  std::lock_guard lk(mu_);
  hooks_.push_back(std::make_shared<std::function<bool()>>(std::move(hook)));
}

void ConnectedSet::insert(const PeerId& p) {
  std::unique_lock lk(mu_);
  set_.insert(p);
}
void ConnectedSet::erase(const PeerId& p) {
  std::unique_lock lk(mu_);
  set_.erase(p);
}
std::vector<PeerId> ConnectedSet::snapshot() const {
  std::shared_lock lk(mu_);
  return {set_.begin(), set_.end()};
}
bool ConnectedSet::contains(const PeerId& p) const {
  std::shared_lock lk(mu_);
  return set_.contains(p);
}

}  // namespace vesk_p2p::network
