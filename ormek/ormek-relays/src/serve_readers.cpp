// Chain-log readers of the serving path (own handles, any thread) and the request reader.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "ormek_chain_log/frame_reader.hpp"
#include "ormek_chain_log/chain_log.hpp"
#include "ormek_relays/serve_read.hpp"
#include "ormek_record/record.hpp"
#include "vesk_codec/codec.hpp"

namespace ormek_relays::serve_read {
namespace {

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

enum class Step { Skip, Stop, Take };

// Walks chain.log from seek_start(from). For each record: its probed height decides skip
// (below from) or stop (above to); otherwise `take(record bytes, height or none)` runs and
// returns whether to go on. A read failure ends the walk.
void scan_at(const fs::path& dir, uint64_t start, uint64_t from, uint64_t to,
             const std::function<bool(Bytes&& rec, std::optional<uint64_t> probed)>& take) {
  if (to < from) return;
  ormek_chain_log::chain_log::ReadFile log(dir / ormek_chain_log::chain_log::kLogName);
  if (!log.ok()) return;
  ormek_chain_log::chain_log::detail::FrameReader r(log.fd(), start, 256 << 10);
  for (;;) {
    auto len = r.read_len();
    if (!len || !r.within_file(*len)) return;  // a length past the file: a torn or damaged tail
    Bytes rec(std::min<uint64_t>(*len, ormek_chain_log::chain_log::kProbeBytes));
    if (!r.read(rec)) return;
    auto h = ormek_record::probe_height(rec);
    if (h && *h < from) {
      r.skip(*len - rec.size());
      continue;
    }
    if (h && *h > to) return;
    const size_t have = rec.size();
    rec.resize(*len);
    if (!r.read(vesk_core::MutByteSpan(rec).subspan(have))) return;
    if (!take(std::move(rec), h)) return;
  }
}

void scan(const fs::path& dir, uint64_t from, uint64_t to,
          const std::function<bool(Bytes&& rec, std::optional<uint64_t> probed)>& take) {
  if (to < from) return;
  scan_at(dir, seek_start(dir, from), from, to, take);
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

uint64_t seek_start(const fs::path& dir, uint64_t height) {
  ormek_chain_log::chain_log::ReadFile off(dir / ormek_chain_log::chain_log::kOffName), log(dir / ormek_chain_log::chain_log::kLogName);
  uint8_t head[8];
  auto off_size = off.size();
  auto log_size = log.size();
  if (off.ok() && log.ok() && off_size && log_size && off.pread_exact(0, head) &&
      std::memcmp(head, ormek_chain_log::chain_log::kOffMagic, 8) == 0) {
    if (auto found = ormek_chain_log::chain_log::seek_hint(log, *log_size, (*off_size - 8) / 8, off, height)) return *found;
  }
  auto idx = vesk_core::read_file(dir / ormek_chain_log::chain_log::kIdxName);
  if (!idx.ok() || idx->size() < 8 + ormek_chain_log::chain_log::kIdxEntrySize || std::memcmp(idx->data(), ormek_chain_log::chain_log::kIdxMagic, 8) != 0)
    return 0;
  std::optional<std::pair<uint64_t, uint64_t>> best;
  for (size_t p = 8; p + ormek_chain_log::chain_log::kIdxEntrySize <= idx->size(); p += ormek_chain_log::chain_log::kIdxEntrySize) {
    const uint64_t h = le64(idx->data() + p), o = le64(idx->data() + p + 8);
    if (h <= height && (!best || h >= best->first)) best = {h, o};
  }
  if (!best || !log.ok() || !log_size) return 0;
  // A stale entry (after a torn tail was cut) must not start a scan mid-record.
  auto h = ormek_chain_log::chain_log::height_at(log, best->second, *log_size);
  return (h && *h == best->first) ? best->second : 0;
}

std::optional<OrmekBlockHeaderV0> record_header(ByteSpan record) {
  auto body = ormek_chain_log::chain_log::record_body(record);
  if (!body) return std::nullopt;
  if (!body->empty() && (*body)[0] != ormek_record::kJsonFirstByte)
    if (auto h = ormek_chain_log::chain_log::body_header(*body)) return h;
  auto b = ormek_chain_log::chain_log::block_from_body(*body);
  if (!b) return std::nullopt;
  return std::move(b->header);
}

namespace {

// A header scan hands its records over in batches of at most this many records or bytes
// (the batch that passes the byte count ends with that record): a range of large records
// is never held whole, and a batch still spreads over the cores.
constexpr size_t kHeaderBatch = 512;
constexpr size_t kHeaderBatchBytes = size_t{8} << 20;

// The headers of heights from..to in log order, each handed to `take` on the calling
// thread: records that do not decode and heights below `from` are passed over, the first
// height above `to` ends the walk, as does `take` returning false. The records of a batch
// are decoded on every core at once; which records are taken does not depend on that.
void scan_headers(const fs::path& dir, uint64_t from, uint64_t to,
                  const std::function<bool(OrmekBlockHeaderV0&&)>& take) {
  std::vector<Bytes> batch;
  std::vector<std::optional<OrmekBlockHeaderV0>> heads;
  size_t bytes = 0;
  bool go = true;
  auto settle = [&] {
    heads.assign(batch.size(), std::nullopt);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, batch.size(), 8), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) heads[i] = record_header(batch[i]);
    });
    for (auto& h : heads) {
      if (!h || h->height < from) continue;
      if (h->height > to || !take(std::move(*h))) {
        go = false;
        break;
      }
    }
    batch.clear();
    bytes = 0;
  };
  scan(dir, from, to, [&](Bytes&& rec, std::optional<uint64_t>) {
    bytes += rec.size();
    batch.push_back(std::move(rec));
    if (batch.size() >= kHeaderBatch || bytes >= kHeaderBatchBytes) settle();
    return go;
  });
  if (go && !batch.empty()) settle();
}

}  // namespace

