#include "ormek_record/record.hpp"

#include <cstring>

namespace ormek_record {

namespace {

bool framed_with_header(ByteSpan r) noexcept { return r.size() >= kFrameHeaderSize && r[0] == kFrameByte; }
bool known_version(uint8_t v) noexcept { return v == kVersionPlain || v == kVersionDictionary; }

std::optional<uint64_t> probe_json_height(ByteSpan record) noexcept {
  const size_t n = record.size() < kJsonProbeWindow ? record.size() : kJsonProbeWindow;
  static constexpr char kKey[] = "\"height\":";
  constexpr size_t kKeyLen = sizeof(kKey) - 1;
  if (n < kKeyLen) return std::nullopt;
  const uint8_t* w = record.data();
  size_t at = n;
  for (size_t i = 0; i + kKeyLen <= n; ++i) {
    if (std::memcmp(w + i, kKey, kKeyLen) == 0) {
      at = i + kKeyLen;
      break;
    }
  }
  if (at >= n) return std::nullopt;  // no key, or the key ends the window
  if (w[at] < '0' || w[at] > '9') return std::nullopt;
  uint64_t v = 0;
  size_t i = at;
  for (; i < n && w[i] >= '0' && w[i] <= '9'; ++i) {
    uint64_t d = w[i] - '0';
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // The number must be closed by a non-digit inside the window; digits running to the
  // window's end might continue beyond it.
  if (i >= n) return std::nullopt;
  return v;
}

}  // namespace

RecordKind kind_of(ByteSpan record) noexcept {
  if (record.empty()) return RecordKind::Other;
  if (record[0] == kJsonFirstByte) return RecordKind::Json;
  if (!framed_with_header(record)) return RecordKind::Other;
  switch (record[kVersionOffset]) {
    case kVersionPlain: return RecordKind::FramedV1;
    case kVersionDictionary: return RecordKind::FramedV2;
    default: return RecordKind::Other;
  }
}

std::optional<SplitRecord> split(ByteSpan record) noexcept {
  if (!framed_with_header(record) || !known_version(record[kVersionOffset])) return std::nullopt;
  return SplitRecord{vesk_core::load_le64(record.data() + kHeightOffset), record[kVersionOffset],
                     record.subspan(kFrameHeaderSize)};
}

std::optional<uint64_t> probe_height(ByteSpan record) noexcept {
  if (record.empty()) return std::nullopt;
  if (record[0] == kJsonFirstByte) return probe_json_height(record);
  if (auto s = split(record)) return s->height;
  return std::nullopt;
}

bool unsupported_record_version(ByteSpan record) noexcept {
  return framed_with_header(record) && !known_version(record[kVersionOffset]);
}

Bytes frame(uint8_t version, uint64_t height, ByteSpan payload) {
  Bytes out;
  out.reserve(kFrameHeaderSize + payload.size());
  out.push_back(kFrameByte);
  out.push_back(version);
  vesk_core::append_le64(out, height);
  vesk_core::append(out, payload);
  return out;
}

}  // namespace ormek_record
