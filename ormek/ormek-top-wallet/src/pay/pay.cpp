// The two local payment endpoints: dispatch, the status read and the checks every payment
// passes before the whole-balance path or the single-note path takes it.
#include "ormek_top_wallet/pay.hpp"

#include <boost/json.hpp>

#include "ormek_top_wallet/mine_local_api.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "pay/pay_detail.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_top::serve::pay {

namespace json = boost::json;

namespace {

std::string trim_lower(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Answer status(std::string_view body) {
  auto req = StatusReq::decode_body(body);
  if (!req.ok()) return failed("status", "bad request body: " + req.error());
  auto job = get_job(req->job);
  if (!job) return failed("status", "no such payment");
  json::object o = job_json(*job);
  o["ok"] = job->stage != "failed";
  o["job"] = req->job;
  return ok_json(o);
}

}  // namespace

bool is_local_path(std::string_view path) { return path == "/api/v1/pay" || path == "/api/v1/pay/status"; }

std::pair<std::string, std::string> handle(std::string_view path, std::string_view body) {
  restore_journal();
  if (path == "/api/v1/pay") return start(body);
  if (path == "/api/v1/pay/status") return status(body);
  return not_available("unknown local endpoint");
}

std::pair<std::string, std::string> start(std::string_view body) {
  std::string own;
  {
    auto key = top_core::miner_keypair();  // wipes its seed when it goes
    if (!key) return not_available(mine_local_api::kNoSeed);
    own = vesk_core::hex_encode(key->public_key);
  }
  auto req = PayReq::decode_body(body);
  if (!req.ok()) return failed("request", "bad request body: " + req.error());
  if (req->from) {
    const std::string from = trim_lower(*req->from);
    if (!from.empty() && from != own)
      return not_available("this page's wallet is not the wallet this ormek-top holds the seed for");
  }
  const std::string to = trim_lower(req->to);
  if (!is_hex64(to)) return failed("recipient", "the recipient must be a 64-character hex ORMEK address");
  if (to == own) return failed("recipient", "that is this wallet's own address");
  const auto amount = read_u128(req->amount);
  if (!amount || *amount == 0)
    return failed("amount", "amount must be a positive base-10 integer string (raw base units)");

  // A repeat of a payment still under way answers that payment; nothing is sent twice.
  const Claim claim = claim_request(PayRequest{own, to, *amount, req->memo});
  if (claim.duplicate) return duplicate_answer(claim.id);
  auto refuse = [&](Answer a) {
    release_claim(claim.id);
    return a;
  };

  auto keys = recipient_keys(to);
  if (!keys.ok()) return refuse(failed("recipient", keys.error()));
  if (auto whole = whole_balance_start(claim.id, own, to, *amount, req->memo, keys->first, keys->second)) {
    release_claim(claim.id);  // kept when the path stored its job
    return *whole;
  }
  const unsigned __int128 max = ~(unsigned __int128)0;
  const unsigned __int128 required = *amount > max - kFeeAllowance ? max : *amount + kFeeAllowance;
  SendCtx ctx{*amount, keys->first, keys->second, req->memo, req->notes};
  // Its refusals release the claim; a payment it started keeps it.
  return single_note_path(std::move(ctx), claim.id, Job{}, required);
}

}  // namespace ormek_top::serve::pay
