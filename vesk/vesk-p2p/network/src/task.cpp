#include "task.hpp"

#include <atomic>
#include <optional>
#include <random>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>

#include "log.hpp"

namespace vesk_p2p::network {
namespace asio = boost::asio;
namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// Host events taken in one turn, and the work between two yields to the runtime.
constexpr size_t kEventsPerTurn = 64;
constexpr size_t kWorkPerYield = 64;

struct Task {
  Task(asio::io_context& io, TaskStart s)
      : strand(asio::make_strand(io)), wake(strand), st(std::move(s)) {}
  Strand strand;
  asio::steady_timer wake;
  TaskStart st;
  // Shared with the host's notifier, which reads it without holding the task.
  std::shared_ptr<std::atomic<bool>> events_pending = std::make_shared<std::atomic<bool>>(true);
};

// Wakes the task from any thread: the cancel runs on the task's strand. The caller
// hands its reference over to the posted handler, so the task is never released on
// the calling thread. That matters for the host's notifier, which runs on the host's
// own thread: releasing the last reference there would destroy the host from its own
// thread, which cannot join itself.
void poke(std::shared_ptr<Task> t) {
  auto strand = t->strand;
  asio::post(strand, [t = std::move(t)] { t->wake.cancel(); });
}

uint64_t unix_secs_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return d.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

void refresh_peers(Task& t) {
  std::vector<PeerInfo> copies;
  for (const auto* p : t.st.manager->connected_peers()) copies.push_back(*p);
  std::unique_lock lk(t.st.state->mu);
  t.st.state->inner.peer_count = static_cast<uint32_t>(copies.size());
  t.st.state->inner.peers = std::move(copies);
}

// Returns false when the task must end.
bool handle_command(Task& t, SwarmCommand c) {
  auto& m = *t.st.manager;
  return std::visit(
      [&](auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, cmd::Publish>) {
          vesk_core::Result<void, std::string> r;
          if (t.st.entanglement && x.topic == kComboAffinityTopic) {
            auto e = m.entangled_publish(x.topic, std::move(x.data), 8);
            if (!e) r = vesk_core::Err(e.error());
          } else {
            r = m.publish(x.topic, std::move(x.data));
          }
          if (!r && publish_warning_due(unix_secs_now()))
            log::swarm()->warn("gossipsub publish failed (rate-limited log) topic={} error={}", x.topic, r.error());
          return true;
        } else if constexpr (std::is_same_v<T, cmd::SendRequest>) {
          m.send_request(x.peer, std::move(x.data), std::move(x.reply));
          return true;
        } else if constexpr (std::is_same_v<T, cmd::Respond>) {
          m.respond_shared(x.request_id, std::move(x.data));
          return true;
        } else {
          log::swarm()->info("Vesk P2P event loop shutting down");
          return false;
        }
      },
      c);
}

