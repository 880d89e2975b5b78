// The tags frame reader and the tags-answer classification over any bytes: a frame is
// accepted only when its bytes are exactly what its fields say, and the leaf ranges built
// from its candidates stay inside the epoch, ascending, disjoint and within the size cap.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ormek_api/shielded_ort1.hpp"
#include "ormek_top_wallet/shield_scan.hpp"
#include "vesk_core/bytes.hpp"

namespace scan = ormek_top::shield_scan;
namespace ort1 = ormek_api::shielded::ort1;

namespace {

void check_ranges(const scan::TagFrame& f) {
  std::vector<uint64_t> candidates;
  for (size_t i = 0; i < f.entries.size(); ++i)
    if (f.entries[i].kind != scan::kKindNoEnvelope) candidates.push_back(f.from + i);
  const auto ranges = scan::candidate_ranges(candidates, f.total);
  uint64_t last_end = 0;
  size_t next = 0;
  for (const auto& r : ranges) {
    if (r.from >= r.to || r.to > f.total || r.to - r.from > scan::kMaxRangeLeaves) __builtin_trap();
    if (r.from < last_end || r.from % scan::kBlockLeaves != 0) __builtin_trap();
    last_end = r.to;
    while (next < candidates.size() && candidates[next] < r.to) {
      if (candidates[next] < r.from) __builtin_trap();  // a candidate no range covers
      ++next;
    }
  }
  if (next != candidates.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> body(data, data + size);
  // Ask for the frame's own epoch when it names one, so the deeper checks are reached.
  const uint32_t epoch = size >= 8 ? vesk_core::load_le32(data + ort1::kEpochOffset) : 0;
  auto frame = scan::decode_tag_frame(body, epoch);
  if (frame.ok()) {
    const auto& f = *frame;
    if (size != ort1::body_bytes(f.entries.size()) || f.epoch != epoch) __builtin_trap();
    if (f.from + f.entries.size() > f.total || (f.entries.empty() && f.from < f.total)) __builtin_trap();
    // Every byte was read into a field: writing the fields again gives the input.
    std::vector<uint8_t> again(ort1::kHeaderBytes);
    std::memcpy(again.data(), ort1::kMagic.data(), 4);
    vesk_core::store_le32(again.data() + ort1::kEpochOffset, f.epoch);
    vesk_core::store_le64(again.data() + ort1::kFromOffset, f.from);
    vesk_core::store_le64(again.data() + ort1::kTotalOffset, f.total);
    vesk_core::store_le32(again.data() + ort1::kCountOffset, uint32_t(f.entries.size()));
    for (const auto& e : f.entries) {
      again.push_back(e.kind);
      again.push_back(e.view_tag);
      again.insert(again.end(), e.eph_pk.begin(), e.eph_pk.end());
    }
    if (again != body) __builtin_trap();
    check_ranges(f);
    if (scan::decode_tag_frame(body, epoch + 1).ok()) __builtin_trap();
  }
  scan::Fetched answer{body, size, 200};
  auto tags = scan::read_tags_answer(answer, epoch);
  if (tags.ok() && tags->kind == scan::TagsAnswer::Kind::Frame && !frame.ok()) __builtin_trap();
  if (frame.ok() && !(tags.ok() && tags->kind == scan::TagsAnswer::Kind::Frame)) __builtin_trap();
  answer.status = 404;
  auto other = scan::read_tags_answer(answer, epoch);
  if (!other.ok() || other->kind != scan::TagsAnswer::Kind::Fallback) __builtin_trap();
  return 0;
}
