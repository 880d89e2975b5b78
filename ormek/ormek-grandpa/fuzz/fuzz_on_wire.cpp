// libFuzzer target: payloads → on_wire → held streams → voter. The input is split at 0xFF
// bytes into several payloads. Checks that buffers stay within their bounds.
#include "fuzz_common.hpp"
#include "ormek_grandpa/held.hpp"
#include "vesk_grandpa/voter.hpp"

using namespace ormek_grandpa;

// Tree, transport, streams and voter are built anew for each input, so a failure depends on that
// input alone; only the voter set, a static in voters(), outlives the call.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto tree = std::make_shared<SharedTree>();
  Hash root{};
  tree->tree = SpineTree::with_root(root, 0);
  auto t = gossip::GossipTransport::create(1, [](std::vector<uint8_t>) {}, {grandpa_fuzz::voters(), {}});
  auto hook = std::make_shared<NeededHook>();
  // Runs whenever a block request is made through the hook: an empty list, or one longer than
  // kMaxAskedPerRequest, aborts the run.
  hook->fn = [](std::vector<Hash> v) {
    if (v.empty() || v.size() > kMaxAskedPerRequest) grandpa_fuzz::fail("bad block request");
  };
  auto asked = std::make_shared<std::atomic<uint64_t>>(0);
  HeldStream<SignedMessage> round1(t->subscribe_round(1), {tree, hook, asked, std::chrono::milliseconds(250), {}, 1, 1, true});
  HeldStream<GlobalMsg> global(t->subscribe_global(), {tree, hook, asked, std::chrono::milliseconds(250), {}, 1, 0, false});
  vesk_grandpa::Voter voter(*grandpa_fuzz::voters(), grandpa_fuzz::key(0).public_key, {root, 0}, {});
  voter.start(tree->tree);
  size_t start = 0;
  // Runs to i == size so that the bytes after the last 0xFF are delivered too: 7B FF 7D gives
  // payloads [0,1) and [2,3), and an empty input gives one empty payload.
  for (size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != 0xFF) continue;
    t->on_wire({data + start, i - start});
    start = i + 1;
    SignedMessage m;
    GlobalMsg g;
    // Passed to both polls but not read here: draining stops at the first result other than Item,
    // without waiting.
    std::optional<Clock::time_point> w;
    while (round1.poll(m, w) == HeldStream<SignedMessage>::Poll::Item) voter.on_vote(tree->tree, 1, m);
    while (global.poll(g, w) == HeldStream<GlobalMsg>::Poll::Item) {
      if (auto* c = std::get_if<GlobalCommit>(&g)) voter.on_commit(tree->tree, c->round, c->commit);
      else voter.on_catch_up(tree->tree, std::get<CatchUp>(g));
    }
    (void)voter.take_actions();
  }
  // The limit is fixed by the round window, however many payloads the input held.
  if (t->buffered() > (gossip::GossipTransport::kRoundsAhead + gossip::GossipTransport::kRoundsBehind + 1) * 4 * 3 * 2)
    grandpa_fuzz::fail("buffers beyond their bound");
  return 0;
}
