// Byte layouts of backfill answers and the reader of other nodes' answers.
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "ormek_header/pages.hpp"
#include "ormek_chain_log/chain_log.hpp"
#include "ormek_relays/serve_read.hpp"
#include "vesk_codec/allowance.hpp"
#include "vesk_codec/codec.hpp"

namespace ormek_relays::serve_read {
namespace {

void put64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
bool starts_with(ByteSpan b, const uint8_t (&m)[8]) { return b.size() >= 8 && std::memcmp(b.data(), m, 8) == 0; }

std::optional<Bytes> zstd_compress(ByteSpan in, int level) {
  Bytes out(ZSTD_compressBound(in.size()));
  size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), level);
  if (ZSTD_isError(n)) return std::nullopt;
  out.resize(n);
  return out;
}

// One zstd frame, at most kMaxAnswer bytes out, no allocation from the declared size.
vesk_core::Result<Bytes, std::string> zstd_frame_capped(ByteSpan in) {
  std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> d(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!d) return vesk_core::Err(std::string("zstd: could not create a context"));
  Bytes out;
  size_t used = 0;
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  for (;;) {
    if (used == out.size()) {
      if (out.size() >= kMaxAnswer) return vesk_core::Err(std::string("zstd: answer larger than 64 MiB"));
      out.resize(std::min(kMaxAnswer, std::max<size_t>(1 << 16, out.size() * 2)));
    }
    ZSTD_outBuffer ob{out.data() + used, out.size() - used, 0};
    size_t rc = ZSTD_decompressStream(d.get(), &ob, &ib);
    if (ZSTD_isError(rc)) return vesk_core::Err(std::string("zstd: ") + ZSTD_getErrorName(rc));
    used += ob.pos;
    if (rc == 0) {
      // The frame must give the size it states: read piece by piece, libzstd leaves that
      // unchecked for a frame whose last block is empty.
      const unsigned long long stated = ZSTD_getFrameContentSize(in.data(), in.size());
      if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != ZSTD_CONTENTSIZE_ERROR && used != stated)
        return vesk_core::Err(std::string("zstd: ") + ZSTD_getErrorString(ZSTD_error_corruption_detected));
      break;
    }
    if (ib.pos == ib.size && ob.pos < ob.size) return vesk_core::Err(std::string("zstd: truncated frame"));
  }
  out.resize(used);
  return out;
}

vesk_core::Result<std::vector<Block>, std::string> decode_m1_body(ByteSpan body) {
  auto r = vesk_codec::from_msgpack<ormek_chain_log::block::BackfillResp>(body);
  if (!r.ok()) return vesk_core::Err(r.error().message);
  for (const auto& b : r->blocks)
    if (!ormek_chain_log::chain_log::within_block_limits(b)) return vesk_core::Err(std::string(kBlockLimitError));
  return std::move(r->blocks);
}

vesk_core::Result<std::vector<Block>, std::string> decode_legacy(ByteSpan bytes) {
  auto r = ormek_chain_log::block::decode_compact_block_list(bytes);
  if (!r.ok()) return vesk_core::Err(r.error().message);
  return std::move(*r);
}

}  // namespace

Bytes busy_reply() { return Bytes(kBusy, kBusy + 8); }

Bytes encode_backfill_resp(const std::vector<Block>& blocks) {
  // Each block's named form, kept while the whole answer stays within 64 MiB. Each block
  // is written into its own scratch buffer and then appended: a writer's sink grows the
  // vector it writes to by doubling (zero-filled) and trims it afterwards, so writing
  // straight onto the growing answer cleared and moved the whole answer once per block.
  Bytes body, one;
  size_t kept = 0;
  // The array's head grows with its count (1, 3 or 5 bytes): a block fits when the
  // answer holding it, with the head for the count it makes, stays within 64 MiB.
  auto head_room = [](size_t count) -> size_t {
    return 8 + 1 + 7 + (count <= 15 ? 1 : count <= 0xffff ? 3 : 5);  // magic, map, "blocks", array head
  };
  for (const Block& b : blocks) {
    one.clear();
    vesk_codec::write_msgpack(one, b, vesk_codec::Form::Named);
    if (body.size() + one.size() + head_room(kept + 1) > kMaxAnswer) break;
    body.insert(body.end(), one.begin(), one.end());
    ++kept;
  }
  Bytes out(kMsgpack, kMsgpack + 8);
  out.reserve(head_room(kept) + body.size());
  {
    vesk_codec::Sink s(out);
    vesk_codec::MpWriter w(s, vesk_codec::Form::Named);
    w.map(1);
    w.str("blocks");
    w.array(uint32_t(kept));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes encode_backfill_resp_opts(const std::vector<Block>& blocks, bool zstd) {
  Bytes m1 = encode_backfill_resp(blocks);
  if (!zstd || m1.empty()) return m1;
  auto z = zstd_compress(ByteSpan(m1).subspan(8), 3);
  if (!z) return m1;
  Bytes out(kZstd, kZstd + 8);
  out.insert(out.end(), z->begin(), z->end());
  return out;
}

Bytes encode_raw_records_resp_cut(const std::vector<Bytes>& records, bool cut) {
  size_t total = 8;
  size_t kept = 0;
  for (const Bytes& r : records) {
    if (total + 4 + r.size() > kMaxAnswer) {
      cut = true;
      break;
    }
    total += 4 + r.size();
    ++kept;
  }
  Bytes out(cut ? kRawCut : kRaw, (cut ? kRawCut : kRaw) + 8);
  out.reserve(total);
  for (size_t i = 0; i < kept; ++i) {
    const uint32_t n = uint32_t(records[i].size());
    for (int k = 0; k < 4; ++k) out.push_back(uint8_t(n >> (8 * k)));
    out.insert(out.end(), records[i].begin(), records[i].end());
  }
  return out;
}

namespace {

// One 72-byte skeleton record: height, the header's id, its parent.
void put_skeleton(Bytes& out, const OrmekBlockHeaderV0& h, const Hash32& id) {
  put64(out, h.height);
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), h.parent_hash.begin(), h.parent_hash.end());
}

}  // namespace

