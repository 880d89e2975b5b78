// Headers and stores for the block store tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "ormek_header/header.hpp"
#include "ormek_header/pages.hpp"
#include <gtest/gtest.h>
#include <unistd.h>

namespace bs_test {

// A header with every variable field filled, at `height`, whose parent is `parent`.
inline ormek_header::OrmekBlockHeaderV0 full_header(uint64_t height) {
  ormek_header::OrmekBlockHeaderV0 h;
  h.network_id = ormek_header::kNetworkG3;
  h.height = height;
  for (size_t i = 0; i < 32; ++i) h.parent_hash[i] = uint8_t(i + height);
  h.merge_parents = {vesk_core::Hash32{}, vesk_core::Hash32{}};
  h.merge_parents[1][3] = 9;
  h.timestamp_ms = 1760000000000ull + height;
  h.nonce_sqisign.bytes = vesk_core::Bytes(5, 0xAB);
  h.vdf_proof = {{1, 2, 3}, {4}, 77};
  h.difficulty = 1000;
  h.state_transition_proof.bytes = {9, 9};
  h.tx_count = 3;
  h.veskc_artifact_proof.sqisign_sig = {1};
  h.veskc_artifact_proof.sqisign_pubkey = {2, 2};
  h.veskc_artifact_proof.settle_tx = vesk_core::Hash32{};
  h.sig_scheme = ormek_header::SigScheme::Ed25519Hot;
  h.producer[0] = 0x42;
  h.producer_sig.bytes = vesk_core::Bytes(64, 7);
  h.topology_commitment = vesk_core::Hash32{};
  h.shielded_pool_root = vesk_core::Hash32{};
  (*h.shielded_pool_root)[31] = 1;
  h.extensions = {{3, {}}, {4, {1, 2}}};
  return h;
}

// A small header at `height` (distinct per `salt`) without a parent link.
inline ormek_header::OrmekBlockHeaderV0 bare_header(uint64_t height, uint8_t salt = 0) {
  ormek_header::OrmekBlockHeaderV0 h;
  h.network_id = ormek_header::kNetworkG3;
  h.height = height;
  h.timestamp_ms = height * 1000 + salt;
  return h;
}

// Headers from..to (inclusive), each linked to the one before; the first links to `first_parent`.
inline std::vector<ormek_header::OrmekBlockHeaderV0> chain(uint64_t from, uint64_t to,
                                                          vesk_core::Hash32 first_parent = {}) {
  std::vector<ormek_header::OrmekBlockHeaderV0> out;
  vesk_core::Hash32 parent = first_parent;
  for (uint64_t h = from; h <= to; ++h) {
    auto hd = bare_header(h);
    hd.parent_hash = parent;
    parent = hd.hash();
    out.push_back(hd);
  }
  return out;
}

struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& tag) {
    path = std::filesystem::temp_directory_path() /
           ("ormek-bs-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
};

}  // namespace bs_test

#include "ormek_block_store/store.hpp"

namespace bs_test {

// A store on a fresh engine in its own temporary directory, with its lines kept.
struct StoreFixture {
  TempDir dir{"store"};
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  ormek_block_store::BlockStore store{vesk_db::Database::open(dir.path).value()};
  StoreFixture() {
    auto sink = lines;
    store.logger = std::make_shared<const std::function<void(std::string_view)>>(
        [sink](std::string_view l) { sink->emplace_back(l); });
    store.now_secs = [] { return uint64_t{1234}; };
  }
  vesk_db::Database& db() { return store.db; }
  std::optional<vesk_core::Bytes> raw(vesk_core::ByteSpan key) { return db().get(key).value(); }
  template <size_t N>
  std::optional<vesk_core::Bytes> meta(const std::array<uint8_t, N>& key) {
    return raw(vesk_core::ByteSpan(key.data(), N));
  }
  void index(uint64_t h, std::string_view hash) {
    auto k = ormek_block_store::height_key(h);
    ASSERT_TRUE(db().put(vesk_core::ByteSpan(k.data(), k.size()), ormek_block_store::as_bytes(hash)).ok());
  }
  static vesk_core::Bytes be64(uint64_t v) {
    vesk_core::Bytes b(8);
    vesk_core::store_be64(b.data(), v);
    return b;
  }
};

}  // namespace bs_test
