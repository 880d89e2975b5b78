// A producer gate that admits one key, a sync state and a network stand-in with the
// fields the ingest writes, and answer builders for the backfill tests.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <zstd.h>

#include "ormek_pipeline/chain/check.hpp"
#include "ormek_pipeline/producer.hpp"
#include "support.hpp"

namespace sv_test {

inline const vesk_core::Hash32 kProducer = [] {
  vesk_core::Hash32 k{};
  k.fill(0x42);
  return k;
}();

// Admits headers whose producer is kProducer.
class OneKeyRule final : public ormek_pipeline::ProducerRule {
 public:
  vesk_core::Result<void, std::string> admit(const ormek_header::OrmekBlockHeaderV0& h,
                                             const vesk_core::Hash32&) const override {
    if (h.producer == kProducer) return {};
    return vesk_core::Err(std::string("producer not pinned"));
  }
  bool allows(const vesk_core::Hash32& p, uint64_t) const override { return p == kProducer; }
  const vesk_core::Hash32& digest() const override { return digest_; }

 private:
  vesk_core::Hash32 digest_{};
};

inline ormek_pipeline::chain::ProducerGate test_gate() {
  ormek_pipeline::chain::ProducerGate g;
  g.rule = std::make_shared<OneKeyRule>();
  return g;
}

// A header the gate admits (or, with `pinned` false, one it refuses).
inline OrmekBlockHeaderV0 gated_header(uint64_t height, const vesk_core::Hash32& parent, bool pinned = true,
                                       uint8_t salt = 0) {
  auto h = good_header(height, parent, salt);
  if (pinned) h.producer = kProducer;
  return h;
}
inline std::vector<OrmekBlockHeaderV0> gated_chain(uint64_t from, uint64_t to, vesk_core::Hash32 parent = {}) {
  std::vector<OrmekBlockHeaderV0> out;
  for (uint64_t h = from; h <= to; ++h) {
    out.push_back(gated_header(h, parent));
    parent = out.back().hash();
  }
  return out;
}

struct FakeState {
  uint64_t synced_to = 0, downloaded_to = 0, stored_to = 0, contiguous_to = 0;
  uint64_t headers_ingested = 0;
  std::string last_hash;
  uint64_t network_tip = 0, oracle_tip = 0;
  std::chrono::steady_clock::time_point updated_at{}, oracle_at{};
  uint64_t peers = 0, mesh_peers = 0, dial_failures = 0;
  bool bootstrap_seen_first = false, bootstrap_seen_second = false;
  std::string status_text, dial_hint;
};

struct FakeNet {
  struct Progress {
    uint64_t height;
    std::string hash;
    uint64_t tip, best;
  };
  std::vector<Progress> progress;
  void push_sync_progress(uint64_t h, std::string hash, uint64_t tip, uint64_t best) {
    progress.push_back({h, std::move(hash), tip, best});
  }
};

inline vesk_core::Bytes zstd_of(vesk_core::ByteSpan raw) {
  vesk_core::Bytes out(ZSTD_compressBound(raw.size()));
  const size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 1);
  out.resize(n);
  return out;
}

inline vesk_core::Bytes tagged(uint8_t tag, vesk_core::ByteSpan body) {
  vesk_core::Bytes out{tag};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline std::string header_json(const OrmekBlockHeaderV0& h) {
  auto t = h.json_text();
  return std::string(t.begin(), t.end());
}

inline vesk_core::Bytes as_bytes_of(const std::string& s) { return vesk_core::Bytes(s.begin(), s.end()); }

}  // namespace sv_test
