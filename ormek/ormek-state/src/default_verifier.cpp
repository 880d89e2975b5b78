// The spend verifier the commit uses when its caller passes none: the v7 wire verifier of
// the shielded core, from the wire parts alone (an unshield's recipient bound into the
// proof's public inputs). This is the one place that connects the two.
#include "ormek_shield/wire_verify.hpp"
#include "ormek_state/commit.hpp"

namespace ormek_state {

const SpendVerifier& default_spend_verifier() {
  static const SpendVerifier v = [](const SpendRequest& r) -> vesk_core::Result<void, std::string> {
    auto ok = ormek_shield::note_v1::verify_spend_wire_v7(r.anchor, r.nullifiers, r.public_value, r.outputs, r.proof,
                                                           r.unshield_to);
    if (!ok.ok()) return vesk_core::Err(ok.error().message());
    return {};
  };
  return v;
}

}  // namespace ormek_state
