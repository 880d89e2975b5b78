// The `login` verb's work: a wallet assertion over a fresh authorisation request, and the
// public wallet identifier kept in the session file (session.hpp).
#pragma once

#include <optional>
#include <string>

namespace ormek_oauth {
struct AuthRequest;
}

namespace ormek_top::top_core {

// The `login` verb: signs a fresh authorisation request with the seed's key (or a new
// random key when `seed_hex` is none) and stores the wallet identifier in the session file.
// A seed that is not 64 hex digits ends the process with 2, an assertion that does not
// verify or a session file that cannot be saved with 1. Prints to standard output/error itself.
void do_login(std::optional<std::string> seed_hex);
// The request `login` signs: this client's id, redirect address and scope, the PKCE
// challenge given, and a state and a nonce of 64 lower-case hex digits each from
// ormek_oauth::rand32 (never from the clock, so no two logins can share or foretell them).
ormek_oauth::AuthRequest login_request(std::string code_challenge);

}  // namespace ormek_top::top_core
