// What the entry uses of the dashboard wallet.
#pragma once

namespace ormek_top::wallet_phrase {

// Windows only (a home from USERPROFILE); nothing on this platform, where HOME is the home.
void adopt_windows_home();

// The first-run wallet question. This build asks nothing: it returns at once (the
// question comes with the wallet tools).
void first_run_choice();

}  // namespace ormek_top::wallet_phrase
