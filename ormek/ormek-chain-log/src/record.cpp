// Record forms (encode_record / decode_record) and the raw record cache.
#include <zstd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "ormek_chain_log/chain_log.hpp"
#include "ormek_chain_log/block_read_slices.hpp"
#include "ormek_chain_log/block_writer.hpp"
#include "ormek_chain_log/raw_origin.hpp"
#include "ormek_record/compress.hpp"
#include "ormek_record/record.hpp"
#include "vesk_codec/allowance.hpp"
#include "vesk_codec/buffered.hpp"
#include "vesk_codec/msgpack.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/thread_annotations.hpp"

namespace ormek_chain_log::chain_log {
namespace {

std::atomic<uint64_t> g_last_warn_ms{0};

uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : uint64_t(ms);
}

// A whole zstd stream (every frame up to the end), at most `cap` bytes out.
std::optional<Bytes> inflate_stream(ByteSpan payload, size_t cap) {
  if (payload.empty()) return std::nullopt;
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!dctx) return std::nullopt;
  Bytes out;
  size_t used = 0;
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  size_t rc = 1;
  // Each frame must give the size it states: read piece by piece, libzstd leaves that
  // unchecked for a frame whose last block is empty.
  auto stated_at = [&](size_t pos) {
    const unsigned long long n = ZSTD_getFrameContentSize(payload.data() + pos, payload.size() - pos);
    return n == ZSTD_CONTENTSIZE_ERROR ? ZSTD_CONTENTSIZE_UNKNOWN : n;
  };
  unsigned long long stated = stated_at(0);
  size_t frame_start = 0;
  for (;;) {
    if (out.size() == used) {
      if (out.size() >= cap) return std::nullopt;
      out.resize(std::min(cap, std::max<size_t>(65536, out.size() * 2)));
    }
    ZSTD_outBuffer o{out.data() + used, out.size() - used, 0};
    const size_t in_before = in.pos;
    rc = ZSTD_decompressStream(dctx.get(), &o, &in);
    if (ZSTD_isError(rc)) return std::nullopt;
    used += o.pos;
    if (rc == 0) {
      if (stated != ZSTD_CONTENTSIZE_UNKNOWN && used - frame_start != stated) return std::nullopt;
      frame_start = used;
      stated = in.pos < in.size ? stated_at(in.pos) : ZSTD_CONTENTSIZE_UNKNOWN;
    }
    if (in.pos == in.size && rc == 0) break;           // every frame complete
    if (in.pos == in.size && o.pos < o.size) return std::nullopt;  // input ends inside a frame
    if (o.pos == 0 && in.pos == in_before && used < out.size()) return std::nullopt;
  }
  out.resize(used);
  return out;
}

void put_u64le(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

vesk_core::Result<Bytes, IoError> framed_record(ByteSpan body, uint64_t height, bool plain) {
  Bytes out;
  uint8_t version = ormek_record::kVersionDictionary;
  if (plain) {
    version = ormek_record::kVersionPlain;
    Bytes payload(ZSTD_compressBound(body.size()));
    size_t n = ZSTD_compress(payload.data(), payload.size(), body.data(), body.size(), 3);
    if (ZSTD_isError(n)) return vesk_core::Err(IoError{ZSTD_getErrorName(n), EIO});
    out.resize(ormek_record::kFrameHeaderSize + n);
    std::copy(payload.begin(), payload.begin() + long(n), out.begin() + ormek_record::kFrameHeaderSize);
  } else {
    // The frame is written after room for the record's header: no copy of it afterwards.
    auto c = ormek_record::c::v2_compress_after(body, ormek_record::kFrameHeaderSize);
    if (!c.ok()) return vesk_core::Err(IoError{c.error().message, EIO});
    out = std::move(*c);
  }
  out[0] = ormek_record::kFrameByte;
  out[1] = version;
  put_u64le(out.data() + 2, height);
  return out;
}

}  // namespace