void for_each_header(const fs::path& dir, uint64_t from, uint64_t to,
                     const std::function<void(const OrmekBlockHeaderV0&)>& f) {
  scan_headers(dir, from, to, [&](OrmekBlockHeaderV0&& h) {
    f(h);
    return true;
  });
}

std::vector<OrmekBlockHeaderV0> read_headers_range(const fs::path& dir, uint64_t from, uint64_t to) {
  std::vector<OrmekBlockHeaderV0> out;
  scan_headers(dir, from, to, [&](OrmekBlockHeaderV0&& h) {
    out.push_back(std::move(h));
    return true;
  });
  return out;
}

std::vector<Block> read_blocks_range(const fs::path& dir, uint64_t from, uint64_t to) {
  std::vector<Block> out;
  scan(dir, from, to, [&](Bytes&& rec, std::optional<uint64_t>) {
    auto b = ormek_chain_log::chain_log::decode_record(rec);
    if (!b || b->height() < from) return true;
    if (b->height() > to) return false;
    out.push_back(std::move(*b));
    return true;
  });
  return out;
}

RecordsRange read_records_range_budget(const fs::path& dir, uint64_t from, uint64_t to, bool budget_on, uint64_t budget) {
  RecordsRange out;
  uint64_t total = 0;
  scan(dir, from, to, [&](Bytes&& rec, std::optional<uint64_t> h) {
    if (!h) {
      auto b = ormek_chain_log::chain_log::decode_record(rec);
      if (!b || b->height() < from) return true;
      if (b->height() > to) return false;
    }
    if (budget_on && !out.records.empty() && total + 4 + rec.size() > budget) {
      out.cut = true;
      return false;
    }
    total += 4 + rec.size();
    out.records.push_back(std::move(rec));
    return true;
  });
  return out;
}

// ---------------------------------------------------------------- raw answers in place

