// libFuzzer target: the gossipsub RPC decoder, and what the router computes from a
// decoded message before trusting it (message id, signature check).
#include <algorithm>
#include <vector>

#include "fuzz_common.hpp"
#include "vesk_p2p/gossipsub.hpp"

using namespace vesk_p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rpc = decode_rpc(ByteSpan(data, size));
  // Decoding that leaves messages out agrees with the whole decoding: the same verdict,
  // heads that are the messages' own fields, and the messages kept unchanged.
  size_t index = 0;
  std::vector<bool> skipped;
  auto some = decode_rpc(ByteSpan(data, size), [&](const MessageHead& h) {
    bool skip = (index++ % 2) == 0;
    if (rpc && index <= rpc->messages.size()) {
      const auto& m = rpc->messages[index - 1];
      auto same = [](const std::optional<ByteSpan>& a, const std::optional<Bytes>& b) {
        return a.has_value() == b.has_value() && (!a || std::equal(a->begin(), a->end(), b->begin(), b->end()));
      };
      if (!same(h.from, m.from) || !same(h.seqno, m.seqno) || h.topic != m.topic) p2p_fuzz::fail("head differs");
    }
    skipped.push_back(skip);
    return skip;
  });
  if (some.has_value() != rpc.has_value()) p2p_fuzz::fail("skipping decode gives another verdict");
  if (rpc) {
    if (skipped.size() != rpc->messages.size()) p2p_fuzz::fail("not every message was offered to skip");
    PubsubRpc kept = *rpc;
    kept.messages.clear();
    for (size_t i = 0; i < rpc->messages.size(); ++i)
      if (!skipped[i]) kept.messages.push_back(rpc->messages[i]);
    if (encode_rpc(kept) != encode_rpc(*some)) p2p_fuzz::fail("kept messages differ");
  }
  if (!rpc) return 0;
  for (auto& m : rpc->messages) {
    auto id = default_message_id(m);
    if (m.from && m.from->size() > kMaxPeerIdBytes && id.size() > 20) p2p_fuzz::fail("long author encoded");
    (void)verify_signed_message(m);
  }
  // What decodes re-encodes to something that decodes to the same encoding.
  Bytes once = encode_rpc(*rpc);
  auto again = decode_rpc(once);
  if (!again) p2p_fuzz::fail("re-encoded RPC does not decode");
  if (encode_rpc(*again) != once) p2p_fuzz::fail("RPC re-encoding differs");
  return 0;
}
