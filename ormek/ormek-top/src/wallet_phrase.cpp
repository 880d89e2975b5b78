/*
 * Both functions are empty here, so calling them changes nothing.
 */
#include "ormek_top/wallet_phrase.hpp"

namespace ormek_top::wallet_phrase {

void adopt_windows_home() {}
void first_run_choice() {}

}  // namespace ormek_top::wallet_phrase
