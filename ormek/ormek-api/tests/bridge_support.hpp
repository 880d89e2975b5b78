// Native-bridge test support: wallets that sign with libsodium, a stand-in vault (notes
// by denomination, no proofs), a hand-moved clock and a ledger copy whose registry a
// test fills.
#pragma once

#include <sodium.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ormek_api/bridge.hpp"
#include "ormek_api/envelope.hpp"
#include "ormek_state/commit.hpp"
#include "ormek_state/ledger.hpp"
#include "ormek_state/shielded.hpp"

namespace ormek_api::bridge::test {

using u128 = unsigned __int128;

struct Wallet {
  std::array<uint8_t, 32> pk{};
  std::array<uint8_t, 64> sk{};
  explicit Wallet(uint8_t seed_byte) {
    std::array<uint8_t, 32> seed{};
    seed.fill(seed_byte);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  }
  std::string hex() const { return hex_lower(pk); }
  std::string sign(const std::string& msg) const {
    std::array<uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), sk.data());
    static const char* d = "0123456789abcdef";
    std::string out;
    for (uint8_t b : sig) {
      out.push_back(d[b >> 4]);
      out.push_back(d[b & 15]);
    }
    return out;
  }
};

inline std::string dec(u128 v) { return signed_requests::dec(v); }

// The lock text a wallet signs over prepared parts.
inline std::string lock_text(const std::string& from, u128 amount, const std::string& dest,
                             const std::vector<std::pair<u128, std::string>>& parts, uint64_t nonce) {
  std::string s = "ormek-rpc/v1|bridge_lock_shielded|" + from + "|" + dec(amount) + "|" + dest;
  for (const auto& [v, cm] : parts) s += "|" + dec(v) + "|" + cm;
  return s + "|nonce=" + std::to_string(nonce);
}
// A Polygon transaction hash written as `head` writes it (blanks, prefix, letter case),
// its digits padded with zeros to 64; `tail` follows the digits.
inline std::string tx64(const std::string& head, const std::string& tail = "") {
  size_t at = head.find_first_not_of(" \t");
  if (at == std::string::npos) at = head.size();
  if (head.compare(at, 2, "0x") == 0 || head.compare(at, 2, "0X") == 0) at += 2;
  return head + std::string(64 - (head.size() - at), '0') + tail;
}
inline std::string unlock_text(const std::string& to, u128 amount, const std::string& burn, uint64_t nonce) {
  return "ormek-rpc/v1|bridge_unlock|" + to + "|" + dec(amount) + "|" + burn + "|nonce=" + std::to_string(nonce);
}

// A vault without proofs: prepare issues one commitment per denomination; unlocks spend
// "funded" notes (added by the test) of equal or larger value.
class FakeVault final : public VaultPort {
 public:
  std::map<uint64_t, std::vector<IssuedPart>> issued;
  std::vector<std::pair<uint64_t, u128>> notes;  // (position, value) spendable
  std::set<uint64_t> reserved;
  std::optional<uint64_t> last_id;
  std::string prepare_error;
  uint64_t next_index = 0;
  int builds = 0;

  R<std::vector<IssuedPart>> prepare(uint64_t lock_id, u128 amount) override {
    if (!prepare_error.empty()) return vesk_core::Err(prepare_error);
    auto d = ormek_state::decompose(amount);
    std::vector<IssuedPart> out;
    for (u128 v : *d) {
      IssuedPart p;
      p.value = v;
      std::array<uint8_t, 32> cm{};
      cm[0] = uint8_t(lock_id);
      cm[1] = uint8_t(next_index);
      cm[2] = uint8_t(next_index >> 8);
      cm[31] = 0x5C;
      p.cm = hex_lower(cm);
      p.index = next_index++;
      p.ciphertext = "env-" + std::to_string(p.index);
      out.push_back(p);
    }
    issued[lock_id] = out;
    return out;
  }
  bool has_prepared(uint64_t id) const override { return issued.contains(id); }
  R<void> check_parts(uint64_t id, std::span<const bridge_vault::SubmittedPart> parts) const override {
    auto it = issued.find(id);
    if (it == issued.end()) return vesk_core::Err(std::string("no prepared lock"));
    bool same = it->second.size() == parts.size();
    for (size_t i = 0; same && i < parts.size(); ++i) {
      const std::string c = bridge_vault::normalise_commitment(parts[i].second);  // the vault's own comparison
      same = parts[i].first == it->second[i].value && c == it->second[i].cm;
    }
    if (!same) return vesk_core::Err("submitted note commitments do not match those issued for lock " + std::to_string(id));
    return {};
  }
  std::vector<std::string> ciphertexts(uint64_t id) const override {
    std::vector<std::string> out;
    if (auto it = issued.find(id); it != issued.end())
      for (const auto& p : it->second) out.push_back(p.ciphertext);
    return out;
  }
  void forget(uint64_t id) override { issued.erase(id); }
  R<std::vector<UnshieldPart>> build_unshield_parts(const ormek_state::OrmekState&, const Hash32& to, u128 amount,
                                                    std::span<const uint32_t> parts) override {
    ++builds;
    auto d = ormek_state::decompose(amount);
    std::vector<UnshieldPart> out;
    std::set<uint64_t> chosen;
    for (uint32_t i : parts) {
      if (i >= d->size()) continue;
      const u128 want = (*d)[i];
      std::optional<uint64_t> pick;
      for (const auto& [pos, v] : notes)
        if (v == want && !reserved.contains(pos) && !chosen.contains(pos)) {
          pick = pos;
          break;
        }
      if (!pick) return vesk_core::Err("vault holds no spendable note of denomination " + dec(want));
      chosen.insert(*pick);
      ormek_tx::Unshield u;
      u.to = to;
      u.amount = want;
      u.nullifier[0] = uint8_t(*pick);
      u.nullifier[1] = uint8_t(*pick >> 8);
      out.push_back(UnshieldPart{ormek_tx::OrmekTx(u), want, *pick, i});
    }
    reserved.insert(chosen.begin(), chosen.end());
    return out;
  }
  void release_positions(std::span<const uint64_t> positions) override {
    for (auto p : positions) reserved.erase(p);
  }
  u128 note_balance(const ormek_state::OrmekState*) override {
    u128 s = 0;
    for (const auto& n : notes) s += n.second;
    return s;
  }
  std::optional<uint64_t> last_ledger_lock_id() const override { return last_id; }
};

struct ManualClock {
  std::shared_ptr<pending::Clock::time_point> t =
      std::make_shared<pending::Clock::time_point>(pending::Clock::time_point(std::chrono::hours(1000)));
  std::function<pending::Clock::time_point()> fn() const {
    auto p = t;
    return [p] { return *p; };
  }
  void advance(std::chrono::duration<double> d) {
    *t += std::chrono::duration_cast<pending::Clock::duration>(d);
  }
};

// Records `keys` as applied at `height` in `state`'s registry.
inline void mark_applied(ormek_state::OrmekState& state, std::span<const Hash32> keys, uint64_t height) {
  for (const auto& k : keys)
    state.set_contract_slot(ormek_state::APPLIED_REGISTRY, k, ormek_state::applied_registry_value(height));
}

// A temporary directory removed at the end of the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/ormek-bridge-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Reads what a FILE* captured.
inline std::string drain(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fseek(f, 0, SEEK_END);
  return s;
}

}  // namespace ormek_api::bridge::test
