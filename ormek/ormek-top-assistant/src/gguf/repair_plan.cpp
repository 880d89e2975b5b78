// Plan::drop_mtp: the repair of the last block. The kept tensors keep their bytes and the
// fill after them; only their offsets, the tensor count and two counts of the header change.

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <string_view>
#include <utility>

#include "gguf/format.hpp"
#include "ormek_top_assistant/gguf_repair.hpp"

namespace ormek_top::gguf_repair {

using vesk_core::Err;
using vesk_core::Result;
namespace f = format;

namespace {

// The architectures whose MTP block this repair has been proven on.
constexpr std::string_view kRepairArchitectures[] = {"qwen35"};

// For the error text: the names quoted and separated by commas, here ["qwen35"].
std::string accepted_list() {
  std::string out = "[";
  for (size_t i = 0; i < std::size(kRepairArchitectures); ++i) {
    if (i) out += ", ";
    out += fmt::format("\"{}\"", kRepairArchitectures[i]);
  }
  return out + "]";
}

// Low byte first: 0x0102 with width 4 is written as 02 01 00 00. Bits above the width are dropped,
// so the caller must make sure that the value fits.
void put_le(std::vector<uint8_t>& out, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_string(std::vector<uint8_t>& out, std::string_view s) {
  put_le(out, s.size(), 8);
  out.insert(out.end(), s.begin(), s.end());
}

// The largest value each integer type can hold here; 0 for types a count cannot be written in.
uint64_t integer_max(uint32_t type) {
  switch (type) {
    case f::kU8: return 255;
    case f::kI8: return 127;
    case f::kU16: return 65535;
    case f::kI16: return 32767;
    case f::kU32: return 0xFFFFFFFFu;
    case f::kI32: return 0x7FFFFFFFu;
    case f::kU64: return UINT64_MAX;
    case f::kI64: return INT64_MAX;
    default: return 0;
  }
}

// Rewrites one count under its old key and value type, so the entry keeps its length. The check
// comes before the first write, so a refusal adds nothing to out.
Result<void, std::string> put_count_entry(std::vector<uint8_t>& out, const Kv& kv, uint64_t value) {
  const uint64_t max = integer_max(kv.value_type);
  const bool integer = max != 0;
  // The type needs its own test: for a string type max is 0, and a value of 0 would pass the
  // comparison alone.
  if (!integer || value > max) return Err(fmt::format("{} is not an integer key", kv.key));
  put_string(out, kv.key);
  put_le(out, kv.value_type, 4);
  put_le(out, value, f::scalar_width(kv.value_type));
  return {};
}

}  // namespace

// Works on its own copy of the plan and reads no file. On success new_header, segments, dropped
// and total_len describe the repaired copy, while tensors, kvs and block_count still describe the
// source.
Result<Plan, std::string> Plan::drop_mtp(Plan plan) {
  if (std::find(std::begin(kRepairArchitectures), std::end(kRepairArchitectures), plan.arch) ==
      std::end(kRepairArchitectures)) {
    return Err(fmt::format("architecture `{}` — the MTP repair is proven only for {}", plan.arch, accepted_list()));
  }
  if (plan.nextn_predict_layers != 1) {
    return Err(fmt::format("{} MTP layers declared; the repair handles exactly one", plan.nextn_predict_layers));
  }
  // With one block nothing would be left after the drop, and with none there is no last block to
  // name.
  if (plan.block_count <= 1) return Err(std::string("block_count missing or too small"));
  // What inspect guarantees; a plan put together by hand may not hold it.
  const bool consistent =
      plan.alignment != 0 && plan.data_start <= plan.file_len &&
      std::all_of(plan.kvs.begin(), plan.kvs.end(),
                  [&](const Kv& kv) { return kv.start <= kv.end && kv.end <= plan.header.size(); }) &&
      std::all_of(plan.tensors.begin(), plan.tensors.end(),
                  [&](const Tensor& t) { return t.offset <= plan.file_len - plan.data_start; });
  // The subtractions and header slices below rely on these bounds and do not check again.
  if (!consistent) return Err(std::string("the plan does not match its file's header"));
  // The closing dot matters: with a block_count of 4 the prefix is "blk.3.", which does not match
  // "blk.30.".
  const std::string prefix = fmt::format("blk.{}.", plan.block_count - 1);
  const auto is_dropped = [&](const Tensor& t) { return t.name.starts_with(prefix); };

  // Data order, file order among equal offsets; each extent runs to the next tensor (or the
  // end of the file), so it takes the fill after the tensor with it.
  std::vector<size_t> order(plan.tensors.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return plan.tensors[a].offset < plan.tensors[b].offset; });
  const uint64_t data_len = plan.file_len - plan.data_start;
  std::vector<uint64_t> extent(plan.tensors.size(), 0);
  for (size_t i = 0; i < order.size(); ++i) {
    // Offsets 0, 96 and 160 with 200 data bytes give extents 96, 64 and 40. Of two tensors at the
    // same offset, the earlier in the order gets 0.
    const uint64_t end = i + 1 < order.size() ? plan.tensors[order[i + 1]].offset : data_len;
    extent[order[i]] = end - plan.tensors[order[i]].offset;
  }

