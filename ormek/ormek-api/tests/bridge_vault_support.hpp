// Bridge vault tests: a scratch directory, seed files, and a real ledger with v7 live into
// which issued notes are shielded and built unshields are committed (the default, real
// spend verifier checks every proof).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "ormek_api/bridge_vault.hpp"
#include "ormek_state/commit.hpp"
#include "ormek_state/ledger.hpp"
#include "ormek_state/mutation.hpp"
#include "vesk_core/hex.hpp"

namespace bvt {

namespace bv = ormek_api::bridge_vault;
using bv::Hash32;
using bv::u128;

inline Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

inline bv::Seed seed_of(uint8_t b) {
  bv::Seed s;
  // Bytes count up from b and wrap at 256, so seed_of(21) is 21, 22, 23 and so on: fixed for a
  // given b, and not one repeated byte.
  for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(b + i);
  return s;
}

inline std::string hex(const Hash32& h) { return vesk_core::hex_encode(vesk_core::ByteSpan(h.data(), h.size())); }

inline Hash32 unhex(std::string_view s) {
  auto r = vesk_core::hex_decode_array<32>(s);
  EXPECT_TRUE(r.ok()) << s;
  // A failed decode is recorded without stopping the test, and the caller goes on with an all-zero
  // hash.
  return r.ok() ? *r : Hash32{};
}

inline std::string dec(u128 v) {
  std::string s;
  // Digits come out lowest first and go in at the front: 205 gives 5, then 05, then 205. The body
  // runs before the test, so 0 yields "0" rather than an empty string.
  do {
    s.insert(s.begin(), char('0' + int(v % 10)));
    v /= 10;
  } while (v);
  return s;
}

class ScratchDir {
 public:
  ScratchDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("ormek-vault-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    // Owner rights come back first, since a test may have taken them from the directory and
    // removal would then fail. The error code overloads keep the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(std::string_view name) const { return (path_ / name).string(); }
  std::string write(std::string_view name, std::string_view text, mode_t mode = 0600) const {
    const std::string p = file(name);
    // The stream is a temporary that closes at the end of this statement, so the text is written
    // out before the mode changes, even when the mode forbids writing.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string read(std::string_view name) const {
    std::ifstream f(file(name), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path path_;
};

inline std::string seed_text(const bv::Seed& s) { return hex(s) + "\n"; }

// A ledger with v7 live (the empty genesis transition activates it) and coin at `payer`.
struct Chain {
  ormek_state::OrmekState s;
  uint64_t height = 0;
  Hash32 payer = filled(0x11);

  Chain() {
    // These two commits take heights 0 and 1, so the first commit a test makes is at height 2.
    EXPECT_TRUE(commit({ormek_state::SetMasterWallet{ormek_state::GENESIS_MASTER_WALLET}}).ok());
    auto r = commit({ormek_state::SetBalance{payer, ormek_state::NATIVE, u128(1000000000000ULL)}});
    EXPECT_TRUE(r.ok()) << r.error().message();
  }
  ormek_state::CommitResult commit(std::vector<ormek_state::StateMutation> ms) {
    // The height moves on even when the commit is refused, so a test that lands a bad unshield and
    // then a good one uses two heights.
    const uint64_t h = height++;
    return ormek_state::commit_state_transition_with_master_schedule(s, ormek_state::StateTransition{h, std::move(ms)},
                                                                     h, ormek_state::MASTER_WALLET_ROTATIONS);
  }
  // The payer funds the issued parts (the Shield carries each part's envelope).
  void fund(const std::vector<bv::IssuedPart>& parts) {
    std::vector<ormek_state::StateMutation> ms;
    // One Shield per part, in the order given, which fixes the leaf positions that tests check:
    // 258 issued first as 200, 50, 5, 2, 1 lies at positions 0 to 4.
    for (const auto& p : parts) ms.push_back(ormek_state::Shield{payer, p.value, unhex(p.cm), p.ciphertext});
    auto r = commit(std::move(ms));
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  // Applies built unshields as a block would.
  ormek_state::CommitResult land(const std::vector<bv::UnshieldPart>& parts) {
    std::vector<ormek_state::StateMutation> ms;
    for (const auto& p : parts) {
      const auto* u = p.tx.as<ormek_tx::Unshield>();
      EXPECT_NE(u, nullptr);
      // EXPECT_NE does not leave the function, so this check keeps a transaction of another kind
      // from being dereferenced.
      if (!u) continue;
      ms.push_back(ormek_state::Unshield{u->to, u->amount, u->anchor, u->nullifier, u->cm_outs,
                                         std::vector<uint8_t>(u->proof.begin(), u->proof.end()),
                                         u->note_ciphertexts});
    }
    return commit(std::move(ms));
  }
  u128 balance(const Hash32& w) const { return s.balance_of(w, ormek_state::NATIVE); }
};

}  // namespace bvt
