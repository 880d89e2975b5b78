#include "ormek_top_sync/block_sync/verify.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <zstd.h>

#include "ormek_chain_log/block.hpp"
#include "ormek_header/header_decode.hpp"
#include "ormek_header/header_value.hpp"
#include "ormek_header/pages.hpp"
#include "ormek_top_base/log.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_top_sync::block_sync::verify {

namespace {

constexpr uint8_t kBusy[8] = {'O', 'R', 'M', 'E', 'K', 'B', '1', 0};

void emit(const LogFn& log, std::string line) {
  if (log)
    log(std::move(line));
  else
    ormek_top_base::log_line(std::move(line));
}

// The gate and the memo below are never destroyed: the sync worker is detached and may
// still check headers while the process exits.
std::mutex g_gate_mu;
std::shared_ptr<const ormek_pipeline::chain::ProducerGate>& g_gate =
    *new std::shared_ptr<const ormek_pipeline::chain::ProducerGate>(
        std::make_shared<const ormek_pipeline::chain::ProducerGate>());

ormek_chain_log::block::Block as_block(Header h) {
  ormek_chain_log::block::Block b;
  b.header = std::move(h);
  b.transition.at_height = b.header.height;
  return b;
}

// The heights of an answer: a tagged page's headers, or the `header`.`height` numbers of a
// JSON answer's block values. None for an answer that does not decode.
std::optional<std::vector<uint64_t>> answer_heights(ByteSpan bytes) {
  if (is_busy_reply(bytes) || bytes.empty()) return std::nullopt;
  std::vector<uint64_t> out;
  const uint8_t tag = bytes[0];
  if (tag == 'H' || tag == 'V' || tag == 'Z') {
    auto page = decode_tagged_header_page(bytes);
    if (!page) return std::nullopt;
    out.reserve(page->size());
    for (const auto& h : *page) out.push_back(h.height);
    return out;
  }
  auto resp = ormek_header::decode_backfill_resp_json_bytes(bytes);
  if (!resp.ok()) return std::nullopt;
  for (const auto& v : resp->blocks) {
    if (v.kind != vesk_codec::JsonValue::Kind::Object) continue;
    auto it = v.members.find("header");
    if (it == v.members.end() || it->second.kind != vesk_codec::JsonValue::Kind::Object) continue;
    auto hi = it->second.members.find("height");
    if (hi == it->second.members.end()) continue;
    if (auto n = json_u64(hi->second)) out.push_back(*n);
  }
  return out;
}

}  // namespace

bool is_busy_reply(ByteSpan bytes) noexcept {
  return bytes.size() == sizeof kBusy && std::memcmp(bytes.data(), kBusy, sizeof kBusy) == 0;
}

void set_producer_gate(ormek_pipeline::chain::ProducerGate gate) {
  auto g = std::make_shared<const ormek_pipeline::chain::ProducerGate>(std::move(gate));
  std::lock_guard lk(g_gate_mu);
  g_gate = std::move(g);
}

std::shared_ptr<const ormek_pipeline::chain::ProducerGate> producer_gate() {
  std::lock_guard lk(g_gate_mu);
  return g_gate;
}

bool header_admitted(const Header& h, const ormek_pipeline::chain::ProducerGate& gate) {
  return ormek_pipeline::chain::check_header(as_block(h), gate).ok();
}

