#include "ormek_api/streams.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ormek_api/handlers.hpp"
#include "ormek_api/height.hpp"
#include "ormek_api/json_text.hpp"
#include "ormek_state/ledger.hpp"
#include "vesk_http/answer.hpp"
#include "vesk_http/query.hpp"
#include "vesk_http/sse.hpp"

namespace ormek_api {

namespace net = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Item = events::Receiver::Item;

namespace {

// A one-token channel: publishers poke it from any thread; the reader waits on it.
class ChannelWaker final : public events::Waker {
 public:
  explicit ChannelWaker(net::any_io_executor ex) : ch(ex, 1) {}
  void wake() override { ch.try_send(boost::system::error_code{}); }
  net::experimental::concurrent_channel<void(boost::system::error_code)> ch;
};

// Raises the stream writer's signal when the bus has something for the stream.
class SignalWaker final : public events::Waker {
 public:
  explicit SignalWaker(std::shared_ptr<vesk_http::FrameSignal> s) : signal_(std::move(s)) {}
  void wake() override { signal_->raise(); }

 private:
  std::shared_ptr<vesk_http::FrameSignal> signal_;
};

}  // namespace

net::awaitable<Item> next_item(events::Receiver& rx, std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto ex = co_await net::this_coro::executor;
  if (!rx.waker) rx.waker = std::make_shared<ChannelWaker>(ex);
  auto waker = std::static_pointer_cast<ChannelWaker>(rx.waker);
  for (;;) {
    Item item = rx.try_recv_or_arm(waker);
    if (item.kind != Item::Kind::Empty) co_return item;
    if (!deadline) {
      co_await waker->ch.async_receive(net::use_awaitable);
      continue;
    }
    if (std::chrono::steady_clock::now() >= *deadline) co_return item;
    net::steady_timer timer(ex, *deadline);
    auto won = co_await (waker->ch.async_receive(net::use_awaitable) || timer.async_wait(net::use_awaitable));
    if (won.index() == 1) co_return rx.try_recv();
  }
}

bool StreamFilter::wants_state() const {
  if (!kinds) return wallet.has_value();
  bool note = false, balance = false;
  for (const auto& k : *kinds) {
    note = note || k == "note";
    balance = balance || k == "balance";
  }
  return note || (balance && wallet);
}

namespace {

std::optional<std::string> hex_filter(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto v = hex32(*text);
  if (!v) return std::nullopt;
  return hex_lower(*v);
}

std::string trim_lower(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

}  // namespace

vesk_core::Result<uint64_t, std::string> parse_u64_field(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return vesk_core::Err(std::string("invalid digit found in string"));
  }
  if (text.empty()) return vesk_core::Err(std::string("cannot parse integer from empty string"));
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return vesk_core::Err(std::string("invalid digit found in string"));
    uint64_t d = uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return vesk_core::Err(std::string("number too large to fit in target type"));
    v = v * 10 + d;
  }
  return v;
}

