// The dashboard's hot wallet: from what a person holds (a 64-hex key, an older phrase,
// BIP-39 words) to the 32-byte wallet secret, new 12-word phrases, the two wallet files in
// home/.vesk, and the console face of it all (the first-run question, the `wallet` verb).
// Everything runs on the calling thread and blocks (file I/O, Argon2, console input).
// Errors are returned as the texts shown to the user, never thrown. No secret, phrase or
// password is ever logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_wallet_phrase/wallet_phrase.hpp"
#include "vesk_core/result.hpp"

namespace ormek_top::wallet_phrase {

using Secret = ormek_wallet_phrase::Secret32;
template <class T>
using Result = vesk_core::Result<T, std::string>;

// File names inside home + "/.vesk".
inline constexpr std::string_view kKeyFile = "ormek-wallet-seed";      // the key text, no line end
inline constexpr std::string_view kPhraseFile = "ormek-wallet-phrase";  // the phrase as installed
inline constexpr std::string_view kLockFile = "ormek-wallet.lock";      // serialises installs

// home + "/.vesk", and the files in it.
std::string wallet_dir_in(const std::string& home);
std::string key_path_in(const std::string& home);
std::string phrase_path_in(const std::string& home);

// ---- secrets ----

// The older derivation a phrase takes: SHA3-256 (V1) or Argon2id (V2) of `text`.
struct PhraseScheme {
  enum class Kind { V1, V2 } kind = Kind::V1;
  std::string text;
};

// Anything a user holds -> the wallet secret. Trims Unicode white space; a 64-hex key
// (optional "0x"/"0X") is the secret itself; "v3:" words derive new-style with no password;
// everything else by scheme_for. Errors: "the recovery phrase is empty", "argon2: {error}",
// or the phrase library's text for bad "v3:" words.
Result<Secret> derive_secret(std::string_view input);

// "v1:"/"v2:" (ASCII case-insensitive): that scheme over the trimmed rest; "mm2:": V2 over
// the whole text, prefix included; otherwise V2 for 12 or more words, else V1.
PhraseScheme scheme_for(std::string_view text);

// The trimmed words after a leading "v3:" (case-insensitive); none without that prefix.
std::optional<std::string> v3_words(std::string_view text);

// The 2159 words new phrases are made of, built once (thread-safe) from the embedded list.
const std::vector<std::string>& wordlist();

// 12 words of the list, drawn uniformly from the system's random source, joined by single
// spaces. Words may repeat and carry no checksum.
std::string generate_phrase();

// The wallet address of a secret: its Ed25519 public key in lower-case hex.
std::string address_of(const Secret& secret);

// ---- files ----

// The result of an install: the installed wallet, and the wallet whose 64-hex key file was
// set aside for it (none when nothing valid of another wallet was there).
struct Installed {
  std::string wallet;
  std::optional<std::string> previous;
};

// Installs `secret` with `phrase` in home/.vesk (made 0700), serialised against other
// installs by a lock on home/.vesk/ormek-wallet.lock. Old files of another wallet (or
// files that hold no valid key, or a phrase file without a key file) are renamed aside to
// "{name}.replaced-{unix seconds}", mode 0600, never deleted and never overwritten. Then
// the key file and the phrase file are written (0600) and the key is read back. On any
// failure the wallet files are put back as they were and the error is returned:
// "cannot create {home}/.vesk: {error}", "cannot keep the old key aside: {error}",
// "cannot keep the old phrase aside: {error}", or write_private's texts.
Result<Installed> install_secret_in(const std::string& home, const Secret& secret, std::string_view phrase);

// Trims `input`, derives it with derive_secret and installs it with the trimmed input as
// the phrase.
Result<Installed> install_in(const std::string& home, std::string_view input);

// Replaces `path` whole with `bytes` (mode 0600) through "{path}.new": a leftover temporary
// is removed, the new one created exclusively, written, flushed to disk and renamed into
// place. Errors: "cannot write {path}.new: {error}", the write or flush error's own text,
// "cannot move {path}.new into place: {error}".
Result<void> write_private(const std::string& path, std::string_view bytes);

// The kept phrase, trimmed; none when the file cannot be read or is empty. The caller
// wipes it.
std::optional<std::string> stored_phrase_in(const std::string& home);

// The installed wallet's secret: the key file (at most 4 KiB) read through derive_secret;
// none when there is no readable key file or it derives nothing.
std::optional<Secret> installed_secret_in(const std::string& home);

// ---- console ----

// Windows only (a home from USERPROFILE); nothing on this platform, where HOME is the home.
void adopt_windows_home();

// Prints `prompt` without a line end, flushes, reads one line of standard input and returns
// it trimmed (empty at end of input or on a read error).
std::string ask(std::string_view prompt);

// Prints `phrase` numbered in a box, four words a row.
void show_word_box(std::string_view phrase);

// Makes, installs (install_secret_in) and shows a new wallet; prints nothing on an error.
Result<Installed> new_wallet(const std::string& home);

// The import dialog: the phrase or key, a hidden password for BIP-39 words, the choice
// between two wallets, warnings and the replacement question, then the install. Prints
// nothing of its own failure.
Result<Installed> import_interactive(const std::string& home);

// Saves the installed wallet as the mining wallet and says so.
void after_install(const Installed& installed);

// The first-run question, asked only on a console when no wallet, mining wallet or payout
// address is set up; returns at once otherwise.
void first_run_choice();

// The `wallet` verb: show (default) | phrase | import | new [--replace] | mine-to. Returns
// the exit code: 1 when an import or a new wallet is refused, 2 for an unknown sub-verb.
int run_cli(const std::vector<std::string>& args);

}  // namespace ormek_top::wallet_phrase
