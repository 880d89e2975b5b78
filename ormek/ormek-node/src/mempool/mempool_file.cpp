#include "ormek_node/mempool/mempool_file.hpp"

#include <cstring>
#include <system_error>

#include "fmt/format.h"
#include "ormek_tx/tx_codec.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_core/atomic_file.hpp"

namespace ormek_node::mempool_file {

namespace {

void put_u32(vesk_core::Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

uint32_t get_u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_check(vesk_core::Bytes& out, vesk_core::ByteSpan payload) {
  const auto h = vesk_blake3::hash(payload);
  out.insert(out.end(), h.begin(), h.begin() + 4);
}

bool check_ok(const uint8_t* check, vesk_core::ByteSpan payload) {
  const auto h = vesk_blake3::hash(payload);
  return std::memcmp(check, h.data(), 4) == 0;
}

}  // namespace

void put_entry(vesk_core::Bytes& out, vesk_core::ByteSpan payload) {
  put_u32(out, uint32_t(payload.size()));
  put_check(out, payload);
  out.insert(out.end(), payload.begin(), payload.end());
}

EntryAt entry_at(vesk_core::ByteSpan bytes, size_t at) {
  EntryAt e;
  if (at > bytes.size() || bytes.size() - at < kEntryHeadSize) {
    e.kind = EntryAt::Kind::short_head;
    return e;
  }
  e.length = get_u32(bytes.data() + at);
  const uint8_t* check = bytes.data() + at + 4;
  at += kEntryHeadSize;
  if (e.length > kMaxEntryBytes || e.length > bytes.size() - at) {
    e.kind = EntryAt::Kind::bad_length;
    return e;
  }
  e.payload = vesk_core::ByteSpan(bytes.data() + at, e.length);
  e.next = at + e.length;
  if (!check_ok(check, e.payload)) e.kind = EntryAt::Kind::bad_check;
  return e;
}

vesk_core::Bytes encode(const std::vector<ormek_tx::SignedTx>& txs) {
  const size_t n = std::min<size_t>(txs.size(), kMaxEntries);
  vesk_core::Bytes out(kMagic, kMagic + 8);
  out.reserve(kHeaderSize + n * 256);
  const size_t count_at = out.size();
  put_u32(out, 0);
  uint32_t written = 0;
  std::vector<uint8_t> payload;
  for (size_t i = 0; i < n; ++i) {
    payload.clear();
    vesk_codec::write_msgpack(payload, txs[i], vesk_codec::Form::Named);
    if (payload.size() > kMaxEntryBytes) continue;  // could never have travelled either
    put_entry(out, payload);
    ++written;
  }
  for (int i = 0; i < 4; ++i) out[count_at + size_t(i)] = uint8_t(written >> (8 * i));
  return out;
}

ReadResult decode(vesk_core::ByteSpan bytes) {
  ReadResult r;
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, 8) != 0) {
    r.error = "not a mempool file (bad magic or short header)";
    return r;
  }
  const uint32_t count = get_u32(bytes.data() + 8);
  if (count > kMaxEntries) {
    r.error = fmt::format("entry count {} above the bound {}", count, kMaxEntries);
    return r;
  }
  size_t at = kHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    const auto e = entry_at(bytes, at);
    if (e.kind == EntryAt::Kind::short_head) {
      r.error = fmt::format("file ends inside entry {} of {}", i, count);
      return r;
    }
    if (e.kind == EntryAt::Kind::bad_length) {
      r.error = fmt::format("entry {} of {} has a length ({}) past the end or the bound", i, count, e.length);
      return r;
    }
    at = e.next;
    if (e.kind == EntryAt::Kind::bad_check) {
      ++r.skipped;
      continue;
    }
    auto tx = vesk_codec::from_msgpack<ormek_tx::SignedTx>(e.payload);
    if (!tx.ok()) {
      ++r.skipped;
      continue;
    }
    r.txs.push_back(std::move(*tx));
  }
  if (at != bytes.size()) r.error = fmt::format("{} byte(s) after the last entry", bytes.size() - at);
  return r;
}

vesk_core::Result<void, std::string> write(const std::filesystem::path& dir, const std::vector<ormek_tx::SignedTx>& txs) {
  const auto bytes = encode(txs);
  if (auto w = vesk_core::write_file_atomic(dir / kFileName, vesk_core::ByteSpan(bytes.data(), bytes.size())); !w.ok())
    return vesk_core::Err(w.error().message);
  return {};
}

ReadResult read(const std::filesystem::path& dir) {
  const auto path = dir / kFileName;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    ReadResult r;
    if (ec != std::errc::no_such_file_or_directory) r.error = fmt::format("{}: {}", path.string(), ec.message());
    return r;
  }
  if (size > kMaxFileBytes) {
    ReadResult r;
    r.error = fmt::format("{} is {} bytes, above the bound of {}", path.string(), size, kMaxFileBytes);
    return r;
  }
  auto bytes = vesk_core::read_file(path);
  if (!bytes.ok()) {
    ReadResult r;
    r.error = bytes.error().message;
    return r;
  }
  return decode(vesk_core::ByteSpan(bytes->data(), bytes->size()));
}

Saver::Saver(std::filesystem::path dir, std::FILE* err, Pending pending)
    : dir_(std::move(dir)), err_(err), pending_(std::move(pending)), worker_([this] { run(); }) {}

std::vector<ormek_tx::SignedTx> Saver::with_pending(const std::vector<ormek_tx::SignedTx>& held) const {
  std::vector<ormek_tx::SignedTx> txs = pending_ ? pending_() : std::vector<ormek_tx::SignedTx>{};
  txs.insert(txs.end(), held.begin(), held.end());
  return txs;
}

Saver::~Saver() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

void Saver::offer(std::vector<ormek_tx::SignedTx> txs) {
  {
    std::lock_guard lk(mu_);
    job_ = std::move(txs);
    job_seq_ = next_seq_++;
  }
  cv_.notify_all();
}

bool Saver::write_now(const std::vector<ormek_tx::SignedTx>& txs) {
  uint64_t seq = 0;
  {
    std::lock_guard lk(mu_);
    job_.reset();  // older than this one
    seq = next_seq_++;
  }
  std::lock_guard w(write_mu_);
  written_seq_ = seq;
  const auto all = with_pending(txs);
  auto r = write(dir_, all);
  if (!r.ok()) {
    fmt::print(err_, "\u26a0 mempool file: writing {} transaction(s) at stop failed: {}\n", all.size(), r.error());
    return false;
  }
  fmt::print(err_, "\U0001f4be mempool file: {} transaction(s) kept for the next start\n", all.size());
  return true;
}

void Saver::run() {
  for (;;) {
    std::vector<ormek_tx::SignedTx> txs;
    uint64_t seq = 0;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stop_ || job_.has_value(); });
      if (!job_) return;
      txs = std::move(*job_);
      seq = job_seq_;
      job_.reset();
    }
    std::lock_guard w(write_mu_);
    if (seq < written_seq_) continue;
    written_seq_ = seq;
    auto r = write(dir_, with_pending(txs));
    if (!r.ok() && !failed_) fmt::print(err_, "\u26a0 mempool file: write failed: {}\n", r.error());
    failed_ = !r.ok();
  }
}

}  // namespace ormek_node::mempool_file
