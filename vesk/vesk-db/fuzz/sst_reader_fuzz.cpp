// libFuzzer target: arbitrary bytes opened as a table file, then looked up, listed and
// streamed. Any outcome is fine except a crash, a hang or a sanitizer report.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "vesk_db/cache.hpp"
#include "vesk_db/sst.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/dev/shm/vesk-db-fuzz-sst-" + std::to_string(::getpid()) + ".sst";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  static vesk_db::cache::BlockCache cache(1 << 20, 4);
  cache.invalidate_sst(path);
  auto r = vesk_db::SstReader::open(path);
  if (!r.ok()) return 0;
  const uint8_t keys[][3] = {{'a', 0, 0}, {'k', 'e', 'y'}, {0xFF, 0xFF, 0xFF}};
  for (const auto& k : keys) {
    (void)(*r)->lookup_cached(vesk_core::ByteSpan(k, 3), &cache);
    (void)(*r)->lookup_cached(vesk_core::ByteSpan(k, 1), nullptr);
  }
  (void)(*r)->pairs();
  if (auto s = (*r)->stream_from(vesk_core::ByteSpan(keys[1], 3)); s.ok()) {
    for (int i = 0; i < 100000; ++i) {
      auto n = s->next_pair();
      if (!n.ok() || !*n) break;
    }
  }
  return 0;
}
