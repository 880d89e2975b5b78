// The repaired copy as a stream (RepairedReader) and its fingerprint (Plan::sha256_hex).

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "gguf_source.hpp"
#include "ormek_top/gguf_repair.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_top::gguf_repair {

using vesk_core::Err;
using vesk_core::Result;

namespace {
constexpr size_t kReaderBuffer = size_t{4} << 20;
constexpr size_t kHashChunk = size_t{1} << 20;
constexpr uint64_t kProgressEvery = uint64_t{64} << 20;
}  // namespace

struct RepairedReader::State {
  std::vector<Segment> segments;
  std::shared_ptr<const std::vector<uint8_t>> header;
  SourceFile file;
  size_t header_pos = 0;
  size_t next_segment = 0;
  uint64_t left = 0;  // bytes left in the current segment
};

RepairedReader::RepairedReader(std::unique_ptr<State> s) : s_(std::move(s)) {}
RepairedReader::RepairedReader(RepairedReader&&) noexcept = default;
RepairedReader& RepairedReader::operator=(RepairedReader&&) noexcept = default;
RepairedReader::~RepairedReader() = default;

Result<size_t, std::string> RepairedReader::read(std::span<uint8_t> out) {
  if (out.empty() || !s_) return size_t{0};
  State& s = *s_;
  const std::vector<uint8_t>& header = *s.header;
  if (s.header_pos < header.size()) {
    const size_t n = std::min(out.size(), header.size() - s.header_pos);
    std::memcpy(out.data(), header.data() + s.header_pos, n);
    s.header_pos += n;
    return n;
  }
  while (s.left == 0) {
    if (s.next_segment == s.segments.size()) return size_t{0};
    const Segment& seg = s.segments[s.next_segment++];
    if (seg.length == 0) continue;
    VESK_TRY_VOID(s.file.seek(seg.offset));
    s.left = seg.length;
  }
  const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), s.left));
  const size_t got = VESK_TRY(s.file.read_some(out.first(want)));
  if (got == 0) return Err(std::string(kEndOfFile));
  s.left -= got;
  return got;
}

Result<RepairedReader, std::string> Plan::reader(const Plan& plan) {
  if (!plan.new_header || plan.new_header->empty()) return Err(std::string("drop_mtp() has not planned a repair"));
  auto file = SourceFile::open(plan.path, kReaderBuffer);
  if (!file) return Err(plan.path + ": " + file.error());
  auto state = std::unique_ptr<RepairedReader::State>(
      new RepairedReader::State{plan.segments, plan.new_header, std::move(file).value()});
  return RepairedReader(std::move(state));
}

namespace {

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Reports a percentage when it falls in a higher quarter than the last one reported.
void report_quarter(uint64_t done, uint64_t total, uint64_t& last_percent,
                    const std::function<void(std::string)>& status) {
  const uint64_t pct =
      static_cast<uint64_t>(static_cast<unsigned __int128>(done) * 100 / std::max<uint64_t>(total, 1));
  if (pct / 25 > last_percent / 25) {
    if (status) status(fmt::format("  · fingerprinting the repaired copy {}%", pct));
    last_percent = pct;
  }
}

}  // namespace

Result<std::string, std::string> Plan::sha256_hex(const Plan& plan, uint64_t& last_percent,
                                                  const std::function<void(std::string)>& status) {
  auto reader = VESK_TRY(Plan::reader(plan));
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Err(std::string("SHA-256 is not available"));
  }
  std::vector<uint8_t> chunk(kHashChunk);
  uint64_t done = 0;
  uint64_t checked_at = 0;
  for (;;) {
    auto got = reader.read(chunk);
    if (!got) return Err(fmt::format("reading {}: {}", plan.path, got.error()));
    if (*got == 0) break;
    if (EVP_DigestUpdate(ctx.get(), chunk.data(), *got) != 1) return Err(std::string("SHA-256 failed"));
    done += *got;
    if (done - checked_at >= kProgressEvery) {
      checked_at = done;
      report_quarter(done, plan.total_len, last_percent, status);
    }
  }
  if (done != plan.total_len) return Err(fmt::format("read {} bytes, planned {}", done, plan.total_len));
  report_quarter(done, plan.total_len, last_percent, status);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &md_len) != 1) return Err(std::string("SHA-256 failed"));
  return vesk_core::hex_encode(vesk_core::ByteSpan(md, md_len));
}

}  // namespace ormek_top::gguf_repair
