// libFuzzer: any bytes as a run of gossip payloads (split at each "\n--\n"). The drain
// takes at most 512 messages and makes at most 48 ingest calls; a record frame's height
// is its frame's; the announced height is the highest any payload named; the target
// rule only ever raises and stays within its bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "ormek_top_sync/block_sync/gossip.hpp"

namespace g = ormek_top_sync::block_sync::gossip;
namespace v = ormek_top_sync::block_sync::verify;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::deque<vesk_core::Bytes> q;
  const uint8_t sep[4] = {'\n', '-', '-', '\n'};
  size_t start = 0;
  for (size_t i = 0; i + 4 <= size; ++i) {
    if (std::memcmp(data + i, sep, 4) == 0) {
      q.emplace_back(data + start, data + i);
      start = i + 4;
      i += 3;
    }
  }
  q.emplace_back(data + start, data + size);
  uint64_t highest = 0;
  for (const auto& p : q) {
    const auto in = g::read_gossip_payload(p);
    if (in.kind == g::Intake::Kind::Record) {
      if (p.size() < 10 || p[0] != 0xB5 || (p[1] != 1 && p[1] != 2)) std::abort();
    }
    if (in.kind == g::Intake::Kind::Drop && in.height) std::abort();
    if (in.height && *in.height > highest) highest = *in.height;
  }
  const size_t n = q.size();
  size_t calls = 0;
  g::GossipSink sink{[&](vesk_core::ByteSpan) { return ++calls, false; },
                     [&](const vesk_codec::JsonValue&) { return ++calls, false; }};
  auto pass = g::drain_gossip(
      [&]() -> std::optional<std::pair<std::string, vesk_core::Bytes>> {
        if (q.empty()) return std::nullopt;
        auto b = std::move(q.front());
        q.pop_front();
        return std::pair{std::string("t"), std::move(b)};
      },
      sink);
  if (pass.taken != std::min<size_t>(n, g::kMaxMessagesPerPass) || calls != pass.ingests ||
      pass.ingests > g::kMaxIngestsPerPass)
    std::abort();
  if (n <= g::kMaxMessagesPerPass && pass.announced != highest) std::abort();
  uint64_t tip = size > 8 ? data[1] * 1000ull : 0;
  const uint64_t oracle = size > 8 ? data[2] * 700ull : 0;
  const uint64_t before = tip;
  v::raise_network_tip(tip, oracle, pass.announced);
  if (tip < before) std::abort();
  if (tip != before && (tip != pass.announced || (oracle && tip > oracle + 65'536) ||
                        (!oracle && before && tip > before + 2'000'000)))
    std::abort();
  return 0;
}