  std::vector<std::string> dropped;
  for (const Tensor& t : plan.tensors) {
    if (is_dropped(t)) dropped.push_back(t.name);
  }
  if (dropped.empty()) {
    return Err(fmt::format("no tensors named {}* although nextn_predict_layers = 1", prefix));
  }

  std::vector<uint64_t> new_offset(plan.tensors.size(), 0);
  std::vector<Segment> segments;
  uint64_t running = 0;
  for (const size_t i : order) {
    const Tensor& t = plan.tensors[i];
    if (is_dropped(t)) continue;
    // The file's last tensor may have an extent that is not a multiple of the alignment. That does
    // no harm, as nothing is placed after it. In the example above, dropping the middle tensor
    // puts the third at 96 and ends the data at 136.
    if (running % plan.alignment != 0) return Err(fmt::format("tensor {} would land unaligned", t.name));
    new_offset[i] = running;
    // Segment offsets count from the start of the source file, new_offset from the start of the
    // new data. Both follow data order, so the segments can be copied one after another.
    segments.push_back({plan.data_start + t.offset, extent[i]});
    running += extent[i];
  }

  auto header = std::make_shared<std::vector<uint8_t>>();
  std::vector<uint8_t>& h = *header;
  h.insert(h.end(), f::kMagic.begin(), f::kMagic.end());
  put_le(h, plan.version, 4);
  put_le(h, plan.tensors.size() - dropped.size(), 8);
  // The entry count stays, because both changed keys are rewritten, not removed.
  put_le(h, plan.kvs.size(), 8);
  const std::string block_key = plan.arch + ".block_count";
  const std::string nextn_key = plan.arch + ".nextn_predict_layers";
  for (const Kv& kv : plan.kvs) {
    if (kv.key == block_key) {
      VESK_TRY_VOID(put_count_entry(h, kv, plan.block_count - 1));
    } else if (kv.key == nextn_key) {
      VESK_TRY_VOID(put_count_entry(h, kv, 0));
    } else {
      h.insert(h.end(), plan.header.begin() + static_cast<ptrdiff_t>(kv.start),
               plan.header.begin() + static_cast<ptrdiff_t>(kv.end));
    }
  }
  // The infos keep their file order, though the offsets were worked out in data order; new_offset
  // is indexed by file order to join the two.
  for (size_t i = 0; i < plan.tensors.size(); ++i) {
    const Tensor& t = plan.tensors[i];
    if (is_dropped(t)) continue;
    put_string(h, t.name);
    put_le(h, t.dims.size(), 4);
    for (const uint64_t d : t.dims) put_le(h, d, 8);
    put_le(h, t.tensor_type, 4);
    put_le(h, new_offset[i], 8);
  }
  // Rounds up to the alignment: with 32, 1001 bytes become 1024 and 1024 stay. The new data start
  // is therefore the header's size.
  h.resize((h.size() + plan.alignment - 1) / plan.alignment * plan.alignment, 0);

  plan.total_len = h.size() + running;
  plan.new_header = std::move(header);
  plan.segments = std::move(segments);
  plan.dropped = std::move(dropped);
  return plan;
}

}  // namespace ormek_top::gguf_repair
