/*
 * Turns an event into its canonical JSON bytes and hashes those bytes for the event log. Both
 * public functions go through encode_into, so the hash covers exactly what encode returns.
 */
#include "ormek_events/event.hpp"

#include "ormek_events/event_codec.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_codec/engine.hpp"
#include "vesk_codec/json.hpp"

namespace ormek_events {
namespace {

// Indexed by EventKind, so the names must stand in enumerator order.
constexpr std::string_view kKindNames[kEventKindCount] = {
    "HonorConferred", "Send", "Receive", "SwapExecuted", "LpDeposited", "LpWithdrawn", "UsdsMinted",
    "UsdsRedeemed", "ContractCall", "ContractDeploy", "MintReward", "TokenDeployed", "ValidatorJoined",
    "ValidatorLeft", "ShieldedSend", "MandateCreated", "MandateClosed", "BankProposed", "BankApproved",
    "BankExecuted", "CitizenAttested", "WelfareClaimed", "GaugePushed",
};

// Writes through a sink bound to out, so the caller decides which buffer is filled.
void encode_into(const OrmekEvent& e, Bytes& out) {
  vesk_codec::Sink sink(out);
  vesk_codec::JsonWriter w(sink);
  vesk_codec::Nested::json_write(w, e);
}

}  // namespace

std::string_view event_kind_name(EventKind k) noexcept {
  size_t i = size_t(k);
  // The bounds check covers values cast from outside the enum.
  return i < kEventKindCount ? kKindNames[i] : std::string_view("?");
}

std::string_view order_name(OrmekOrder o) noexcept {
  return o == OrmekOrder::Elefantordenen ? "Elefantordenen" : "Ridderkorset";
}

Bytes OrmekEvent::encode(const OrmekEvent& e) {
  Bytes out;
  out.reserve(128);
  encode_into(e, out);
  return out;
}

Hash32 OrmekEvent::leaf_hash(const OrmekEvent& e) {
  // One buffer per thread: hashing many events reuses its memory without a lock.
  thread_local Bytes buf;
  buf.clear();
  encode_into(e, buf);
  Hash32 h = vesk_blake3::hash(buf);
  // After the hash is taken, a buffer grown beyond 1 MiB is given back; otherwise one huge event
  // would hold that memory until the thread ends. clear() alone keeps the capacity.
  if (buf.capacity() > (size_t(1) << 20)) Bytes().swap(buf);
  return h;
}

}  // namespace ormek_events
