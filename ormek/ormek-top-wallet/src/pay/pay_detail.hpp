// The parts of the local payment endpoints below `handle`: the job record and its table,
// the journal that outlives the process, the single-note path and the whole-balance path,
// and the seams the tests turn (the in-process local endpoint, the clock's scale).
//
// Threads: the job table (and the request records beside it) is owned by this module and
// guarded by one mutex, held only for one lookup or one store and never across I/O. Each
// payment job has one writer at a time (the request's thread, then a leg, then a watch, or
// one "w-pay" worker), which stores whole copies through put_job.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "ormek_top_wallet/pay.hpp"

namespace ormek_top {
class HttpSession;
}

namespace ormek_top::serve::pay {

using Answer = std::pair<std::string, std::string>;  // status line text, compact JSON body

inline constexpr std::string_view kFinalityBasis = "single-producer block inclusion";
inline constexpr unsigned __int128 kFeeAllowance = 100000;
inline constexpr size_t kTableCap = 512;  // a store that finds more removes one first
inline constexpr std::string_view kDuplicateNote =
    "this payment is already under way — it was not sent twice; poll /api/v1/pay/status";
// How long a payment that was sent but never seen in a block is held (see claim_request).
inline constexpr uint64_t kHoldMs = 24ull * 60 * 60 * 1000;
inline constexpr std::string_view kHeldNote =
    "an identical payment was sent earlier and may still go through — it was not sent again. Identical requests "
    "are answered with that payment until it is seen in a block or 24 hours have passed since it was asked for; "
    "check your balance and poll /api/v1/pay/status";
inline constexpr std::string_view kStoppedText =
    "the dashboard stopped while this payment was being sent — it MAY have gone through. Do NOT send it again; "
    "check your balance first.";
// The error of a payment not handed over because its journal line could not be written.
inline constexpr std::string_view kUnrecordedText =
    "could not record the payment in the journal (see the log) — nothing was sent";
inline constexpr std::string_view kNotCarriedText =
    "submitted, but the chain did not carry this nullifier to a block within the watch window — check "
    "/v1/shielded/nullifiers before retrying";

// ------------------------------------------------------------------ job record

struct Job {
  std::string stage = "waiting";
  std::string shield_txid;
  std::optional<uint64_t> shield_index;
  std::string shield_value;
  std::string txid;
  uint32_t attempts = 0;
  std::optional<std::string> error;
  uint64_t updated_ms = 0;
  bool final_ = false;
  std::string finality_basis;
  std::string progress;