vesk_core::Result<Bytes, IoError> encode_record(const Block& block) {
  if (vesk_core::env_is_one("ORMEK_CHAINLOG_JSON")) return block::to_json(block);
  vesk_core::UninitBytes body;
  block::write_msgpack_named(body, block);
  return framed_record(ByteSpan(body.data(), body.size()), block.header.height,
                       vesk_core::env_is_one("ORMEK_CHAINLOG_V1"));
}

std::optional<vesk_core::UninitBytes> record_v2_body(const Block& block) {
  if (vesk_core::env_is_one("ORMEK_CHAINLOG_JSON") || vesk_core::env_is_one("ORMEK_CHAINLOG_V1")) return std::nullopt;
  vesk_core::UninitBytes body;
  block::write_msgpack_named(body, block);
  return body;
}

vesk_core::Result<Bytes, IoError> record_v2_from_body(ByteSpan body, uint64_t height) {
  return framed_record(body, height, false);
}

bool within_block_limits(const Block& block) noexcept {
  return block.transition.mutations.size() + block.events.size() <= kMaxBlockElements;
}

std::optional<Bytes> record_body(ByteSpan bytes, DecodeBudget* budget) {
  if (bytes.empty() || (budget && budget->spent)) return std::nullopt;
  // The body may take the block limit or what is left of the budget, whichever is less;
  // a budget too small for it marks the whole message refused.
  const size_t room = budget ? std::min(budget->left, budget->inflate_left) : kMaxBlockBody;
  const size_t cap = std::min(kMaxBlockBody, room);
  const bool budget_binds = budget && room < kMaxBlockBody;
  std::optional<Bytes> body;
  if (bytes[0] == ormek_record::kJsonFirstByte) {
    if (bytes.size() > cap) {
      if (budget_binds) budget->spent = true;
      return std::nullopt;
    }
    body.emplace(bytes.begin(), bytes.end());
  } else {
    if (bytes[0] != ormek_record::kFrameByte || bytes.size() < ormek_record::kFrameHeaderSize) return std::nullopt;
    const uint8_t version = bytes[1];
    ByteSpan payload = bytes.subspan(ormek_record::kFrameHeaderSize);
    // A first frame that states a body past the cap is refused unread: the decoder checks
    // a stated size against what the frame holds, so inflating it could only fail after
    // the cap's worth of work.
    const unsigned long long stated = payload.empty() ? ZSTD_CONTENTSIZE_UNKNOWN
                                                      : ZSTD_getFrameContentSize(payload.data(), payload.size());
    const bool states_past_cap = stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != ZSTD_CONTENTSIZE_ERROR && stated > cap;
    if (states_past_cap && (version == ormek_record::kVersionPlain || version == ormek_record::kVersionDictionary)) {
      // Refused as if inflated to the cap (below).
    } else if (version == ormek_record::kVersionPlain) {
      body = inflate_stream(payload, cap);
    } else if (version == ormek_record::kVersionDictionary) {
      auto d = ormek_record::c::v2_decompress(payload, cap);
      if (d.ok()) body = std::move(*d);
    } else {
      warn_if_newer_format(version);
      return std::nullopt;
    }
    // A body refused once the budget is below the block limit spends the budget: past
    // that point the message is refused whole. One refused above it is charged the cap
    // all the same (what inflating it to the refusal costs), so a message of many small
    // records that each expand past the limit is refused whole after the budget's worth.
    if (!body) {
      if (budget) {
        budget->left -= std::min(budget->left, cap);
        budget->inflate_left -= std::min(budget->inflate_left, cap);
        if (budget_binds || budget->left == 0 || budget->inflate_left == 0) budget->spent = true;
      }
      return std::nullopt;
    }
  }
  if (budget) {
    budget->left -= body->size();
    budget->inflate_left -= body->size();
  }
  return body;
}

