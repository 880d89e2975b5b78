// The five answers a status poll reads, applied to the status cells from any bytes. The first
// byte says which answers arrived (bit i: answer i) and whether the settled list starts near
// its cap (bit 7); the rest is split at NUL bytes into integrity, topology, certificate,
// queue and recent. Checks: a poll without a JSON integrity answer changes nothing; one with
// it leaves phase 1 or 2; the settled list stays within its cap, its top never falls and its
// top block is found; a kept queue is a JSON object with "in_flight".
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "ormek_top_host/own_node.hpp"

namespace on = ormek_top::own_node;
namespace st = ormek_top::own_node::status;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned mask = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::optional<std::string> answers[5];
  for (int i = 0; i < 5; ++i) {
    const size_t cut = i == 4 ? std::string_view::npos : rest.find('\0');
    const std::string_view piece = rest.substr(0, cut);
    if (mask & (1u << i)) answers[i] = std::string(piece);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
  }

  st::reset_for_tests();
  if (mask & 0x80) {
    std::array<uint8_t, 32> h{};
    for (uint64_t i = 1; i + 16 <= on::status::kSettledCap; ++i) {
      h[0] = static_cast<uint8_t>(i);
      st::push_settled(i, h);
    }
  }
  const uint64_t top_before = st::settled_top();
  const size_t count_before = st::settled_count();
  const uint8_t phase_before = st::phase();

  const bool ok = on::apply_poll_answers("http://127.0.0.1:1", answers[0], answers[1], answers[2], answers[3],
                                         answers[4]);
  if (!ok) {
    if (st::phase() != phase_before || st::settled_count() != count_before || !st::polled_api().empty())
      __builtin_trap();
    return 0;
  }
  if (st::phase() != 1 && st::phase() != 2) __builtin_trap();
  if (st::polled_api() != "http://127.0.0.1:1") __builtin_trap();
  if (st::settled_count() > on::status::kSettledCap) __builtin_trap();
  if (st::settled_top() < top_before) __builtin_trap();
  if (st::settled_count() > 0 && !st::settled_hash_at(st::settled_top())) __builtin_trap();
  if (!answers[4] && st::settled_count() != count_before) __builtin_trap();
  if (auto q = st::queue()) {
    boost::system::error_code ec;
    const auto v = boost::json::parse(*q, ec);
    if (ec || !v.is_object() || !v.as_object().contains("in_flight")) __builtin_trap();
  }
  return 0;
}
