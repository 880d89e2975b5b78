// The handlers that wait on the event bus: the server-sent event stream and the
// transaction long poll, and the one asynchronous bus read both use.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ormek_api/app_state.hpp"
#include "ormek_api/events.hpp"
#include "vesk_core/result.hpp"
#include "vesk_http/http.hpp"

namespace ormek_api {

// Longest and default wait of the transaction long poll, in milliseconds.
inline constexpr uint64_t WAIT_MAX_MS = 25'000;
inline constexpr uint64_t WAIT_DEFAULT_MS = 20'000;

// The next item of `rx`, waiting until `deadline` (Empty when it passes) or for ever.
// Cancelling the wait consumes nothing.
boost::asio::awaitable<events::Receiver::Item> next_item(
    events::Receiver& rx, std::optional<std::chrono::steady_clock::time_point> deadline);

// A decimal u64 from a query value (optional "+"), with the query decoder's texts.
vesk_core::Result<uint64_t, std::string> parse_u64_field(std::string_view text);

// The stream's filter from its query values.
struct StreamFilter {
  std::optional<std::vector<std::string>> kinds;
  std::optional<std::string> tx;
  std::optional<std::string> wallet;
  // Whether the stream may receive balance or note events (it then counts in
  // EventBus::state_streams).
  bool wants_state() const;
};
StreamFilter stream_filter(const std::optional<std::string>& wallet, const std::optional<std::string>& kinds,
                           const std::optional<std::string>& tx);

// GET /v1/events: the server-sent event stream.
boost::asio::awaitable<vesk_http::Response> events_stream(AppState state, const vesk_http::Request& req);
// POST /v1/webhooks: the registration runs on a small blocking pool (host resolution).
boost::asio::awaitable<vesk_http::Response> webhook_register(AppState state, const vesk_http::Request& req);
// GET /v1/transactions/:hash/wait: the long poll.
boost::asio::awaitable<vesk_http::Response> tx_wait(AppState state, const vesk_http::Request& req);
// POST /v1/transactions: answers once the mempool (and the node's journal behind it) has
// settled what became of the transaction, without holding the connection's thread.
boost::asio::awaitable<vesk_http::Response> submit_transaction(AppState state, const vesk_http::Request& req);

}  // namespace ormek_api
