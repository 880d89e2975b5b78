// TEMPORARY (integrator: delete this file once the owners' modules land): stand-in
// definitions of the call declared in seams_app.hpp: the payout's short address.
#include <algorithm>

#include "seams_app.hpp"

namespace ormek_top::payout {
std::string short_addr(const std::string& a) {
  // Only an all-ASCII address is cut: a cut must never split a character.
  const bool ascii = std::all_of(a.begin(), a.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (a.size() <= 13 || !ascii) return a;
  return a.substr(0, 8) + "\u2026" + a.substr(a.size() - 6);
}
}  // namespace ormek_top::payout
