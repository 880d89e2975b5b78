// The one translation unit of this component that includes Boost.Asio.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ormek_grandpa/runner.hpp"

namespace ormek_grandpa {
namespace {

class AsioScheduler : public Scheduler {
 public:
  explicit AsioScheduler(boost::asio::io_context& io) : io_(io) {}
  Clock::time_point now() const override { return Clock::now(); }
  uint64_t wall_ms() const override { return system_time().wall_ms(); }
  void post(std::function<void()> fn) override { boost::asio::post(io_, std::move(fn)); }
  void at(Clock::time_point when, std::function<void()> fn) override {
    auto t = std::make_shared<boost::asio::steady_timer>(io_, when);
    t->async_wait([t, fn = std::move(fn)](const boost::system::error_code& ec) {
      if (!ec) fn();
    });
  }

 private:
  boost::asio::io_context& io_;
};

}  // namespace

std::unique_ptr<Scheduler> make_asio_scheduler(void* io_context) {
  return std::make_unique<AsioScheduler>(*static_cast<boost::asio::io_context*>(io_context));
}

}  // namespace ormek_grandpa