std::optional<ormek_header::OrmekBlockHeaderV0> body_header(ByteSpan body) {
  // The header's own vectors are held to one record's cost like the rest of the block.
  vesk_codec::Allowance values(kMaxRecordCost - std::min(kMaxRecordCost, body.size()));
  vesk_codec::AllowanceScope scope(&values);
  vesk_codec::MpReader r(body);
  vesk_codec::Buffered arena(body);
  r.arena = &arena;
  vesk_codec::MpHead h;
  if (!r.next(h) || !r.enter()) return std::nullopt;
  ormek_header::OrmekBlockHeaderV0 out;
  if (h.kind == vesk_codec::MpHead::Map) {
    if (h.len != 3 || !r.next(h) || h.kind != vesk_codec::MpHead::Str || h.text() != "header") return std::nullopt;
  } else if (h.kind != vesk_codec::MpHead::Array || h.len != 3) {
    return std::nullopt;
  }
  if (!r.next(h) || !vesk_codec::Nested::mp_read(r, h, out)) return std::nullopt;
  return out;
}

RecordHeader record_header(ByteSpan bytes) {
  RecordHeader out;
  if (bytes.empty() || bytes[0] != ormek_record::kFrameByte) return out;  // JSON, or what record_body refuses
  if (bytes.size() < ormek_record::kFrameHeaderSize) {
    out.kind = RecordHeader::Kind::Refused;
    return out;
  }
  const uint8_t version = bytes[1];
  if (version != ormek_record::kVersionPlain && version != ormek_record::kVersionDictionary) return out;
  const ByteSpan payload = bytes.subspan(ormek_record::kFrameHeaderSize);
  // A header is a few KiB: a small front first, a larger one only for a header that
  // reaches past it.
  for (size_t want = size_t{16} << 10;; want *= 8) {
    want = std::min(want, kHeaderFront);
    auto front = ormek_record::c::decompress_prefix(payload, want, version == ormek_record::kVersionDictionary);
    if (!front.ok()) {
      out.kind = RecordHeader::Kind::Refused;
      return out;
    }
    const ByteSpan body(front->body);
    // The named form may give its keys in another order: only a body that starts with
    // its header is read here.
    const bool header_first =
        body.size() >= 8 && ((body[0] == 0x83 && body[1] == 0xA6 && std::memcmp(body.data() + 2, "header", 6) == 0) ||
                             body[0] == 0x93);
    if (!header_first) {
      if (front->whole && body.size() < 8) out.kind = RecordHeader::Kind::Refused;
      return out;
    }
    if (auto h = body_header(body)) {
      out.kind = RecordHeader::Kind::Header;
      out.header = std::move(*h);
      return out;
    }
    if (front->whole) {
      out.kind = RecordHeader::Kind::Refused;  // the whole body, and its header does not read
      return out;
    }
    if (want == kHeaderFront) return out;
  }
}

std::optional<Block> block_from_body(ByteSpan body, DecodeBudget* budget, const std::function<bool(size_t)>& source,
                                     size_t* drawn) {
  if (drawn) *drawn = 0;
  if (budget && budget->spent) return std::nullopt;
  const size_t record_room = kMaxRecordCost - std::min(kMaxRecordCost, body.size());
  vesk_codec::Allowance values(budget ? std::min(budget->left, record_room) : record_room, source);
  std::optional<Block> out;
  {
    vesk_codec::AllowanceScope scope(&values);
    if (!body.empty() && body[0] == ormek_record::kJsonFirstByte) {
      auto b = block::from_json(body);
      if (b.ok()) out = std::move(*b);
    } else {
      auto b = block::from_msgpack_sliced(body);
      if (b.ok()) out = std::move(*b);
    }
  }
  if (drawn) *drawn = values.drawn();
  if (budget) {
    budget->left -= std::min(budget->left, values.taken());
    if (values.passed()) budget->spent = true;
  }
  if (values.passed() || !out || !within_block_limits(*out)) return std::nullopt;
  return out;
}

std::optional<Block> decode_record(ByteSpan bytes, DecodeBudget* budget) {
  auto body = record_body(bytes, budget);
  if (!body) return std::nullopt;
  return block_from_body(*body, budget);
}