  void mark_final() {
    final_ = true;
    finality_basis = std::string(kFinalityBasis);
  }
  bool operator==(const Job&) const = default;
};

bool is_terminal(std::string_view stage);
// The record's eleven members in its own order.
boost::json::object job_json(const Job& job);
// The record from job_json's form: unknown members ignored, a member of the wrong type
// left at its default.
Job job_from_json(const boost::json::object& o);

// ------------------------------------------------------------------ answers

// "200 OK" with the object as body, members written in ascending name order.
Answer ok_json(const boost::json::object& value);
// "200 OK" {"error","ok":false,"stage"}; stores no job.
Answer failed(std::string_view stage, std::string_view error);
// "404 Not Found" {"error","ok":false}.
Answer not_available(std::string_view error);
// Compact JSON with every object's members in ascending name order.
std::string sorted_json(const boost::json::value& value);

// ------------------------------------------------------------------ job table

// What a payment was asked to do: the duplicate check and the journal compare these.
struct PayRequest {
  std::string own;
  std::string to;
  unsigned __int128 amount = 0;
  std::string memo;
  bool operator==(const PayRequest&) const = default;
};

// BLAKE3(own | to | amount u128 LE | wall ms u64 LE | process counter u64 LE), the first
// 8 bytes as 16 lower-case hex characters.
std::string new_job_id(std::string_view own, std::string_view to, unsigned __int128 amount);
// Stamps updated_ms, applies the capacity rule (the oldest terminal job goes first, else
// the oldest job) and stores. A terminal stage of a journalled job also appends its line.
void put_job(const std::string& id, Job job);
std::optional<Job> get_job(const std::string& id);
size_t job_count();

// Either the id of a payment equal to `request` that is still under way, restored from the
// journal within the last 10 minutes, or held (neither "paid" nor "failed" and asked for
// less than 24 hours ago: it may still land), or a fresh id reserved for this request. The
// check and the reservation are one step under the table's lock.
struct Claim {
  std::string id;
  bool duplicate = false;
};
Claim claim_request(const PayRequest& request);
// Drops a reservation whose request was refused before any job was stored.
void release_claim(const std::string& id);
// The answer to a repeated request: its job's stage and txid and kDuplicateNote, or
// kHeldNote when that job is "unconfirmed".
Answer duplicate_answer(const std::string& id);

// ------------------------------------------------------------------ journal

// home + "/.vesk/ormek-pay-jobs.jsonl" (mode 0600): one JSON line per event of a payment
// {"id","job","nullifier","request","since_ms"}, written before each hand-over and at each
// terminal store; the last line of an id is its state, its first line's since_ms its start.
std::string journal_path();
// Appends the line now (the nullifier when known), on a line of its own even after a line
// an earlier write left cut. True once it is written whole and fsynced (or the id holds no
// claim, so there is nothing to record); false, logged, otherwise. A payment whose line
// before the hand-over is not recorded is not handed over: a restart would not know it.
bool journal_line(const std::string& id, const Job& job, std::string_view nullifier);
// Test support: forget that the journal was read, empty the table and set the clock back.
void reset_for_tests();
// Test support: the payment clock (job stamps, claims, holds) runs this much further ahead.
void move_clock_for_tests(uint64_t ahead_ms);

struct JournalEntry {
  std::string id;
  Job job;
  PayRequest request;
  std::string nullifier;
  uint64_t since_ms = 0;  // when the payment was asked for (wall clock, ms)
};
// The lines of a journal text, the last line per id kept, in order of last appearance;
// lines that do not read are skipped. At most `keep` entries (the newest). A line without
// since_ms takes its job's updated_ms.
std::vector<JournalEntry> read_journal(std::string_view text, size_t keep);
std::string journal_text(const JournalEntry& e);

// ------------------------------------------------------------------ seams

// The in-process local endpoints (mine_local_api::handle unless a test set another).
using LocalHandler = std::function<Answer(std::string_view path, std::string_view body)>;
void set_local_handler(LocalHandler handler);
Answer call_local(std::string_view path, std::string_view body);
// Every sleep and time limit of the payment paths is divided by this (tests: scaled clock).
void set_time_divisor(uint32_t divisor);
void pay_sleep(std::chrono::milliseconds d);
std::chrono::milliseconds scaled(std::chrono::milliseconds d);

// ------------------------------------------------------------------ single-note path

struct SendCtx {
  unsigned __int128 amount = 0;
  std::string recipient_pk_shield;
  std::string recipient_pk_encrypt;
  std::string memo;
  std::vector<CandidateNote> notes;
};

struct Settled { std::string txid; };
struct Submitted { std::string nullifier, txid; };
struct Rejected { std::string error; };
struct NotSent { std::string error; };
using SendOutcome = std::variant<Settled, Submitted, Rejected, NotSent>;

// The shared 15-second session of this thread (the pay module's node reads).
HttpSession& client();
// The money node's base URL without trailing "/".
std::string node_base();

vesk_core::Result<std::pair<std::string, std::string>, std::string> recipient_keys(std::string_view to);
std::optional<unsigned __int128> smallest_denomination_at_least(unsigned __int128 value);
// One read of a local private-send reply body.
SendOutcome read_send_reply(std::string_view body);
SendOutcome send_once(const SendCtx& ctx);
vesk_core::Result<bool, std::string> nullifier_check(std::string_view nullifier);
// The "nullifiers" reply read: true/false, or the error text.
vesk_core::Result<bool, std::string> read_nullifier_reply(std::string_view body, std::string_view nullifier);
vesk_core::Result<unsigned __int128, std::string> transparent_balance(std::string_view address);
std::optional<unsigned __int128> read_balance_reply(std::string_view body);
void spawn_payment_leg(std::string id, SendCtx ctx, Job job);
void spawn_settlement_watch(std::string id, std::string nullifier, std::string txid, Job job);
// The settlement watch on the calling thread.
void run_settlement_watch(const std::string& id, const std::string& nullifier, const std::string& txid, Job job);
void run_payment_leg(const std::string& id, SendCtx ctx, Job job);
Answer single_note_path(SendCtx ctx, const std::string& id, Job job, unsigned __int128 required);

// ------------------------------------------------------------------ whole-balance path

// None when the money node runs no live v7 generation (the single-note path then goes on).
std::optional<Answer> whole_balance_start(const std::string& id, std::string_view own, std::string_view to,
                                          unsigned __int128 amount, std::string_view memo,
                                          std::string_view pk_shield, std::string_view pk_encrypt);

// Decimal text of a 128-bit value; the reader takes trimmed digits after one optional "+".
std::string u128_text(unsigned __int128 v);
std::optional<unsigned __int128> read_u128(std::string_view text);

}  // namespace ormek_top::serve::pay
