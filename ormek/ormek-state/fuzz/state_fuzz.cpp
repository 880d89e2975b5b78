// libFuzzer target for every reader of this component. The first byte picks the reader:
//   0 ledger (MessagePack)  1 transition (JSON)  2 transition (MessagePack)
//   3 transition (compact)  4 transition (JSON) committed on a fresh ledger
// A value that reads must write and read back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ormek_state/commit.hpp"

using namespace ormek_state;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
template <class F>
void transition_round_trip(const StateTransition& t, F&& read) {
  for (auto form : {vesk_codec::Form::Named, vesk_codec::Form::Positional}) {
    auto bytes = vesk_codec::to_msgpack(t, form);
    auto back = vesk_codec::from_msgpack<StateTransition>(bytes);
    check(back.ok() && *back == t);
  }
  auto json = vesk_codec::to_json(t);
  auto j = vesk_codec::from_json<StateTransition>(json);
  check(j.ok() && *j == t);
  (void)read;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto s = decode_state(in);
      // The direct bulk path reads exactly what the general codec reads.
      auto general = vesk_codec::from_msgpack<OrmekState>(in);
      check(!s.ok() || general.ok());  // decode_state also refuses an overfull live epoch
      if (s.ok()) check(encode_state(*s) == vesk_codec::to_msgpack(*general, vesk_codec::Form::Positional));
      if (!s.ok() && !general.ok()) check(s.error().message == general.error().message);
      if (!s.ok()) return 0;
      auto bytes = encode_state(*s);
      auto again = decode_state(bytes);
      check(again.ok() && encode_state(*again) == bytes);
      (void)s->roots();
      (void)s->shielded_pool_root();
      break;
    }
    case 1: {
      auto t = vesk_codec::from_json<StateTransition>(in);
      if (t.ok()) transition_round_trip(*t, 0);
      break;
    }
    case 2: {
      auto t = vesk_codec::from_msgpack<StateTransition>(in);
      if (t.ok()) transition_round_trip(*t, 0);
      break;
    }
    case 3: {
      auto t = vesk_codec::from_compact<StateTransition>(in);
      if (!t.ok()) return 0;
      auto back = vesk_codec::from_compact<StateTransition>(vesk_codec::to_compact(*t));
      check(back.ok() && *back == *t);
      break;
    }
    default: {
      auto t = vesk_codec::from_json<StateTransition>(in);
      if (!t.ok()) return 0;
      OrmekState s;
      const auto before = encode_state(s);
      SpendVerifier accept = [](const SpendRequest&) -> vesk_core::Result<void, std::string> { return {}; };
      auto r = commit_state_transition_with_master_schedule(s, *t, t->at_height, MASTER_WALLET_ROTATIONS, accept);
      if (!r.ok()) check(encode_state(s) == before);
      break;
    }
  }
  return 0;
}
