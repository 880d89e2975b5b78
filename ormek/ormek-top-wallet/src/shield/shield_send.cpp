// The private send: one note of the mining wallet pays a shielded recipient.
#include <boost/json.hpp>
#include <chrono>
#include <set>
#include <thread>

#include "ormek_top_base/http.hpp"
#include "ormek_top_base/json_util.hpp"
#include "ormek_shield/note_cipher.hpp"
#include "ormek_shield/note_v1.hpp"
#include "ormek_shield/note_v7.hpp"
#include "ormek_shield/tree_v1.hpp"
#include "ormek_shield/wallet.hpp"
#include "ormek_shield/wallet_v7.hpp"
#include "ormek_shield_legacy/wallet_v1.hpp"
#include "ormek_top_wallet/shield_ops.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "shield/shield_node.hpp"
#include "ormek_top_base/text_util.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_top::mine_local_api::shield_ops {

namespace json = boost::json;
using Seed = std::array<uint8_t, 32>;
using Wire32 = std::array<uint8_t, 32>;
namespace v1w = ormek_shield::wallet;
namespace v7w = ormek_shield::wallet_v7;
namespace nc = ormek_shield::note_cipher;

namespace {

constexpr uint64_t kDefaultCapacity = 32768;
// Equals 1,048,576 leaves. The v1 branch pads its leaf list up to the pool's capacity in memory,
// so this bounds how much a reply from the node can make it allocate.
constexpr uint64_t kMaxV1Capacity = uint64_t{1} << 20;
constexpr auto kWatchFor = std::chrono::seconds(12);
constexpr std::string_view kPendingNote =
    "submitted; awaiting the block that carries this nullifier. Watch /v1/shielded/nullifiers for it — do NOT "
    "resubmit.";



// One note the caller says it owns. Index and value are claims until the handler recomputes the
// commitment from the seed and finds it among the pool's leaves. The value stays decimal text here
// and is parsed during selection.
struct Candidate {
  uint64_t index = 0;
  std::string value;
  std::optional<std::string> gen;
};

struct SendRequest {
  std::string recipient_pk_shield;
  std::string recipient_pk_encrypt;
  std::string amount;
  std::vector<Candidate> notes;
  std::string memo;
};

std::string invalid(const json::value& v, std::string_view expected) {
  return "invalid type: " + jsonu::type_name(v) + ", expected " + std::string(expected);
}

// Returns the parsed request or the text of the first problem met. Checks run in a fixed order, so
// an empty object reports `recipient_pk_shield` as missing whatever else is absent. Unknown fields
// are ignored, and the amount and keys are checked here only for being strings; the handler parses
// them later.
std::variant<SendRequest, std::string> read_send_request(std::string_view body) {
  auto parsed = jsonu::parse(body);
  if (!parsed.value) return parsed.error;
  const auto* o = parsed.value->if_object();
  if (!o) return invalid(*parsed.value, "struct Req");
  SendRequest r;
  for (auto [name, out] : {std::pair<std::string_view, std::string*>{"recipient_pk_shield", &r.recipient_pk_shield},
                           {"recipient_pk_encrypt", &r.recipient_pk_encrypt},
                           {"amount", &r.amount}}) {
    const auto* v = o->if_contains(name);
    if (!v) return "missing field `" + std::string(name) + "`";
    if (!v->is_string()) return invalid(*v, "a string");
    *out = std::string(v->get_string());
  }
  const auto* notes = o->if_contains("notes");
  if (!notes) return std::string("missing field `notes`");
  if (!notes->is_array()) return invalid(*notes, "a sequence");
  for (const auto& n : notes->get_array()) {
    const auto* no = n.if_object();
    if (!no) return invalid(n, "struct CandidateNote");
    Candidate c;
    const auto* index = no->if_contains("index");
    if (!index) return std::string("missing field `index`");
    auto iv = jsonu::as_u64(index);
    if (!iv) return invalid(*index, "u64");
    c.index = *iv;
    const auto* value = no->if_contains("value");
    if (!value) return std::string("missing field `value`");
    if (!value->is_string()) return invalid(*value, "a string");
    c.value = std::string(value->get_string());
    // A null gen is read like an absent one, and the memo below follows the same rule. An absent
    // gen later counts as a v1 note.
    if (const auto* gen = no->if_contains("gen"); gen && !gen->is_null()) {
      if (!gen->is_string()) return invalid(*gen, "a string");
      c.gen = std::string(gen->get_string());
    }
    r.notes.push_back(std::move(c));
  }
  if (const auto* memo = o->if_contains("memo"); memo && !memo->is_null()) {
    if (!memo->is_string()) return invalid(*memo, "a string");
    r.memo = std::string(memo->get_string());
  }
  return r;
}

// Undecided is kept apart from No because a rejection is reported only when the nullifier is known
// to be absent. A failed lookup must not count as that evidence.
enum class Seen { Yes, No, Undecided };

Seen nullifier_seen(HttpSession& http, const std::string& url, const std::string& nullifier) {
  auto r = http.get(url);
  if (!r.ok()) return Seen::Undecided;
  auto parsed = jsonu::parse(r->body);
  if (!parsed.value) return Seen::Undecided;
  auto in = nullifier_in_reply(*parsed.value, nullifier);
  if (!in) return Seen::Undecided;
  return *in ? Seen::Yes : Seen::No;
}

// Exactly one outcome matters: when early is set the handler returns it at once, otherwise the
// node accepted the send and txid feeds the watch.
struct Submitted {
  std::optional<LocalReply> early;  // an answer that ends the call here
  std::string txid;
};

// Together with ok_false this gives three answers: a reply whose ok is missing or not a boolean
// makes both return false. The watch relies on that third case to count a malformed reply as a
// failure.
bool ok_true(const json::value& v) {
  const auto* ok = jsonu::member(v, "ok");
  return ok && ok->is_bool() && ok->get_bool();
}
bool ok_false(const json::value& v) {
  const auto* ok = jsonu::member(v, "ok");
  return ok && ok->is_bool() && !ok->get_bool();
}

// Posts the compact binary frame first and falls back to the JSON body when the node has no such
// route or complains about the binary form. Both bodies carry the same metadata and proof, hence
// the same nullifier.
Submitted submit(HttpSession& http, const std::string& url, const std::vector<uint8_t>& frame,
                 const std::string& full_body, const std::string& scoped) {
  // A transport error does not prove the node missed the request, since the reply may have been
  // lost after it was accepted. The answer is therefore an unknown outcome carrying the scoped
  // nullifier, not a plain refusal.
  auto net = [&](const std::string& e) {
    return Submitted{outcome_unknown("network error submitting the private send: " + e, scoped), {}};
  };
  auto r = http.post(url + "/bin", "application/octet-stream",
                     std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
  if (!r.ok()) return net(r.error());
  if (r->status == 404 || r->status == 405) {
    r = http.post(url, "application/json", full_body);
    if (!r.ok()) return net(r.error());
  }
  auto reply = jsonu::parse(r->body);
  if (!reply.value) return {outcome_unknown("bad response from node: " + reply.error, scoped), {}};
  // Only errors that begin with "binary upload" or mention "metadata" are treated as complaints
  // about the encoding and earn a JSON retry. Any other refusal goes straight to the caller with
  // the node's text.
  if (ok_false(*reply.value)) {
    const auto err = jsonu::as_string(jsonu::member(*reply.value, "error"));
    if (err && (err->starts_with("binary upload") || err->find("metadata") != std::string::npos)) {
      auto again = http.post(url, "application/json", full_body);
      if (!again.ok()) return net(again.error());
      auto parsed = jsonu::parse(again->body);
      if (!parsed.value) return net(parsed.error);
      reply = std::move(parsed);
    }
  }
  // Success needs an explicit boolean true. A reply with no ok field ends as a refusal, with
  // "unknown error" when it gives no error text, and an accepted reply without a txid yields an
  // empty one.
  if (ok_true(*reply.value)) return {std::nullopt, jsonu::as_string(jsonu::member(*reply.value, "txid")).value_or("")};
  return {bad_request(jsonu::as_string(jsonu::member(*reply.value, "error")).value_or("unknown error")), {}};
}

}  // namespace

// Checks the input, picks a note, builds and submits the spend, then watches for its nullifier.
// Returns before the submit step mean nothing was sent; after it, the answer has to say whether
// the spend settled, was rejected or is still pending.
LocalReply handle_mine_send_private(std::string_view body) {
  auto seed_opt = top_core::miner_seed();
  if (!seed_opt) return not_available(kNoSeed);
  Seed seed = *seed_opt;
  vesk_core::secure_wipe(*seed_opt);
  // The guard wipes the local seed on each return path below. It holds a reference, so it must be
  // declared after the seed, and the copy inside the optional needs its own wipe above.
  struct Wipe {
    Seed& s;
    ~Wipe() { vesk_core::secure_wipe(s); }
  } wipe{seed};

  auto req_r = read_send_request(body);
  if (auto* e = std::get_if<std::string>(&req_r)) return bad_request("bad request body: " + *e);
  const SendRequest& req = std::get<SendRequest>(req_r);
  auto amount = parse_amount_u64(req.amount);
  if (!amount) return bad_request(std::string(kAmountText));
  // The memo is checked before any network traffic or proof work. The v1 branch seals this parsed
  // form, while the v7 branch passes the original text to its own sealing call.
  auto memo = nc::Memo::from_text(req.memo);
  if (!memo.ok()) return bad_request("memo rejected, nothing was sent: " + memo.error().message());
  auto recipient = hex_decode32(req.recipient_pk_shield);
  if (!recipient) return bad_request("recipient_pk_shield must be 64 hex chars");

  v1w::ShieldedAccount v1_account(seed);
  v7w::AccountV7 v7_account(seed);
  const std::string base = [] {
    std::string b = top_core::money_submit_url();
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b;
  }();
  HttpSession http(std::chrono::seconds(20), top_user_agent());
  // The pool's generation decides which recipient key shape is accepted, which candidate notes
  // count, how commitments and nullifiers are derived and which builder runs. Mixing generations
  // would give commitments that do not match the pool's leaves.
  auto gen_r = pool_v7_epoch(http, base);
  if (auto* e = std::get_if<std::string>(&gen_r)) return bad_request(*e);
  const bool v7 = std::get<PoolGen>(gen_r).v7;
  uint32_t epoch = std::get<PoolGen>(gen_r).epoch;

  ormek_shield::Felt recipient_v1{};
  v7w::Digest4 recipient_v7{};
  std::string leaves_path;
  if (!v7) {
    if (!is_v1_shaped(*recipient))
      return bad_request(
          "the recipient's receiving key is the NEW (256-bit) note format but this pool has not switched yet — it "
          "cannot be paid from here");
    auto k = ormek_shield::note_v1::from_wire(*recipient);
    if (!k.ok()) return bad_request("bad recipient_pk_shield: " + k.error().message());
    recipient_v1 = k.value();
    leaves_path = "/v1/shielded/leaves";
  } else {
    if (is_v1_shaped(*recipient))
      return bad_request(
          "the recipient's published receiving key is the OLD note format while this pool issues 256-bit notes — a "
          "payment to it could not be spent. Ask them to open their wallet once (it republishes the new key by "
          "itself), then try again");
    auto k = v7w::Digest4::from_wire(*recipient);
    if (!k.ok()) return bad_request("bad recipient_pk_shield (v7): " + k.error().message());
    recipient_v7 = k.value();
    leaves_path = "/v1/shielded/leaves?epoch=" + std::to_string(epoch);
  }

  // The pool view.
  std::vector<std::string> leaves;
  uint64_t capacity = kDefaultCapacity;
  {
    auto r = http.get(base + leaves_path);
    if (!r.ok()) return bad_request("could not fetch the shielded pool: " + r.error());
    if (r->status >= 400) return bad_request("could not fetch the shielded pool: HTTP status " + std::to_string(r->status));
    auto view = read_leaves_reply(r->body);
    if (auto* e = std::get_if<std::string>(&view)) return bad_request(*e);
    auto& v = std::get<LeavesView>(view);
    leaves = std::move(v.leaves);
    capacity = v.capacity;
    // The epoch reported with the leaves replaces the earlier one, so nullifiers are scoped to the
    // same view the spend is built from. Without it, v7 keeps the epoch already read and v1 uses
    // zero.
    if (v.epoch) epoch = *v.epoch;
    else if (!v7) epoch = 0;
  }
  const std::string nullifiers_url = base + "/v1/shielded/nullifiers";
  std::set<std::string> spent;
  // If this fetch fails the set stays empty and no candidate is marked spent here, so the decision
  // on a spent note is left to the node at submission.
  if (auto r = http.get(nullifiers_url); r.ok()) spent = read_nullifiers_reply(r->body);

  // Selection.
  const uint64_t need = *amount > UINT64_MAX - kPrivateFee ? UINT64_MAX : *amount + kPrivateFee;
  std::vector<CandidateView> views;
  // Unsuitable candidates are skipped, not reported: the wrong generation, an unreadable value,
  // too little value, or a commitment absent from the pool. One bad entry therefore does not block
  // a send that another note can cover.
  for (const Candidate& c : req.notes) {
    const bool is_v7_note = c.gen && *c.gen == "v7";
    if (is_v7_note != v7) continue;
    auto value = parse_note_index(c.value);  // the same unsigned decimal reading
    if (!value || *value < need) continue;
    std::string cm;
    if (v7) {
      // The commitment is recomputed from the seed, the index and the claimed value. A wrong value
      // or index gives a commitment that matches no leaf, and the note drops out below.
      auto note = v7_account.note(c.index, *value);
      if (!note.ok()) continue;
      cm = hex_of(note->commitment().to_wire());
    } else {
      auto note = v1_account.note(c.index, *value);
      if (!note.ok()) continue;
      cm = hex_of(ormek_shield::note_v1::to_wire(note->commitment()));
    }
    CandidateView view{c.index, *value, cm, std::nullopt, false};
    for (size_t pos = 0; pos < leaves.size(); ++pos)
      if (text::ascii_lower(leaves[pos]) == cm) {
        view.position = pos;
        break;
      }
    if (!view.position) continue;
    // The nullifier depends on the leaf position, so this must follow the search above. It is
    // scoped with the epoch before the lookup, because the published set is compared in scoped
    // form.
    const Wire32 raw = v7 ? v7_account.nullifier_at(*view.position).to_wire()
                          : ormek_shield::note_v1::to_wire(v1_account.nullifier_at(*view.position));
    view.spent = spent.count(hex_of(v7w::scoped_nullifier_v7(epoch, raw))) > 0;
    views.push_back(std::move(view));
  }
  const Selection sel = select_note(views, need);
  if (!sel.chosen) {
    // Notes that were large enough but spent get their own message, so the user can tell a used-up
    // wallet from one whose notes have not landed or are too small.
    if (sel.spent_count > 0)
      return bad_request("the " + std::to_string(sel.spent_count) + " note(s) large enough to cover " +
                         std::to_string(*amount) + " + fee 100000 have already been spent (their nullifiers are on "
                         "chain) — likely by another copy of this seed. Shield fresh funds and try again.");
    return bad_request("no locally-known landed note covers " + std::to_string(*amount) + " + fee 100000");
  }
  const CandidateView& note = views[*sel.chosen];
  if (note.value < *amount || note.value - *amount < kPrivateFee)
    return bad_request("note value " + std::to_string(note.value) + " cannot cover amount " + std::to_string(*amount) +
                       " + fee 100000");
  // Cannot underflow after the check above. With a note of 1,000,000, an amount of 700,000 and the
  // 100,000 fee, the change is 200,000; an exact match gives zero, and the change output is still
  // built.
  const uint64_t change = note.value - *amount - kPrivateFee;

  std::vector<Wire32> leaf_wires;
  // Leaf order must be kept, since the note's position is an index into this list. A single
  // undecodable leaf stops the send, as dropping it would shift the later positions.
  for (const auto& l : leaves) {
    auto w = hex_decode32(l);
    if (!w) return bad_request("bad leaf hex from node");
    leaf_wires.push_back(*w);
  }

  // The spend.
  Wire32 anchor{}, nullifier{};
  std::vector<Wire32> cm_outs;
  vesk_core::Bytes proof;
  json::value recipient_ct, change_ct = nullptr;
  std::optional<uint64_t> change_index;
  if (v7) {
    v7w::NoteStoreV7 store;
    // The store holds just the selected note, so the builder has no other note to spend.
    store.notes.push_back(
        v7w::OwnedNoteV7{note.index, note.position, std::nullopt, note.value, v7_account.blinding(note.index), false});
    // The order is fixed: output 0 pays the recipient and output 1 returns the change. The
    // openings, ciphertexts and commitments below are read by these positions.
    const v7w::OutputRequest outputs[2] = {{*amount, recipient_v7}, {change, v7_account.owner_pk()}};
    auto built = v7w::build_spend_v7(v7_account, store, leaf_wires, capacity, 0, kPrivateFee, outputs);
    if (!built.ok()) return bad_request("could not build the v7 private spend: " + built.error().message());
    auto sealed = v7w::seal_output_v7(built->openings.at(0).value, built->openings.at(0).blinding,
                                      req.recipient_pk_encrypt, req.memo);
    if (!sealed.ok()) return bad_request("could not seal the note to the recipient: " + sealed.error().message());
    recipient_ct = sealed.value();
    // Failing to seal the change leaves its ciphertext null and the send goes on, whereas failing
    // to seal the recipient's note stops it, since the recipient needs that ciphertext to learn
    // the note's opening.
    if (auto c = v7w::seal_output_v7(built->openings.at(1).value, built->openings.at(1).blinding,
                                     v7_account.pk_enc_hex(), "");
        c.ok())
      change_ct = c.value();
    anchor = built->anchor;
    nullifier = built->nullifier;
    cm_outs = built->cm_outs;
    proof = std::move(built->proof);
    if (!built->derived_indices.empty()) change_index = built->derived_indices.front();
  } else {
    // The v1 tree is built in full; a node naming a vast capacity must not make us pad it.
    if (capacity > kMaxV1Capacity)
      return bad_request("could not build the private spend: the pool's capacity " + std::to_string(capacity) +
                         " is beyond the " + std::to_string(kMaxV1Capacity) + " leaves a v1 spend is built over");
    v1w::NoteStore store;
    store.notes.push_back(
        v1w::OwnedNote{note.index, note.position, std::nullopt, note.value, v1_account.blinding(note.index), false});
    // Padding depends on the position, so it starts right after the real leaves: with 3 leaves and
    // a capacity of 8 it fills positions 3 to 7. A different start would change the tree and its
    // anchor.
    for (uint64_t pos = leaf_wires.size(); pos < capacity; ++pos)
      leaf_wires.push_back(ormek_shield::note_v1::padding_leaf_wire(pos));
    const v1w::OutputRequest outputs[2] = {{*amount, recipient_v1}, {change, v1_account.public_key()}};
    auto built = v1w::build_spend(seed, store, leaf_wires, 0, kPrivateFee, outputs);
    if (!built.ok()) return bad_request("could not build the private spend: " + built.error().message());
    const auto to = nc::ShieldedAddress::make(recipient_v1, req.recipient_pk_encrypt);
    nc::NotePlaintext pt{built->openings.at(0).value, built->openings.at(0).blinding, memo.value()};
    auto sealed = nc::seal_note(pt, to);
    if (!sealed.ok()) return bad_request("could not seal the note to the recipient: " + sealed.error().message());
    recipient_ct = sealed.value();
    nc::NotePlaintext change_pt{built->openings.at(1).value, built->openings.at(1).blinding, {}};
    if (auto c = nc::seal_note(change_pt, v1_account.address(seed)); c.ok()) change_ct = c.value();
    anchor = built->anchor;
    nullifier = built->nullifier;
    cm_outs = built->cm_outs;
    proof = std::move(built->proof);
    if (!built->derived_indices.empty()) change_index = built->derived_indices.front();
  }
  if (cm_outs.size() < 2) return bad_request("could not build the private spend: expected 2 outputs");

  // The raw nullifier goes into the request, while the scoped form is what the nullifier list is
  // searched for. Swapping them would make the watch miss a spend that had settled.
  const std::string scoped = hex_of(v7w::scoped_nullifier_v7(epoch, nullifier));
  const std::string raw_nullifier = hex_of(nullifier);
  json::object meta;
  meta["anchor"] = hex_of(anchor);
  meta["cm_outs"] = json::array{json::string(hex_of(cm_outs[0])), json::string(hex_of(cm_outs[1]))};
  meta["extra_nullifiers"] = json::array{};
  meta["fee"] = "100000";
  meta["note_ciphertexts"] = json::array{recipient_ct, change_ct};
  meta["nullifier"] = raw_nullifier;
  const auto frame = proof_upload_frame(meta, proof);
  // The JSON form is the same metadata plus the proof as hex. It serves as the fallback body for
  // submission and is also handed to the safety net.
  json::object full = meta;
  full["proof"] = vesk_core::hex_encode(proof);
  const std::string full_text = json::serialize(full);

  const std::string url = base + "/v1/shielded_send";
  Submitted sub = submit(http, url, frame, full_text, scoped);
  if (sub.early) return *sub.early;
  const std::string txid = sub.txid;
  spawn_network_safety_net(base, txid, "/v1/shielded_send", full);

  // The watch.
  const auto deadline = std::chrono::steady_clock::now() + kWatchFor;
  bool long_poll = true;
  int failures = 0;
  bool settled = false;
  std::optional<std::string> rejected;
  const std::string status_url = base + "/v1/transactions/" + txid;
  // The nullifier list is the proof of settlement, not the status text. A success status merely
  // prompts another look, and a failure status counts only when its reason is final and the
  // nullifier is definitely absent.
  auto evaluate = [&](const json::value& reply) {
    if (nullifier_seen(http, nullifiers_url, scoped) == Seen::Yes) {
      settled = true;
      return;
    }
    const auto& d = jsonu::data_or_self(reply);
    const auto status = jsonu::as_string(jsonu::member(d, "status")).value_or("");
    if (status == "applied" || status == "settled" || status == "confirmed") {
      if (nullifier_seen(http, nullifiers_url, scoped) == Seen::Yes) settled = true;
    } else if (status == "dropped" || status == "rejected" || status == "failed") {
      const std::string reason = jsonu::as_string(jsonu::member(d, "reason")).value_or("");
      if (reason_is_final(reason) && nullifier_seen(http, nullifiers_url, scoped) == Seen::No) rejected = reason;
    }
  };
  while (!settled && !rejected && std::chrono::steady_clock::now() < deadline) {
    if (long_poll) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The node is asked to wait for the time left, held between 0.5 and 10 seconds: 12,000 ms
      // left asks for 10,000, and 100 ms left asks for 500, so the watch can run slightly past its
      // deadline. The client timeout is 5 seconds longer, so that it does not cut off a wait the
      // node is about to answer.
      const auto wait = std::clamp<int64_t>(left.count(), 500, 10000);
      auto r = http.get(status_url + "/wait?timeout_ms=" + std::to_string(wait), std::chrono::milliseconds(wait + 5000));
      bool evaluated = false;
      if (r.ok() && (r->status == 404 || r->status == 405)) {
        long_poll = false;
      } else if (r.ok()) {
        auto parsed = jsonu::parse(r->body);
        if (parsed.value && ok_true(*parsed.value) && jsonu::member(*parsed.value, "data")) {
          failures = 0;
          evaluate(*parsed.value);
          evaluated = true;
        } else if (parsed.value && ok_false(*parsed.value)) {
          // An explicit refusal, like a 404 or 405, ends long polling for good. Transport errors
          // and malformed replies are tolerated twice in a row; the third switches to plain
          // polling, and a good reply resets the count.
          long_poll = false;
        } else {
          long_poll = ++failures < 3;
        }
      } else {
        long_poll = ++failures < 3;
      }
      if (evaluated) continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The nullifier is checked before the status is fetched, so a status route that fails or
    // returns nonsense cannot hide a settled spend.
    if (nullifier_seen(http, nullifiers_url, scoped) == Seen::Yes) {
      settled = true;
      break;
    }
    auto r = http.get(status_url);
    if (!r.ok()) continue;
    auto parsed = jsonu::parse(r->body);
    if (!parsed.value) continue;
    evaluate(*parsed.value);
  }
  // One last look catches a block that landed as the watch ended. It also outranks a recorded
  // rejection, because the branch below requires that the spend is not settled.
  if (nullifier_seen(http, nullifiers_url, scoped) == Seen::Yes) settled = true;

  json::object answer;
  if (!settled && rejected) {
    answer["error"] = *rejected;
    answer["ok"] = false;
    answer["submitted"] = true;
    answer["txid"] = txid;
    return ok_json(answer);
  }
  answer["change_index"] = change_index ? json::value(*change_index) : json::value(nullptr);
  answer["change_value"] = std::to_string(change);
  answer["generation"] = v7 ? "v7" : "v1";
  // Running out of time is not a failure: the answer keeps ok true but adds pending, submitted and
  // this note, so the caller watches the nullifier instead of sending again.
  if (!settled) answer["note"] = kPendingNote;
  answer["nullifier"] = scoped;
  answer["nullifier_raw"] = raw_nullifier;
  answer["ok"] = true;
  if (!settled) answer["pending"] = true;
  answer["settled"] = settled;
  answer["spent_index"] = note.index;
  if (!settled) answer["submitted"] = true;
  answer["txid"] = txid;
  return ok_json(answer);
}

}  // namespace ormek_top::mine_local_api::shield_ops