RawAnswer::RawAnswer(bool budget_on, uint64_t budget) : out_(kMagicSize), budget_on_(budget_on), budget_(budget) {}

bool RawAnswer::fits(uint64_t record_len) {
  if (cut_) return false;
  const bool over_budget = budget_on_ && records_ > 0 && payload_ + 4 + record_len > budget_;
  if (over_budget || kMagicSize + payload_ + 4 + record_len > kMaxAnswer) cut_ = true;
  return !cut_;
}

bool RawAnswer::add(ByteSpan record) {
  if (!fits(record.size())) return false;
  const uint32_t n = uint32_t(record.size());
  for (int k = 0; k < 4; ++k) out_.push_back(uint8_t(n >> (8 * k)));
  out_.insert(out_.end(), record.begin(), record.end());
  payload_ += 4 + record.size();
  ++records_;
  return true;
}

vesk_core::SharedBytes RawAnswer::finish() {
  std::memcpy(out_.data(), cut_ ? kRawCut : kRaw, kMagicSize);
  vesk_core::SharedBytes done(std::move(out_));
  out_.clear();
  return done;
}

namespace {

// Up to n bytes at `at`; fewer only at the end of the file or on an error.
size_t pread_some(const ormek_chain_log::chain_log::ReadFile& f, uint8_t* out, size_t n, uint64_t at) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(f.fd(), out + done, n - done, off_t(at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += size_t(got);
  }
  return done;
}

// What ormek_chain_log::chain_log::height_at reads, from bytes already in memory: `p` holds `n` bytes of
// the log at `offset` (n >= the frame's first 4 + kProbeBytes bytes, or up to the end).
// Also gives the record length.
std::optional<uint64_t> height_in(const uint8_t* p, size_t n, uint64_t offset, uint64_t log_len, uint32_t& len) {
  if (offset > UINT64_MAX - 4 || offset + 4 > log_len || n < 4) return std::nullopt;
  len = le32(p);
  if (len == 0 || offset + len + 4 > log_len) return std::nullopt;
  const size_t probe = std::min<size_t>(len, ormek_chain_log::chain_log::kProbeBytes);
  if (n < 4 + probe) return std::nullopt;
  return ormek_record::probe_height(ByteSpan(p + 4, probe));
}

[[gnu::noinline]] bool probe_other(const uint8_t* rec, uint64_t len, uint64_t& height) {
  const auto h = ormek_record::probe_height(ByteSpan(rec, std::min<uint64_t>(len, ormek_chain_log::chain_log::kProbeBytes)));
  if (h) height = *h;
  return h.has_value();
}

// ormek_record::probe_height of a record's first bytes into `height` (false: none), with
// the framed forms read inline. A range walk probes every frame, so the height goes out
// through a register, not an optional spilled to the stack and read back whole.
inline bool probe(const uint8_t* rec, uint64_t len, uint64_t& height) {
  if (len >= ormek_record::kFrameHeaderSize && rec[0] == ormek_record::kFrameByte &&
      (rec[ormek_record::kVersionOffset] == ormek_record::kVersionPlain ||
       rec[ormek_record::kVersionOffset] == ormek_record::kVersionDictionary)) {
    height = le64(rec + ormek_record::kHeightOffset);
    return true;
  }
  return probe_other(rec, len, height);
}

// ormek_chain_log::chain_log::height_at with one read of the frame's length and probe bytes.
std::optional<uint64_t> head_at(const ormek_chain_log::chain_log::ReadFile& log, uint64_t offset, uint64_t log_len, uint32_t& len) {
  if (offset > UINT64_MAX - 4 || offset + 4 > log_len) return std::nullopt;
  uint8_t b[4 + ormek_chain_log::chain_log::kProbeBytes];
  const size_t want = size_t(std::min<uint64_t>(sizeof b, log_len - offset));
  const size_t got = pread_some(log, b, want, offset);
  return got == want ? height_in(b, got, offset, log_len, len) : std::nullopt;
}

}  // namespace

