// The history sampler: one periodic task on the node's runtime, the store's only writer.
// The ticks run on a strand of their own, each scheduled after the previous one ended, so
// they never overlap; a late tick fires at once (the next deadline is the previous one
// plus the period).
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <string_view>

#include "fmt/format.h"
#include "ormek_api/mining_history.hpp"

namespace ormek_api::mining_history {

namespace asio = boost::asio;

namespace {
void report(std::FILE* err, std::string_view what) {
  fmt::print(err, "\u26a0 mining history sample failed: {}\n", what);
  std::fflush(err);
}
}  // namespace

uint64_t sample_once(const SampleSource& source, MiningHistoryStore& store, const WallClock& clock, std::FILE* err) {
  const uint64_t secs = clock();
  // What the source throws ends this tick, never the runtime's thread.
  MiningSample s;
  try {
    s = source(secs * 1000);
  } catch (const std::exception& e) {
    report(err, e.what());
    return secs;
  }
  if (auto r = store.record_sample(secs, s.hashrate, s.miners); !r.ok()) report(err, r.error());
  return secs;
}

struct SamplerHandle::State {
  State(asio::io_context& io, SampleSource src, std::shared_ptr<MiningHistoryStore> st, std::chrono::milliseconds period,
        WallClock c, std::FILE* e)
      : strand(asio::make_strand(io)), timer(strand), source(std::move(src)), store(std::move(st)), every(period),
        clock(std::move(c)), err(e) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;  // touched on the strand only
  SampleSource source;
  std::shared_ptr<MiningHistoryStore> store;
  std::chrono::milliseconds every;
  WallClock clock;
  std::FILE* err;
  std::chrono::steady_clock::time_point next;
  bool stopped = false;  // on the strand only
};

namespace {

void arm(const std::shared_ptr<SamplerHandle::State>& s) {
  s->timer.expires_at(s->next);
  s->timer.async_wait([s](const boost::system::error_code& ec) {
    if (ec || s->stopped || s->store->closed()) return;
    sample_once(s->source, *s->store, s->clock, s->err);
    s->next += s->every;
    arm(s);
  });
}

}  // namespace

void SamplerHandle::stop() const {
  auto s = s_;
  asio::post(s->strand, [s] {
    s->stopped = true;
    s->timer.cancel();
  });
}

SamplerHandle spawn_sampler(asio::io_context& io, SampleSource source, std::shared_ptr<MiningHistoryStore> store,
                            std::chrono::milliseconds every, WallClock clock, std::FILE* err) {
  auto s = std::make_shared<SamplerHandle::State>(io, std::move(source), std::move(store), every, std::move(clock), err);
  asio::post(s->strand, [s] {
    s->next = std::chrono::steady_clock::now();  // the first tick at once
    arm(s);
  });
  return SamplerHandle(s);
}

}  // namespace ormek_api::mining_history
