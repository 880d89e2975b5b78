// The twelve nation routes. Wallet-signed routes answer a bare object (keys ascending):
// {"error","ok":false} or {"note","ok":true,"txid"} ({"call",...} first for the cover
// contract). Their checks run in one order: the fields' forms, then (on a follower) the
// follower text, the dry run, then the bridge's bounds, signature, registry and nonce;
// nothing before the bridge's acceptance changes any state.
#include "ormek_api/envelope.hpp"
#include "ormek_api/json_text.hpp"
#include "ormek_api/nation.hpp"
#include "ormek_api/shapes/nation.hpp"
#include "ormek_api/wallet_query.hpp"
#include "ormek_oracle/oracle.hpp"
#include "ormek_tx/tx_codec.hpp"
#include "ormek_vm/talus_cover.hpp"
#include "vesk_http/json_body.hpp"
#include "vesk_http/query.hpp"

namespace ormek_api::nation {

namespace {

using vesk_http::Request;
using vesk_http::Response;
namespace talus = ormek_vm::contracts::talus_cover;

Response refuse(std::string_view text) { return answer_bare(JsonObject().str("error", text).boolean("ok", false).done()); }

// Only the refusal's text reaches the client; its error code, if there is one, is dropped. The
// call name is added on success only.
Response answer(const Submitted& r, std::optional<std::string_view> call = std::nullopt) {
  if (!r.ok()) return refuse(r.error().text);
  JsonObject o;
  if (call) o.str("call", *call);
  return answer_bare(o.str("note", kQueuedNote).boolean("ok", true).str("txid", hex_lower(*r)).done());
}

// The follower text, then the dry run: a refusal to answer, or nothing.
std::optional<Response> gate(const AppState& s, const ormek_tx::OrmekTx& tx) {
  // Tested before the dry run, so a node that cannot queue the request answers at once without
  // trying the transaction on its ledger.
  if (!s.produces || !s.nation) return refuse(kFollowerText);
  // The dry run works on a transaction built from the decoded fields, before the client's
  // signature has been looked at. A request that is both inapplicable and wrongly signed is
  // therefore answered with the reason it cannot apply.
  if (auto reason = dry_run_reason(s, tx)) return refuse(*reason);
  return std::nullopt;
}

// The client's name goes in through append_json_string, so quotes or control characters in it come
// out escaped. For the name x the text starts: unknown feed "x" — one of [, followed by the known
// names, quoted and separated by commas.
std::string unknown_feed_text(std::string_view feed) {
  std::string t = "unknown feed ";
  append_json_string(t, feed);
  t += " \u2014 one of [";
  bool first = true;
  for (std::string_view n : ormek_oracle::KNOWN_FEEDS) {
    if (!first) t += ", ";
    first = false;
    append_json_string(t, n);
  }
  t += "]";
  return t;
}

}  // namespace

Response nation_status(const AppState& state, const Request&) { return answer_ok(nation_status_json(state)); }

// A failed query extraction already holds the finished response, so it is returned as it is. The
// form of the wallet is judged inside citizen_json, whose nullopt means only that the text is not
// an address; an unknown wallet still gets a normal answer.
Response nation_citizen(const AppState& state, const Request& req) {
  auto q = WalletQuery::extract(req);
  if (!q.ok()) return std::move(q).error();
  auto data = citizen_json(state, q->wallet);
  if (!data) return answer_err("wallet must be 64-hex");
  return answer_ok(*data);
}

Response gauge_status(const AppState& state, const Request&) { return answer_ok(gauge_status_json(state)); }

Response talus_status(const AppState& state, const Request&) { return answer_ok(talus_status_json(state)); }

// Takes a complete transaction the client has signed and hands it to the mempool path, not to the
// bridge, so no request nonce or queue is involved. The kind is compared here but refused inside
// submit_nation_tx, before the signature is verified.
Response nation_attest(const AppState& state, const Request& req) {
  auto d = vesk_http::decode_json_body<ormek_tx::SignedTx>(req);
  if (!d.ok()) return d.error().response();
  return submit_nation_tx(state, *d, "CitizenAttest", d->tx.kind() == ormek_tx::TxKind::CitizenAttest);
}

Response nation_welfare_claim(const AppState& state, const Request& req) {
  auto d = vesk_http::decode_json_body<ormek_tx::SignedTx>(req);
  if (!d.ok()) return d.error().response();
  return submit_nation_tx(state, *d, "WelfareClaim", d->tx.kind() == ormek_tx::TxKind::WelfareClaim);
}

// The fields are decoded here for the form check and the dry run, yet passed on as text: the
// bridge rebuilds the signed message from the text as sent and decodes it again.
Response nation_attest_wallet(const AppState& state, const Request& req) {
  auto d = vesk_http::decode_json_body<WalletAttestRequest>(req);
  if (!d.ok()) return d.error().response();
  const auto a = hex32(d->authority), c = hex32(d->citizen), cpr = hex32(d->cpr_hash);
  if (!a || !c || !cpr) return refuse("authority/citizen/cpr_hash must be 64-hex");
  if (auto g = gate(state, ormek_tx::CitizenAttest{*a, *c, *cpr, d->fee})) return std::move(*g);
  // Loaded anew after the dry run. The bridge gets a bare pointer into this snapshot, so the local
  // must stay alive until the submission returns.
  const auto ledger = state.state->load();
  return answer(state.nation->submit_attest(d->authority, d->citizen, d->cpr_hash, d->fee, d->sig, d->req_nonce,
                                            ledger.get()));
}

Response nation_claim_wallet(const AppState& state, const Request& req) {
  auto d = vesk_http::decode_json_body<WalletClaimRequest>(req);
  if (!d.ok()) return d.error().response();
  const auto w = hex32(d->wallet);
  if (!w) return refuse("wallet must be 64-hex");
  if (auto g = gate(state, ormek_tx::WelfareClaim{*w, d->fee})) return std::move(*g);
  const auto ledger = state.state->load();
  return answer(state.nation->submit_claim(d->wallet, d->fee, d->sig, d->req_nonce, ledger.get()));
}

// One text answers for either address. The transaction tried here has the same three fields as the
// one submit_oracle_delegate builds.
Response nation_oracle_delegate_wallet(const AppState& state, const Request& req) {
  auto d = vesk_http::decode_json_body<WalletOracleDelegateRequest>(req);
  if (!d.ok()) return d.error().response();
  const auto a = hex32(d->authority), f = hex32(d->feeder);
  if (!a || !f) return refuse("authority and feeder must be 64-hex");
  if (auto g = gate(state, ormek_tx::OracleDelegate{*a, *f, d->fee})) return std::move(*g);
  const auto ledger = state.state->load();
  return answer(
      state.nation->submit_oracle_delegate(d->authority, d->feeder, d->fee, d->sig, d->req_nonce, ledger.get()));
}

// The price has no range check of its own in this handler; what the ledger rules refuse comes back
// as the dry run's reason.
Response nation_oracle_push_wallet(const AppState& state, const Request& req) {
  auto d = vesk_http::decode_json_body<WalletOraclePushRequest>(req);
  if (!d.ok()) return d.error().response();
  const auto a = hex32(d->authority);
  if (!a) return refuse("authority must be 64-hex");
  if (auto g = gate(state, ormek_tx::OraclePush{*a, d->price_usd_e8, d->fee})) return std::move(*g);
  const auto ledger = state.state->load();
  return answer(
      state.nation->submit_oracle_push(d->authority, d->price_usd_e8, d->fee, d->sig, d->req_nonce, ledger.get()));
}

// The form checks run in a fixed order, authority, value, attestation, feed, and the first that
// fails gives the answer, so a request with several bad fields reports just one.
Response gauge_push_wallet(const AppState& state, const Request& req) {
  auto d = vesk_http::decode_json_body<WalletGaugePushRequest>(req);
  if (!d.ok()) return d.error().response();
  const auto a = hex32(d->authority);
  if (!a) return refuse("authority must be 64-hex");
  // The value arrives as text in millionths: "1500000" stands for 1.5, while "1.5" itself is
  // refused because of the point.
  const auto value = parse_value_e6(d->value_e6);
  if (!value) return refuse(kValueE6Text);
  const auto att = hex32(d->attest_blake3);
  if (!att) return refuse("attest_blake3 must be 64-hex");
  const Hash32 feed = ormek_oracle::feed_id(d->feed);
  // The name is turned into an id first and then looked up in reverse; an id with no name belongs
  // to no known feed.
  if (!ormek_oracle::feed_name(feed)) return refuse(unknown_feed_text(d->feed));
  if (auto g = gate(state, ormek_tx::GaugePush{*a, feed, *value, d->reading_date, *att, d->fee})) return std::move(*g);
  const auto ledger = state.state->load();
  return answer(state.nation->submit_gauge_push(d->authority, d->feed, *value, d->reading_date, d->attest_blake3,
                                                d->fee, d->sig, d->req_nonce, ledger.get()));
}

// An airdrop with exactly AIRDROP_MAX recipients goes on, one more is refused. That refusal is
// built through the contract's own error type, so its wording has a single source. Other calls
// skip the test, as get_if gives null for them.
Response talus_call_wallet(const AppState& state, const Request& req) {
  auto d = vesk_http::decode_json_body<shapes::WalletTalusCallRequest>(req);
  if (!d.ok()) return d.error().response();
  const auto caller = hex32(d->caller);
  if (!caller) return refuse("caller must be 64-hex");
  // An oversized airdrop is the contract's refusal, said before its calldata is built.
  if (const auto* drop = std::get_if<talus::call::Airdrop>(&d->call))
    if (drop->recipients.size() > talus::AIRDROP_MAX)
      return refuse(ormek_tx::TxApplyError::contract_refused(
                        talus::TalusError(talus::te::TooManyRecipients{uint64_t(drop->recipients.size())}).message())
                        .display());
  // The gate's transaction and the bridge's both come from talus_call_tx with the same caller,
  // call and fee, so the dry run judges what would be queued.
  if (auto g = gate(state, talus_call_tx(*caller, d->call, d->fee))) return std::move(*g);
  const auto ledger = state.state->load();
  return answer(state.nation->submit_talus_call(d->caller, d->call, d->fee, d->sig, d->req_nonce, ledger.get()),
                d->call.method_name());
}

// Finds the handler for a route name; nullopt means the name is not one of these routes. Without a
// bridge it gives nullopt for every name, the read-only status routes included.
std::optional<vesk_http::SyncHandler> nation_route(std::string_view name, const AppState& s) {
  using Fn = Response (*)(const AppState&, const Request&);
  if (!s.nation) return std::nullopt;
  struct Row {
    std::string_view name;
    Fn fn;
  };
  // A new route needs a row here to be reachable. Names must be unique, since the scan stops at
  // the first match.
  static constexpr Row kRows[] = {
      {"nation_status", nation_status},
      {"nation_citizen", nation_citizen},
      {"gauge_status", gauge_status},
      {"talus_status", talus_status},
      {"nation_attest", nation_attest},
      {"nation_welfare_claim", nation_welfare_claim},
      {"nation_attest_wallet", nation_attest_wallet},
      {"nation_claim_wallet", nation_claim_wallet},
      {"nation_oracle_delegate_wallet", nation_oracle_delegate_wallet},
      {"nation_oracle_push_wallet", nation_oracle_push_wallet},
      {"gauge_push_wallet", gauge_push_wallet},
      {"talus_call_wallet", talus_call_wallet},
  };
  for (const auto& r : kRows) {
    if (r.name != name) continue;
    // The handler keeps its own copy of the state, so it does not depend on the caller's reference
    // outliving this call.
    return vesk_http::SyncHandler([s, fn = r.fn](const Request& req) { return fn(s, req); });
  }
  return std::nullopt;
}

}  // namespace ormek_api::nation