// The range from..to as one stretch of chain.log, when chain.off places record `from` and
// record `to + 1` (or the log's end) exactly: one pread into the answer (which also brings
// the head of the record after the range, to check it), then a walk that probes every
// frame. Returns false with `resume` at the first frame it did not settle (or UINT64_MAX
// when it settled nothing) so the scan takes over from there. The system calls are kept
// few: on ranges of small records they cost as much as the copy.
// The walk below when chain.off's entries `e` (from `first`) show every frame of the range
// read whole at `base`: each frame's length is checked against the next entry, so the
// frames' heads are reached without waiting on each other. Settles all of them or
// nothing (false: the frame-by-frame walk decides).
bool RawAnswer::settle_by_entries(const std::vector<uint8_t>& e, uint64_t first, size_t base, uint64_t from,
                                  uint64_t to) {
  constexpr size_t kAhead = 24;  // frames prefetched ahead: the answer was just copied, mostly past the cache
  const size_t frames = e.size() / 8 - 1;
  const uint8_t* buf = out_.data() + base;
  const uint64_t span = out_.size() - base;
  uint64_t at = 0, payload = payload_;
  size_t records = records_;
  for (size_t i = 0; i < frames; ++i) {
    const uint64_t o = le64(e.data() + 8 * i + 8) - first;  // where frame i ends
    if (i + kAhead < frames) {
      const uint64_t ahead = le64(e.data() + 8 * (i + kAhead)) - first;
      if (ahead < span) __builtin_prefetch(buf + ahead);
    }
    if (o > span || o < at + 4) return false;
    const uint64_t len = le32(buf + at);
    if (at + 4 + len != o) return false;
    uint64_t h = 0;
    if (!probe(buf + at + 4, len, h) || h < from || h > to || (i == 0 && h != from)) return false;
    if ((budget_on_ && records > 0 && payload + 4 + len > budget_) || kMagicSize + payload + 4 + len > kMaxAnswer)
      return false;
    payload += 4 + len;
    ++records;
    at = o;
  }
  if (at != span) return false;
  payload_ = payload;
  records_ = records;
  return true;
}

