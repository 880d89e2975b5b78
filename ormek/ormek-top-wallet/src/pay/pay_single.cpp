// The single-note payment: one private note covers amount + fee allowance. Sent at once
// from an offered note, else after a shield of one ladder value; a retry leg keeps trying
// until the note can be spent, and a settlement watch looks for the nullifier.
#include <boost/json.hpp>
#include <thread>

#include "ormek_top_base/http.hpp"
#include "ormek_top_base/json_util.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "ormek_top_base/log.hpp"
#include "pay/pay_detail.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_top::serve::pay {

namespace json = boost::json;

namespace {

// With kLegPause this bounds how long a leg waits for its note: 60 tries with 59 pauses of 2 s,
// about two minutes plus the time the calls take.
constexpr int kLegAttempts = 60;
constexpr auto kLegPause = std::chrono::seconds(2);
// 120 checks, each unsuccessful one followed by a 3 s pause, give the block at least six minutes
// to carry the payment.
constexpr int kWatchChecks = 120;
constexpr auto kWatchPause = std::chrono::seconds(3);

// Accepts nothing but a real JSON true: a missing member, the string "true" or the number 1 all
// count as false.
bool is_true(const json::value* v) { return v && v->is_bool() && v->get_bool(); }
// Folds an unreadable member into an empty string, so callers have a single test, empty(), for
// "not given".
std::string text_or_empty(const json::value& v, std::string_view key) {
  return jsonu::as_string(jsonu::member(v, key)).value_or("");
}

json::array notes_json(const std::vector<CandidateNote>& notes) {
  json::array a;
  for (const auto& n : notes) {
    json::object o;
    o["index"] = n.index;
    o["value"] = n.value;
    // An unset generation is left out of the object rather than sent as null.
    if (n.gen) o["gen"] = *n.gen;
    a.push_back(std::move(o));
  }
  return a;
}

// The payment cannot go on without its thread; the job says so rather than waiting forever.
template <class F>
void detach_or_fail(const std::string& id, Job job, F&& body) {
  // The std::thread constructor throws std::system_error when no thread can be started. The job is
  // held apart from the body, which may already have been moved from by then.
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error& e) {
    ormek_top_base::log_line(std::string("pay: could not start a payment thread: ") + e.what());
    // A txid on the job means the payment was already handed over, so it must not be reported as
    // failed; without one it ends as failed.
    job.stage = job.txid.empty() ? "failed" : "unconfirmed";
    job.error = "could not start the payment thread";
    put_job(id, std::move(job));
  }
}

}  // namespace

// The session is thread_local, so request threads and detached payment threads do not share one,
// while repeated calls on one thread reuse it. Callers test ready() before the first request.
HttpSession& client() {
  thread_local HttpSession session(std::chrono::seconds(15), top_user_agent());
  return session;
}

