// Seed text, the keys a seed derives, the latest scan summaries, and the starts of the
// keeper and scanner threads (one keeper per seed and node, one scanner per seed).
#include "ormek_top_wallet/shield_setup.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ormek_shield/note_cipher.hpp"
#include "ormek_shield/note_v1.hpp"
#include "ormek_shield/wallet_v7.hpp"
#include "ormek_shield_legacy/wallet_v1.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "ormek_top_base/base.hpp"
#include "shield/shield_keep.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/text.hpp"

namespace ormek_top::shield_setup {

SeedBytes::~SeedBytes() { vesk_core::secure_wipe(bytes); }

std::optional<SeedBytes> seed_bytes(std::string_view text) {
  text = vesk_core::trim_unicode_whitespace(text);
  if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') text.remove_prefix(2);
  if (text.size() != 64) return std::nullopt;
  SeedBytes out;
  for (size_t i = 0; i < 32; ++i) {
    int v = 0;
    for (size_t k = 0; k < 2; ++k) {
      const char c = text[2 * i + k];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return std::nullopt;
      v = v * 16 + d;
    }
    out.bytes[i] = uint8_t(v);
  }
  return out;
}

std::optional<vesk_sqisign::ed25519::KeyPair> wallet_signing_key(std::string_view seed) {
  auto bytes = top_core::hex_to_32(seed);
  if (!bytes) return std::nullopt;
  auto pair = vesk_sqisign::ed25519::keypair_from_seed(*bytes);
  vesk_core::secure_wipe(*bytes);
  return pair;
}

std::optional<std::string> expected_pk_shield(std::string_view seed_text) {
  const auto seed = seed_bytes(seed_text);
  if (!seed) return std::nullopt;
  const ormek_shield::wallet::ShieldedAccount account(seed->bytes);
  return vesk_core::hex_encode(ormek_shield::note_v1::to_wire(account.public_key()));
}

std::optional<std::string> pk_shield_v7(std::string_view seed_text) {
  const auto seed = seed_bytes(seed_text);
  if (!seed) return std::nullopt;
  const ormek_shield::wallet_v7::AccountV7 account(seed->bytes);
  return vesk_core::hex_encode(account.owner_pk().to_wire());
}

std::optional<std::string> pk_encrypt(std::string_view seed_text) {
  const auto seed = seed_bytes(seed_text);
  if (!seed) return std::nullopt;
  return ormek_shield::note_cipher::enc_identity_from_seed(seed->bytes).public_hex();
}

// ------------------------------------------------------------------ latest summaries

namespace {

// The latest summary of each seed's scanner; written by scanner threads only. They are
// detached and run through exit: the summaries are never destroyed.
struct Latest {
  std::mutex mu;
  std::map<std::array<uint8_t, 32>, ShieldedSnapshot> by_seed;
};
Latest& latest() {
  static Latest& l = *new Latest;
  return l;
}

}  // namespace

void publish_snapshot(const std::array<uint8_t, 32>& seed, const ShieldedSnapshot& snapshot) {
  Latest& l = latest();
  std::lock_guard lock(l.mu);
  l.by_seed[seed] = snapshot;
}

std::optional<ShieldedSnapshot> latest_shielded() {
  auto seed = top_core::miner_seed();
  if (!seed) return std::nullopt;
  std::optional<ShieldedSnapshot> out;
  {
    Latest& l = latest();
    std::lock_guard lock(l.mu);
    if (auto it = l.by_seed.find(*seed); it != l.by_seed.end()) out = it->second;
  }
  vesk_core::secure_wipe(*seed);
  return out;
}

// ------------------------------------------------------------------ keepers

namespace {

// The sinks of one running keeper and the last message it reported.
struct Sinks {
  std::mutex mu;
  std::vector<Report> reports;
  std::optional<std::string> last;
};

struct KeeperKey {
  std::array<uint8_t, 32> seed;
  std::string node;
  friend auto operator<=>(const KeeperKey&, const KeeperKey&) = default;
};

struct Keepers {
  std::mutex mu;
  std::map<KeeperKey, std::shared_ptr<Sinks>> running;
};
// A keeper's detached thread leaves this list when it ends, which may be while the process
// exits: never destroyed.
Keepers& keepers() {
  static Keepers& k = *new Keepers;
  return k;
}


}  // namespace

std::optional<std::thread> spawn_registration_keeper(const std::string& node_url, const std::string& seed_text,
                                                     Report report) {
  const auto seed = seed_bytes(seed_text);
  if (!seed) return std::nullopt;
  KeeperKey key{seed->bytes, trim_slashes(node_url)};
  std::shared_ptr<Sinks> sinks;
  {
    Keepers& k = keepers();
    std::lock_guard lock(k.mu);
    if (auto it = k.running.find(key); it != k.running.end()) {
      sinks = it->second;
    } else {
      sinks = std::make_shared<Sinks>();
      k.running.emplace(key, sinks);
      sinks->reports.push_back(std::move(report));
      report = nullptr;
    }
  }
  vesk_core::secure_wipe(key.seed);
  if (report) {
    // A keeper already runs: this start only adds its sink, which hears the latest news.
    std::optional<std::string> last;
    {
      std::lock_guard lock(sinks->mu);
      sinks->reports.push_back(report);
      last = sinks->last;
    }
    if (last) report(*last);
    return std::nullopt;
  }
  auto fan_out = [sinks](const std::string& message) {
    std::vector<Report> targets;
    {
      std::lock_guard lock(sinks->mu);
      sinks->last = message;
      targets = sinks->reports;
    }
    for (const auto& r : targets)
      if (r) r(message);
  };
  auto job = keeper_job(node_url, seed_text, fan_out);
  if (!job) return std::nullopt;  // not reached: the seed parsed above
  return std::thread([job = std::move(*job), node = trim_slashes(node_url), seed_text = std::string(seed_text)]() mutable {
    run_keeper(job, real_clock());
    // Ended (another key on chain, or no seed): a later start runs a fresh keeper.
    const auto s = seed_bytes(seed_text);
    vesk_core::secure_wipe(seed_text.data(), seed_text.size());
    if (!s) return;
    Keepers& k = keepers();
    std::lock_guard lock(k.mu);
    k.running.erase(KeeperKey{s->bytes, node});
  });
}

// ------------------------------------------------------------------ scanner

namespace {

struct Started {
  std::mutex mu;
  std::vector<std::array<uint8_t, 32>> seeds;
};
// Claimed by the detached mining thread too (its shielded start): never destroyed.
Started& started() {
  static Started& s = *new Started;
  return s;
}

}  // namespace

bool claim_scanner_seed(const std::array<uint8_t, 32>& seed) {
  Started& s = started();
  std::lock_guard lock(s.mu);
  for (const auto& known : s.seeds)
    if (known == seed) return false;
  s.seeds.push_back(seed);
  return true;
}

std::optional<std::thread> spawn_shielded_scanner(const std::string& node_url, const std::string& seed_text) {
  const auto seed = seed_bytes(seed_text);
  if (!seed || !claim_scanner_seed(seed->bytes)) return std::nullopt;
  return std::thread([base = node_url, seed = *seed] {
    auto channel = std::make_shared<WakeChannel>();
    ScannerSeams seams;
    seams.clock = real_clock();
    seams.read_url = [base] { return top_core::wallet_read_url(base); };
    seams.trace = [](std::string_view line) { ormek_top_base::boot_trace(line); };
    seams.keep_going = [] { return true; };
    seams.start_listener = [&] { spawn_note_listener(base, seed.bytes, channel); };
    run_scanner(base, seed.bytes, WakeEnd(channel, false), seams);
  });
}

}  // namespace ormek_top::shield_setup