std::optional<Bytes> zstd_decompress_body(ByteSpan body) {
  struct Ctx {
    ZSTD_DStream* s = ZSTD_createDStream();
    ~Ctx() { ZSTD_freeDStream(s); }
  } ctx;
  if (!ctx.s || ZSTD_isError(ZSTD_initDStream(ctx.s))) return std::nullopt;
  // Read up to one byte past the cap: a body that gets there is refused whole.
  constexpr size_t kLimit = kMaxBodyBytes + 1;
  Bytes out;
  out.resize(std::min<size_t>(kLimit, std::max<size_t>(body.size() * 4, 64 * 1024)));
  size_t produced = 0;
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  size_t last = 1;
  while (true) {
    if (produced == out.size()) {
      if (out.size() >= kLimit) return std::nullopt;
      out.resize(std::min(kLimit, out.size() * 2));
    }
    ZSTD_outBuffer o{out.data() + produced, out.size() - produced, 0};
    last = ZSTD_decompressStream(ctx.s, &o, &in);
    if (ZSTD_isError(last)) return std::nullopt;
    produced += o.pos;
    if (produced > kMaxBodyBytes) return std::nullopt;
    if (last == 0) {  // the frame is complete
      // It must have given the size it states: read piece by piece, libzstd leaves that
      // unchecked for a frame whose last block is empty.
      const unsigned long long stated = ZSTD_getFrameContentSize(body.data(), body.size());
      if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != ZSTD_CONTENTSIZE_ERROR && produced != stated)
        return std::nullopt;
      break;
    }
    if (in.pos == in.size && o.pos < o.size) return std::nullopt;  // truncated: no more input, frame unfinished
  }
  out.resize(produced);
  return out;
}

std::optional<ByteSpan> inflate_gossip_frame(ByteSpan payload, Bytes& scratch) {
  if (payload.empty() || payload[0] != 'Z') return payload;
  auto body = zstd_decompress_body(payload.subspan(1));
  if (!body) return std::nullopt;
  scratch = std::move(*body);
  return ByteSpan(scratch);
}

std::optional<Headers> decode_tagged_header_page(ByteSpan bytes) {
  if (bytes.empty()) return std::nullopt;
  const uint8_t tag = bytes[0];
  const ByteSpan body = bytes.subspan(1);
  switch (tag) {
    case 'H':
      return ormek_header::decode_legacy_header_page(body);
    case 'V': {
      auto raw = zstd_decompress_body(body);
      if (!raw) return std::nullopt;
      return ormek_header::decode_v1_header_page(*raw);
    }
    case 'Z': {
      auto raw = zstd_decompress_body(body);
      if (!raw) return std::nullopt;
      return ormek_header::decode_legacy_header_page(*raw);
    }
    default:
      return std::nullopt;
  }
}

namespace {

// An answer decoded once: its headers as they came, and the heights its bytes carry (a
// tagged page's headers, or the `header`.`height` numbers of a JSON answer's block values,
// whether or not the header itself decodes); none for an answer that does not decode.
struct DecodedAnswer {
  Headers headers;
  HeightRange range;
};

HeightRange range_of(const std::vector<uint64_t>& heights) {
  if (heights.empty()) return std::nullopt;
  auto [lo, hi] = std::minmax_element(heights.begin(), heights.end());
  return std::pair{*lo, *hi};
}

DecodedAnswer decode_answer(ByteSpan bytes, const LogFn& log) {
  DecodedAnswer out;
  if (is_busy_reply(bytes)) return out;
  if (!bytes.empty() && (bytes[0] == 'H' || bytes[0] == 'V' || bytes[0] == 'Z')) {
    if (auto page = decode_tagged_header_page(bytes)) {
      out.headers = std::move(*page);
      if (!out.headers.empty()) {
        auto [lo, hi] = std::minmax_element(out.headers.begin(), out.headers.end(),
                                            [](const Header& a, const Header& b) { return a.height < b.height; });
        out.range = std::pair{lo->height, hi->height};
      }
      return out;
    }
    emit(log, "[p2p-sync] resp: bad header page (tag Some('" + std::string(1, char(bytes[0])) + "'), " +
                  std::to_string(bytes.size()) + " B)");
    return out;
  }
  auto resp = ormek_header::decode_backfill_resp_json_bytes(bytes);
  if (!resp.ok()) {
    emit(log, "[p2p-sync] resp: unparseable (" + std::to_string(bytes.size()) + " bytes)");
    return out;
  }
  out.headers.reserve(resp->blocks.size());
  std::vector<uint64_t> heights;
  for (const auto& v : resp->blocks) {
    if (v.kind != vesk_codec::JsonValue::Kind::Object) continue;
    auto it = v.members.find("header");
    if (it == v.members.end()) continue;
    if (it->second.kind == vesk_codec::JsonValue::Kind::Object) {
      if (auto hi = it->second.members.find("height"); hi != it->second.members.end())
        if (auto n = json_u64(hi->second)) heights.push_back(*n);
    }
    auto h = ormek_header::header_value::deserialize_header(it->second);
    if (h.ok()) out.headers.push_back(std::move(*h));
  }
  out.range = range_of(heights);
  return out;
}

// Headers the gate admitted lately, by height, each with its id. The crawl's pages and the
// chunk download's overlap; a header of a later page equal to the one admitted at its height
// by the same rule object under the same verdict inputs (pins, genesis, the precheck's
// setting) would get the same verdict, so it is settled by comparison instead of being
// checked again, and takes the id remembered with it (equal headers, equal ids). A gate
// without a rule is never settled here. Two generations of at most 16,384 heights each; any
// thread.
class AdmittedHeaders {
 public:
  using Under = ormek_pipeline::chain::CheckedUnder;
  using Rule = std::shared_ptr<const ormek_pipeline::ProducerRule>;
  struct Admitted {
    Header header;
    Hash32 id{};
  };