StreamFilter stream_filter(const std::optional<std::string>& wallet, const std::optional<std::string>& kinds,
                           const std::optional<std::string>& tx) {
  StreamFilter f;
  f.tx = hex_filter(tx);
  f.wallet = hex_filter(wallet);
  if (kinds) {
    f.kinds.emplace();
    std::string_view rest = *kinds;
    for (;;) {
      size_t comma = rest.find(',');
      std::string piece = trim_lower(rest.substr(0, comma));
      if (!piece.empty()) f.kinds->push_back(std::move(piece));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return f;
}

namespace {

// One open stream: its receiver, its filter, the snapshot still to send, and its share
// of the bus's state_streams count, given back when the client goes away.
class BusStream final : public vesk_http::EventStream {
 public:
  BusStream(std::shared_ptr<events::EventBus> bus, events::Receiver rx, StreamFilter filter,
            std::optional<std::string> snapshot)
      : bus_(std::move(bus)), rx_(std::move(rx)), filter_(std::move(filter)), snapshot_(std::move(snapshot)) {
    if (filter_.wants_state()) {
      counted_ = true;
      bus_->state_streams.fetch_add(1);
    }
  }
  ~BusStream() override {
    if (counted_) bus_->state_streams.fetch_sub(1);
    // The signal's waker is not the receiver's own, so it is taken back here.
    if (waker_) rx_.disarm(waker_);
  }

  net::awaitable<std::optional<std::string>> next_frame() override {
    if (snapshot_) co_return std::exchange(snapshot_, std::nullopt);
    for (;;) {
      Item item = co_await next_item(rx_, std::nullopt);
      if (item.kind == Item::Kind::Closed || item.kind == Item::Kind::Empty) co_return std::nullopt;
      if (wanted(item)) co_return frame_of(item);
    }
  }

  bool watch(std::shared_ptr<vesk_http::FrameSignal> signal) override {
    waker_ = std::make_shared<SignalWaker>(std::move(signal));
    return true;
  }

  Poll poll(std::vector<std::shared_ptr<const std::string>>& out, size_t max) override {
    const size_t before = out.size();
    if (snapshot_ && out.size() < max) {
      out.push_back(std::make_shared<const std::string>(std::move(*snapshot_)));
      snapshot_.reset();
    }
    // One scratch list per thread, not per stream: a poll never waits, so two streams
    // never share it at once.
    thread_local std::vector<Item> items;
    for (;;) {
      if (out.size() >= max) return Poll::ready;
      size_t want = max - out.size();
      items.clear();
      rx_.try_recv_many(items, want);
      bool drained = items.size() < want;
      for (auto& item : items) take(item, out);
      items.clear();  // no event is held past the call
      if (!drained) continue;
      if (out.size() > before) return Poll::ready;
      Item item = rx_.try_recv_or_arm(waker_);
      if (item.kind == Item::Kind::Empty) return Poll::waiting;
      if (item.kind == Item::Kind::Closed) return Poll::ended;
      take(item, out);  // published between the two looks
    }
  }

 private:
  // A lag notice, or an event the filter takes.
  bool wanted(const Item& item) const {
    if (item.kind == Item::Kind::Lagged) return true;
    return item.kind == Item::Kind::Event &&
           events::stream_wants(filter_.kinds, filter_.tx, filter_.wallet, item.event->event);
  }
  void take(Item& item, std::vector<std::shared_ptr<const std::string>>& out) const {
    if (!wanted(item)) return;
    if (item.kind == Item::Kind::Event && item.frame)
      out.push_back(std::move(item.frame));
    else
      out.push_back(std::make_shared<const std::string>(frame_of(item)));
  }
  static std::string frame_of(const Item& item) {
    if (item.kind == Item::Kind::Lagged)
      return vesk_http::sse_frame("lagged", std::nullopt, "{\"missed\":" + std::to_string(item.missed) + "}");
    return item.frame ? *item.frame : events::sequenced_frame(*item.event);
  }

  std::shared_ptr<events::EventBus> bus_;
  events::Receiver rx_;
  StreamFilter filter_;
  std::optional<std::string> snapshot_;
  std::shared_ptr<events::Waker> waker_;  // raises the server's signal; set by watch()
  bool counted_ = false;
};

}  // namespace

net::awaitable<vesk_http::Response> events_stream(AppState state, const vesk_http::Request& req) {
  auto q = vesk_http::extract_query(req.query, {{"wallet"}, {"kinds"}, {"tx"}});
  if (!q.ok()) co_return vesk_http::query_rejection(q.error());
  StreamFilter filter = stream_filter((*q)[0], (*q)[1], (*q)[2]);
  // Subscribe before reading the snapshot, so a change published after the read follows it.
  events::Receiver rx = state.events->subscribe();
  std::optional<std::string> snapshot;
  if (filter.wallet) {
    auto w = hex32(*filter.wallet);
    events::Event e;
    e.kind = events::Event::Kind::Balance;
    e.wallet = *filter.wallet;
    e.token = std::string(64, '0');
    e.balance = u128_decimal(state.state->load()->balance_of(*w, Hash32{}));
    uint64_t h = height::get();
    e.height = h == height::UNSET ? 0 : h;
    e.ts_ms = now_ms();
    if (events::stream_wants(filter.kinds, filter.tx, filter.wallet, e))
      snapshot = vesk_http::sse_frame("balance", std::nullopt, events::sequenced_json(events::Sequenced{0, std::move(e)}));
  }
  co_return vesk_http::sse_response(
      std::make_shared<BusStream>(state.events, std::move(rx), std::move(filter), std::move(snapshot)));
}

net::awaitable<vesk_http::Response> tx_wait(AppState state, const vesk_http::Request& req) {
  auto q = vesk_http::extract_query(req.query, {{"timeout_ms"}});
  if (!q.ok()) co_return vesk_http::query_rejection(q.error());
  std::optional<uint64_t> timeout;
  if ((*q)[0]) {
    auto parsed = parse_u64_field(*(*q)[0]);
    if (!parsed.ok()) co_return vesk_http::query_rejection(parsed.error());
    timeout = *parsed;
  }
  auto id = hex32(req.param("hash"));
  if (!id) co_return answer_err("hash must be 64-hex");
  std::string id_hex = hex_lower(*id);
  auto start = std::chrono::steady_clock::now();
  events::Receiver rx = state.events->subscribe();
  TxStatusResponse st = tx_status_of(state, *id, id_hex);
  uint64_t wait_ms = timeout ? std::min(*timeout, WAIT_MAX_MS) : WAIT_DEFAULT_MS;
  if (!st.terminal()) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (bool done = false; !done;) {
      Item item = co_await next_item(rx, deadline);
      switch (item.kind) {
        case Item::Kind::Empty:
        case Item::Kind::Closed:
          done = true;
          break;
        case Item::Kind::Lagged:
          st = tx_status_of(state, *id, id_hex);
          done = st.terminal();
          break;
        case Item::Kind::Event: {
          const auto& ev = item.event->event;
          if (ev.kind == events::Event::Kind::Tx && ev.tx_hash == id_hex &&
              (ev.status == "applied" || ev.status == "rejected")) {
            st = tx_status_of(state, *id, id_hex);
            done = true;
          }
          break;
        }
      }
    }
    if (!st.terminal()) st = tx_status_of(state, *id, id_hex);
  }
  uint64_t waited = uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  JsonObject o;
  o.str("tx_hash", st.tx_hash).str("status", st.status);
  if (st.reason) o.str("reason", *st.reason);
  o.boolean("terminal", st.terminal()).u64("waited_ms", waited);
  if (auto h = certified_height(state)) o.u64("certified_height", *h);
  co_return answer_ok(o.done());
}

net::awaitable<vesk_http::Response> submit_transaction(AppState state, const vesk_http::Request& req) {
  auto checked = submit_checks(state, req);
  if (auto* early = std::get_if<vesk_http::Response>(&checked)) co_return std::move(*early);
  auto& c = std::get<SubmitChecked>(checked);
  if (!state.mempool) co_return submit_answer(c.id_hex, MempoolPort::Kept::refused);
  // The answer may come from the journal's writer thread: it is sent into a channel that
  // this coroutine reads on its own executor (and that outlives a cancelled wait).
  using KeptChannel = net::experimental::concurrent_channel<void(boost::system::error_code, MempoolPort::Kept)>;
  auto ch = std::make_shared<KeptChannel>(co_await net::this_coro::executor, 1);
  state.mempool->ingest_kept(std::move(c.tx),
                             [ch](MempoolPort::Kept kept) { (void)ch->try_send(boost::system::error_code{}, kept); });
  const auto kept = co_await ch->async_receive(net::use_awaitable);
  co_return submit_answer(c.id_hex, kept);
}

net::awaitable<vesk_http::Response> webhook_register(AppState state, const vesk_http::Request& req) {
  // Name resolution blocks; it runs off the connection's thread, which is resumed after.
  // (A bare post to the pool would resume this coroutine on its own executor before the
  // call, so the work goes to the pool as a coroutine of its own.)
  static net::thread_pool resolve_pool(4);
  co_return co_await net::co_spawn(
      resolve_pool,
      [&state, &req]() -> net::awaitable<vesk_http::Response> { co_return webhook_register_now(state, req); },
      net::use_awaitable);
}

}  // namespace ormek_api
