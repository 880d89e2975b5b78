// The local payment endpoints of the loopback web surface ("/api/v1/pay",
// "/api/v1/pay/status") and the request records their bodies decode to. Their
// caller admits only requests that pass the signer gates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk_core/result.hpp"

namespace ormek_top::serve::pay {

// A private note the page offers for spending: its index in the shielded pool,
// its value in raw base units (decimal text, checked by the handler) and its
// pool generation ("v7", absent for the older pool).
struct CandidateNote {
  uint64_t index = 0;
  std::string value;
  std::optional<std::string> gen;
  bool operator==(const CandidateNote &) const = default;
};

// The body of "/api/v1/pay". Texts are taken as sent; the handler trims and
// checks them.
struct PayReq {
  std::string to;
  std::string amount;
  std::string memo;
  std::vector<CandidateNote> notes;
  std::optional<std::string> from;
  bool operator==(const PayReq &) const = default;

  // The record of a JSON object (members by name, unknown ones skipped) or
  // array (fields in order, the defaulted tail optional), or the reason with "
  // at line L column C".
  static vesk_core::Result<PayReq, std::string> decode_body(std::string_view body);
};

// The body of "/api/v1/pay/status": the job id "/api/v1/pay" answered.
struct StatusReq {
  std::string job;
  bool operator==(const StatusReq &) const = default;
  static vesk_core::Result<StatusReq, std::string> decode_body(std::string_view body);
};

// Exactly "/api/v1/pay" or "/api/v1/pay/status".
bool is_local_path(std::string_view path);
// The two endpoints (any other path: 404 "unknown local endpoint"): status text and a
// compact JSON body with its members in ascending name order. The first call reads the
// payment journal back (restore_journal). Blocks for the node round trips of a payment's
// first step; any number of calls may run at once.
std::pair<std::string, std::string> handle(std::string_view path, std::string_view body);
// "/api/v1/pay": checks the request, then the whole-balance path or the single-note path.
std::pair<std::string, std::string> start(std::string_view body);
// Reads the journal once per process (later calls do nothing): the newest 513 jobs and every
// older held one go back into the table, the file is rewritten with only them, an
// unfinished job with a nullifier (or a held "unconfirmed" one) is watched again and an
// unfinished one without ends "unconfirmed" with the stopped text (pay_detail.hpp).
void restore_journal();

}  // namespace ormek_top::serve::pay