  // Per header: the id of the equal header admitted at its height under `rule` and
  // `under`; none when there is no such header.
  std::vector<std::optional<Hash32>> known(const Headers& hs, const Rule& rule, const Under& under) {
    std::vector<std::shared_ptr<const Admitted>> found(hs.size());
    {
      std::lock_guard lk(mu_);
      if (rule && rule == rule_ && under_ == under) {
        for (size_t i = 0; i < hs.size(); ++i) {
          if (auto it = current_.find(hs[i].height); it != current_.end())
            found[i] = it->second;
          else if (auto old = older_.find(hs[i].height); old != older_.end())
            found[i] = old->second;
        }
      }
    }
    std::vector<std::optional<Hash32>> out(hs.size());
    for (size_t i = 0; i < hs.size(); ++i)
      if (found[i] && found[i]->header == hs[i]) out[i] = found[i]->id;
    return out;
  }

  // `admitted[k]` passed with the id `ids[k]`.
  void remember(const std::vector<const Header*>& admitted, const std::vector<const Hash32*>& ids, const Rule& rule,
                const Under& under) {
    if (!rule || admitted.empty()) return;
    std::vector<std::shared_ptr<const Admitted>> copies;
    copies.reserve(admitted.size());
    for (size_t k = 0; k < admitted.size(); ++k)
      copies.push_back(std::make_shared<const Admitted>(Admitted{*admitted[k], *ids[k]}));
    std::lock_guard lk(mu_);
    if (rule != rule_ || !(under_ == under)) {
      current_.clear();
      older_.clear();
      rule_ = rule;  // held, so no other rule can take its address while remembered
      under_ = under;
    }
    for (auto& c : copies) {
      const uint64_t h = c->header.height;
      current_[h] = std::move(c);
      if (current_.size() >= kGeneration) {
        older_ = std::move(current_);
        current_.clear();
      }
    }
  }

 private:
  static constexpr size_t kGeneration = 16'384;
  std::mutex mu_;
  Rule rule_;
  Under under_{};
  std::unordered_map<uint64_t, std::shared_ptr<const Admitted>> current_, older_;
};

AdmittedHeaders& admitted_headers() {
  static AdmittedHeaders& memo = *new AdmittedHeaders;
  return memo;
}

// The ids of `hs` (`header.hash()` each), on the pool for a long list: the canonical texts
// of up to 16 headers hashed side by side.
std::vector<Hash32> ids_of(const Headers& hs) {
  std::vector<Hash32> ids(hs.size());
  constexpr size_t kSlice = 256;
  if (hs.size() <= kSlice) {
    ormek_header::hash_headers(hs, ids.data());
    return ids;
  }
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, hs.size(), kSlice), [&](const tbb::blocked_range<size_t>& r) {
      ormek_header::hash_headers(std::span<const Header>(hs).subspan(r.begin(), r.size()), ids.data() + r.begin());
    });
  });
  return ids;
}

