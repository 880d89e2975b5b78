// A small GGUF version 3 writer for tests, independent of the code under test:
// little-endian fields; string = u64 length + bytes; entry = key, u32 type, value; tensor
// info = name, u32 dimension count, u64 dimensions, u32 type, u64 offset from the data
// start; zero fill to the alignment before the data. `qwen_file` is the repair's model
// file, and the community upload the test builds serve is that file with its extra block.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace ormek_top::testing::gguf {

using Bytes = std::vector<uint8_t>;

// GGUF value type numbers.
enum : uint32_t { U8 = 0, I8, U16, I16, U32, I32, F32, BOOL, STR, ARR, U64, I64, F64 };

struct W {
  Bytes b;
  W& le(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  W& u32(uint64_t v) { return le(v, 4); }
  W& u64(uint64_t v) { return le(v, 8); }
  W& raw(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  W& str(std::string_view s) { return u64(s.size()).raw(s); }
  W& append(const Bytes& o) {
    b.insert(b.end(), o.begin(), o.end());
    return *this;
  }
};

// One key-value entry: key, type and the value's bytes as given.
struct Entry {
  std::string key;
  uint32_t type;
  Bytes value;
};
inline Bytes le_bytes(uint64_t v, int width) { return W().le(v, width).b; }
inline Entry ival(std::string key, uint32_t type, uint64_t v) {
  const int width = type == U8 || type == I8 || type == BOOL ? 1 : type == U16 || type == I16 ? 2
                    : type == U32 || type == I32 || type == F32 ? 4 : 8;
  return {std::move(key), type, le_bytes(v, width)};
}
inline Entry sval(std::string key, std::string_view v) { return {std::move(key), STR, W().str(v).b}; }

struct TensorSpec {
  std::string name;
  Bytes data;
  std::vector<uint64_t> dims = {4, 2};
  uint32_t type = 0;
};

struct File {
  std::vector<Entry> entries;
  std::vector<TensorSpec> tensors;  // tensor-info order
  std::vector<size_t> data_order;   // indices into tensors; empty: info order
  uint64_t alignment = 32;
};

inline uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// The whole file: each tensor's data at the next multiple of the alignment, in data order.
inline Bytes write_gguf(const File& f) {
  std::vector<size_t> order = f.data_order;
  if (order.empty()) {
    for (size_t i = 0; i < f.tensors.size(); ++i) order.push_back(i);
  }
  std::vector<uint64_t> offset(f.tensors.size(), 0);
  uint64_t at = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    offset[order[k]] = at;
    at += f.tensors[order[k]].data.size();
    if (k + 1 < order.size()) at = round_up(at, f.alignment);
  }
  W w;
  w.raw("GGUF").u32(3).u64(f.tensors.size()).u64(f.entries.size());
  for (const Entry& e : f.entries) w.str(e.key).u32(e.type).append(e.value);
  for (size_t i = 0; i < f.tensors.size(); ++i) {
    const TensorSpec& t = f.tensors[i];
    w.str(t.name).u32(t.dims.size());
    for (uint64_t d : t.dims) w.u64(d);
    w.u32(t.type).u64(offset[i]);
  }
  const size_t data_start = round_up(w.b.size(), f.alignment);
  w.b.resize(data_start, 0);
  w.b.resize(data_start + at, 0);
  for (size_t i = 0; i < f.tensors.size(); ++i) {
    std::memcpy(w.b.data() + data_start + offset[i], f.tensors[i].data.data(), f.tensors[i].data.size());
  }
  return w.b;
}

inline Bytes pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  return out;
}

// The model of the repair: qwen35 with 41 blocks, the last one the MTP block; block 40's
// tensors lie between kept ones in the data and blocks 4 and 400 share its digits.
inline File qwen_file(uint64_t alignment, bool with_mtp) {
  File f;
  f.alignment = alignment;
  f.entries.push_back(sval("general.architecture", "qwen35"));
  if (alignment != 32) f.entries.push_back(ival("general.alignment", U32, alignment));
  f.entries.push_back({"tokenizer.ggml.tokens", ARR, W().u32(STR).u64(2).str("a").str("bc").b});
  f.entries.push_back(ival("qwen35.block_count", I32, with_mtp ? 41 : 40));
  f.entries.push_back(sval("general.name", "test model"));
  f.entries.push_back(ival("qwen35.nextn_predict_layers", U32, with_mtp ? 1 : 0));
  f.entries.push_back({"qwen35.rope", F32, le_bytes(0x3F800000, 4)});
  const char* names[] = {"token_embd.weight", "blk.0.attn_q.weight", "blk.4.ffn_up.weight", "blk.40.nextn.eh_proj",
                         "blk.40.attn_norm.weight", "blk.400.x", "output.weight"};
  for (size_t i = 0; i < std::size(names); ++i) {
    if (!with_mtp && std::string_view(names[i]).starts_with("blk.40.")) continue;
    const auto seed = static_cast<uint8_t>(i + 1);
    f.tensors.push_back({names[i], pattern(37 + seed * 13, seed), {seed, 3}, seed});
  }
  // Data order differs from info order: output first, the MTP tensors between kept ones.
  f.data_order = with_mtp ? std::vector<size_t>{6, 0, 1, 3, 2, 4, 5} : std::vector<size_t>{4, 0, 1, 2, 3};
  return f;
}

// The synthetic community upload (41 blocks, the last one the MTP block) and the file its
// repair must give. The test builds' tested digests are these files' SHA-256.
inline Bytes community_upload() { return write_gguf(qwen_file(32, true)); }
inline Bytes community_repaired() { return write_gguf(qwen_file(32, false)); }

}  // namespace ormek_top::testing::gguf
