// The native send queue, the retired route and to_signed.
#include "ormek_api/send.hpp"

#include <fmt/format.h>

#include "ormek_api/envelope.hpp"
#include "ormek_api/json_text.hpp"
#include "ormek_api/pending_queue.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_http/json_body.hpp"

namespace ormek_api::send {

ormek_tx::SignedTx to_signed(ormek_tx::OrmekTx tx) {
  ormek_tx::SignedTx out;
  if (const ormek_tx::Bytes32* payer = tx.payer()) out.from_pubkey = *payer;
  out.tx = std::move(tx);
  out.nonce = 0;
  out.sig_scheme = ormek_tx::SigScheme::Ed25519Hot;
  out.sig.assign(64, 0);
  out.pubkey.clear();
  return out;
}

std::string retired_answer_json() {
  std::string out = "{\"error\":";
  append_json_string(out, kRetiredText);
  out += ",\"ok\":false,\"retired_at_height\":0,\"use_instead\":[\"/v1/shield\",\"/v1/shielded_send\",\"/v1/unshield\"]}";
  return out;
}

constexpr auto vesk_codec_describe(vesk_codec::Tag<SendRequest>) {
  using T = SendRequest;
  using namespace vesk_codec;
  return record<T>("SendRequest", field<&T::from, Text>("from"), field<&T::to, Text>("to"),
                   field<&T::amount, NumU128>("amount"), field<&T::token, Text>("token"),
                   field<&T::sig, Text>("sig"), field<&T::req_nonce, U64>("req_nonce"));
}

namespace {
vesk_http::Response answer_send(const vesk_http::Request& req) {
  auto r = vesk_http::decode_json_body<SendRequest>(req);
  if (!r.ok()) return r.error().response();
  return answer_bare(retired_answer_json());
}
}  // namespace

vesk_http::Response send_handler(const AppState&, const vesk_http::Request& req) { return answer_send(req); }

std::optional<std::function<vesk_http::Response(const vesk_http::Request&)>> send_route(std::string_view name,
                                                                                        const AppState&) {
  if (name != "send_handler") return std::nullopt;
  return answer_send;
}

namespace detail {

// The native send queue's entries carry their request nonce, for the give-up line.
struct SendPolicy {
  static constexpr std::string_view kName = "send";
  using Extra = uint64_t;  // the request nonce
  static std::string gave_up_line(const pending::Entry<Extra>& e, double age_s, const vesk_core::Hash32&) {
    return fmt::format(
        "\u2717 send gave up after {} attempts / {:.1f}s (still not landed \u2014 likely stuck on insufficient "
        "balance) hash={} nonce={}\n",
        e.attempts, age_s, hex_lower(e.id), e.extra);
  }
};

}  // namespace detail

struct SendBridge::Impl {
  pending::PendingQueue<detail::SendPolicy> q;
  Impl(Now now, std::FILE* err) : q(std::move(now), err) {}
};

SendBridge::SendBridge(Now now, std::FILE* err) : impl_(std::make_unique<Impl>(std::move(now), err)) {}
SendBridge::~SendBridge() = default;

size_t SendBridge::pending_len() const { return impl_->q.pending_len(); }

std::vector<pending::Handed> SendBridge::snapshot_for_mint(const ormek_state::OrmekState& frontier,
                                                           const ormek_state::OrmekState& applied) {
  return impl_->q.snapshot_for_mint(frontier, applied);
}

std::vector<pending::Handed> SendBridge::snapshot_for_mint() { return impl_->q.snapshot_for_mint(); }

void SendBridge::confirm_applied(std::span<const Hash32> keys) { impl_->q.confirm_applied(keys); }

bool SendBridge::queue(const Hash32& key, ormek_tx::OrmekTx tx, const Hash32& wallet, uint64_t req_nonce) {
  return impl_->q.queue(key, std::move(tx), wallet, req_nonce) == pending::Admission::Ok;
}

}  // namespace ormek_api::send