// Trailing slashes are dropped because the callers append paths that start with one.
std::string node_base() {
  std::string b = top_core::money_node_url();
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

// Succeeds when the node says ok and both keys are present. With one key missing, the payment is
// refused here, before any note is spent. If the node does not say ok, its own error text is
// passed on when it gives one.
vesk_core::Result<std::pair<std::string, std::string>, std::string> recipient_keys(std::string_view to) {
  HttpSession& http = client();
  if (!http.ready()) return vesk_core::Err(std::string("http client init failed"));
  auto r = http.get(node_base() + "/v1/shielded/address?wallet=" + std::string(to));
  if (!r.ok()) return vesk_core::Err("could not reach the node: " + r.error());
  auto parsed = jsonu::parse(r->body);
  if (!parsed.value) return vesk_core::Err("bad response from the node: " + parsed.error);
  const json::value& v = *parsed.value;
  if (is_true(jsonu::member(v, "ok"))) {
    std::string shield = text_or_empty(v, "pk_shield"), encrypt = text_or_empty(v, "pk_encrypt");
    if (!shield.empty() && !encrypt.empty()) return std::pair{std::move(shield), std::move(encrypt)};
    return vesk_core::Err(std::string(
        "the recipient has not published an encryption key, so a private note could be paid to them but never "
        "opened by them"));
  }
  return vesk_core::Err(
      jsonu::as_string(jsonu::member(v, "error")).value_or("this address cannot receive private payments yet"));
}

// Walks the ladder 1, 2, 5, 10, 20, 50 and so on upward and returns the first step that reaches
// value: 230000 gives 500000, and 200000 gives itself. Zero and one both give 1. The ladder ends
// at 2 * 10^17, and a larger value gives nullopt.
std::optional<unsigned __int128> smallest_denomination_at_least(unsigned __int128 value) {
  if (value <= 1) return 1;
  unsigned __int128 power = 1;
  for (int e = 0; e <= 17; ++e, power *= 10)
    for (unsigned m : {1u, 2u, 5u}) {
      if (e == 17 && m == 5) return std::nullopt;
      if (power * m >= value) return power * m;
    }
  return std::nullopt;
}

// Sorts the local reply into the four outcomes that decide what happens next: Settled and Rejected
// end the payment, Submitted starts a settlement watch, and NotSent lets the leg try again. The
// order of the tests matters, since a reply may carry several of these flags.
SendOutcome read_send_reply(std::string_view body) {
  auto parsed = jsonu::parse(body);
  if (!parsed.value) return NotSent{"bad local response: " + parsed.error};
  const json::value& v = *parsed.value;
  std::string txid = text_or_empty(v, "txid"), nullifier = text_or_empty(v, "nullifier");
  if (is_true(jsonu::member(v, "ok"))) {
    if (is_true(jsonu::member(v, "settled"))) return Settled{std::move(txid)};
    return Submitted{std::move(nullifier), std::move(txid)};
  }
  // From here on the reply did not say ok. The test for an unknown outcome comes before the one
  // for "submitted", so a reply with both flags and a nullifier is watched instead of being closed
  // as rejected.
  std::string error = jsonu::as_string(jsonu::member(v, "error")).value_or("unknown error");
  // A submission that may have gone through is watched, never sent again.
  if (is_true(jsonu::member(v, "outcome_unknown")) && !nullifier.empty())
    return Submitted{std::move(nullifier), std::move(txid)};
  if (is_true(jsonu::member(v, "submitted"))) return Rejected{std::move(error)};
  // This is the outcome run_payment_leg retries, so a new kind of failure belongs here only if
  // repeating the send cannot pay twice.
  return NotSent{std::move(error)};
}

SendOutcome send_once(const SendCtx& ctx) {
  json::object body;
  body["recipient_pk_shield"] = ctx.recipient_pk_shield;
  body["recipient_pk_encrypt"] = ctx.recipient_pk_encrypt;
  body["amount"] = u128_text(ctx.amount);
  body["memo"] = ctx.memo;
  body["notes"] = notes_json(ctx.notes);
  auto reply = call_local("/api/v1/mine-send-private", sorted_json(body));
  return read_send_reply(reply.second);
}

// An error means the list could not be read, which differs from false, where the list was read and
// the nullifier is not in it. The watch words its final message by that difference.
vesk_core::Result<bool, std::string> read_nullifier_reply(std::string_view body, std::string_view nullifier) {
  auto parsed = jsonu::parse(body);
  if (!parsed.value) return vesk_core::Err("unreadable reply from node: " + parsed.error);
  const auto* list = jsonu::member(*parsed.value, "nullifiers");
  if (!list || !list->is_array()) return vesk_core::Err(std::string("node reply had no nullifier list"));
  for (const auto& n : list->get_array()) {
    // Entries that are not strings or have another length are skipped, which also keeps
    // nullifier[i] below within range.
    if (!n.is_string() || n.get_string().size() != nullifier.size()) continue;
    const std::string_view s = n.get_string();
    bool same = true;
    for (size_t i = 0; i < s.size() && same; ++i) {
      // Only A to Z are folded, so "AB12" matches "ab12" whichever case the node prints its hex
      // in.
      auto low = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
      same = low(s[i]) == low(nullifier[i]);
    }
    if (same) return true;
  }
  return false;
}

vesk_core::Result<bool, std::string> nullifier_check(std::string_view nullifier) {
  // With no nullifier there is nothing to look for, so this reports "not seen" without asking the
  // node. A watch started that way runs its full time and ends as unconfirmed.
  if (nullifier.empty()) return false;
  HttpSession& http = client();
  if (!http.ready()) return vesk_core::Err(std::string("http client init failed"));
  auto r = http.get(node_base() + "/v1/shielded/nullifiers");
  if (!r.ok()) return vesk_core::Err("node unreachable: " + r.error());
  return read_nullifier_reply(r->body, nullifier);
}

// Expects the balance as a string under data.balance. A JSON number there gives nullopt, as does a
// missing member, so a reply that cannot be read is not mistaken for a zero balance.
std::optional<unsigned __int128> read_balance_reply(std::string_view body) {
  auto parsed = jsonu::parse(body);
  if (!parsed.value) return std::nullopt;
  const auto* data = jsonu::member(*parsed.value, "data");
  const auto* balance = data ? jsonu::member(*data, "balance") : nullptr;
  if (!balance || !balance->is_string()) return std::nullopt;
  const std::string_view s = balance->get_string();
  // Digits with one optional "+", nothing around them.
  if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.find_first_of("\t\r\n") != std::string_view::npos)
    return std::nullopt;
  return read_u128(s);
}

