// The setup channel, the setup HTTP client and the module's seams.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "ormek_top_assistant/setup.hpp"
#include "ormek_top_assistant/dashboard.hpp"
#include "ormek_top_base/build_info.hpp"

namespace ormek_top::ai_setup {

namespace detail {
// Both ends hold this through one shared_ptr, so it lives until the last sender or receiver is
// gone. mu guards queue, senders and receiver. on_send is filled in before the first sender exists
// and only read after that, which is why send can call it without the lock.
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<SetupEvent> queue;
  size_t senders = 0;
  bool receiver = true;
  std::function<void()> on_send;
};
}  // namespace detail

SetupSender::SetupSender(std::shared_ptr<detail::ChannelState> s) : s_(std::move(s)) {
  std::lock_guard lk(s_->mu);
  ++s_->senders;
}
// Delegates to the counting constructor, so a copy adds one to senders and its own destructor
// takes that one off again.
SetupSender::SetupSender(const SetupSender& o) : SetupSender(o.s_) {}
SetupSender::~SetupSender() {
  std::lock_guard lk(s_->mu);
  // Only the last sender wakes the waiters: a count of zero is what the predicate in recv_for
  // looks for, and without the wake-up a receiver on an empty queue would sit out its whole limit.
  if (--s_->senders == 0) s_->cv.notify_all();
}

// False means the receiver is gone: the event is dropped and on_send does not run. True means the
// event was queued, not that it was read.
bool SetupSender::send(SetupEvent event) const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->receiver) return false;
    s_->queue.push_back(std::move(event));
    s_->cv.notify_one();
  }
  // The wake-up runs outside the lock: it may take a lock of its own.
  if (s_->on_send) s_->on_send();
  return true;
}

SetupReceiver::SetupReceiver(std::shared_ptr<detail::ChannelState> s) : s_(std::move(s)) {}
SetupReceiver::~SetupReceiver() {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  s_->receiver = false;
  // Events nobody will read are freed here; otherwise they would live as long as the last sender's
  // share of the state.
  s_->queue.clear();
}

std::optional<SetupEvent> SetupReceiver::try_recv() { return recv_for(std::chrono::milliseconds(0)); }

// An empty result means either that the limit passed or that the senders are gone; closed() tells
// the two apart. The queue is looked at before giving up, so events left by senders that have
// ended are still delivered, in order.
std::optional<SetupEvent> SetupReceiver::recv_for(std::chrono::milliseconds limit) {
  if (!s_) return std::nullopt;
  std::unique_lock lk(s_->mu);
  s_->cv.wait_for(lk, limit, [&] { return !s_->queue.empty() || s_->senders == 0; });
  if (s_->queue.empty()) return std::nullopt;
  SetupEvent e = std::move(s_->queue.front());
  s_->queue.pop_front();
  return e;
}

bool SetupReceiver::closed() const {
  if (!s_) return true;
  std::lock_guard lk(s_->mu);
  return s_->senders == 0 && s_->queue.empty();
}

std::pair<SetupSender, SetupReceiver> setup_channel(std::function<void()> on_send) {
  auto s = std::make_shared<detail::ChannelState>();
  s->on_send = std::move(on_send);
  // Raises senders to one before the receiver exists, so closed() cannot report true on a fresh
  // channel.
  SetupSender tx(s);
  return {std::move(tx), SetupReceiver(std::move(s))};
}

// A false from send is ignored, so work that reports progress carries on after the receiver has
// gone.
void emit(const SetupSender& events, std::string text) { (void)events.send({SetupEvent::Kind::Line, std::move(text)}); }

