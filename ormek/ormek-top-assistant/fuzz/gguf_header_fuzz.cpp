// Any bytes as a model file: inspecting never reads outside it (the header copy is a prefix,
// the entries tile it); a plan that drops the last block streams exactly total_len bytes, which
// reads back as a model one block shorter, without the prediction layer or its tensors.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ormek_top_assistant/gguf_repair.hpp"

namespace {

using ormek_top::gguf_repair::Plan;

std::string scratch(const char* what) {
  return "/tmp/ormek-gguf-fuzz-" + std::to_string(::getpid()) + "-" + what + ".gguf";
}

void write_file(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) __builtin_trap();
  if (size && std::fwrite(data, 1, size, f) != size) __builtin_trap();
  std::fclose(f);
}

void check_inspected(const Plan& p, const uint8_t* data, size_t size) {
  if (p.file_len != size || p.header.size() > size) __builtin_trap();
  if (std::memcmp(p.header.data(), data, p.header.size()) != 0) __builtin_trap();
  if (p.alignment == 0 || p.alignment > 65536 || (p.alignment & (p.alignment - 1)) != 0) __builtin_trap();
  if (p.data_start % p.alignment != 0 || p.data_start < p.header.size() ||
      p.data_start - p.header.size() >= p.alignment) {
    __builtin_trap();
  }
  uint64_t at = 24;  // magic, version and the two counts
  for (const auto& kv : p.kvs) {
    if (kv.start != at || kv.end <= kv.start || kv.end > p.header.size()) __builtin_trap();
    at = kv.end;
  }
  for (const auto& t : p.tensors) {
    if (t.offset % p.alignment != 0 || t.dims.size() > 8 || p.data_start + t.offset > p.file_len) __builtin_trap();
  }
}

void check_planned(const Plan& p) {
  uint64_t data = 0;
  for (const auto& s : p.segments) data += s.length;
  if (!p.new_header || p.new_header->size() + data != p.total_len || p.new_header->size() % p.alignment != 0) {
    __builtin_trap();
  }
  auto reader = Plan::reader(p);
  if (!reader) __builtin_trap();
  std::vector<uint8_t> copy;
  std::vector<uint8_t> buf(4099);
  for (;;) {
    auto got = reader->read(buf);
    if (!got) __builtin_trap();  // the source is unchanged, so the copy reads whole
    if (*got == 0) break;
    copy.insert(copy.end(), buf.begin(), buf.begin() + *got);
  }
  if (copy.size() != p.total_len) __builtin_trap();
  if (std::memcmp(copy.data(), p.new_header->data(), p.new_header->size()) != 0) __builtin_trap();
  const std::string path = scratch("copy");
  write_file(path, copy.data(), copy.size());
  auto again = Plan::inspect(path);
  if (!again) __builtin_trap();
  if (again->block_count != p.block_count - 1 || again->nextn_predict_layers != 0 || again->arch != p.arch ||
      again->tensors.size() != p.tensors.size() - p.dropped.size() || again->kvs.size() != p.kvs.size()) {
    __builtin_trap();
  }
  ::unlink(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = scratch("in");
  write_file(path, data, size);
  auto plan = Plan::inspect(path);
  if (plan) {
    check_inspected(*plan, data, size);
    auto planned = Plan::drop_mtp(std::move(plan).value());
    if (planned) check_planned(*planned);
  } else if (plan.error().rfind(path + ": ", 0) != 0) {
    __builtin_trap();
  }
  ::unlink(path.c_str());
  return 0;
}