bool RawAnswer::add_contiguous(const fs::path& dir, uint64_t from, uint64_t to, uint64_t& resume) {
  using ormek_chain_log::chain_log::kProbeBytes;
  using ormek_chain_log::chain_log::off_seek;
  ormek_chain_log::chain_log::ReadFile log(dir / ormek_chain_log::chain_log::kLogName), off(dir / ormek_chain_log::chain_log::kOffName);
  if (!log.ok() || !off.ok()) return false;
  const auto log_size = log.size();
  uint8_t head[16];  // the magic and record 0's offset
  if (!log_size || !off.pread_exact(0, head) || std::memcmp(head, ormek_chain_log::chain_log::kOffMagic, 8) != 0) return false;
  uint32_t len0 = 0;
  const auto h0 = head_at(log, le64(head + 8), *log_size, len0);
  if (!h0 || from < *h0) return false;
  // The offsets of records from and to + 1, in one read when they are near each other.
  const uint64_t i_from = from - *h0;
  if (i_from > (UINT64_MAX - 16) / 8) return false;
  std::optional<uint64_t> o_from, o_end;
  const bool has_end = to < UINT64_MAX && to + 1 - *h0 > i_from;
  const uint64_t gap = has_end ? to + 1 - *h0 - i_from : 0;
  std::vector<uint8_t> e;  // chain.off's entries for records from..to + 1, when read whole
  if (has_end && gap < 8192) {
    e.resize(size_t(8 * (gap + 1)));
    const size_t got = pread_some(off, e.data(), e.size(), 8 + 8 * i_from);
    if (got >= 8) o_from = le64(e.data());
    if (got == e.size()) o_end = le64(e.data() + 8 * gap);
    else e.clear();
  } else {
    o_from = off_seek(off, i_from);
    if (has_end && gap <= (UINT64_MAX - 8) / 8 - i_from) o_end = off_seek(off, i_from + gap);
  }
  if (!o_from) return false;
  const uint64_t first = *o_from;
  // With chain.off's entries for the range read whole, the first frame's length comes from
  // them and its height is checked on the answer's copy (by settle_by_entries, or before
  // the walk below): one read fewer. Otherwise its head is read first.
  uint32_t first_len = 0;
  bool first_checked = false;
  const uint64_t next = e.empty() ? 0 : le64(e.data() + 8);
  if (!e.empty() && next > first && next - first > 4 && next - first - 4 <= UINT32_MAX) {
    first_len = uint32_t(next - first - 4);
  } else {
    const auto hf = head_at(log, first, *log_size, first_len);
    if (!hf || *hf != from) return false;
    first_checked = true;
  }
  // Bytes the answer can still take: 64 MiB in all; the budget lets the first record pass.
  uint64_t room = kMaxAnswer - kMagicSize - payload_;
  if (budget_on_) {
    const uint64_t budget_room = budget_ > payload_ ? budget_ - payload_ : 0;
    room = std::min(room, records_ == 0 ? std::max<uint64_t>(budget_room, 4 + uint64_t(first_len)) : budget_room);
  }
  const size_t base = out_.size();
  std::optional<uint64_t> end;
  uint64_t want = 0;
  if (o_end && *o_end <= first) {  // a matching record to + 1 that does not follow the range
    uint32_t l = 0;
    const auto he = head_at(log, *o_end, *log_size, l);
    if (he && *he == to + 1) return false;
  } else if (o_end) {
    const uint64_t span = *o_end - first;
    want = std::min(span, room);
    // The head of record to + 1 comes with the range when the whole range is read.
    const uint64_t tail = want == span && *log_size > *o_end ? std::min<uint64_t>(*log_size - *o_end, 4 + kProbeBytes) : 0;
    uint32_t l = 0;
    if (tail > 0) {
      out_.resize(base + size_t(want + tail));
      const size_t got = pread_some(log, out_.data() + base, size_t(want + tail), first);
      if (got < want) {
        out_.resize(base);
        return false;
      }
      const auto he = height_in(out_.data() + base + want, got - size_t(want), *o_end, *log_size, l);
      out_.resize(base + size_t(want));
      if (he && *he == to + 1) end = o_end;
    } else if (const auto he = head_at(log, *o_end, *log_size, l); he && *he == to + 1) {
      end = o_end;
      out_.resize(base + size_t(want));
      if (want > 0 && !log.pread_exact(first, vesk_core::MutByteSpan(out_).subspan(base))) {
        out_.resize(base);
        return false;
      }
    }
    if (!end) out_.resize(base);
  }
  if (!end) {  // the range may run to the last record
    const auto off_size = off.size();
    if (!off_size || *off_size < 16) return false;
    const auto last = off_seek(off, (*off_size - 8) / 8 - 1);
    uint8_t lb[4];
    if (!last || !log.pread_exact(*last, lb) || *last + 4 + le32(lb) != *log_size) return false;
    uint32_t l = 0;
    const auto hl = head_at(log, *last, *log_size, l);
    if (!hl || *hl > to) return false;
    end = log_size;
    if (*end <= first) return false;
    want = std::min(*end - first, room);
    out_.resize(base + size_t(want));
    if (want > 0 && !log.pread_exact(first, vesk_core::MutByteSpan(out_).subspan(base))) {
      out_.resize(base);
      return false;
    }
  }
  const uint64_t span = *end - first;
  if (!e.empty() && end == o_end && want == span && settle_by_entries(e, first, base, from, to)) return true;
  if (!first_checked) {  // the walk trusts only a first frame placed exactly, as before any read
    uint32_t l = 0;
    const auto hf = head_at(log, first, *log_size, l);
    if (!hf || *hf != from) {
      out_.resize(base);
      return false;
    }
  }
  size_t p = base;
  while (out_.size() - p >= 4) {
    const uint32_t len = le32(out_.data() + p);
    if (out_.size() - p - 4 < len) break;  // the frame the room cuts
    uint64_t h = 0;
    if (!probe(out_.data() + p + 4, len, h) || h < from || h > to || !fits(len)) {
      out_.resize(p);
      if (cut_) return true;
      resume = first + (p - base);
      return false;
    }
    payload_ += 4 + uint64_t(len);
    ++records_;
    p += 4 + size_t(len);
  }
  out_.resize(p);
  if (p - base == span) return true;
  resume = first + (p - base);  // the next frame settles by the scan (it is cut there)
  return false;
}

