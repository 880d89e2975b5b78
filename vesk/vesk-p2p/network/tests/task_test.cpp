// The swarm task's lifetime against the host's notifier. The host calls the notifier
// on its own thread and joins that thread when destroyed, so the task (which owns the
// host) must never be released on it, however the task's end and a notification
// interleave.
#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "fake_backend.hpp"
#include "task.hpp"

namespace vesk_p2p::network {
namespace {
using namespace std::chrono_literals;

// A backend with a thread of its own that keeps calling the notifier, joined by the
// destructor as the host joins its network thread.
class NotifyingBackend final : public SwarmBackend {
 public:
  struct Shared {
    std::mutex mu;
    std::function<void()> notify;
    std::atomic<bool> stop{false};
  };
  NotifyingBackend(std::atomic<bool>& destroyed, std::atomic<bool>& on_own_thread)
      : destroyed_(destroyed), on_own_thread_(on_own_thread) {
    th_ = std::thread([s = shared_] {
      while (!s->stop) {
        std::function<void()> n;
        {
          std::lock_guard lk(s->mu);
          n = s->notify;
        }
        if (n) n();
        std::this_thread::yield();
      }
    });
  }
  ~NotifyingBackend() override {
    shared_->stop = true;
    if (std::this_thread::get_id() == th_.get_id()) {
      on_own_thread_ = true;  // a real host would throw here: a thread cannot join itself
      th_.detach();
    } else {
      th_.join();
    }
    destroyed_ = true;
  }
  vesk_core::Result<Multiaddr, std::string> listen(const Multiaddr& a) override { return a; }
  void dial(const Multiaddr&) override {}
  void disconnect(const PeerId&) override {}
  vesk_core::Result<std::string, std::string> publish(const std::string&, Bytes) override { return std::string("id"); }
  RequestId send_request(const PeerId&, Bytes) override { return 1; }
  bool respond(RequestId, vesk_core::SharedBytes) override { return true; }
  void kad_bootstrap() override {}
  std::optional<Event> next_event() override { return std::nullopt; }
  void set_event_notifier(std::function<void()> n) override {
    std::lock_guard lk(shared_->mu);
    shared_->notify = std::move(n);
  }

