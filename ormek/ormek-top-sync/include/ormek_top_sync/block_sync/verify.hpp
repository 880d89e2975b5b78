// The byte side of the dashboard sync: what a peer's backfill answer, a gossip frame or a
// stored record holds, and the one door a header passes into the dashboard's store.
//
// - Answer shapes, first match wins: the node's 8-byte busy reply ("ORMEKB1" and a zero
//   byte) holds nothing; a first byte 'H' (legacy page), 'V' (zstd of a v1 page) or 'Z'
//   (zstd of a legacy page) is a tagged header page; anything else, the empty answer
//   included, is read as a JSON `BackfillResp` whose `blocks` carry `header` objects.
// - zstd bodies decompress to at most 64 MiB; more refuses the whole body.
// - Producer trust: no header reaches the store without `chain::check_header` (precheck
//   and the node's producer gate) on every road here: answer ingest, single headers,
//   records and JSON block values. A header the gate refuses is never stored and never
//   moves the session's target. The gate is the process's, installed once by the session
//   (`set_producer_gate`); until then every header is refused.
// - The target rule (`raise_network_tip`): a height moves `network_tip` only upward, at
//   most 65,536 past the oracle's tip once the oracle has answered, else anything while
//   the target is 0 and at most 2,000,000 past it otherwise.
//
// Everything but the ingest functions is a pure function of its input and may run on any
// thread. The ingest functions take the sync state's mutex and the new-block list's mutex
// one after the other, never together, and write the store with neither held.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ormek_block_store/row.hpp"
#include "ormek_block_store/store.hpp"
#include "ormek_header/header.hpp"
#include "ormek_pipeline/chain/check.hpp"
#include "ormek_record/header_only.hpp"
#include "vesk_codec/json_value.hpp"
#include "vesk_core/bytes.hpp"

