// Plan::inspect: the header reader. Every field goes through one reading position that
// counts the bytes consumed, so the header length and each entry's extent come from it.

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "gguf_format.hpp"
#include "gguf_source.hpp"
#include "ormek_top/gguf_repair.hpp"
#include "ormek_top_base/utf8.hpp"

namespace ormek_top::gguf_repair {

using vesk_core::Err;
using vesk_core::Result;
namespace f = format;

namespace {

constexpr size_t kInspectBuffer = size_t{1} << 20;

// Where reading stands in the source (`pos`: bytes taken so far).
class Pos {
 public:
  Pos(SourceFile& file, uint64_t file_len) : file_(file), file_len_(file_len) {}
  uint64_t pos() const { return pos_; }

  Result<std::vector<uint8_t>, std::string> take_vec(uint64_t n) {
    if (n > f::kMaxFieldBytes) return Err(fmt::format("a {}-byte field is not a GGUF header field", n));
    // Never allocate for bytes the file does not have.
    if (pos_ > file_len_ || file_len_ - pos_ < n) return Err(std::string(kEndOfFile));
    std::vector<uint8_t> out(static_cast<size_t>(n));
    VESK_TRY_VOID(file_.read_exact(out));
    pos_ += n;
    return out;
  }

  template <size_t N>
  Result<std::array<uint8_t, N>, std::string> take_array() {
    std::array<uint8_t, N> out{};
    VESK_TRY_VOID(file_.read_exact(out));
    pos_ += N;
    return out;
  }

  Result<uint32_t, std::string> u32() {
    const auto b = VESK_TRY(take_array<4>());
    return static_cast<uint32_t>(little_endian(b.data(), 4));
  }
  Result<uint64_t, std::string> u64() {
    const auto b = VESK_TRY(take_array<8>());
    return little_endian(b.data(), 8);
  }

  Result<std::string, std::string> string() {
    const uint64_t len = VESK_TRY(u64());
    const auto bytes = VESK_TRY(take_vec(len));
    std::string s(bytes.begin(), bytes.end());
    if (!valid_utf8(s)) return Err(std::string("a GGUF key or name is not UTF-8"));
    return s;
  }

  // Consumes n bytes unread. Nothing past the header's limit is walked: a skip that would
  // reach beyond it fails at once rather than reading through gigabytes of a bad file.
  Result<void, std::string> skip(uint64_t n) {
    if (n > f::kMaxHeaderBytes || pos_ + n > f::kMaxHeaderBytes) return Err(std::string("GGUF header too large"));
    VESK_TRY_VOID(file_.skip(n, file_len_));
    pos_ += n;
    return {};
  }

  static uint64_t little_endian(const uint8_t* p, size_t width) {
    uint64_t v = 0;
    for (size_t i = width; i-- > 0;) v = (v << 8) | p[i];
    return v;
  }