void append_skeleton(Bytes& out, const OrmekBlockHeaderV0& h) { put_skeleton(out, h, h.hash()); }

void append_skeletons(Bytes& out, std::span<const OrmekBlockHeaderV0> headers) {
  // A header's id is most of a record's cost: the ids go first, in blocks of the hash's
  // widest batch on the pool, then every record is written in order.
  std::vector<Hash32> ids(headers.size());
  constexpr size_t kIdsPerTask = 64;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, headers.size(), kIdsPerTask), [&](const tbb::blocked_range<size_t>& r) {
    ormek_header::hash_headers(headers.subspan(r.begin(), r.size()), ids.data() + r.begin());
  });
  out.reserve(out.size() + kSkeletonRecordSize * headers.size());
  for (size_t i = 0; i < headers.size(); ++i) put_skeleton(out, headers[i], ids[i]);
}

Bytes encode_headers(const std::vector<OrmekBlockHeaderV0>& headers, uint8_t codec) {
  if (codec == 5) {
    Bytes page = ormek_header::encode_v1_header_page(headers);
    Bytes out{'V'};
    if (auto z = zstd_compress(page, 1)) out.insert(out.end(), z->begin(), z->end());
    return out;
  }
  if (codec == 2) {
    Bytes out{'S'};
    out.reserve(9 + kSkeletonRecordSize * headers.size());
    put64(out, headers.size());
    append_skeletons(out, headers);
    return out;
  }
  Bytes page = ormek_header::encode_legacy_header_page(headers);
  if (codec == 1) {
    if (auto z = zstd_compress(page, 1)) {
      Bytes out{'Z'};
      out.insert(out.end(), z->begin(), z->end());
      return out;
    }
  }
  Bytes out{'H'};
  out.insert(out.end(), page.begin(), page.end());
  return out;
}

Bytes snapshot_page(uint64_t tip, const Hash32& anchor_hash) {
  Bytes out{'P', 'O', 'R', 'S', 'N', 1, 0};
  put64(out, 0);
  put64(out, tip);
  out.insert(out.end(), anchor_hash.begin(), anchor_hash.end());
  put64(out, tip + 1);
  return out;
}

Bytes trailer_page(const Hash32& root) {
  Bytes out{'F'};
  out.insert(out.end(), root.begin(), root.end());
  put64(out, 0);
  put64(out, 0);
  return out;
}

vesk_core::Result<std::vector<Block>, std::string> decode_backfill_resp(ByteSpan bytes,
                                                                        const std::function<bool(size_t)>& source) {
  // The block-list forms decode every block of the answer in one go: their values, and
  // an inflated body, are charged to one allowance for the whole answer.
  vesk_codec::Allowance values(ormek_chain_log::chain_log::kAnswerDecodeBudget, source);
  auto counted = [&](auto&& decode) -> vesk_core::Result<std::vector<Block>, std::string> {
    vesk_core::Result<std::vector<Block>, std::string> r = vesk_core::Err(std::string());
    {
      vesk_codec::AllowanceScope scope(&values);
      r = decode();
    }
    if (values.passed()) return vesk_core::Err(std::string(kBudgetError));
    return r;
  };
  if (bytes.size() < 8) return counted([&] { return decode_legacy(bytes); });
  if (starts_with(bytes, kMsgpack)) return counted([&] { return decode_m1_body(bytes.subspan(8)); });
  if (is_busy_reply(bytes)) return vesk_core::Err(std::string(kBusyError));
  if (starts_with(bytes, kRaw) || starts_with(bytes, kRawCut)) {
    // Every record of the answer decompresses out of one budget.
    ormek_chain_log::chain_log::DecodeBudget budget;
    std::vector<Block> out;
    size_t p = 8;
    while (bytes.size() - p >= 4) {
      const uint32_t len = uint32_t(bytes[p]) | uint32_t(bytes[p + 1]) << 8 | uint32_t(bytes[p + 2]) << 16 |
                           uint32_t(bytes[p + 3]) << 24;
      if (bytes.size() - p - 4 < len) break;
      if (auto b = ormek_chain_log::chain_log::decode_record(bytes.subspan(p + 4, len), &budget)) out.push_back(std::move(*b));
      if (budget.spent) return vesk_core::Err(std::string(kBudgetError));
      p += 4 + size_t(len);
    }
    return out;
  }
  if (starts_with(bytes, kZstd)) {
    auto body = zstd_frame_capped(bytes.subspan(8));
    if (!body.ok()) return vesk_core::Err(std::move(body).error());
    if (!values.take(body->size())) return vesk_core::Err(std::string(kBudgetError));
    return counted([&] { return decode_m1_body(*body); });
  }
  return counted([&] { return decode_legacy(bytes); });
}

}  // namespace ormek_relays::serve_read
