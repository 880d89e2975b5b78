// The shielded-mining registration: which note form the pool issues, one registration
// query, one signed registration attempt, and the keeper loop that keeps a wallet
// registered for as long as the process runs.
#include <chrono>
#include <utility>

#include <boost/json.hpp>

#include "shield/shield_answers.hpp"
#include "ormek_top_wallet/shield_setup.hpp"
#include "ormek_top_base/log.hpp"
#include "shield/shield_keep.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_http_client/client.hpp"
#include "vesk_sqisign/sqisign.hpp"

namespace ormek_top::shield_setup {

namespace json = boost::json;
using vesk_core::Err;

namespace {

constexpr auto kExchangeLimit = std::chrono::seconds(10);
constexpr auto kRetry = std::chrono::seconds(120);
constexpr auto kRecheck = std::chrono::seconds(600);
constexpr auto kSettlePoll = std::chrono::seconds(60);
constexpr auto kSettleLimit = std::chrono::seconds(2700);


vesk_core::Result<vesk_http_client::Client, std::string> make_client() {
  vesk_http_client::ClientOptions o;
  o.timeout = kExchangeLimit;
  o.connect_timeout = kExchangeLimit;
  o.allow_private = true;  // the node is often this machine's own or one on the LAN
  auto c = vesk_http_client::Client::create(std::move(o));
  if (!c.ok()) return Err("http client: " + c.error());
  return c;
}

// The first `n` Unicode characters of a text (the whole text when shorter).
std::string first_chars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (uint8_t(s[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(s.substr(0, i));
}

std::string json_text(std::string_view s) { return json::serialize(json::string_view(s.data(), s.size())); }

uint64_t wall_clock_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms > 0 ? uint64_t(ms) : 1;
}

}  // namespace

vesk_core::Result<bool, std::string> pool_issues_v7(const std::string& node) {
  auto client = make_client();
  if (!client.ok()) return Err(client.error());
  auto answer = client->get(trim_slashes(node) + "/v1/shielded/anchor");
  if (!answer.ok()) return Err(std::string("could not read the shielded anchor"));
  const auto flag = pool_flag_from_answer(answer->body);
  if (!flag) return Err(std::string("could not read the shielded anchor"));
  return *flag;
}

vesk_core::Result<RegistrationState, std::string> registration_state_gen(const std::string& node,
                                                                         const std::string& wallet,
                                                                         const std::string& expected,
                                                                         const std::optional<std::string>& alternate) {
  auto client = make_client();
  if (!client.ok()) return Err(client.error());
  auto answer = client->get(trim_slashes(node) + "/v1/shielded/address?wallet=" + wallet);
  if (!answer.ok()) return Err("request failed: " + answer.error());
  return registration_from_answer(answer->body, expected, alternate);
}

vesk_core::Result<RegistrationState, std::string> registration_state(const std::string& node,
                                                                     const std::string& wallet,
                                                                     const std::string& expected) {
  return registration_state_gen(node, wallet, expected, std::nullopt);
}

namespace {

// The SQIsign proof of possession of `message`: (public key hex, signature hex).
using Proof = std::pair<std::string, std::string>;

vesk_core::Result<Proof, std::string> real_proof(const std::array<uint8_t, 32>& seed, const std::string& wallet) {
  const auto pair = vesk_sqisign::keygen_from_seed(seed);
  const std::string pk = vesk_core::hex_encode(pair.public_key);
  const std::string message = "ormek-rpc/v1|shield-sqi-pop|" + wallet + "|" + pk;
  auto sig = vesk_sqisign::sign(vesk_core::as_bytes(std::string_view(message)), pair.secret_key, pair.public_key);
  if (!sig.ok()) return Err(sig.error());
  return Proof{pk, vesk_core::hex_encode(*sig)};
}

// Set before any keeper starts (tests), read by the attempts; never destroyed, as the
// keepers' detached threads may still make an attempt while the process exits.
ProofFn& proof_maker() {
  static ProofFn& f = *new ProofFn(real_proof);
  return f;
}

}  // namespace

void set_proof_for_tests(ProofFn fn) { proof_maker() = fn ? std::move(fn) : ProofFn(real_proof); }

RegisterOutcome register_for_shielded_mining_gen(const std::string& node, const std::string& seed_text,
                                                 bool issues_v7) {
  const auto seed = seed_bytes(seed_text);
  if (!seed) return {RegisterOutcome::Kind::NoSeed, {}, {}, {}};
  const auto key = vesk_sqisign::ed25519::keypair_from_seed(seed->bytes);
  const std::string wallet = vesk_core::hex_encode(key.public_key);
  const std::string pk_shield = issues_v7 ? *pk_shield_v7(seed_text) : *expected_pk_shield(seed_text);
  const std::string encrypt = *pk_encrypt(seed_text);
  const uint64_t nonce = wall_clock_ms();

  std::string sqi_suffix, pk_sqi, sqi_pop;
  if (auto proof = proof_maker()(seed->bytes, wallet); proof.ok()) {
    pk_sqi = proof->first;
    sqi_pop = proof->second;
    sqi_suffix = "|sqi=" + pk_sqi;
  } else {
    ormek_top_base::log_line("\u26a0 SQIsign proof-of-possession failed (" + proof.error() +
                             ") \u2014 registering Ed25519-only");
  }
  const std::string message = "ormek-rpc/v1|shield-register|" + wallet + "|" + pk_shield + "|" + encrypt +
                              "|0|nonce=" + std::to_string(nonce) + sqi_suffix;
  const auto sig = vesk_sqisign::ed25519::sign(key, vesk_core::as_bytes(std::string_view(message)));

  std::string body = "{\"fee\":\"0\",\"pk_encrypt\":" + json_text(encrypt) + ",\"pk_shield\":" + json_text(pk_shield);
  if (!pk_sqi.empty()) body += ",\"pk_sqi\":" + json_text(pk_sqi);
  body += ",\"req_nonce\":" + std::to_string(nonce) + ",\"sig\":" + json_text(vesk_core::hex_encode(sig));
  if (!pk_sqi.empty()) body += ",\"sqi_pop\":" + json_text(sqi_pop);
  body += ",\"wallet\":" + json_text(wallet) + "}";

  RegisterOutcome out{RegisterOutcome::Kind::Failed, wallet, {}, {}};
  auto client = make_client();
  if (!client.ok()) {
    out.error = client.error();
    return out;
  }
  auto answer = client->post(trim_slashes(node) + "/v1/shielded/register", body, "application/json");
  if (!answer.ok()) {
    out.error = "request failed: " + answer.error();
    return out;
  }
  return outcome_from_answer(answer->body, wallet);
}

RegisterOutcome register_for_shielded_mining(const std::string& node, const std::string& seed_text) {
  auto v7 = pool_issues_v7(node);
  if (!v7.ok()) {
    std::string wallet;
    if (auto key = wallet_signing_key(seed_text); key && seed_bytes(seed_text)) wallet = vesk_core::hex_encode(key->public_key);
    return {RegisterOutcome::Kind::Failed, wallet, {}, v7.error()};
  }
  return register_for_shielded_mining_gen(node, seed_text, *v7);
}

// ------------------------------------------------------------------ keeper

KeeperJob::~KeeperJob() { vesk_core::secure_wipe(seed_text.data(), seed_text.size()); }

std::optional<KeeperJob> keeper_job(const std::string& node_url, const std::string& seed_text, Report report) {
  const auto seed = seed_bytes(seed_text);
  if (!seed) return std::nullopt;
  KeeperJob job;
  job.wallet_hex = vesk_core::hex_encode(vesk_sqisign::ed25519::keypair_from_seed(seed->bytes).public_key);
  job.node_url = node_url;
  job.pk_shield_v7 = *pk_shield_v7(seed_text);
  job.pk_shield_v1 = *expected_pk_shield(seed_text);
  job.seed_text = seed_text;
  job.report = std::move(report);
  return job;
}

void run_keeper(const KeeperJob& job, const LoopClock& clock) {
  const std::string w = first_chars(job.wallet_hex, 8);
  const auto& say = job.report;
  bool seen_registered = false;
  for (;;) {
    // Checking.
    auto v7 = pool_issues_v7(job.node_url);
    if (!v7.ok()) {
      say("\u2026 shielded registration: cannot read the pool generation (" + v7.error() + ") \u2014 retrying");
      if (!clock.sleep(kRetry)) return;
      continue;
    }
    const bool issues_v7 = *v7;
    const std::string& expected = issues_v7 ? job.pk_shield_v7 : job.pk_shield_v1;
    const std::string& alternate = issues_v7 ? job.pk_shield_v1 : job.pk_shield_v7;
    auto state = registration_state_gen(job.node_url, job.wallet_hex, expected, alternate);
    if (!state.ok()) {
      say("\u2026 shielded registration state unknown (" + state.error() + ") \u2014 retrying");
      if (!clock.sleep(kRetry)) return;
      continue;
    }
    using K = RegistrationState::Kind;
    switch (state->kind) {
      case K::Registered:
        if (!seen_registered)
          say("\U0001F510 " + w + "\u2026 is registered for shielded mining \u2014 rewards mint as private notes");
        if (!clock.sleep(kRecheck)) return;
        seen_registered = true;
        continue;
      case K::RegisteredOther:
        say("\u26a0 " + w + "\u2026 publishes a DIFFERENT shield key (" + first_chars(state->key, 12) +
            "\u2026) than this seed derives. Rewards mint into notes this seed cannot spend. Mine with the seed that "
            "registered it, or re-register deliberately.");
        return;
      case K::RegisteredAlternate: {
        const char* held = issues_v7 ? "old" : "new";
        const char* issued = issues_v7 ? "256-bit" : "v1";
        say("\u27f3 " + w + "\u2026 has its " + held + "-format receiving key on chain while the pool issues " + issued +
            " notes \u2014 republishing the " + issued + " key so payments can reach it");
        break;
      }
      case K::NotRegistered:
        if (seen_registered)
          say("\u26a0 " + w + "\u2026 is no longer registered \u2014 the chain state appears to have been replaced. "
              "Re-registering so rewards go back to being private.");
        break;
    }
    // Registering.
    const RegisterOutcome r = register_for_shielded_mining_gen(job.node_url, job.seed_text, issues_v7);
    if (r.kind == RegisterOutcome::Kind::NoSeed) {
      say("\u26a0 shielded registration for " + w + "\u2026 aborted: seed is not valid 64-hex");
      return;
    }
    if (r.kind == RegisterOutcome::Kind::Failed) {
      say("\u26a0 shielded registration for " + w + "\u2026 was refused: " + r.error +
          " \u2014 rewards stay transparent; retrying in 120s");
      if (!clock.sleep(kRetry)) return;
      seen_registered = false;
      continue;
    }
    say("\U0001F510 registered " + w + "\u2026 for shielded mining (tx " + first_chars(r.txid, 10) +
        "\u2026) \u2014 takes ~30 min to settle; mining continues meanwhile");
    // Settling.
    const auto deadline = clock.now() + kSettleLimit;
    bool confirmed = false;
    for (;;) {
      if (clock.now() >= deadline) {
        say("\u26a0 " + w + "\u2026 shielded registration did not settle within 45 min \u2014 resubmitting");
        seen_registered = false;
        break;
      }
      if (!clock.sleep(kSettlePoll)) return;
      auto settled = registration_state_gen(job.node_url, job.wallet_hex, expected, std::nullopt);
      if (settled.ok() && settled->kind == K::Registered) {
        confirmed = true;
        break;
      }
    }
    if (confirmed) {
      say("\u2713 " + w + "\u2026 shielded registration confirmed on-chain \u2014 every reward from here on is a "
          "private note");
      if (!clock.sleep(kRecheck)) return;
      seen_registered = true;
    }
  }
}

}  // namespace ormek_top::shield_setup