namespace ormek_top_sync::block_sync::verify {

using Header = ormek_header::OrmekBlockHeaderV0;
using Headers = std::vector<Header>;
using vesk_core::Bytes;
using vesk_core::ByteSpan;
using LogFn = std::function<void(std::string)>;
using vesk_core::Hash32;

inline constexpr size_t kMaxBodyBytes = 67'108'864;  // 64 MiB
inline constexpr size_t kNewBlocksCap = 10'000;

// The node's "decline to serve" answer.
bool is_busy_reply(ByteSpan bytes) noexcept;

// ---- the process's producer gate
void set_producer_gate(ormek_pipeline::chain::ProducerGate gate);
std::shared_ptr<const ormek_pipeline::chain::ProducerGate> producer_gate();
// precheck and the producer gate on one header.
bool header_admitted(const Header& h, const ormek_pipeline::chain::ProducerGate& gate);

// ---- decoding answers
std::optional<Bytes> zstd_decompress_body(ByteSpan body);
// 'Z' + zstd body: the body decompressed (none when it cannot be within the limit); any
// other payload: itself, not copied.
std::optional<ByteSpan> inflate_gossip_frame(ByteSpan payload, Bytes& scratch);
// The caller gives at least one byte.
std::optional<Headers> decode_tagged_header_page(ByteSpan bytes);
// Never fails: an undecodable answer gives an empty list and one "[p2p-sync] resp: ..."
// line on `log` (the dashboard log when none is given).
Headers decode_backfill_headers(ByteSpan bytes, const LogFn& log = {});
// decode_backfill_headers, keeping in order the headers the gate admits (checked on the
// data-parallel pool). A header equal to one admitted lately at its height, under the same
// pins, genesis and precheck setting, is kept without being checked again: overlapping
// pages are checked once.
Headers decode_verify_backfill(ByteSpan bytes, const ormek_pipeline::chain::ProducerGate& gate, const LogFn& log = {});
Headers decode_verify_backfill(ByteSpan bytes);
// The lowest and highest height an answer's bytes carry (a tagged page's headers, or the
// `header`.`height` numbers of a JSON answer); none when it does not decode or has none.
using HeightRange = std::optional<std::pair<uint64_t, uint64_t>>;
// decode_verify_backfill and header_height_range from one decode of the bytes, with the
// id (`hash()`) of every kept header, made once for its check: `ids[i]` is the id of
// `headers[i]`.
struct CheckedAnswer {
  Headers headers;
  std::vector<Hash32> ids;
  HeightRange range;
};
CheckedAnswer decode_verify_backfill_ranged(ByteSpan bytes, const ormek_pipeline::chain::ProducerGate& gate,
                                            const LogFn& log = {});
// Checked headers on their way to the store, each with its id: `ids[i]` is
// `headers[i].hash()`, made once for the header's check.
struct KeptHeaders {
  Headers headers;
  std::vector<Hash32> ids;
};
std::optional<uint64_t> max_header_height(ByteSpan bytes);
HeightRange header_height_range(ByteSpan bytes);

// A JSON number node as u64: digits only, fitting 64 bits.
std::optional<uint64_t> json_u64(const vesk_codec::JsonValue& v) noexcept;
// The `header` of a block value (whatever its kind, decoded as a header); without one,
// `header_json` when it is a string of header JSON. A `header` that does not decode is
// refused even beside a good `header_json`.
std::optional<Header> block_value_header(const vesk_codec::JsonValue& value);

// ---- ingest
// Decodes the answer, keeps what the gate admits and writes it in one batch; the rows
// written. The synced watermark is not advanced here.
uint64_t ingest_backfill_bytes(ByteSpan bytes, ormek_block_store::BlockStore& store,
                               const ormek_pipeline::chain::ProducerGate& gate, const LogFn& log = {});
uint64_t ingest_backfill_bytes(ByteSpan bytes, ormek_block_store::BlockStore& store);

// Raises `network_tip` to `h` by the target rule; true when it moved.
bool raise_network_tip(uint64_t& network_tip, uint64_t oracle_tip, uint64_t h) noexcept;

// Freshly stored blocks for the dashboard to show, newest 10,000 kept.
class NewBlocks {
 public:
  void push(ormek_block_store::StoredBlock row);
  std::vector<ormek_block_store::StoredBlock> drain();
  // drain, or nothing at once while another thread holds the list.
  std::vector<ormek_block_store::StoredBlock> try_drain();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<ormek_block_store::StoredBlock> rows_;
};

// What one header did at the store: refused by the gate, refused or already held by the
// store, or written as a new row (then the store's figures after the write and the row).
struct StoreOutcome {
  enum class Kind { Refused, NotNew, New } kind = Kind::Refused;
  std::string hash_hex;
  uint64_t synced = 0, best = 0;
  std::optional<ormek_block_store::StoredBlock> row;
};
StoreOutcome store_header(Header header, ormek_block_store::BlockStore& store,
                          const ormek_pipeline::chain::ProducerGate& gate);

// Sets a time stamp field to now, whatever clock the field is kept in (monotonic or wall
// instants, or wall-clock milliseconds as a number).
template <class T>
void stamp_now(T& field) {
  if constexpr (std::is_same_v<T, std::chrono::steady_clock::time_point>)
    field = std::chrono::steady_clock::now();
  else if constexpr (std::is_same_v<T, std::chrono::system_clock::time_point>)
    field = std::chrono::system_clock::now();
  else if constexpr (std::is_same_v<T, std::optional<std::chrono::steady_clock::time_point>>)
    field = std::chrono::steady_clock::now();
  else
    field = static_cast<T>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
}

// The session's sync state: any record with the status fields `synced_to`,
// `downloaded_to`, `stored_to`, `contiguous_to`, `headers_ingested`, `last_hash`,
// `network_tip`, `oracle_tip`, `updated_at`; `net` anything with
// `push_sync_progress(height, hash text, network tip, best height)`.
template <class State, class Net>
bool ingest_header(Header header, ormek_block_store::BlockStore& store, std::mutex& state_mu, State& state, Net& net,
                   NewBlocks& new_blocks, const ormek_pipeline::chain::ProducerGate& gate) {
  const uint64_t height = header.height;
  StoreOutcome out = store_header(std::move(header), store, gate);
  if (out.kind == StoreOutcome::Kind::Refused) return false;  // a header the gate refuses moves nothing
  if (out.kind == StoreOutcome::Kind::NotNew) {
    std::lock_guard lk(state_mu);
    raise_network_tip(state.network_tip, state.oracle_tip, height);
    stamp_now(state.updated_at);
    return false;
  }
  uint64_t tip = 0;
  {
    std::lock_guard lk(state_mu);
    state.synced_to = state.downloaded_to = state.stored_to = state.contiguous_to = out.synced;
    state.headers_ingested += 1;
    state.last_hash = out.hash_hex;
    raise_network_tip(state.network_tip, state.oracle_tip, height);
    stamp_now(state.updated_at);
    tip = state.network_tip;
  }
  net.push_sync_progress(height, out.hash_hex, tip, out.best);
  if (out.row) new_blocks.push(std::move(*out.row));
  return true;
}

template <class State, class Net>
bool ingest_record(ByteSpan record, ormek_block_store::BlockStore& store, std::mutex& state_mu, State& state, Net& net,
                   NewBlocks& new_blocks, const ormek_pipeline::chain::ProducerGate& gate) {
  auto h = ormek_record::decode_with(record);
  if (!h) return false;
  return ingest_header(std::move(h->header), store, state_mu, state, net, new_blocks, gate);
}

template <class State, class Net>
bool ingest_block_value(const vesk_codec::JsonValue& value, ormek_block_store::BlockStore& store, std::mutex& state_mu,
                        State& state, Net& net, NewBlocks& new_blocks, const ormek_pipeline::chain::ProducerGate& gate) {
  auto h = block_value_header(value);
  if (!h) return false;
  return ingest_header(std::move(*h), store, state_mu, state, net, new_blocks, gate);
}

}  // namespace ormek_top_sync::block_sync::verify
