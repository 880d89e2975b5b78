#include "ormek_api/recent_blocks.hpp"

#include <algorithm>

#include "fmt/format.h"
#include "ormek_api/envelope.hpp"
#include "ormek_api/query_record.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_api {

void RecentBlocks::add(const std::vector<RecentBlock>& oldest_first) {
  std::lock_guard lock(mu_);
  for (const RecentBlock& b : oldest_first) {
    while (!blocks_.empty() && blocks_.back().height >= b.height) blocks_.pop_back();
    blocks_.push_back(b);
    if (blocks_.size() > kMax) blocks_.pop_front();
  }
}

std::vector<RecentBlock> RecentBlocks::newest(size_t n) const {
  std::lock_guard lock(mu_);
  n = std::min({n, kMax, blocks_.size()});
  return std::vector<RecentBlock>(blocks_.rbegin(), blocks_.rbegin() + std::ptrdiff_t(n));
}

std::string recent_blocks_json(const std::vector<RecentBlock>& newest_first) {
  std::string out = "[";
  for (const RecentBlock& b : newest_first) {
    if (out.size() > 1) out += ',';
    out += fmt::format(R"({{"height":{},"hash":"{}","proposer":"{}","tx_count":{},"timestamp_ms":{}}})", b.height,
                       vesk_core::hex_encode(b.hash), vesk_core::hex_encode(b.producer), b.tx_count, b.timestamp_ms);
  }
  return out + "]";
}

namespace {
struct RecentQuery {
  std::optional<uint64_t> limit;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<RecentQuery>) {
  using namespace vesk_codec;
  return record<RecentQuery>("RecentQuery",
                             field<&RecentQuery::limit, Optional<U64>>("limit", Presence::OptionalNamed));
}
}  // namespace

vesk_http::Response blocks_recent(const RecentBlocks* blocks, const vesk_http::Request& req) {
  auto q = extract_query_record<RecentQuery>(req);
  if (!q.ok()) return std::move(q).error();
  const size_t n = size_t(std::min<uint64_t>(q->limit.value_or(RecentBlocks::kMax), RecentBlocks::kMax));
  return answer_ok(recent_blocks_json(blocks ? blocks->newest(n) : std::vector<RecentBlock>{}));
}

}  // namespace ormek_api