vesk_core::Result<unsigned __int128, std::string> transparent_balance(std::string_view address) {
  HttpSession& http = client();
  if (!http.ready()) return vesk_core::Err(std::string("http client init failed"));
  auto r = http.get(node_base() + "/v1/balance?wallet=" + std::string(address));
  if (!r.ok()) return vesk_core::Err("could not reach the node: " + r.error());
  // Parsing here first lets the caller tell a body that is not JSON from valid JSON without a
  // usable balance, since read_balance_reply returns nullopt for both.
  if (!jsonu::parse(r->body).value) return vesk_core::Err("bad response from the node: " + jsonu::parse(r->body).error);
  auto b = read_balance_reply(r->body);
  if (!b) return vesk_core::Err(std::string("could not read this wallet's balance"));
  return *b;
}

// Runs on its own thread until the nullifier shows up on the node's list or the checks run out. It
// ends the job as paid or unconfirmed.
void run_settlement_watch(const std::string& id, const std::string& nullifier, const std::string& txid, Job job) {
  job.stage = "settling";
  job.txid = txid;
  // An error left by an earlier attempt of the leg would otherwise still show while the payment
  // settles.
  job.error.reset();
  put_job(id, job);
  // The nullifier is what a restarted dashboard watches for again.
  (void)journal_line(id, job, nullifier);  // already handed over: a failure is logged
  std::optional<std::string> remembered;
  for (int i = 0; i < kWatchChecks; ++i) {
    auto seen = nullifier_check(nullifier);
    if (seen.ok() && *seen) {
      job.stage = "paid";
      job.txid = txid;
      job.error.reset();
      job.mark_final();
      put_job(id, std::move(job));
      return;
    }
    // Holds the result of the latest check only: if check 119 fails and check 120 reads the list,
    // the final text is the not-carried one, not the unreachable-node one.
    if (seen.ok()) remembered.reset();
    else remembered = seen.error();
    pay_sleep(kWatchPause);
  }
  // Handed over and not seen is never "failed": it may still have gone through.
  job.stage = "unconfirmed";
  job.error = remembered ? "could not reach the node to confirm (" + *remembered +
                               ") — this payment MAY have gone through. Do NOT send it again; check your balance or "
                               "/v1/shielded/nullifiers first"
                         : std::string(kNotCarriedText);
  put_job(id, std::move(job));
}

void spawn_settlement_watch(std::string id, std::string nullifier, std::string txid, Job job) {
  // This copy is what detach_or_fail stores if the thread cannot start. It needs the txid so that
  // the job ends as unconfirmed and not as failed.
  Job copy = job;
  copy.txid = txid;
  detach_or_fail(id, std::move(copy),
                 [id, nullifier = std::move(nullifier), txid = std::move(txid), job = std::move(job)]() mutable {
                   run_settlement_watch(id, nullifier, txid, std::move(job));
                 });
}