 private:
  SourceFile& file_;
  uint64_t file_len_;
  uint64_t pos_ = 0;
};

// Consumes one value of `type` at nesting `depth` (arrays, and types the format lacks).
Result<void, std::string> skip_value(Pos& p, uint32_t type, int depth) {
  if (depth >= f::kMaxDepth) return Err(std::string("GGUF arrays nested too deep"));
  if (type > f::kMaxValueType) return Err(fmt::format("unknown GGUF value type {}", type));
  if (const size_t w = f::scalar_width(type); w != 0) return p.skip(w);
  if (type == f::kString) {
    const uint64_t len = VESK_TRY(p.u64());
    return p.skip(len);
  }
  const uint32_t elem = VESK_TRY(p.u32());
  const uint64_t count = VESK_TRY(p.u64());
  if (const size_t w = f::scalar_width(elem); w != 0) {
    if (count > std::numeric_limits<uint64_t>::max() / w) return Err(std::string("GGUF array too large"));
    return p.skip(count * w);
  }
  // Every element walked here consumes at least 8 bytes or fails, so the header limit
  // bounds this loop.
  for (uint64_t i = 0; i < count; ++i) VESK_TRY_VOID(skip_value(p, elem, depth + 1));
  return {};
}

// An integer field's value, when it is zero or more.
std::optional<uint64_t> int_value(uint32_t type, const std::vector<uint8_t>& bytes) {
  const size_t w = f::scalar_width(type);
  if (w == 0 || bytes.size() != w) return std::nullopt;
  const uint64_t raw = Pos::little_endian(bytes.data(), w);
  switch (type) {
    case f::kU8: case f::kU16: case f::kU32: case f::kU64:
      return raw;
    case f::kI8: case f::kI16: case f::kI32: case f::kI64: {
      const uint64_t sign = uint64_t{1} << (w * 8 - 1);
      if (raw & sign) return std::nullopt;
      return raw;
    }
    default:
      return std::nullopt;
  }
}

bool is_power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

std::optional<uint64_t> first_number(const std::vector<Kv>& kvs, const std::string& key) {
  for (const Kv& kv : kvs) {
    if (kv.key == key) return kv.number;
  }
  return std::nullopt;
}

Result<void, std::string> read_entries(Pos& p, uint64_t count, Plan& plan) {
  for (uint64_t i = 0; i < count; ++i) {
    Kv kv;
    kv.start = p.pos();
    kv.key = VESK_TRY(p.string());
    kv.value_type = VESK_TRY(p.u32());
    std::optional<std::string> text;
    if (const size_t w = f::scalar_width(kv.value_type); w != 0) {
      kv.number = int_value(kv.value_type, VESK_TRY(p.take_vec(w)));
    } else if (kv.value_type == f::kString) {
      text = VESK_TRY(p.string());
    } else {
      VESK_TRY_VOID(skip_value(p, kv.value_type, 0));
    }
    if (kv.key == f::kAlignmentKey) {
      if (!kv.number || *kv.number > f::kMaxAlignment || !is_power_of_two(*kv.number)) {
        return Err(std::string("bad general.alignment"));
      }
      plan.alignment = *kv.number;
    } else if (kv.key == f::kArchitectureKey) {
      plan.arch = text ? std::move(*text) : std::string();
    }
    kv.end = p.pos();
    plan.kvs.push_back(std::move(kv));
    if (p.pos() > f::kMaxHeaderBytes) return Err(std::string("GGUF header too large"));
  }
  return {};
}

Result<void, std::string> read_tensor_infos(Pos& p, uint64_t count, Plan& plan) {
  for (uint64_t i = 0; i < count; ++i) {
    Tensor t;
    t.name = VESK_TRY(p.string());
    const uint32_t n_dims = VESK_TRY(p.u32());
    if (n_dims > f::kMaxDims) return Err(fmt::format("tensor {} has {} dimensions", t.name, n_dims));
    t.dims.reserve(n_dims);
    for (uint32_t d = 0; d < n_dims; ++d) t.dims.push_back(VESK_TRY(p.u64()));
    t.tensor_type = VESK_TRY(p.u32());
    t.offset = VESK_TRY(p.u64());
    plan.tensors.push_back(std::move(t));
    if (p.pos() > f::kMaxHeaderBytes) return Err(std::string("GGUF header too large"));
  }
  return {};
}

Result<Plan, std::string> inspect_unlabelled(const std::string& path) {
  Plan plan;
  plan.path = path;
  auto file = VESK_TRY(SourceFile::open(path, kInspectBuffer));
  plan.file_len = VESK_TRY(file.size());
  Pos p(file, plan.file_len);

  const auto magic = VESK_TRY(p.take_array<4>());
  if (std::memcmp(magic.data(), f::kMagic.data(), magic.size()) != 0) {
    return Err(std::string("not a GGUF file (bad magic)"));
  }
  const uint32_t version = VESK_TRY(p.u32());
  if (version != f::kVersion) return Err(fmt::format("GGUF version {}; only version 3 is supported", version));
  const uint64_t n_tensors = VESK_TRY(p.u64());
  const uint64_t n_kvs = VESK_TRY(p.u64());
  if (n_tensors > f::kMaxTableEntries || n_kvs > f::kMaxTableEntries) {
    return Err(std::string("implausible GGUF table sizes"));
  }

  plan.alignment = f::kDefaultAlignment;
  VESK_TRY_VOID(read_entries(p, n_kvs, plan));
  VESK_TRY_VOID(read_tensor_infos(p, n_tensors, plan));
  plan.block_count = first_number(plan.kvs, plan.arch + ".block_count").value_or(0);
  plan.nextn_predict_layers = first_number(plan.kvs, plan.arch + ".nextn_predict_layers").value_or(0);

  // The header length is at most the limit plus one field, so this cannot overflow.
  const uint64_t header_len = p.pos();
  plan.data_start = (header_len + plan.alignment - 1) / plan.alignment * plan.alignment;

  // The header bytes, read afresh: the walk above kept none of what it skipped.
  auto again = VESK_TRY(SourceFile::open(path, kInspectBuffer));
  plan.header.resize(static_cast<size_t>(header_len));
  VESK_TRY_VOID(again.read_exact(plan.header));

  for (const Tensor& t : plan.tensors) {
    const bool aligned = t.offset % plan.alignment == 0;
    const bool inside = t.offset <= std::numeric_limits<uint64_t>::max() - plan.data_start &&
                        plan.data_start + t.offset <= plan.file_len;
    if (!aligned || !inside) return Err(fmt::format("tensor {} sits at a bad offset", t.name));
  }
  plan.version = f::kVersion;
  return plan;
}

}  // namespace

Result<Plan, std::string> Plan::inspect(const std::string& path) {
  return std::move(inspect_unlabelled(path)).map_err([&](std::string e) { return path + ": " + e; });
}

}  // namespace ormek_top::gguf_repair
