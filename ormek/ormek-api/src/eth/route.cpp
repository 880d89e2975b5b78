// GET /v1/eth/usdc: the query, the chain, then the read on the route's own blocking pool,
// at most kMaxReadsInFlight at once; the connection's loop is never blocked.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>

#include "ormek_api/eth.hpp"
#include "vesk_http/answer.hpp"
#include "vesk_http/query.hpp"

namespace ormek_api::eth {
namespace net = boost::asio;
// Not in an anonymous namespace: the handler's coroutine frame holds these types.
namespace route_detail {

inline std::atomic<std::size_t> g_in_flight{0};

// Holds one of the kMaxReadsInFlight places for as long as the read's coroutine lives.
class Place {
 public:
  Place() : held_(g_in_flight.fetch_add(1, std::memory_order_acq_rel) < kMaxReadsInFlight) {
    if (!held_) g_in_flight.fetch_sub(1, std::memory_order_acq_rel);
  }
  ~Place() { release(); }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  bool held() const { return held_; }
  void release() {
    if (held_) g_in_flight.fetch_sub(1, std::memory_order_acq_rel);
    held_ = false;
  }

 private:
  bool held_;
};

// Never torn down: its threads hold TLS clients whose TLS library cleans up at exit, which
// may come before a static pool's destructor would join them.
net::thread_pool& read_pool() {
  static net::thread_pool* pool = new net::thread_pool(kMaxReadsInFlight);
  return *pool;
}

vesk_http::Response bare(std::string json) { return vesk_http::json_answer(std::move(json)); }

std::string read_answer(const std::string& address, Chain chain) {
  try {
    auto got = usdc_balance_raw(address, chain);
    return got.ok() ? success_json(*got, chain) : failure_json(got.error());
  } catch (const std::exception& e) {
    return failure_json(std::string("internal: ") + e.what());
  }
}

// The read as an operation on the pool: the job owns what it reads (it may outlive a caller
// that went away) and hands the answer back to the caller's executor. The pool's thread keeps
// nothing of the caller's once the answer is posted, so a server torn down right after it
// answered is never touched again from here.
template <class Token>
auto async_read(std::string address, Chain chain, std::shared_ptr<Place> place, Token&& token) {
  return net::async_initiate<Token, void(std::string)>(
      [](auto handler, std::string address, Chain chain, std::shared_ptr<Place> place) {
        net::post(read_pool(), [handler = std::move(handler), address = std::move(address), chain,
                                place = std::move(place)]() mutable {
          std::string answer = read_answer(address, chain);
          place->release();
          auto home = net::get_associated_executor(handler);
          net::post(home, [handler = std::move(handler), answer = std::move(answer)]() mutable {
            std::move(handler)(std::move(answer));
          });
        });
      },
      token, std::move(address), chain, std::move(place));
}

}  // namespace route_detail
using namespace route_detail;

std::size_t reads_in_flight() { return g_in_flight.load(std::memory_order_acquire); }

net::awaitable<vesk_http::Response> eth_usdc_handler(const vesk_http::Request& request) {
  auto q = vesk_http::extract_query(request.query, {{"address", true}, {"chain", false}});
  if (!q.ok()) co_return vesk_http::query_rejection(q.error());
  std::string address = std::move(*(*q)[0]);
  std::string chain_text = (*q)[1].value_or("");
  auto chain = Chain::parse(chain_text);
  if (!chain)
    co_return bare(failure_json("unsupported chain \"" + chain_text + "\" — try \"ethereum\" or \"polygon\""));

  auto place = std::make_shared<Place>();
  if (!place->held()) co_return bare(failure_json(kBusyText));
  // The blocking calls are made on a pool thread; this coroutine resumes on the connection's
  // executor with the answer.
  std::string answer = co_await async_read(std::move(address), *chain, std::move(place), net::use_awaitable);
  co_return bare(std::move(answer));
}

std::optional<vesk_http::Handler> eth_route(std::string_view name, const AppState&) {
  if (name == "eth_usdc_handler") return vesk_http::Handler([](const vesk_http::Request& r) { return eth_usdc_handler(r); });
  return std::nullopt;
}

}  // namespace ormek_api::eth