 private:
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::atomic<bool>& destroyed_;
  std::atomic<bool>& on_own_thread_;
  std::thread th_;
};

// A swarm task spawned on `io` over `backend`, and the handles a test drives it by.
struct SpawnedTask {
  std::shared_ptr<EventList> app_events;
  std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
  std::shared_ptr<CommandChannel> channel = std::make_shared<CommandChannel>();
  std::unique_ptr<CommandSender> sender = std::make_unique<CommandSender>(channel);
  std::shared_ptr<Notifier> notifier = std::make_shared<Notifier>();
  bool started() const {
    std::shared_lock lk(state->mu);
    return state->inner.started;
  }
};
std::optional<SpawnedTask> spawn(boost::asio::io_context& io, std::unique_ptr<SwarmBackend> backend,
                                 SwarmSettings settings = {}) {
  auto created = VeskSwarmManager::with_backend(std::move(settings), std::move(backend), testing::test_peer(1));
  if (!created) return std::nullopt;
  SpawnedTask t;
  t.app_events = created.value().app_events;
  spawn_swarm_task(io, TaskStart{std::move(created.value().manager), t.state, t.channel, t.notifier});
  return t;
}

TEST(SwarmTask, EndsWithoutBeingReleasedOnTheNotifierThread) {
  for (int round = 0; round < 100; ++round) {
    std::atomic<bool> destroyed{false}, on_own_thread{false};
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto task = spawn(io, std::make_unique<NotifyingBackend>(destroyed, on_own_thread));
    ASSERT_TRUE(task);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!task->started() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(task->started());
    ASSERT_TRUE(task->sender->send(cmd::Shutdown{}));
    while (!destroyed && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    guard.reset();
    io.stop();
    runner.join();
    ASSERT_TRUE(destroyed) << "round " << round;
    ASSERT_FALSE(on_own_thread) << "round " << round << ": the task was released on the notifier's thread";
  }
}

// A run of host events queued at once, longer than one turn takes: every event is
// handled in order, the notifier is signalled exactly once for each, and the shared
// peer view follows the connection events within the run. On a runtime of one thread,
// work queued behind the task's start runs while the task is still busy with the run
// (the task yields to it), not only once the task sleeps.
TEST(SwarmTask, HandlesARunOfEventsInOrderWithOneSignalEach) {
  constexpr int kGossip = 150;
  auto log = std::make_shared<testing::FakeLog>();
  const PeerId peer = testing::test_peer(7);
  log->events.push_back(event::ConnectionEstablished{peer, 1, *Multiaddr::parse("/ip4/127.0.0.9/tcp/4001"), true, 1});
  for (int i = 0; i < kGossip; ++i)
    log->events.push_back(event::GossipMessage{peer, peer, "/t", Bytes{uint8_t(i), uint8_t(i >> 8)}, {}, {}});
  log->events.push_back(event::ConnectionClosed{peer, 1, 0, ""});
  const size_t total = log->events.size();

  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  auto task = spawn(io, std::make_unique<testing::FakeBackend>(log));
  ASSERT_TRUE(task);
  auto& [app_events, state, channel, sender, notifier] = *task;
  std::atomic<size_t> signals{0};
  notifier->add_hook([&] {  // nothing runs before the runner below starts
    ++signals;
    return true;
  });
  std::optional<size_t> signals_when_other_work_ran;
  boost::asio::post(io, [&] { signals_when_other_work_ran = signals.load(); });
  std::thread runner([&] { io.run(); });
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (signals < total && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(sender->send(cmd::Shutdown{}));
  std::vector<SwarmAppEvent> got;
  while (got.size() < total && std::chrono::steady_clock::now() < deadline) {
    notifier->wait_for(20ms);
    for (auto& e : app_events->drain()) got.push_back(std::move(e));
  }
  sender.reset();
  guard.reset();
  io.stop();
  runner.join();

  EXPECT_EQ(signals.load(), total);
  ASSERT_TRUE(signals_when_other_work_ran.has_value());
  EXPECT_GT(*signals_when_other_work_ran, 0u);
  EXPECT_LT(*signals_when_other_work_ran, total) << "the task kept the runtime's only thread for the whole run";
  ASSERT_EQ(got.size(), total);
  EXPECT_TRUE(std::holds_alternative<app::PeerConnected>(got.front()));
  for (int i = 0; i < kGossip; ++i) {
    auto* g = std::get_if<app::GossipMessage>(&got[size_t(i) + 1]);
    ASSERT_NE(g, nullptr) << i;
    EXPECT_EQ(g->data, (Bytes{uint8_t(i), uint8_t(i >> 8)})) << i;
  }
  EXPECT_TRUE(std::holds_alternative<app::PeerDisconnected>(got.back()));
  std::shared_lock lk(state->mu);
  EXPECT_EQ(state->inner.peer_count, 0u);
  EXPECT_TRUE(state->inner.peers.empty());
}

// A backend fed from the test's own thread, as a host is from its network thread.
class FedBackend final : public SwarmBackend {
 public:
  struct Shared {
    std::mutex mu;
    std::deque<Event> events;
    std::function<void()> notify;
    size_t published = 0;
  };
  explicit FedBackend(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  vesk_core::Result<Multiaddr, std::string> listen(const Multiaddr& a) override { return a; }
  void dial(const Multiaddr&) override {}
  void disconnect(const PeerId&) override {}
  vesk_core::Result<std::string, std::string> publish(const std::string&, Bytes) override {
    std::lock_guard lk(s_->mu);
    return "id" + std::to_string(++s_->published);
  }
  RequestId send_request(const PeerId&, Bytes) override { return 1; }
  bool respond(RequestId, vesk_core::SharedBytes) override { return true; }
  void kad_bootstrap() override {}
  std::optional<Event> next_event() override {
    std::lock_guard lk(s_->mu);
    if (s_->events.empty()) return std::nullopt;
    auto e = std::move(s_->events.front());
    s_->events.pop_front();
    return e;
  }
  void set_event_notifier(std::function<void()> n) override {
    std::lock_guard lk(s_->mu);
    s_->notify = std::move(n);
  }

 private:
  std::shared_ptr<Shared> s_;
};

// An idle task sleeps until its next timer (the re-dial pass, a second away). A host
// event signalled from another thread and a command sent from one must each end that
// sleep at once, not wait for the timer: over many rounds the median wait stays far
// below it (a task that missed every wake-up would wait half a second on average).
TEST(SwarmTask, WakesAtOnceForHostEventsAndCommandsFromOtherThreads) {
  constexpr int kRounds = 15;
  auto fed = std::make_shared<FedBackend::Shared>();
  // Stops and joins the runtime however the test leaves.
  struct Runtime {
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{io.get_executor()};
    std::thread runner{[this] { io.run(); }};
    ~Runtime() {
      guard.reset();
      io.stop();
      runner.join();
    }
  } rt;
  auto& io = rt.io;
  SwarmSettings settings;
  settings.topics = {"/t"};
  auto task = spawn(io, std::make_unique<FedBackend>(fed), settings);
  ASSERT_TRUE(task);
  auto& [app_events, state, channel, sender, notifier] = *task;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!task->started() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(task->started());
  const PeerId peer = testing::test_peer(7);

  std::vector<double> event_ms, command_ms;
  for (int round = 0; round < kRounds; ++round) {
    std::this_thread::sleep_for(20ms);  // the task goes back to sleep
    auto t0 = std::chrono::steady_clock::now();
    std::function<void()> notify;
    {
      std::lock_guard lk(fed->mu);
      fed->events.push_back(event::GossipMessage{peer, peer, "/t", Bytes{uint8_t(round)}, {}, {}});
      notify = fed->notify;
    }
    ASSERT_TRUE(notify);
    notify();
    bool got = false;
    while (!got && std::chrono::steady_clock::now() < deadline) {
      notifier->wait_for(1ms);
      for (auto& e : app_events->drain()) got = got || std::holds_alternative<app::GossipMessage>(e);
    }
    ASSERT_TRUE(got) << round;
    event_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());

    std::this_thread::sleep_for(20ms);
    t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(sender->send(cmd::Publish{"/t", Bytes{uint8_t(round)}}));
    auto published = [&] {
      std::lock_guard lk(fed->mu);
      return fed->published;
    };
    while (published() < size_t(round) + 1 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(200us);
    ASSERT_EQ(published(), size_t(round) + 1);
    command_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  ASSERT_TRUE(sender->send(cmd::Shutdown{}));

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // The command's figure includes the batch's flush tick (5 ms).
  EXPECT_LT(median(event_ms), 100.0);
  EXPECT_LT(median(command_ms), 100.0);
}

}  // namespace
}  // namespace vesk_p2p::network
