// The wallet tool (a new wallet for this node, its words and secret never shown) and the
// mining wallet's balance cell with its two threads: a 30 s poll and the node's balance
// event stream, reopened with a back-off.

#include <fmt/format.h>

#include <atomic>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tools/detail.hpp"
#include "ormek_top_assistant/dashboard.hpp"
#include "ormek_top_base/base.hpp"
#include "ormek_top_wallet/wallet.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_http_client/client.hpp"
#include "runtime/detail.hpp"

namespace ormek_top::ai_tools {

namespace hc = vesk_http_client;
using vesk_core::Err;

namespace {

constexpr std::string_view kNativeToken = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr auto kPollEvery = std::chrono::seconds(30);
constexpr auto kFirstDelay = std::chrono::seconds(2);
constexpr auto kMaxDelay = std::chrono::seconds(60);
constexpr auto kCheckAfter = std::chrono::seconds(14);

std::atomic<bool> g_present{false};
std::atomic<uint64_t> g_units{0};

std::string base_without_slash(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string read_base() { return base_without_slash(ormek_top_assistant::dashboard().wallet_node()); }

std::optional<uint64_t> decimal_u64(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return n;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

[[noreturn]] void poll_forever() {
  while (true) {
    const std::string wallet = ormek_top_assistant::dashboard().mining_address();
    if (is_wallet(wallet)) {
      if (auto a = get(read_base(), "/v1/balance?wallet=" + wallet)) {
        const JsonValue* d = vesk_codec::member_of(*a, "data");
        const JsonValue* b = d ? vesk_codec::member_of(*d, "balance") : nullptr;
        if (b && b->kind == JsonValue::Kind::String)
          if (auto n = decimal_u64(b->text)) store_balance(*n);
      }
    }
    std::this_thread::sleep_for(kPollEvery);
  }
}

}  // namespace

// The wallet owns the making of this node's wallet; the tool hands it on.
std::string wallet_seed_path() { return interfaces::wallet().wallet_seed_path(); }

vesk_core::Result<std::pair<std::string, std::string>, std::string> create_wallet() {
  return interfaces::wallet().create_wallet();
}

void store_balance(uint64_t base_units) {
  g_units.store(base_units, std::memory_order_relaxed);
  g_present.store(true, std::memory_order_release);
}

std::optional<unsigned __int128> polled_balance() {
  if (!g_present.load(std::memory_order_acquire)) return std::nullopt;
  return static_cast<unsigned __int128>(g_units.load(std::memory_order_relaxed));
}

std::optional<uint64_t> pushed_balance(const JsonValue& event) {
  const JsonValue* b = vesk_codec::member_of(event, "balance");
  if (!b || b->kind != JsonValue::Kind::String) return std::nullopt;
  return decimal_u64(b->text);
}

void start_balance_poller() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      std::thread(poll_forever).detach();
      std::thread([] { detail::balance_stream_with(detail::real_balance_deps()); }).detach();
    } catch (const std::system_error&) {
      // Without its threads the cell stays empty and the dashboard shows no live balance.
    }
  });
}

namespace detail {

BalanceStreamDeps real_balance_deps() {
  BalanceStreamDeps d;
  d.base = read_base;
  d.wallet = [] { return ormek_top_assistant::dashboard().mining_address(); };
  d.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  d.now = [] { return std::chrono::steady_clock::now(); };
  d.keep_going = [] { return true; };
  return d;
}

void balance_stream_with(const BalanceStreamDeps& deps) {
  hc::ClientOptions o;
  o.timeout = std::chrono::milliseconds(0);
  o.connect_timeout = std::chrono::seconds(10);
  o.allow_private = true;  // the node the dashboard reads is often this machine's own
  o.max_line = 1u << 20;
  auto client = hc::Client::create(std::move(o));
  if (!client) return;
  std::chrono::milliseconds delay = kFirstDelay;
  while (true) {
    const std::string base = deps.base();
    const std::string wallet = deps.wallet();
    if (is_wallet(wallet)) {
      auto checked_at = deps.now();
      auto r = client->get_lines(fmt::format("{}/v1/events?kinds=balance&wallet={}", base, wallet),
                                 {{"Accept", "text/event-stream"}}, [&](std::string_view line) {
                                   if (line.substr(0, 5) == "data:") {
                                     auto ev = vesk_moe::detail::parse_json(vesk_moe::detail::utrim(line.substr(5)));
                                     if (ev) {
                                       const JsonValue* kind = vesk_codec::member_of(*ev, "kind");
                                       const JsonValue* w = vesk_codec::member_of(*ev, "wallet");
                                       const JsonValue* token = vesk_codec::member_of(*ev, "token");
                                       const auto n = pushed_balance(*ev);
                                       if (kind && kind->kind == JsonValue::Kind::String && kind->text == "balance" &&
                                           w && w->kind == JsonValue::Kind::String &&
                                           same_ignoring_case(w->text, wallet) && token &&
                                           token->kind == JsonValue::Kind::String && token->text == kNativeToken && n)
                                         store_balance(*n);
                                     }
                                   }
                                   const auto now = deps.now();
                                   if (std::chrono::duration_cast<std::chrono::seconds>(now - checked_at) > kCheckAfter) {
                                     checked_at = now;
                                     if (deps.wallet() != wallet || deps.base() != base) return false;
                                   }
                                   return true;
                                 });
      if (r && r->end != hc::LinesEnd::not_read) delay = kFirstDelay;
    }
    deps.sleep(delay);
    if (!deps.keep_going()) return;
    delay = std::min<std::chrono::milliseconds>(delay * 2, kMaxDelay);
  }
}

void reset_balance_for_tests() {
  g_present.store(false);
  g_units.store(0);
}

}  // namespace detail

}  // namespace ormek_top::ai_tools
