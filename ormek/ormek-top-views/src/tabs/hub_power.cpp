#include <pthread.h>

#include <bit>
#include <charconv>
#include <cstring>

#include "ormek_top_base/build_info.hpp"
#include "ormek_top_views/mining_ui.hpp"
#include "vesk_http_client/client.hpp"

namespace ormek_top::mining_ui::hub_power {

std::optional<double> scan(std::string_view body) {
  constexpr std::string_view kKey = "\"net_hps\":";
  const auto at = body.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  const auto start = at + kKey.size();
  auto end = start;
  while (end < body.size()) {
    const char c = body[end];
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e') {
      ++end;
    } else {
      break;
    }
  }
  // The run holds no white space, so trimming it leaves it as it is.
  std::string_view run = body.substr(start, end - start);
  // One leading "+" is a sign; a second sign after it is no number.
  if (!run.empty() && run.front() == '+') {
    run.remove_prefix(1);
    if (!run.empty() && (run.front() == '+' || run.front() == '-')) return std::nullopt;
  }
  if (run.empty()) return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(run.data(), run.data() + run.size(), v);
  // Out of the double's range (1e999) is no reading either.
  if (r.ec != std::errc() || r.ptr != run.data() + run.size()) return std::nullopt;
  return v;
}

std::optional<double> fetch(std::string_view base) {
  vesk_http_client::ClientOptions o;
  o.timeout = kTimeout;
  o.connect_timeout = kTimeout;
  o.user_agent = "ormek-top/" + std::string(build_info::version()) + " hub-power";
  o.max_body = kMaxBodyBytes;
  // The hub is the user's own status address, often a node on this computer.
  o.allow_private = true;
  auto client = vesk_http_client::Client::create(o);
  if (!client.ok()) return std::nullopt;
  auto answer = client.value().get(std::string(base) + "/v1/mining/challenge");
  if (!answer.ok() || answer.value().body.size() > kMaxBodyBytes) return std::nullopt;
  return scan(answer.value().body);
}

Fetcher::Fetcher(FetchFn fetch_fn, Clock now, std::chrono::milliseconds period)
    : fetch_(fetch_fn ? std::move(fetch_fn) : FetchFn([](const std::string& b) { return fetch(b); })),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })),
      period_(period) {}

Fetcher::~Fetcher() { stop(); }

void Fetcher::ensure(std::string base) {
  if (started_.exchange(true)) return;
  std::lock_guard<std::mutex> g(thread_mu_);
  {
    std::lock_guard<std::mutex> s(mu_);
    if (stopping_) return;
  }
  try {
    thread_ = std::thread([this, b = std::move(base)]() mutable {
      pthread_setname_np(pthread_self(), "hub-power");
      run(std::move(b));
    });
  } catch (const std::system_error&) {
    // Not started and not tried again: the views show that the hub was not reached.
  }
}

void Fetcher::run(std::string base) {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_) {
    lk.unlock();
    const auto value = fetch_(base);
    lk.lock();
    if (stopping_) break;
    if (value && *value != 0) {
      bits_.store(std::bit_cast<uint64_t>(*value));
      fetched_at_ = now_();
    }
    cv_.wait_for(lk, period_, [this] { return stopping_; });
  }
}

std::optional<std::pair<double, uint64_t>> Fetcher::get() const {
  const uint64_t bits = bits_.load();
  if (bits == 0) return std::nullopt;
  std::optional<Instant> at;
  {
    std::lock_guard<std::mutex> g(mu_);
    at = fetched_at_;
  }
  if (!at) return std::nullopt;
  const auto now = now_();
  const uint64_t age =
      now <= *at ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *at).count());
  return std::pair<double, uint64_t>{std::bit_cast<double>(bits), age};
}

void Fetcher::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  std::lock_guard<std::mutex> g(thread_mu_);
  if (thread_.joinable()) thread_.join();
}

namespace {
Fetcher& process_fetcher() {
  // Never destroyed: the frame loop stops it at exit; a process that does not just ends.
  static Fetcher* f = new Fetcher();
  return *f;
}
}  // namespace

void ensure(std::string base) { process_fetcher().ensure(std::move(base)); }
std::optional<std::pair<double, uint64_t>> get() { return process_fetcher().get(); }
void stop() { process_fetcher().stop(); }

}  // namespace ormek_top::mining_ui::hub_power
