// The sample header of the tests (the same byte patterns as data/make_sample_header.py).
#pragma once

#include <fstream>
#include <string>

#include "ormek_header/header.hpp"

namespace sample {

// Byte i is i * mul + add, wrapped at 256: pat<32>(3, 1) runs 1, 4, 7 and so on. Byte 0 is
// therefore add itself.
template <size_t N>
std::array<uint8_t, N> pat(unsigned mul, unsigned add) {
  std::array<uint8_t, N> a{};
  for (size_t i = 0; i < N; ++i) a[i] = uint8_t((i * mul + add) % 256);
  return a;
}
// The same rule for a length known only at run time.
inline vesk_core::Bytes patv(size_t n, unsigned mul, unsigned add) {
  vesk_core::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * mul + add) % 256);
  return b;
}

// Each patterned field has its own add, 1 to 14, so fields swapped by a codec differ from the
// first byte. Members not set here keep their defaults, which the shortened positional forms rely
// on.
inline ormek_header::OrmekBlockHeaderV0 header() {
  using namespace ormek_header;
  OrmekBlockHeaderV0 h;
  h.version = 0;
  h.network_id = kNetworkG3;
  h.height = 7;
  h.parent_hash = pat<32>(3, 1);
  h.timestamp_ms = 1760000000123ull;
  h.nonce_sqisign.bytes = patv(292, 5, 2);
  h.vdf_input = pat<32>(7, 3);
  h.vdf_proof = {{1, 2}, {}, 5};
  // The typed 1 matters: shifting a plain int by 40 would be undefined.
  h.difficulty = uint64_t{1} << 40;
  h.wallet_state_root = pat<32>(11, 4);
  h.dex_state_root = pat<32>(13, 5);
  h.event_log_root = pat<32>(17, 6);
  h.contract_state_root = pat<32>(19, 7);
  h.state_transition_proof = {patv(10, 23, 8), pat<32>(29, 9)};
  h.txs_merkle_root = pat<32>(31, 10);
  h.tx_count = 3;
  h.veskc_artifact_proof = {pat<32>(37, 11), {}, {9}, std::nullopt};
  h.sig_scheme = SigScheme::Ed25519Hot;
  h.producer = pat<32>(41, 12);
  h.producer_sig.bytes = patv(64, 43, 13);
  h.shielded_pool_root = pat<32>(47, 14);
  return h;
}

// A header that passes precheck (VDF input consistent).
inline ormek_header::OrmekBlockHeaderV0 valid_header() {
  auto h = header();
  // Derived from the parent hash and the nonce, so a test that changes either must compute it
  // again.
  h.vdf_input = ormek_header::vdf_input_from(h.parent_hash, h.nonce_sqisign.bytes);
  return h;
}

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as an empty string.
inline std::string read_text(const std::string& name) {
  std::ifstream f(std::string(ORMEK_TEST_DIR) + "/data/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline std::string str(const vesk_core::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace sample