asio::awaitable<void> run(std::shared_ptr<Task> t) {
  auto& m = *t->st.manager;
  log::swarm()->info("Vesk P2P event loop started node_id={}", m.node_id());
  std::weak_ptr<Task> weak = t;
  // Only the notification that raises the flag wakes the task: while it is up the task
  // looks at the host's events again before it sleeps, so a busy host costs no posts.
  // The flag is read before the task is taken, and the task only to hand it to the
  // post: a reference taken and dropped here could be the last one once the task has
  // ended, and would release the task (and the host) on the host's own thread.
  m.backend().set_event_notifier([weak, pending = t->events_pending] {
    if (pending->exchange(true)) return;
    if (auto s = weak.lock()) poke(std::move(s));
  });
  t->st.commands->set_waker([weak] {
    if (auto s = weak.lock()) poke(std::move(s));
  });
  auto end = [&] {
    m.backend().set_event_notifier(nullptr);
    t->st.commands->close_receiver();
  };

  auto bound = m.start_listening();
  if (!bound) {
    log::swarm()->error("Failed to listen e={}", bound.error());
    end();
    co_return;
  }
  m.backend().kad_bootstrap();
  {
    std::unique_lock lk(t->st.state->mu);
    t->st.state->inner.started = true;
  }
  m.set_started();
  m.eager_dials();

  using Clock = std::chrono::steady_clock;
  const auto flush_period = std::chrono::milliseconds(std::max<uint64_t>(m.batch().flush_ms, 1));
  const auto redial_period = std::chrono::seconds(1);
  auto next_flush = Clock::now();
  auto next_redial = Clock::now();
  std::minstd_rand rng(static_cast<uint32_t>(std::random_device{}()));
  size_t work = 0;  // events and commands handled since the task last yielded
  std::vector<Event> events;  // one turn's events, kept for their room
  std::optional<uint64_t> published_peers;  // peers_version last copied to the shared state

  for (;;) {
    auto now = Clock::now();
    // A flush tick with no batch waiting does nothing, so it is passed over: an idle
    // task then sleeps until its next real work instead of waking every 5 ms. The
    // ticks stay on their grid, so a batch started now still flushes at the next one.
    if (now >= next_flush && !m.batches_pending()) next_flush += flush_period * ((now - next_flush) / flush_period + 1);
    bool ready[4] = {now >= next_flush, now >= next_redial, t->events_pending->load(), t->st.commands->ready()};
    if (!(ready[0] || ready[1] || ready[2] || ready[3])) {
      t->wake.expires_at(m.batches_pending() ? std::min(next_flush, next_redial) : next_redial);
      boost::system::error_code ec;
      co_await t->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    unsigned first = static_cast<unsigned>(rng() % 4);
    for (unsigned k = 0; k < 4; ++k) {
      unsigned src = (first + k) % 4;
      if (!ready[src]) continue;
      if (src == 0) {
        m.flush_all();
        next_flush += flush_period;
      } else if (src == 1) {
        m.redial_pass();
        next_redial += redial_period;
      } else if (src == 2) {
        t->events_pending->store(false);
        // The events queued now are taken in one go and handled in order, and the
        // notifier is signalled once for each of them after the last: a reader woken
        // by the first signal then finds the whole run in the list, where a signal
        // after each event woke it once per event (a host read brings tens at a time).
        events.clear();
        m.backend().next_events(events, kEventsPerTurn);
        if (!events.empty()) {
          t->events_pending->store(true);  // there may be more
          for (auto& ev : events) {
            m.handle_swarm_event(std::move(ev));
            // The shared peer list follows every event; copying it only when an event
            // could have changed it keeps gossip traffic from rewriting it each time.
            if (published_peers != m.peers_version()) {
              refresh_peers(*t);
              published_peers = m.peers_version();
            }
          }
          t->st.notifier->notify(events.size());
          work += events.size() - 1;
          events.clear();
        }
      } else {
        bool closed = false;
        auto c = t->st.commands->try_recv(closed);
        if (closed) {
          end();
          co_return;
        }
        if (c && !handle_command(*t, std::move(*c))) {
          end();
          co_return;
        }
      }
      break;
    }
    // Let other work on the runtime run now and then under a steady load: after every
    // 64 events or commands handled, however many turns they took. The resumption is
    // queued on the runtime itself as a continuation of this thread's work, behind
    // whatever is already queued, and comes back onto the strand from there. A post
    // to the strand would have the strand re-post itself as fresh work once this turn
    // leaves it, waking an idle runner thread to take it: on a loaded machine that
    // thread was often slow to get a core, and a yield cost about 1 ms on average
    // (a tail of 4-20 ms ones) where the re-queue costs a few microseconds.
    if (++work >= kWorkPerYield) {
      work = 0;
      co_await asio::defer(t->strand.get_inner_executor(), asio::use_awaitable);
    }
  }
}

}  // namespace

void spawn_swarm_task(asio::io_context& io, TaskStart start) {
  auto t = std::make_shared<Task>(io, std::move(start));
  asio::co_spawn(t->strand, run(t), asio::detached);
}

}  // namespace vesk_p2p::network
