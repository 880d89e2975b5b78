// The whole-balance payment: a "w-pay" worker plans over every private note, combines
// notes when no single proof can pay, moves public funds in when the private ones fall
// short, then proves, submits and watches the payment.
#include <boost/json.hpp>
#include <thread>

#include "ormek_top_base/http.hpp"
#include "ormek_top_base/json_util.hpp"
#include "ormek_shield/wallet.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "ormek_top_base/log.hpp"
#include "pay/pay_detail.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/thread_name.hpp"
#include "pay/whole_balance_pay.hpp"

namespace ormek_top::serve::pay {

namespace json = boost::json;
namespace v7w = ormek_shield::wallet_v7;

namespace {

// In base units. The shortfall message prints this fee as the fixed text 0.00001 ORMEK, so one
// ORMEK is 10^10 units, and a change here needs a change to that text too.
constexpr uint64_t kFee = 100000;
constexpr uint32_t kMaxCombines = 40;
// With the 3 s pause per round, a freshly moved-in coin gets 75 s plus request time to appear.
constexpr uint32_t kMaxWaitRounds = 25;
// The failure texts in run spell these two waits out as "90 seconds" and "2½ minutes"; keep them
// in step.
constexpr auto kCombineWait = std::chrono::seconds(90);
constexpr auto kPaymentWait = std::chrono::seconds(150);

// Submissions go to this base while reads go to node_base(), and the two come from separate
// settings.
std::string submit_base() {
  std::string b = top_core::money_submit_url();
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

// State of one payment, owned by its thread through a shared_ptr. The counters live here and not
// in the loop because each round of run plans from scratch and must still know what earlier rounds
// did.
struct Worker {
  std::string id;
  std::string own;
  uint64_t amount = 0;
  std::string memo;
  v7w::Digest4 recipient;
  std::string recipient_enc;

  uint32_t combines = 0;
  // Limits a worker to one successful move of public funds; after it, a shortfall means waiting
  // for the coin and not moving more.
  bool moved_in = false;
  uint32_t wait_rounds = 0;

  // Reads the stored job, changes it and stores it again, so fields set by earlier updates, such
  // as txid, survive. extra runs last and can override stage and progress. If no job is stored, a
  // fresh one is used.
  template <class F>
  void update(std::string_view stage, std::string progress, F&& extra) {
    Job j = get_job(id).value_or(Job{});
    j.stage = std::string(stage);
    j.progress = std::move(progress);
    extra(j);
    put_job(id, std::move(j));
  }
  void update(std::string_view stage, std::string progress) {
    update(stage, std::move(progress), [](Job&) {});
  }
  void fail(std::string message) {
    update("failed", "", [&](Job& j) { j.error = std::move(message); });
  }

  void run();
};

// Each round reads the coins anew and asks plan for the next step. Combine and a successful
// move-in loop back for a new plan, while Direct makes the single payment and ends the loop.
// Nothing from an earlier coin list is reused, since a combine step changes which coins exist.
void Worker::run() {
  auto seed_opt = top_core::miner_seed();
  if (!seed_opt) return fail("this ormek-top holds no wallet seed");
  w_pay::Seed seed = *seed_opt;
  vesk_core::secure_wipe(*seed_opt);
  // Clears the working copy of the seed on each return below. It is declared after seed, so it is
  // destroyed first and its reference is still valid.
  struct Wipe {
    w_pay::Seed& s;
    ~Wipe() { vesk_core::secure_wipe(s); }
  } wipe{seed};
  HttpSession& http = w_pay::client();
  if (!http.ready()) return fail("http client init failed");
  const std::string node = node_base();
  // Saturates instead of wrapping: an amount of UINT64_MAX - 5 would otherwise give a target of
  // 99994, which small coins could seem to cover.
  const uint64_t target = amount > UINT64_MAX - kFee ? UINT64_MAX : amount + kFee;
  const v7w::AccountV7 account(seed);

  for (;;) {
    const auto live = w_pay::live_v7_epoch(http, node);
    auto coins = w_pay::coins(http, seed, node);
    if (!coins) return fail("could not read your coins from the network — nothing was sent; try again in a minute");
    w_pay::PlanInput input;
    // Values keep the order of the notes, because the positions in the plan are later used to
    // index these same lists.
    for (const auto& [gen, notes] : *coins) {
      std::vector<uint64_t> values;
      for (const auto& n : notes) values.push_back(n.value);
      input.emplace_back(gen, std::move(values));
    }
    const w_pay::SpendPlan p = w_pay::plan(input, target, kFee);
    // The cache serves only a generation known to be closed: its leaves no longer change.
    auto use_cache = [&](uint32_t gen) { return live && *live != gen; };
    // Turns plan positions back into notes of one generation; nullopt means the generation is not
    // in this round's coin list.
    auto notes_of = [&](uint32_t gen, const std::vector<size_t>& positions) -> std::optional<std::vector<w_pay::OwnedNoteV7>> {
      for (const auto& [g, notes] : *coins)
        if (g == gen) {
          std::vector<w_pay::OwnedNoteV7> out;
          for (size_t pos : positions) out.push_back(notes.at(pos));
          return out;
        }
      return std::nullopt;
    };

    if (const auto* c = std::get_if<w_pay::Combine>(&p)) {
      if (combines >= kMaxCombines)
        return fail("stopped after " + std::to_string(combines) +
                    " combine steps — nothing was paid yet; your coins are now fewer and bigger, press SEND again");
      ++combines;
      auto notes = notes_of(c->generation, c->positions);
      // 128 bits wide, so adding several 64-bit values cannot wrap.
      unsigned __int128 sum = 0;
      if (notes)
        for (const auto& n : *notes) sum += n.value;
      // A sum that does not exceed the fee would leave nothing to keep: 250000 leaves a coin of
      // 150000, while 100000 leaves none and is refused.
      if (!notes || sum <= kFee) return fail("these coins are smaller than the network fee together — nothing was sent");
      size_t in_pool = 0;
      for (const auto& [g, ns] : *coins)
        if (g == c->generation) in_pool = ns.size();
      update("combining", "Preparing your coins: combining " + std::to_string(notes->size()) + " into one (step " +
                              std::to_string(combines) + "; " + std::to_string(in_pool) +
                              " coins in this pool) — a few seconds per step…");
      // Both outputs go back to this account: the first holds the sum less the fee, the second is
      // worth zero.
      const std::array<w_pay::PayOutput, 2> outputs = {
          w_pay::PayOutput{account.pk_enc_hex(), uint64_t(sum - kFee), account.owner_pk(), ""},
          w_pay::PayOutput{account.pk_enc_hex(), 0, account.owner_pk(), ""}};
      auto built = w_pay::build(http, node, seed, c->generation, use_cache(c->generation), *notes, kFee, outputs);
      if (auto* e = std::get_if<std::string>(&built)) return fail(*e + " (while combining coins) — nothing was paid");
      const auto& b = std::get<w_pay::Built>(built);
      auto sub = w_pay::submit(http, submit_base(), b);
      if (auto* r = std::get_if<w_pay::Refused>(&sub))
        return fail("the network refused a combine step: " + r->reason + " — nothing was paid");
      std::string txid;
      if (auto* a = std::get_if<w_pay::Accepted>(&sub)) txid = a->txid;
      // The next round must not start before the spent coins are on the network's list, or it
      // could plan with them again. txid stays empty when the submission was neither accepted nor
      // refused, and the nullifier is then what identifies the step.
      if (w_pay::wait_spent(http, node, txid, b.scoped_nullifier, kCombineWait) != w_pay::SpentCheck::Spent)
        return fail("a combine step did not land within 90 seconds — nothing was paid; press SEND again in a minute");
      continue;
    }

    if (const auto* s = std::get_if<w_pay::Short>(&p)) {
      auto balance_r = transparent_balance(own);
      // An unreadable public balance counts as zero, so no move-in is tried and the shortfall text
      // is given instead.
      const unsigned __int128 balance = balance_r.ok() ? *balance_r : 0;
      auto short_text = [&] {
        return "this payment needs " + w_pay::ormek(target) +
               " ORMEK (amount + 0.00001 fee) from ONE pool generation. The most one payment can send right now is " +
               w_pay::ormek(s->reachable) + " ORMEK; your private coins total " + w_pay::ormek(s->total) +
               " ORMEK (coins in different pool generations cannot be spent together) and your public balance is " +
               w_pay::ormek(balance) + " ORMEK. Nothing was sent.";
      };
      if (moved_in) {
        // The move-in was accepted but the plan still falls short, so the coin may not be listed
        // yet. The coins are read again after each pause.
        if (wait_rounds < kMaxWaitRounds) {
          update("preparing", "Waiting for your new private coin to land…");
          ++wait_rounds;
          pay_sleep(std::chrono::seconds(3));
          continue;
        }
        return fail(short_text());
      }
      // Based on target, which includes the fee, so the new coin can pay alone: a target of
      // 3100000 moves 5000000. The public balance must hold that whole step, not just the missing
      // part.
      const auto d = smallest_denomination_at_least(target);
      if (d && balance >= *d) {
        update("preparing", "Moving " + w_pay::ormek(*d) + " ORMEK of your public balance into your private balance first…");
        json::object body;
        body["amount"] = u128_text(*d);
        const auto reply = call_local("/api/v1/mine-shield", sorted_json(body));
        auto parsed = jsonu::parse(reply.second);
        const auto* ok = parsed.value ? jsonu::member(*parsed.value, "ok") : nullptr;
        if (ok && ok->is_bool() && ok->get_bool()) {
          // Set only after the move succeeded; the next round then waits for the coin instead of
          // moving funds a second time.
          moved_in = true;
          continue;
        }
        return fail("could not move your public balance into your private balance — nothing was sent (" + reply.second +
                    ")");
      }
      return fail(short_text());
    }

    const auto& direct = std::get<w_pay::Direct>(p);
    auto notes = notes_of(direct.generation, direct.positions);
    if (!notes) return fail("could not read your coins from the network — nothing was sent; try again in a minute");
    unsigned __int128 sum = 0;
    for (const auto& n : *notes) sum += n.value;
    // What is left after amount and fee: coins of 6000000 against a target of 5100000 return
    // 900000.
    const uint64_t change = sum < target ? 0 : uint64_t(sum - target);
    const size_t n = notes->size();
    update("proving", "Building the private proof (spending " + std::to_string(n) + " coin" + (n == 1 ? "" : "s") + ")…");
    // The recipient's output carries the memo, and the change goes back to this account. The
    // change output is made even when it is zero.
    const std::array<w_pay::PayOutput, 2> outputs = {
        w_pay::PayOutput{recipient_enc, amount, recipient, memo},
        w_pay::PayOutput{account.pk_enc_hex(), change, account.owner_pk(), ""}};
    auto built = w_pay::build(http, node, seed, direct.generation, use_cache(direct.generation), *notes, kFee, outputs);
    if (auto* e = std::get_if<std::string>(&built)) return fail(*e + " — nothing was sent");
    const auto& b = std::get<w_pay::Built>(built);
    // Before the hand-over: a restarted dashboard watches this nullifier again.
    if (!journal_line(id, get_job(id).value_or(Job{}), b.scoped_nullifier)) return fail(std::string(kUnrecordedText));
    auto sub = w_pay::submit(http, submit_base(), b);
    if (auto* r = std::get_if<w_pay::Refused>(&sub))
      return fail("the network refused the payment: " + r->reason + " — nothing was sent");
    // Anything but a refusal is treated as sent. Without a clear acceptance the txid is empty, but
    // the job still goes on to settling and is watched by its nullifier, not sent again.
    std::string txid;
    if (auto* a = std::get_if<w_pay::Accepted>(&sub)) txid = a->txid;
    update("settling", "Sent — waiting for the block that carries it…", [&](Job& j) { j.txid = txid; });
    const auto seen = w_pay::wait_spent(http, node, txid, b.scoped_nullifier, kPaymentWait);
    if (seen == w_pay::SpentCheck::Spent) {
      update("paid", "", [&](Job& j) {
        j.txid = txid;
        // Counts the combine steps plus the payment itself: three combines give 4.
        j.attempts = combines + 1;
        j.mark_final();
      });
    } else {
      // Handed over but not confirmed, so the stage is not "failed". The two texts separate a list
      // that was read without the nullifier from one that could not be read.
      update("unconfirmed", "", [&](Job& j) {
        j.error = seen == w_pay::SpentCheck::NotSeen
                      ? "the payment was sent but has not appeared in a block within 2½ minutes. Do NOT send it "
                        "again — check your balance first."
                      : "the payment was sent, but the network's spent list could not be read to confirm it. Do NOT "
                        "send it again — check your balance first.";
      });
    }
    // Ends the loop whether or not the payment was seen; another round would plan and send a
    // second payment.
    return;
  }
}

}  // namespace

// Returns nullopt when this route cannot be used: no ready http client or no live epoch from the
// node. A bad amount or recipient key gives a failed answer instead. In both cases no job has been
// stored yet. Otherwise the answer comes back at once and the worker goes on by itself.
std::optional<Answer> whole_balance_start(const std::string& id, std::string_view own, std::string_view,
                                          unsigned __int128 amount, std::string_view memo,
                                          std::string_view pk_shield, std::string_view pk_encrypt) {
  HttpSession& http = w_pay::client();
  if (!http.ready()) return std::nullopt;
  if (!w_pay::live_v7_epoch(http, node_base())) return std::nullopt;
  // Protects the cast to uint64_t below: an amount of 2^64 would otherwise become 0.
  if (amount >> 64) return failed("amount", "that amount is larger than one payment can carry");
  auto wire = vesk_core::hex_decode_array<32>(pk_shield);  // exactly 64 digits
  if (!wire.ok()) return failed("recipient", "the recipient's published key is not 64 hex characters");
  auto key = v7w::Digest4::from_wire(wire.value());
  if (!key.ok())
    return failed("recipient",
                  "the recipient's published key is not a current (256-bit) key — they need to open their wallet once "
                  "on this network before they can be paid");
  Job job;
  job.stage = "preparing";
  job.progress = "Counting your private coins…";
  // Stored before the thread starts, so the worker's first update finds this job and is not
  // overwritten by it.
  put_job(id, job);
  // The lambda's copy of the pointer keeps the worker alive after this function returns. The text
  // arguments are copied into strings for the same reason, as the views may not outlive the call.
  auto worker = std::make_shared<Worker>();
  worker->id = id;
  worker->own = std::string(own);
  worker->amount = uint64_t(amount);
  worker->memo = std::string(memo);
  worker->recipient = key.value();
  worker->recipient_enc = std::string(pk_encrypt);
  try {
    std::thread([worker] {
      vesk_core::set_current_thread_name("w-pay");
      worker->run();
    }).detach();
  } catch (const std::system_error& e) {
    ormek_top_base::log_line(std::string("pay: could not start the payment worker: ") + e.what());
    // Nothing will move this job on: it ends here, so a repeat of the request is not held by it.
    job.stage = "failed";
    job.progress.clear();
    job.error = "could not start the payment worker";
    put_job(id, job);
    return failed("request", "could not start the payment worker");
  }
  json::object a;
  a["ok"] = true;
  a["stage"] = "preparing";
  a["job"] = id;
  // No txid exists yet; the worker puts it on the job once the payment has been submitted.
  a["txid"] = nullptr;
  a["note"] = "paying from your whole private balance — this window updates itself";
  return ok_json(a);
}

}  // namespace ormek_top::serve::pay