void RawAnswer::add_log_range(const fs::path& dir, uint64_t from, uint64_t to) {
  if (to < from || cut_) return;
  uint64_t resume = UINT64_MAX;
  if (add_contiguous(dir, from, to, resume) || cut_) return;
  scan_at(dir, resume != UINT64_MAX ? resume : seek_start(dir, from), from, to,
          [&](Bytes&& rec, std::optional<uint64_t> h) {
            if (!h) {
              auto b = ormek_chain_log::chain_log::decode_record(rec);
              if (!b || b->height() < from) return true;
              if (b->height() > to) return false;
            }
            return add(rec);
          });
}

// ---------------------------------------------------------------- request reader

namespace {
using vesk_codec::JsonReader;

bool read_member(JsonReader& r, size_t index, BackfillReq& q) {
  switch (index) {
    case 0: return vesk_codec::U64::json_read(r, q.from);
    case 1: return vesk_codec::U64::json_read(r, q.to);
    case 2: return ormek_header::aux::read_flag(r, q.headers_only);
    case 3: return vesk_codec::U8::json_read(r, q.codec);
    case 4: return ormek_header::aux::read_optional_handshake(r, q.handshake);
    case 5: return ormek_header::aux::read_flag(r, q.zstd);
    case 6: return ormek_header::aux::read_by_hash(r, q.by_hash);
    case 7: return ormek_header::aux::read_flag(r, q.raw);
    case 8: return ormek_header::aux::read_max_bytes(r, q.max_bytes);
    default: return false;
  }
}
constexpr const char* kMembers[9] = {"from", "to", "headers_only", "codec", "handshake", "zstd", "by_hash", "raw", "max_bytes"};
}  // namespace

std::optional<BackfillReq> parse_backfill_req(ByteSpan bytes) {
  JsonReader r(bytes, 128);
  BackfillReq q;
  const int c = r.peek();
  if (c == '{') {
    if (!r.enter()) return std::nullopt;
    bool seen[9] = {};
    bool first = true, more = false;
    while (r.map_next(first, more) && more) {
      std::string_view k;
      if (!r.key(k)) return std::nullopt;
      std::string key(k);
      if (!r.colon()) return std::nullopt;
      size_t i = 0;
      while (i < 9 && key != kMembers[i]) ++i;
      if (i == 9) {
        if (!r.skip_value()) return std::nullopt;
        continue;
      }
      if (seen[i] || !read_member(r, i, q)) return std::nullopt;
      seen[i] = true;
    }
    if (r.failed() || !r.map_end()) return std::nullopt;
    r.leave();
    if (!seen[0] || !seen[1]) return std::nullopt;
  } else if (c == '[') {
    if (!r.enter()) return std::nullopt;
    bool first = true, more = false;
    size_t i = 0;
    while (r.seq_next(first, more) && more) {
      if (i >= 9 || !read_member(r, i, q)) return std::nullopt;
      ++i;
    }
    if (r.failed() || !r.seq_end()) return std::nullopt;
    r.leave();
    if (i < 2) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (r.peek() >= 0) return std::nullopt;
  return q;
}

}  // namespace ormek_relays::serve_read
