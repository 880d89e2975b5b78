// Any bytes as mempool.journal: the reader keeps the whole records before the first bad
// one and never crashes; what it keeps written again as a journal reads back the same,
// with nothing torn. The input is also read with the magic in front of it, so the record
// walk is reached on most inputs, and as the payload of one whole record (length and check
// made here), so the payload's decoding is reached, which a fuzzed check almost never lets by.
#include "ormek_node/mempool/mempool_file.hpp"
#include "ormek_node/mempool/mempool_journal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ormek_node::mempool_journal;
  auto check = [](const ReadResult& r, size_t size) {
    if (r.good_bytes + r.torn_bytes != size && !r.error) __builtin_trap();
    if (r.txs.empty()) return;
    std::vector<Record> recs;
    for (const auto& tx : r.txs) {
      auto rec = record_of(tx);
      if (!rec.ok()) __builtin_trap();
      recs.push_back(std::move(*rec));
    }
    std::vector<const Record*> ptrs;
    for (const auto& rec : recs) ptrs.push_back(&rec);
    const auto bytes = encode(ptrs);
    const auto again = decode(bytes);
    if (again.txs != r.txs || again.skipped != 0 || again.torn_bytes != 0 || again.error) __builtin_trap();
  };
  check(decode(vesk_core::ByteSpan(data, size)), size);
  vesk_core::Bytes framed(kMagic, kMagic + kMagicSize);
  framed.insert(framed.end(), data, data + size);
  check(decode(framed), framed.size());
  vesk_core::Bytes one(kMagic, kMagic + kMagicSize);
  ormek_node::mempool_file::put_entry(one, vesk_core::ByteSpan(data, size));
  const auto r = decode(one);
  check(r, one.size());
  if (size <= ormek_node::mempool_file::kMaxEntryBytes && r.txs.size() + r.skipped != 1) __builtin_trap();
  return 0;
}