vesk_http_client::Client client(uint64_t timeout_secs, bool loopback_only) {
  using std::chrono::milliseconds;
  // The largest number of seconds that still fits int64_t as milliseconds: 9223372036854775 times
  // 1000 stays just under INT64_MAX, so a huge timeout_secs is capped instead of overflowing.
  constexpr uint64_t kMaxSecs = uint64_t{INT64_MAX} / 1000;
  vesk_http_client::ClientOptions o;
  o.timeout = milliseconds(static_cast<int64_t>(std::min(timeout_secs, kMaxSecs) * 1000));
  o.connect_timeout = milliseconds(5'000);
  o.user_agent = "ormek-top/" + std::string(ormek_top_assistant::dashboard().version());
  o.max_body = size_t{16} << 20;
  o.max_line = size_t{1} << 20;
  o.allow_private = true;
  o.loopback_only = loopback_only;
  // A loopback client talks straight to the local server; a system proxy would put another peer in
  // between.
  o.proxy = loopback_only ? vesk_http_client::ProxyMode::off : vesk_http_client::ProxyMode::system;
  o.follow_redirects = 10;
  // Empty in a shipped build (the system's authorities); a test build may trust its own host.
  o.ca_file = ormek_top_assistant::dashboard().release_ca_file();
  // When these options are refused, a plainer client is built below, and it has a 30 second
  // timeout whatever timeout_secs asked for.
  if (auto c = vesk_http_client::Client::create(o)) return std::move(c).value();
  vesk_http_client::ClientOptions fallback;
  fallback.timeout = milliseconds(30'000);
  fallback.allow_private = true;
  fallback.loopback_only = loopback_only;  // the peer rule holds in the fallback too
  fallback.ca_file = o.ca_file;
  return vesk_http_client::Client::create(fallback).value();
}

// ---- seams

namespace {

// Held for the whole copy in set_seams and seams(), so no thread sees a half-replaced Seams. The
// reference from current() must not be used without it.
std::mutex g_seams_mu;
// Setup threads are detached and may read the seams while the process exits: they are never
// destroyed.
Seams& current() {
  static Seams& s = *new Seams(default_seams());
  return s;
}

}  // namespace

// The clock, the sleep, community_build and bootstrap do real work by default. The model server
// members answer as if nothing were there: not reachable, no models, no sizes, and an error from
// chat.
Seams default_seams() {
  Seams s;
  s.ollama_base = [] { return std::string("http://localhost:11434"); };
  s.ollama_is_local = [] { return true; };
  s.ollama_reachable = [] { return false; };
  s.list_models = [] { return std::vector<std::string>{}; };
  s.chat = [](const std::string&, const Seams::History&, const std::string&,
              const std::string&) -> vesk_core::Result<std::string, std::string> {
    return vesk_core::Err(std::string("the local chat is not in this build"));
  };
  s.approx_model_bytes = [](std::string_view) -> std::optional<uint64_t> { return std::nullopt; };
  s.community_build = community_build;
  s.bootstrap = bootstrap;
  s.now = [] { return std::chrono::steady_clock::now(); };
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return s;
}

// Empty members are filled from the defaults, because calling an empty std::function throws.
// Members left out go back to their default; they do not keep what an earlier call installed.
void set_seams(Seams s) {
  Seams d = default_seams();
  if (!s.ollama_base) s.ollama_base = d.ollama_base;
  if (!s.ollama_is_local) s.ollama_is_local = d.ollama_is_local;
  if (!s.ollama_reachable) s.ollama_reachable = d.ollama_reachable;
  if (!s.list_models) s.list_models = d.list_models;
  if (!s.chat) s.chat = d.chat;
  if (!s.approx_model_bytes) s.approx_model_bytes = d.approx_model_bytes;
  if (!s.community_build) s.community_build = d.community_build;
  if (!s.bootstrap) s.bootstrap = d.bootstrap;
  if (!s.now) s.now = d.now;
  if (!s.sleep) s.sleep = d.sleep;
  std::lock_guard lk(g_seams_mu);
  current() = std::move(s);
}

// Returns a copy, so a setup that has taken its seams is not changed by a later set_seams.
Seams seams() {
  std::lock_guard lk(g_seams_mu);
  return current();
}

// Takes the sender by value, which keeps the channel open for as long as bootstrap runs.
void setup_thread_main(std::string base, SetupSender events) {
  const Seams s = seams();
  s.bootstrap(base, events);
}

}  // namespace ormek_top::ai_setup