// Repeats send_once while the outcome is NotSent, for example because the note is not yet
// spendable. The other outcomes end the leg at once, so no second send follows a hand-over.
void run_payment_leg(const std::string& id, SendCtx ctx, Job job) {
  for (int attempt = 1; attempt <= kLegAttempts; ++attempt) {
    job.attempts = uint32_t(attempt);
    job.stage = "waiting";
    put_job(id, job);
    // Before the first hand-over of this leg; later attempts change nothing a restart needs.
    if (attempt == 1 && !journal_line(id, job, {})) {
      // Without a journal line a restart would know nothing of this payment, so the leg stops
      // before sending anything.
      job.stage = "failed";
      job.error = std::string(kUnrecordedText);
      put_job(id, std::move(job));
      return;
    }
    SendOutcome out = send_once(ctx);
    if (auto* n = std::get_if<NotSent>(&out)) {
      // The reason stays on the job, so the next round's "waiting" state shows why the previous
      // attempt did not go out.
      job.error = n->error;
      if (attempt == kLegAttempts) {
        job.stage = "failed";
        put_job(id, std::move(job));
        return;
      }
      pay_sleep(kLegPause);
      continue;
    }
    if (auto* s = std::get_if<Settled>(&out)) {
      job.stage = "paid";
      job.txid = s->txid;
      job.error.reset();
      job.mark_final();
      put_job(id, std::move(job));
      return;
    }
    if (auto* r = std::get_if<Rejected>(&out)) {
      job.stage = "failed";
      job.error = r->error;
      put_job(id, std::move(job));
      return;
    }
    auto& sub = std::get<Submitted>(out);
    // The watch gets a thread of its own and this one ends. The job takes its attempt count along.
    spawn_settlement_watch(id, sub.nullifier, sub.txid, std::move(job));
    return;
  }
}

void spawn_payment_leg(std::string id, SendCtx ctx, Job job) {
  // The job is passed twice: once as the record to store if the thread cannot start, once as the
  // state the leg works on.
  detach_or_fail(id, job, [id, ctx = std::move(ctx), job]() mutable { run_payment_leg(id, std::move(ctx), job); });
}

