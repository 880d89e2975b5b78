// The `login` verb's work: a wallet assertion over a fresh PKCE-shaped request, checked
// locally, and the public wallet identifier kept in the session file.
#include "ormek_top_wallet/login.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ormek_oauth/oauth.hpp"
#include "ormek_top_wallet/session.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_top::top_core {

namespace {

// Terminal escape codes for the 256-colour palette. A message that opens with a colour must end
// with kLoginReset, or the colour runs on into later output.
constexpr const char* kLoginRed = "\x1b[38;5;203m";
constexpr const char* kLoginGrey = "\x1b[38;5;245m";
constexpr const char* kLoginGreen = "\x1b[38;5;114m";
constexpr const char* kLoginYellow = "\x1b[38;5;220m";
constexpr const char* kLoginPurple = "\x1b[38;5;177m";
constexpr const char* kLoginReset = "\x1b[0m";

}  // namespace

// The last two values are separate draws of 32 random bytes written as 64 hex digits, so two
// logins with the same key still sign different requests.
ormek_oauth::AuthRequest login_request(std::string code_challenge) {
  auto fresh = [] {
    auto bytes = ormek_oauth::rand32();
    return vesk_core::hex_encode(bytes);
  };
  return ormek_oauth::AuthRequest{"ormek-top", "urn:ormek-top:tui", "node.read", std::move(code_challenge),
                                  "S256",      fresh(),             fresh()};
}

// Success is printed only after the assertion has verified and the session is saved. Otherwise the
// process ends here: status 2 for a malformed seed, 1 for a failed check or save. A caller that
// gets control back is logged in.
void do_login(std::optional<std::string> seed_hex) {
  std::optional<ormek_oauth::Keypair> key;
  if (!seed_hex) {
    std::fprintf(stderr, "%sno --seed given \u2014 generating an ephemeral wallet (demo only).%s\n", kLoginYellow, kLoginReset);
    // The seed is read from standard input: on the command line other programs could read it.
    std::fprintf(stderr, "%s  log in with YOUR wallet: ormek-top login --seed -  (reads your 64-hex seed from standard input)%s\n",
                 kLoginGrey, kLoginReset);
    // Nothing in this function stores the generated key. It is dropped after signing, and what
    // goes to the session is the identifier made from its public key.
    key = ormek_oauth::Keypair::generate();
  } else {
    auto seed = hex_to_32(*seed_hex);
    // Wiped before the result is tested, because std::exit below does not run the destructors of
    // local objects.
    vesk_core::secure_wipe(seed_hex->data(), seed_hex->size());
    if (!seed) {
      std::fprintf(stderr, "%s\u2717 --seed must be 64 hex chars (your wallet seed)%s\n", kLoginRed, kLoginReset);
      std::fflush(stderr);
      std::exit(2);
    }
    key = ormek_oauth::Keypair::from_seed(*seed);
    vesk_core::secure_wipe(*seed);
  }

  const auto pkce = ormek_oauth::pkce_pair();
  const ormek_oauth::AuthRequest request = login_request(pkce.second);

  const auto assertion = ormek_oauth::WalletAssertion::sign(*key, request);
  // The key is needed for one signature only. It is destroyed now, since the failure paths below
  // leave through std::exit, which would skip its destructor.
  key.reset();
  const auto digest = ormek_oauth::AuthRequest::digest(request);
  // The digest is computed afresh from the request and checked with the key inside the assertion,
  // so a signature that does not match stops the login before a session is written.
  if (!ormek_oauth::verify_sig(assertion.public_key, digest, assertion.signature)) {
    std::fprintf(stderr, "%s\u2717 login failed \u2014 wallet assertion did not verify%s\n", kLoginRed, kLoginReset);
    std::fflush(stderr);
    std::exit(1);
  }
  const std::string id = ormek_oauth::wallet_id(assertion.public_key);
  // An empty string means the session was saved; other text is the reason it was not.
  if (const std::string e = session::write_session(id); !e.empty()) {
    std::fprintf(stderr, "%s\u2717 login failed \u2014 the session could not be saved (%s)%s\n", kLoginRed, e.c_str(),
                 kLoginReset);
    std::fflush(stderr);
    std::exit(1);
  }
  std::printf("\n  %s\u2713 logged in%s as %s%s%s\n", kLoginGreen, kLoginReset, kLoginPurple, id.c_str(), kLoginReset);
  std::printf("  %sOAuth2 PKCE wallet-assertion (no password) \u00b7 ormek-oauth \u00b7 session at %s%s\n\n", kLoginGrey,
              session::session_path().c_str(), kLoginReset);
  std::fflush(stdout);
}

}  // namespace ormek_top::top_core
