// A feed document of any text through the feed fetch (decode, conversion, row and text
// caps) and the tip check of what it states: never a crash, bounded results, and the tip
// check ok only when the stated hash is the rebuilt fingerprint.
#include <cstdint>
#include <string>
#include <string_view>

#include "ormek_top_views/feed.hpp"

namespace feed = ormek_top::feed;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  feed::Sources s;
  s.get = [&](const std::string&, std::chrono::milliseconds) {
    return vesk_core::Result<ormek_top::top_core::SharedAnswer, std::string>(ormek_top::top_core::SharedAnswer{200, body});
  };
  s.api_status = [](const std::string&) { return std::optional<ormek_top::NodeStatus>(); };
  s.eclipse = [](uint64_t, bool) { return feed::Eclipse{}; };
  s.now_unix = [] { return uint64_t{1}; };
  auto reading = feed::fetch_feed("http://f/", s);
  if (reading) {
    if (reading->blocks.size() > feed::kMaxRows) __builtin_trap();
    if (reading->status.producer.size() > feed::kMaxKeptText) __builtin_trap();
    if (reading->status.native_supply > static_cast<unsigned __int128>(21'000'000) * 10'000'000'000ull) __builtin_trap();
    if (reading->status.tip) {
      const auto v = feed::verify_tip(*reading->status.tip);
      if (v.ok != v.matches) __builtin_trap();
      if (v.fingerprint.size() != 64) __builtin_trap();
    }
  } else if (feed::last_feed_err().size() > feed::kMaxKeptText) {
    __builtin_trap();
  }
  (void)feed::supply_from_text(body);
  return 0;
}