// Tries a direct send if a single offered note reaches required; otherwise shields one ladder
// value and leaves the payment to a leg. The returned answer describes the first step only, and
// later progress is read from the job stored under id.
Answer single_note_path(SendCtx ctx, const std::string& id, Job job, unsigned __int128 required) {
  // Used only before this function has stored a job: it gives the claim on id back, so the same
  // request can be made again.
  auto refuse = [&](std::string_view stage, std::string error) {
    release_claim(id);
    return failed(stage, std::move(error));
  };
  // Notes are not added up: two notes of 60000 do not cover a required 100000, but one of 100000
  // does.
  bool covered = false;
  for (const auto& n : ctx.notes)
    if (auto v = read_u128(n.value); v && *v >= required) covered = true;
  if (covered) {
    // The request itself is known before the hand-over, so a restart finds it.
    if (!journal_line(id, job, {})) return refuse("journal", std::string(kUnrecordedText));
    // The first attempt runs on the caller's thread, so the answer itself can say paid, settling
    // or failed.
    SendOutcome out = send_once(ctx);
    json::object a;
    a["job"] = id;
    if (auto* s = std::get_if<Settled>(&out)) {
      job.attempts = 1;
      job.stage = "paid";
      job.txid = s->txid;
      job.mark_final();
      put_job(id, job);
      a["ok"] = true;
      a["stage"] = "paid";
      a["txid"] = s->txid;
      a["final"] = true;
      a["finality_basis"] = kFinalityBasis;
      a["note"] = "paid from a note that was already in your private balance";
      return ok_json(a);
    }
    if (auto* s = std::get_if<Submitted>(&out)) {
      job.attempts = 1;
      a["ok"] = true;
      a["stage"] = "settling";
      a["txid"] = s->txid;
      a["note"] =
          "submitted from your private balance; awaiting the block that carries it — poll /api/v1/pay/status, do not "
          "resend";
      spawn_settlement_watch(id, s->nullifier, s->txid, job);
      return ok_json(a);
    }
    if (auto* r = std::get_if<Rejected>(&out)) {
      job.attempts = 1;
      job.stage = "failed";
      job.error = r->error;
      put_job(id, job);
      a["ok"] = false;
      a["stage"] = "failed";
      a["error"] = r->error;
      return ok_json(a);
    }
    // The leg starts with the same notes and counts its attempts from 1, so this first try is not
    // included in the count.
    job.error = std::get<NotSent>(out).error;
    a["ok"] = true;
    a["stage"] = "waiting";
    a["txid"] = nullptr;
    a["note"] =
        "your private balance covers this, but the note has not appeared in the pool yet — waiting for it, no new "
        "funds moved";
    spawn_payment_leg(id, std::move(ctx), job);
    return ok_json(a);
  }

  // Shielding moves one ladder value, so the new note can be larger than needed: a required 230000
  // moves 500000, and the public balance must hold the full 500000.
  const auto d = smallest_denomination_at_least(required);
  if (!d) return refuse("shield", u128_text(required) + " is larger than the largest shield denomination");
  std::string own;
  {
    // The inner block ends the key pair's lifetime as soon as the public key has been turned into
    // hex.
    auto key = top_core::miner_keypair();
    if (!key) return refuse("shield", "no local mining seed configured (ORMEK_MINE_SEED unset)");
    own = vesk_core::hex_encode(key->public_key);
  }
  auto balance = transparent_balance(own);
  if (!balance.ok()) return refuse("shield", balance.error());
  if (*balance < *d)
    return refuse("shield", "this payment needs a single private note of " + u128_text(*d) +
                                " base units (the next step up the ramp ladder from " + u128_text(required) +
                                "); this wallet holds " + u128_text(*balance));
  json::object shield_body;
  shield_body["amount"] = u128_text(*d);
  auto reply = call_local("/api/v1/mine-shield", sorted_json(shield_body));
  auto parsed = jsonu::parse(reply.second);
  if (!parsed.value) return refuse("shield", "bad local response: " + parsed.error);
  const json::value& v = *parsed.value;
  if (!is_true(jsonu::member(v, "ok")))
    return refuse("shield",
                  jsonu::as_string(jsonu::member(v, "error")).value_or("could not move funds into your private balance"));
  const auto* landed = jsonu::member(v, "landed");
  if (!landed || !landed->is_array() || landed->get_array().empty())
    return refuse("shield", "the node accepted no part of the shield");
  // The first landed entry is the one that becomes the candidate note and is recorded on the job.
  const json::value& first = landed->get_array()[0];
  const std::string shield_txid = text_or_empty(first, "txid");
  const auto index = jsonu::as_u64(jsonu::member(first, "index"));
  const auto value_n = jsonu::as_u64(jsonu::member(first, "value"));
  // If the reply gives no readable value, the amount asked for stands in.
  const std::string value = value_n ? std::to_string(*value_n) : u128_text(*d);
  std::optional<std::string> gen;
  if (jsonu::as_string(jsonu::member(first, "generation")).value_or("") == "v7") gen = "v7";
  // A note without an index cannot be named in a send, and one below required cannot pay alone, so
  // neither is offered to the leg.
  if (index && *read_u128(value) >= required) ctx.notes.push_back(CandidateNote{*index, value, gen});

  job.stage = "shielding";
  job.shield_txid = shield_txid;
  job.shield_index = index;
  job.shield_value = value;
  // Stored before the leg starts: the other way round, this write could replace a later stage
  // already set by the leg's thread.
  put_job(id, job);
  spawn_payment_leg(id, std::move(ctx), job);
  json::object a;
  a["ok"] = true;
  a["stage"] = "shielding";
  a["job"] = id;
  a["txid"] = shield_txid;
  a["shield_txid"] = shield_txid;
  // A missing index is reported as null, so it cannot be confused with index 0.
  a["shield_index"] = index ? json::value(*index) : json::value(nullptr);
  a["shield_value"] = value;
  a["note"] = "funds are moving into your private balance; the payment follows automatically — poll /api/v1/pay/status "
              "for its txid";
  return ok_json(a);
}

}  // namespace ormek_top::serve::pay
