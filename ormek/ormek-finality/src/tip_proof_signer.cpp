/*
 * Signs tip proofs on a thread of its own, so that whoever offers a job does not wait for the
 * signature. A job passes through a channel with room for one; the loop takes it, waits out the
 * pause, swaps in a newer job if one has arrived, signs it and stores the record as JSON text in
 * the shared slot. Destroying the signer closes the channel and joins the thread.
 */
#include "ormek_finality/tip_proof_signer.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "fmt/format.h"
#include "vesk_codec/json_value.hpp"
#include "vesk_core/atomic_file.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/text.hpp"
#include "vesk_core/thread_name.hpp"
#include "vesk_sqisign/sqisign.hpp"

namespace ormek_finality {

namespace {

constexpr uint64_t kDefaultIntervalMs = 5000;
constexpr uint64_t kProgressEvery = 64;
constexpr size_t kMaxKeyFileBytes = 1 << 20;

using vesk_codec::JsonValue;

// A missing member, one that is not a string, an odd length and bad digits all give none.
std::optional<vesk_core::Bytes> hex_member(const JsonValue& obj, const char* name) {
  auto it = obj.members.find(name);
  if (it == obj.members.end() || it->second.kind != JsonValue::Kind::String) return std::nullopt;
  const std::string& t = it->second.text;
  if (t.size() % 2) return std::nullopt;
  auto r = vesk_core::hex_decode(t);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

// Unset and unparsable text both give the default. A parsed 0 is kept and removes the pause
// between signatures.
uint64_t interval_ms() {
  auto v = vesk_core::env_get("ORMEK_TIP_PROOF_INTERVAL_MS");
  if (!v) return kDefaultIntervalMs;
  auto n = vesk_core::parse_unsigned(*v);
  return n ? *n : kDefaultIntervalMs;
}

JsonValue number(uint64_t n) { return JsonValue::number(std::to_string(n)); }

}  // namespace

// The variable's path wins, and HOME is used only when that variable is unset or not UTF-8. A
// named file that cannot be read gives none without trying the one under HOME.
std::optional<SqiKeyPair> load_sqisign_key() {
  std::string path;
  if (auto k = vesk_core::env_get("ORMEK_TIP_PROOF_KEY"); k && vesk_core::is_valid_utf8(*k)) {
    path = *k;
  } else {
    auto home = vesk_core::env_get("HOME");
    if (!home || !vesk_core::is_valid_utf8(*home)) return std::nullopt;
    path = *home + "/.vesk-agent-key.json";
  }
  // Tip-proof keys are small; a file far larger than one is not a key file (and a device
  // or an endless pipe is not read forever).
  auto bytes = vesk_core::read_file(path, kMaxKeyFileBytes);
  if (!bytes.ok()) return std::nullopt;
  auto parsed = vesk_codec::from_json<JsonValue, vesk_codec::GenericJson>(*bytes);
  vesk_core::secure_wipe(*bytes);
  if (!parsed.ok() || parsed->kind != JsonValue::Kind::Object) return std::nullopt;
  auto sk = hex_member(*parsed, "sk_hex");
  // The hex text is still in the parsed tree after decoding, so it is cleared there before any of
  // the early returns below.
  if (auto it = parsed->members.find("sk_hex"); it != parsed->members.end()) vesk_core::secure_wipe(it->second.text);
  if (!sk) return std::nullopt;
  auto pk = hex_member(*parsed, "pk_hex");
  // Zero-length halves are refused like missing ones. From here on each way out wipes the decoded
  // secret.
  if (!pk || sk->empty() || pk->empty()) {
    vesk_core::secure_wipe(*sk);
    return std::nullopt;
  }
  if (vesk_sqisign::is_standin_key(*pk)) {
    vesk_core::secure_wipe(*sk);
    fmt::print(stderr,
               "\u26a0 tip-proof: {} holds a key of an earlier build's stand-in signer, not SQIsign \u2014 no tip "
               "proofs are signed; replace it with a new SQIsign key pair (sk_hex, pk_hex)\n",
               path);
    return std::nullopt;
  }
  SqiKeyPair keys{vesk_sqisign::SecretBytes(*sk), std::move(*pk)};
  vesk_core::secure_wipe(*sk);
  // At most 8 bytes, or 16 digits, are logged; the bound keeps the span inside a shorter key.
  size_t shown = keys.public_key.size() < 8 ? keys.public_key.size() : 8;
  fmt::print(stderr, "\U0001F50F tip-proof: SQIsign L5 producer key loaded from {} (pk {}\u2026)\n", path,
             vesk_core::hex_encode({keys.public_key.data(), shown}));
  return keys;
}

namespace tip_proof_signer {

// Does not wait for room: with a job already in place it returns false and leaves that job alone.
bool JobChannel::try_put(TipJob job) {
  vesk_core::MutexLock lock(mutex_);
  if (job_) return false;
  job_ = std::move(job);
  ready_.notify_one();
  return true;
}

// Blocks until there is a job or the senders are gone. A job left at closing is still handed out,
// and the call after it returns none, which ends the loop.
std::optional<TipJob> JobChannel::take() {
  vesk_core::MutexLock lock(mutex_);
  while (!job_.has_value() && !senders_gone_) ready_.wait(lock.native());
  std::optional<TipJob> out = std::move(job_);
  // A moved-from optional still holds a value, so without the reset the place would look taken and
  // try_put would refuse later jobs.
  job_.reset();
  return out;
}

std::optional<TipJob> JobChannel::try_take() {
  vesk_core::MutexLock lock(mutex_);
  std::optional<TipJob> out = std::move(job_);
  job_.reset();
  return out;
}

// The flag is set under the mutex, so a taker cannot miss it between its test and its wait.
void JobChannel::close_senders() {
  vesk_core::MutexLock lock(mutex_);
  senders_gone_ = true;
  ready_.notify_all();
}

// Object and thread share the channel, so it outlives whichever lets go first. If the thread
// cannot start, the process exits.
TipProofSigner TipProofSigner::spawn(SqiKeyPair keys, std::shared_ptr<JsonSlot> slot) {
  TipProofSigner s;
  s.channel_ = std::make_shared<JobChannel>();
  try {
    s.thread_ = std::make_unique<std::thread>(signer_loop, s.channel_, std::move(keys), std::move(slot));
  } catch (const std::system_error& e) {
    fmt::print(stderr, "spawn tip-proof signer thread: {}\n", e.what());
    std::exit(1);
  }
  return s;
}

// Closing comes before joining, or the loop would stay in take for good. The join can last through
// a running pause and signature.
TipProofSigner::~TipProofSigner() {
  if (!channel_) return;  // moved from
  channel_->close_senders();
  if (thread_ && thread_->joinable()) thread_->join();
}

void TipProofSigner::offer(TipJob job) {
  if (!channel_) return;
  // Passed as a copy, so the job is still whole for the second attempt.
  if (channel_->try_put(job)) return;
  (void)channel_->try_put(std::move(job));  // once more at once; else the waiting job stays
}

JsonValue signed_record(const TipJob& job, const ormek_tip_proof::TipProof& proof, vesk_core::ByteSpan public_key,
                        uint64_t sign_ms, uint64_t signed_at_ms) {
  JsonValue r = JsonValue::object();
  r.members["basis"] = JsonValue::string(job.basis);
  r.members["flavor"] = JsonValue::string("SqiSignBlob");
  r.members["height"] = number(job.height);
  JsonValue t;
  t.kind = JsonValue::Kind::Bool;
  t.boolean = true;
  r.members["off_loop"] = t;
  r.members["producer_pk_sqisign"] = JsonValue::string(vesk_core::hex_encode(public_key));
  auto text = proof.encode_json();
  // The encoded proof is parsed back so that it nests as a JSON value instead of a quoted string;
  // if that fails the member is null.
  auto back = vesk_codec::from_json<JsonValue, vesk_codec::GenericJson>(text);
  r.members["proof"] = back.ok() ? std::move(back).value() : JsonValue::null();
  r.members["sign_ms"] = number(sign_ms);
  r.members["signed_at_ms"] = number(signed_at_ms);
  r.members["spine_block_hash"] = JsonValue::string(vesk_core::hex_encode(job.spine_block_hash));
  return r;
}

void signer_loop(std::shared_ptr<JobChannel> channel, SqiKeyPair keys, std::shared_ptr<JsonSlot> slot) {
  using Clock = std::chrono::steady_clock;
  vesk_core::set_current_thread_name("ormek-tipproof-sign");
  const auto interval = std::chrono::milliseconds(interval_ms());
  std::optional<Clock::time_point> last_end;
  std::optional<uint64_t> last_signed;
  uint64_t count = 0, sum_ms = 0;
  for (;;) {
    auto job = channel->take();
    if (!job) return;
    // The pause runs from the end of the last attempt, failed ones included. At 5000 ms, a job
    // taken 1200 ms after that end waits 3800 ms more.
    if (last_end) {
      auto since = Clock::now() - *last_end;
      if (since < interval) std::this_thread::sleep_for(interval - since);
    }
    while (auto newer = channel->try_take()) job = std::move(newer);
    // Tested after the swap, so the newest job is the one judged. A failure does not advance
    // last_signed, so its height can be offered again.
    if (last_signed && job->height <= *last_signed) continue;

    const auto start = Clock::now();
    auto proof = ormek_tip_proof::TipProof::new_sqisign(job->height, job->roots, keys.secret_key.span(),
                                                        keys.public_key);
    if (!proof.ok()) {
      last_end = Clock::now();
      fmt::print(stderr, "\u26a0 tip-proof: SQIsign signing failed at H={}: {}\n", job->height,
                 ormek_header::aux::debug_string(proof.error()));
      continue;
    }
    const uint64_t sign_ms =
        uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    last_end = Clock::now();
    ++count;
    sum_ms += sign_ms;
    auto wall = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before the epoch gives 0 and not a huge unsigned number.
    const uint64_t signed_at =
        wall.count() < 0 ? 0 : uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count());
    slot->store(vesk_codec::to_json_string<vesk_codec::GenericJson>(
        signed_record(*job, *proof, keys.public_key, sign_ms, signed_at)));
    last_signed = job->height;
    // True for the 1st, 65th and 129th signature, and so on.
    if (count % kProgressEvery == 1)
      fmt::print(stderr, "\U0001F58B tip-proof signer (off-loop): H={} took {} ms (avg {} ms over {} sigs)\n",
                 job->height, sign_ms, sum_ms / count, count);
  }
}

}  // namespace tip_proof_signer
}  // namespace ormek_finality