void warn_if_newer_format(uint8_t version) {
  const uint64_t now = now_ms();
  uint64_t last = g_last_warn_ms.load();
  const uint64_t since = now >= last ? now - last : 0;
  if (since < 60000) return;
  if (!g_last_warn_ms.compare_exchange_strong(last, now)) return;
  std::fprintf(stderr,
               "\xE2\x9B\x94 block record in body format v%u, newer than this binary understands (max v%u) \xE2\x80\x94 "
               "this node must be UPGRADED to keep following the chain\n",
               unsigned(version), unsigned(kMaxRecordVersion));
}

// ---------------------------------------------------------------- raw cache

namespace {
struct HashKey {
  size_t operator()(const Hash32& h) const noexcept {
    size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};
// `claims`: how often the entry's bytes were remembered under its hash and not yet taken.
struct Entry {
  RawEntry raw;
  uint32_t claims = 1;
};
struct RawCache {
  vesk_core::Mutex mu;
  std::unordered_map<Hash32, Entry, HashKey> map GUARDED_BY(mu);
  size_t bytes GUARDED_BY(mu) = 0;
  uint64_t last_number GUARDED_BY(mu) = 0;
};
RawCache& raw_cache() {
  static RawCache* c = new RawCache();  // lives for the process; never destroyed under a late user
  return *c;
}

// `number` 0: a fresh one.
uint64_t remember_locked(RawCache& c, const Hash32& hash, Bytes bytes, uint64_t number) REQUIRES(c.mu) {
  if (auto it = c.map.find(hash);
      it != c.map.end() && it->second.raw.bytes == bytes && it->second.claims < UINT32_MAX) {
    ++it->second.claims;
    return it->second.raw.number;
  }
  if (c.map.size() >= kRawCacheEntries || c.bytes + bytes.size() > kRawCacheBytes) {
    c.map.clear();
    c.bytes = 0;
  }
  if (auto it = c.map.find(hash); it != c.map.end()) {
    c.bytes -= it->second.raw.bytes.size();
    c.map.erase(it);
  }
  c.bytes += bytes.size();
  if (number == 0) number = ++c.last_number;
  c.map.emplace(hash, Entry{RawEntry{std::move(bytes), number}});
  return number;
}

}  // namespace

uint64_t remember_raw_numbered(const Hash32& hash, Bytes bytes) {
  RawCache& c = raw_cache();
  vesk_core::MutexLock lock(c.mu);
  return remember_locked(c, hash, std::move(bytes), 0);
}

uint64_t reserve_raw_number() {
  RawCache& c = raw_cache();
  vesk_core::MutexLock lock(c.mu);
  return ++c.last_number;
}

uint64_t remember_raw_as(const Hash32& hash, Bytes bytes, uint64_t number) {
  RawCache& c = raw_cache();
  vesk_core::MutexLock lock(c.mu);
  return remember_locked(c, hash, std::move(bytes), number);
}

std::optional<RawEntry> take_raw_entry(const Hash32& hash) {
  RawCache& c = raw_cache();
  vesk_core::MutexLock lock(c.mu);
  auto it = c.map.find(hash);
  if (it == c.map.end()) return std::nullopt;
  if (it->second.claims > 1) {
    --it->second.claims;
    return it->second.raw;
  }
  RawEntry out = std::move(it->second.raw);
  c.bytes -= out.bytes.size();
  c.map.erase(it);
  return out;
}

void remember_raw(const Hash32& hash, Bytes bytes) { (void)remember_raw_numbered(hash, std::move(bytes)); }

std::optional<Bytes> take_raw(const Hash32& hash) {
  auto e = take_raw_entry(hash);
  if (!e) return std::nullopt;
  return std::move(e->bytes);
}

std::optional<uint64_t> raw_number(const Hash32& hash) {
  RawCache& c = raw_cache();
  vesk_core::MutexLock lock(c.mu);
  auto it = c.map.find(hash);
  if (it == c.map.end()) return std::nullopt;
  return it->second.raw.number;
}

}  // namespace ormek_chain_log::chain_log
