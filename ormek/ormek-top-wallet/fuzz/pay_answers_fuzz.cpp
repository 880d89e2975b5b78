// The answers the payment paths read (the local private send, the nullifier list, the
// balance, the anchor's live generation, the leaves of a generation) and the job record's
// JSON form over any text: a value or an error text, never a crash; a job read back from
// its own form is the same job.
#include <boost/json.hpp>
#include <cstdint>
#include <string>

#include "pay/pay_detail.hpp"
#include "pay/whole_balance_pay.hpp"

namespace pay = ormek_top::serve::pay;
namespace wp = ormek_top::w_pay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A reply's own error text is passed on as it is (even empty); a reply that is no JSON
  // says so.
  auto sent = pay::read_send_reply(text);
  if (auto* n = std::get_if<pay::NotSent>(&sent); n && n->error.empty() && text.find("error") == std::string::npos)
    __builtin_trap();
  // The nullifier looked for: the first up-to-64 bytes.
  const std::string_view nullifier = text.substr(0, std::min<size_t>(64, text.size()));
  auto listed = pay::read_nullifier_reply(text, nullifier);
  if (!listed.ok() && listed.error().empty()) __builtin_trap();
  if (auto b = pay::read_balance_reply(text)) {
    // The balance is the digits of data.balance: written back it reads the same.
    if (pay::read_u128(pay::u128_text(*b)) != b) __builtin_trap();
  }
  (void)wp::read_live_epoch(text);
  auto leaves = wp::read_leaves_answer(text, 3);
  if (auto* ok = std::get_if<0>(&leaves); ok && ok->second == 0) __builtin_trap();
  if (auto* e = std::get_if<1>(&leaves); e && e->empty()) __builtin_trap();

  boost::json::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (!ec && value.is_object()) {
    const pay::Job job = pay::job_from_json(value.get_object());
    if (!(pay::job_from_json(pay::job_json(job)) == job)) __builtin_trap();
    (void)pay::sorted_json(value);
  }
  return 0;
}
