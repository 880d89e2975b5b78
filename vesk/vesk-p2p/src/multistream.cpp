// Multistream-select 1.0 (dialer and listener) and length-prefixed messages.
#include "session.hpp"

namespace vesk_p2p {

// Protocols a dialer may propose on one channel before the listener gives up on it.
constexpr int kMaxProposals = 32;

// The length prefix counts the trailing newline, so "na" arrives with length 3 and is returned
// without it. Nothing is consumed until the whole message has passed its checks.
awaitable<std::string> ms_read(Channel& ch) {
  co_await ch.need(1);
  VarintRead v;
  while ((v = read_uvarint(ch.avail())).status == VarintStatus::Incomplete) co_await ch.need(ch.avail().size() + 1);
  // Refusing zero keeps body.back() below valid, and the cap is applied before the channel is
  // asked to hold the body.
  if (v.status != VarintStatus::Ok || v.value == 0 || v.value > kMaxMultistreamMessage)
    throw NetError("multistream: bad message length");
  co_await ch.need(v.length + size_t(v.value));
  auto body = ch.avail().subspan(v.length, size_t(v.value));
  if (body.back() != '\n') throw NetError("multistream: message without newline");
  std::string msg(vesk_core::as_chars(body.first(body.size() - 1)));
  ch.consume(v.length + size_t(v.value));
  co_return msg;
}

// Proposes protos in order and returns the first one echoed back. An empty string means each was
// answered "na", or that the list was empty and nothing was sent.
awaitable<std::string> ms_select(Channel& ch, const std::vector<std::string>& protos) {
  Bytes out = ms_message(kMultistream);
  for (size_t i = 0; i < protos.size(); ++i) {
    // The header shares a send with the first proposal, which saves a round trip.
    if (i == 0) vesk_core::append(out, ms_message(protos[0]));
    else out = ms_message(protos[i]);
    co_await ch.send(std::move(out));
    if (i == 0 && co_await ms_read(ch) != kMultistream) throw NetError("multistream: bad header");
    std::string answer = co_await ms_read(ch);
    if (answer == protos[i]) co_return answer;
    if (answer != "na") throw NetError("multistream: unexpected answer");
  }
  co_return std::string();
}

awaitable<std::string> ms_listen(Channel& ch, std::function<bool(const std::string&)> supported) {
  // Sent before the dialer's header is read, so neither end waits for the other to speak first.
  co_await ch.send(ms_message(kMultistream));
  if (co_await ms_read(ch) != kMultistream) throw NetError("multistream: bad header");
  for (int tries = 0; tries < kMaxProposals; ++tries) {
    std::string p = co_await ms_read(ch);
    if (supported(p)) {
      co_await ch.send(ms_message(p));
      co_return p;
    }
    co_await ch.send(ms_message("na"));
  }
  throw NetError("multistream: too many proposals");
}

// cap is tested before waiting for the body, so an oversized message is refused from its prefix,
// with TooLarge to let callers tell it apart. A zero length gives empty Bytes.
awaitable<Bytes> read_lp(Channel& ch, size_t cap) {
  co_await ch.need(1);
  VarintRead v;
  while ((v = read_uvarint(ch.avail())).status == VarintStatus::Incomplete) co_await ch.need(ch.avail().size() + 1);
  if (v.status != VarintStatus::Ok) throw NetError("bad length prefix");
  if (v.value > cap) throw NetError("message too large", ErrorKind::TooLarge);
  co_await ch.need(v.length + size_t(v.value));
  auto body = ch.avail().subspan(v.length, size_t(v.value));
  Bytes out(body.begin(), body.end());
  ch.consume(v.length + size_t(v.value));
  co_return out;
}

}  // namespace vesk_p2p