// Per block: check_header with the block's id given, so that the check hashes nothing
// (the id is the one `ids_of` made from the same header).
std::vector<uint8_t> check_with_ids(const std::vector<ormek_chain_log::block::Block>& blocks,
                                    const std::vector<Hash32>& ids, const ormek_pipeline::chain::ProducerGate& gate) {
  std::vector<uint8_t> pass(blocks.size(), 0);  // bytes: parallel writers never share a word
  auto one = [&](size_t j) { pass[j] = ormek_pipeline::chain::check_header(blocks[j], gate, &ids[j]).ok(); };
  if (blocks.size() < 16) {
    for (size_t j = 0; j < blocks.size(); ++j) one(j);
    return pass;
  }
  // Isolated: the caller waits for its own headers only, never running another caller's
  // work meanwhile.
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks.size(), 32), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t j = r.begin(); j < r.end(); ++j) one(j);
    });
  });
  return pass;
}

CheckedAnswer verify_decoded(Headers decoded, const ormek_pipeline::chain::ProducerGate& gate) {
  CheckedAnswer out;
  if (decoded.empty()) return out;
  const auto under = ormek_pipeline::chain::checked_under(gate);
  const std::vector<std::optional<Hash32>> known = admitted_headers().known(decoded, gate.rule, under);
  Headers rest;
  rest.reserve(decoded.size());
  for (size_t i = 0; i < decoded.size(); ++i)
    if (!known[i]) rest.push_back(std::move(decoded[i]));
  const std::vector<Hash32> rest_ids = ids_of(rest);
  std::vector<ormek_chain_log::block::Block> blocks;
  blocks.reserve(rest.size());
  for (auto& h : rest) blocks.push_back(as_block(std::move(h)));
  rest.clear();
  const std::vector<uint8_t> pass = check_with_ids(blocks, rest_ids, gate);
  // Verdicts given while the precheck's setting moved are not remembered.
  if (ormek_pipeline::chain::checked_under(gate) == under) {
    std::vector<const Header*> admitted;
    std::vector<const Hash32*> admitted_ids;
    admitted.reserve(blocks.size());
    admitted_ids.reserve(blocks.size());
    for (size_t j = 0; j < blocks.size(); ++j)
      if (pass[j]) {
        admitted.push_back(&blocks[j].header);
        admitted_ids.push_back(&rest_ids[j]);
      }
    admitted_headers().remember(admitted, admitted_ids, gate.rule, under);
  }
  // Back in page order: the headers settled by comparison and the checked ones that passed,
  // each with its id.
  out.headers.reserve(decoded.size());
  out.ids.reserve(decoded.size());
  size_t j = 0;
  for (size_t i = 0; i < decoded.size(); ++i) {
    if (known[i]) {
      out.headers.push_back(std::move(decoded[i]));
      out.ids.push_back(*known[i]);
    } else {
      if (pass[j]) {
        out.headers.push_back(std::move(blocks[j].header));
        out.ids.push_back(rest_ids[j]);
      }
      ++j;
    }
  }
  return out;
}

}  // namespace

Headers decode_backfill_headers(ByteSpan bytes, const LogFn& log) { return decode_answer(bytes, log).headers; }

Headers decode_verify_backfill(ByteSpan bytes, const ormek_pipeline::chain::ProducerGate& gate, const LogFn& log) {
  return verify_decoded(decode_answer(bytes, log).headers, gate).headers;
}

CheckedAnswer decode_verify_backfill_ranged(ByteSpan bytes, const ormek_pipeline::chain::ProducerGate& gate,
                                            const LogFn& log) {
  DecodedAnswer d = decode_answer(bytes, log);
  CheckedAnswer out = verify_decoded(std::move(d.headers), gate);
  out.range = d.range;
  return out;
}

Headers decode_verify_backfill(ByteSpan bytes) { return decode_verify_backfill(bytes, *producer_gate()); }

std::optional<uint64_t> max_header_height(ByteSpan bytes) {
  auto hs = answer_heights(bytes);
  if (!hs || hs->empty()) return std::nullopt;
  return *std::max_element(hs->begin(), hs->end());
}

HeightRange header_height_range(ByteSpan bytes) {
  auto hs = answer_heights(bytes);
  if (!hs) return std::nullopt;
  return range_of(*hs);
}

std::optional<uint64_t> json_u64(const vesk_codec::JsonValue& v) noexcept {
  if (v.kind != vesk_codec::JsonValue::Kind::Number || v.text.empty() || v.text.size() > 20) return std::nullopt;
  uint64_t n = 0;
  for (char c : v.text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<Header> block_value_header(const vesk_codec::JsonValue& value) {
  if (value.kind != vesk_codec::JsonValue::Kind::Object) return std::nullopt;
  if (auto it = value.members.find("header"); it != value.members.end()) {
    auto h = ormek_header::header_value::deserialize_header(it->second);
    if (!h.ok()) return std::nullopt;
    return std::move(*h);
  }
  if (auto it = value.members.find("header_json");
      it != value.members.end() && it->second.kind == vesk_codec::JsonValue::Kind::String) {
    auto h = ormek_header::decode_header_json_text(it->second.text);
    if (!h.ok()) return std::nullopt;
    return std::move(*h);
  }
  return std::nullopt;
}

uint64_t ingest_backfill_bytes(ByteSpan bytes, ormek_block_store::BlockStore& store,
                               const ormek_pipeline::chain::ProducerGate& gate, const LogFn& log) {
  Headers kept = decode_verify_backfill(bytes, gate, log);
  if (kept.empty()) return 0;
  return store.put_blocks_batch(kept);
}

uint64_t ingest_backfill_bytes(ByteSpan bytes, ormek_block_store::BlockStore& store) {
  return ingest_backfill_bytes(bytes, store, *producer_gate());
}

bool raise_network_tip(uint64_t& network_tip, uint64_t oracle_tip, uint64_t h) noexcept {
  if (h <= network_tip) return false;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  auto plus = [](uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; };
  const bool take = oracle_tip != 0 ? h <= plus(oracle_tip, 65'536)
                                    : (network_tip == 0 || h <= plus(network_tip, 2'000'000));
  if (take) network_tip = h;
  return take;
}

void NewBlocks::push(ormek_block_store::StoredBlock row) {
  std::lock_guard lk(mu_);
  rows_.push_back(std::move(row));
  while (rows_.size() > kNewBlocksCap) rows_.pop_front();
}

std::vector<ormek_block_store::StoredBlock> NewBlocks::drain() {
  std::lock_guard lk(mu_);
  std::vector<ormek_block_store::StoredBlock> out(std::make_move_iterator(rows_.begin()),
                                                  std::make_move_iterator(rows_.end()));
  rows_.clear();
  return out;
}

std::vector<ormek_block_store::StoredBlock> NewBlocks::try_drain() {
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk.owns_lock()) return {};
  std::vector<ormek_block_store::StoredBlock> out(std::make_move_iterator(rows_.begin()),
                                                  std::make_move_iterator(rows_.end()));
  rows_.clear();
  return out;
}

size_t NewBlocks::size() const {
  std::lock_guard lk(mu_);
  return rows_.size();
}

StoreOutcome store_header(Header header, ormek_block_store::BlockStore& store,
                          const ormek_pipeline::chain::ProducerGate& gate) {
  StoreOutcome out;
  if (!header_admitted(header, gate)) return out;
  const auto hash = header.hash();
  out.hash_hex = vesk_core::hex_encode(ByteSpan(hash));
  auto put = store.put_block(std::move(header));
  if (!put.ok() || !*put) {
    out.kind = StoreOutcome::Kind::NotNew;
    return out;
  }
  out.kind = StoreOutcome::Kind::New;
  out.best = store.best_height;
  out.synced = store.synced;
  out.row = store.get_block(out.hash_hex);
  return out;
}

}  // namespace ormek_top_sync::block_sync::verify
