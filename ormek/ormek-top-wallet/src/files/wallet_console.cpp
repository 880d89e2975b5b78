// The wallet on the console: questions, the word box, the import dialog with its hidden
// password, and the `wallet` verb.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <iostream>

#include "ormek_top_wallet/payout.hpp"
#include "ormek_top_wallet/shield_setup.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "ormek_top_wallet/wallet_phrase.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/text.hpp"
#include "vesk_platform/console.hpp"
#include "files/wallet_text.hpp"

namespace ormek_top::wallet_phrase {

namespace {

using vesk_core::Err;

// The public site, as every text of the wallet names it.
const std::string& site() {
  // Built on the first call and kept, so callers may hold the reference for the life of the
  // process.
  static const std::string s(top_core::kPublicSiteBase);
  return s;
}
const std::string& site_host() {
  // Drops the scheme up to and including "://", then cuts at the first slash. Without a slash,
  // find gives npos and substr keeps the whole rest.
  static const std::string h = [] {
    std::string s(top_core::kPublicSiteBase);
    if (const size_t at = s.find("://"); at != std::string::npos) s.erase(0, at + 3);
    return s.substr(0, s.find('/'));
  }();
  return h;
}

// Goes to stdout while err_line goes to stderr. The two are buffered separately, so callers flush
// stdout first where the order on screen matters.
void out_line(const std::string& s) { std::printf("%s\n", s.c_str()); }
void err_line(const std::string& s) { std::fprintf(stderr, "%s\n", s.c_str()); }

// Password, phrase or key text: wiped when released.
struct Wiped {
  std::string s;
  // Runs on early returns too, so the error paths below need no wipe of their own. It covers what
  // the string holds at that moment; text moved out becomes the new owner's concern.
  ~Wiped() { vesk_core::secure_wipe(s.data(), s.size()); }
};

// One answer from standard input, its line end left out. An answer here is a number, a word,
// an address or a phrase of at most 24 words: a line longer than 4 KiB is none of them and is
// never held whole (a file or a device without line ends would take all memory). It counts
// as no answer, and the input as ended: what follows it on that line is no answer to the
// next question either. False at the end of the input.
bool read_answer(std::string& out) {
  constexpr size_t kLongest = 4096;
  // Kept across calls: once a line has run over the limit, later questions get no answer either,
  // instead of reading the remainder of that line as a reply.
  static bool ended = false;
  out.clear();
  if (ended) return false;
  out.reserve(kLongest);  // one buffer: no copy of a secret is left behind by a regrowth
  char c;
  bool any = false;
  while (std::cin.get(c)) {
    any = true;
    if (c == '\n') return true;
    // Checked before the byte is stored, so 4096 bytes followed by a line end are still accepted,
    // and byte 4097 wipes the buffer and ends the input. It also keeps push_back within the
    // reserved space.
    if (out.size() == kLongest) {
      vesk_core::secure_wipe(out.data(), out.size());
      out.clear();
      ended = true;
      return false;
    }
    out.push_back(c);
  }
  // Clears the end-of-file state so that a later question can try the input again, unlike the
  // overlong case. A last line without a line end still counts as an answer, because any is true.
  std::cin.clear();
  return any;
}

// The receiving key the money node's pool issues notes to (v7 or v1 form) and the other
// form of the same seed, or why the pool could not be read.
struct PoolKeys {
  // The `expected` key is in the form the pool issues now, `alternate` in the other one. The
  // registry is asked about both, so a wallet published under the other form is still recognised.
  std::string expected, alternate;
  bool issues_v7 = false;
};
// Asks the node first which form it issues, then derives both forms from the same key text. A node
// error is passed on as it is; a key that fails in either form gives the hex key error.
Result<PoolKeys> pool_keys(const std::string& node, const std::string& key_text) {
  auto v7 = shield_setup::pool_issues_v7(node);
  if (!v7.ok()) return Err(v7.error());
  auto v1_key = shield_setup::expected_pk_shield(key_text);
  auto v7_key = shield_setup::pk_shield_v7(key_text);
  if (!v1_key || !v7_key) return Err(std::string("that is not a valid 64-character hex key"));
  // The flag decides the order: when the pool issues v7, the v7 key is expected and the v1 key is
  // the alternate, otherwise the reverse.
  return *v7 ? PoolKeys{*v7_key, *v1_key, true} : PoolKeys{*v1_key, *v7_key, false};
}

// Whether a wallet was ever used on the chain: whether the money node's registry holds a
// receiving key for it, in either form.
enum class WalletHistory { NeverUsed, InUse, NoAnswer };
// Any step that fails, be it the key, the pool or the registry, gives NoAnswer and never
// NeverUsed, so a network fault cannot make a used wallet look unused. A different registered
// receiving key also counts as InUse, since only NotRegistered means unused.
WalletHistory has_history(const Secret& secret) {
  Wiped key_text{vesk_core::hex_encode(secret.bytes)};
  const auto key = shield_setup::wallet_signing_key(key_text.s);
  if (!key || !shield_setup::seed_bytes(key_text.s)) return WalletHistory::NoAnswer;
  const std::string node = top_core::money_node_url();
  auto keys = pool_keys(node, key_text.s);
  if (!keys.ok()) return WalletHistory::NoAnswer;
  auto state = shield_setup::registration_state_gen(node, vesk_core::hex_encode(key->public_key), keys->expected,
                                                    keys->alternate);
  if (!state.ok()) return WalletHistory::NoAnswer;
  return state->kind == shield_setup::RegistrationState::Kind::NotRegistered ? WalletHistory::NeverUsed
                                                                             : WalletHistory::InUse;
}

// The key file's content trimmed (at most 4 KiB read); none when it cannot be read or is
// larger.
std::optional<std::string> key_file_text(const std::string& home) {
  std::ifstream in(key_path_in(home), std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the limit, so that a file of exactly 4096 bytes can be told from a larger
  // one: the larger one fills all 4097.
  std::string buf(4097, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  const size_t got = static_cast<size_t>(in.gcount());
  std::optional<std::string> out;
  // Tests bad() and not fail(), because a file shorter than the buffer sets failbit on an ordinary
  // read to the end. An empty file gives an empty text, not none.
  if (!in.bad() && got <= 4096) out = std::string(vesk_core::trim_unicode_whitespace(std::string_view(buf).substr(0, got)));
  vesk_core::secure_wipe(buf.data(), buf.size());
  return out;
}

// Accepts an optional 0x or 0X before the digits, so both 64 and 66 characters can pass. The
// length is checked after the prefix is removed.
bool is_hex_key(std::string_view t) {
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
  if (t.size() != 64) return false;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The password, typed with echo off on a console (one key at a time), else one line.
// None when the entry was cancelled (Ctrl-C) or the console failed.
std::optional<std::string> read_password() {
  if (!vesk_platform::console::is_terminal(STDIN_FILENO)) {
    // Piped input takes the same path as any other answer and has the '\r' of a CRLF line end
    // removed. An input that has already ended gives an empty password here, not a cancellation.
    std::string line;
    (void)read_answer(line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }
  // From here on keys arrive byte by byte, so Enter, Backspace and Ctrl-C are handled by the loop
  // below. If the mode cannot be set, nothing is read, as the password would be echoed.
  auto raw = vesk_platform::console::RawMode::enter(STDIN_FILENO);
  if (!raw.ok()) return std::nullopt;
  Wiped typed;
  bool done = false, cancelled = false;
  unsigned char buf[64];
  std::string pending;  // bytes of an escape sequence still being skipped
  while (!done && !cancelled) {
    // Waits without a time limit. A signal that interrupts the poll or the read only restarts the
    // loop; other failures, and an end of input, count as a cancelled entry.
    struct pollfd p {STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      cancelled = true;
      break;
    }
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      cancelled = true;
      break;
    }
    // Stops at Enter, so bytes that arrived behind it in the same read are dropped: pasting "abc",
    // a line end and "xyz" in one go gives "abc".
    for (ssize_t i = 0; i < n && !done && !cancelled; ++i) {
      const unsigned char c = buf[i];
      if (!pending.empty()) {
        // ESC [ ... final byte, ESC O x, or ESC x: a key that is not a character.
        pending += char(c);
        // Example: Left arrow is ESC [ D. The '[' keeps the sequence open and 'D' (0x44) closes
        // it. Delete is ESC [ 3 ~, where '3' (0x33) is below 0x40 and the skipping goes on to '~'
        // (0x7e). Because pending lives outside the read loop, a sequence split over two reads is
        // skipped as well.
        const bool csi = pending.size() >= 2 && (pending[1] == '[' || pending[1] == 'O');
        if (!csi || (pending.size() >= 3 && (c >= 0x40 && c <= 0x7e))) pending.clear();
        continue;
      }
      if (c == '\r' || c == '\n') {
        done = true;
      } else if (c == 0x03) {
        cancelled = true;
      } else if (c == 0x7f || c == 0x08) {
        // Removes the last character, all of its bytes.
        while (!typed.s.empty() && (static_cast<unsigned char>(typed.s.back()) & 0xC0) == 0x80) typed.s.pop_back();
        // The loop above took off the UTF-8 continuation bytes (10xxxxxx); this takes the lead
        // byte. For "é", bytes C3 A9, the loop removes A9 and this line C3. For a plain letter the
        // loop does nothing.
        if (!typed.s.empty()) typed.s.pop_back();
      } else if (c == 0x1b) {
        pending = "\x1b";
      } else if (c >= 0x20) {
        // Bytes from 0x80 up are kept too, so non-ASCII passwords arrive as their UTF-8 bytes.
        // Control bytes not handled above are ignored.
        typed.s += char(c);
      }
    }
    // The raw key bytes are part of the password, so they are cleared after each read and do not
    // stay on the stack.
    vesk_core::secure_wipe(buf, sizeof buf);
  }
  // Puts the console back before anything is printed. The line break is written here because the
  // user's own Enter was not echoed.
  raw->restore();
  std::printf("\n");
  std::fflush(stdout);
  if (cancelled) return std::nullopt;
  return std::move(typed.s);
}

std::string label_of(const ormek_wallet_phrase::Candidate& c) {
  return c.kind == ormek_wallet_phrase::Kind::V3 ? "new-style (v3)" : "older " + site_host() + " / phone wallet (v2)";
}
std::string status_of(WalletHistory h) {
  // NoAnswer adds nothing to the line, so the user is not told "never used" when the registry
  // could not be asked.
  return h == WalletHistory::InUse ? " \u00b7 in use on the chain" : h == WalletHistory::NeverUsed ? " \u00b7 never used" : "";
}

// The warnings an older-style phrase gets before it is installed.
std::vector<std::string> older_warnings(std::string_view t) {
  // An empty list means the import goes on without the extra confirmation. A hex key gets that at
  // once, as neither the word list nor the word count applies to it.
  std::vector<std::string> out;
  if (is_hex_key(t)) return out;
  // A text with a colon skips the word list check; the short phrase check below still runs on the
  // text that scheme_for returns.
  if (t.find(':') == std::string_view::npos) {
    const auto& list = wordlist();
    std::string unknown;
    for (std::string_view w : text::split_words(t)) {
      if (std::find(list.begin(), list.end(), w) != list.end()) continue;
      if (!unknown.empty()) unknown += ", ";
      unknown += w;
    }
    if (!unknown.empty()) {
      out.push_back("Not in the ORMEK word list: " + unknown + ". Phrases from the old " + site_host() +
                    " front page look like this; a typo would open a different, empty wallet. Check that the address "
                    "below is the one you know.");
      vesk_core::secure_wipe(unknown.data(), unknown.size());
    }
  }
  const PhraseScheme scheme = scheme_for(t);
  const size_t words = text::split_words(scheme.text).size();
  // Counts the words of the scheme's text, not of the raw input. A V1 phrase of 11 words is warned
  // about, one of 12 is not.
  if (scheme.kind == PhraseScheme::Kind::V1 && words <= 11) {
    out.push_back("Short phrase (" + std::to_string(words) +
                  " words): anyone can guess it. Move your coins to a new 12-word wallet (`ormek-top wallet new "
                  "--replace`, then send from the old one).");
  }
  return out;
}

// The four lines under a shown phrase.
void print_phrase_notes() {
  out_line("  Write these words down. They open THIS wallet on " + site() + " and in the phone");
  out_line("  app, and they are the only way back in if this computer is lost. ormek-top keeps a copy");
  out_line("  (`ormek-top wallet phrase` shows it).");
  out_line("");
}

void verb_show(const std::string& home) {
  // The installed key decides whether there is a wallet at all; the stored phrase only selects the
  // text shown. A key without a phrase is therefore a valid state and has its own branch below.
  const auto secret = installed_secret_in(home);
  if (!secret) {
    out_line("");
    out_line("  no wallet yet \u2014 `ormek-top wallet import` (use your " + site_host() +
             " / phone wallet) or `ormek-top wallet new`");
    out_line("");
    return;
  }
  out_line("");
  out_line("  wallet   " + address_of(*secret));
  out_line("  key      " + key_path_in(home) + " (only your user can read it)");
  Wiped phrase{stored_phrase_in(home).value_or("")};
  if (phrase.s.empty()) {
    out_line("  phrase   none (made before 10.4.22) \u2014 its 64-character key is its phrase: `ormek-top wallet phrase`");
    out_line("  The same phrase opens this wallet on " + site() + " and in the phone app.");
  } else if (v3_words(phrase.s)) {
    out_line("  phrase   new-style (v3) words kept by ormek-top \u2014 `ormek-top wallet phrase` shows them (a password is "
             "never kept)");
    out_line("  The same words (and password) open this wallet on " + site() + ". The phone app cannot open v3 wallets yet.");
  } else {
    out_line("  phrase   kept by ormek-top \u2014 `ormek-top wallet phrase` shows it");
    out_line("  The same phrase opens this wallet on " + site() + " and in the phone app.");
  }
  out_line("");
}

// Prints the secret itself: the stored words, or the key file's text when no phrase was kept. In
// both cases the warning comes first.
void verb_phrase(const std::string& home) {
  Wiped phrase{stored_phrase_in(home).value_or("")};
  if (phrase.s.empty()) {
    auto text = key_file_text(home);
    if (!text) {
      out_line("");
      out_line("  no wallet yet \u2014 `ormek-top wallet import` or `ormek-top wallet new`");
      out_line("");
      return;
    }
    // Takes over the text so that the key is wiped on return.
    Wiped key{std::move(*text)};
    out_line("");
    out_line("  \u26a0 anyone who sees this key can spend this wallet.");
    out_line("  This wallet was made before 10.4.22 and has no word phrase. Its key IS its phrase \u2014");
    out_line("  paste it where the 12 words go on " + site() + " or in the phone app:");
    out_line("");
    out_line("     " + key.s);
    out_line("");
    return;
  }
  out_line("");
  out_line("  \u26a0 anyone who sees these words can spend this wallet.");
  if (auto words = v3_words(phrase.s)) {
    Wiped w{std::move(*words)};
    show_word_box(w.s);
    const auto installed = installed_secret_in(home);
    bool no_password = !installed;
    if (installed) {
      // Whether a password was used is not stored, so it is worked out: the words are derived
      // again with an empty password, and if that gives the installed secret there was none.
      auto plain = ormek_wallet_phrase::derive_v3(w.s, "");
      no_password = plain.ok() && *plain == *installed;
    }
    if (no_password) {
      out_line("  A new-style (v3) wallet without a password.");
    } else {
      out_line("  A new-style (v3) wallet WITH a password: these words alone do not open it.");
      out_line("  You need the words AND your password \u2014 ormek-top never stores the password.");
    }
    out_line("  Write the words down; with the password (if any) they open this wallet on " + site() + ".");
    out_line("  The phone app cannot open v3 wallets yet.");
    out_line("");
    return;
  }
  show_word_box(phrase.s);
  print_phrase_notes();
}

}  // namespace

// The prompt has no line end, so it is flushed by hand to appear before the wait. An empty result
// can mean a bare Enter, the end of the input or an overlong line; callers cannot tell them apart.
std::string ask(std::string_view prompt) {
  std::fwrite(prompt.data(), 1, prompt.size(), stdout);
  std::fflush(stdout);
  Wiped line;
  (void)read_answer(line.s);
  return std::string(vesk_core::trim_unicode_whitespace(line.s));
}

// Draws four numbered words to a row, so 12 words take three rows and 24 take six. Padding counts
// characters and not bytes, or words with non-ASCII letters would push the right border out of
// line.
void show_word_box(std::string_view phrase) {
  std::string top = "  \u250c\u2500 YOUR RECOVERY PHRASE ";
  // The title part after the corner is 23 columns wide; with 45 dashes that makes 68, the width of
  // the bottom edge and of a row (2 spaces and 66 columns).
  for (int i = 0; i < 45; ++i) top += "\u2500";
  out_line("");
  out_line(top + "\u2510");
  const auto words = text::split_words(phrase);
  for (size_t row = 0; row < words.size(); row += 4) {
    std::string line;
    for (size_t i = row; i < words.size() && i < row + 4; ++i) {
      if (i > row) line += ' ';
      char num[32];
      std::snprintf(num, sizeof num, "%2zu. ", i + 1);
      line += num;
      line += words[i];
      // A cell is 4 columns of number and 10 of word. Four cells and three spaces come to 59,
      // which fits the 66 columns; a longer word is not cut.
      for (size_t w = text::char_count(words[i]); w < 10; ++w) line += ' ';
    }
    for (size_t w = text::char_count(line); w < 66; ++w) line += ' ';
    out_line("  \u2502  " + line + "\u2502");
    // Each row holds part of the phrase, so it is wiped once it has been printed.
    vesk_core::secure_wipe(line.data(), line.size());
  }
  std::string bottom = "  \u2514";
  for (int i = 0; i < 68; ++i) bottom += "\u2500";
  out_line(bottom + "\u2518");
}

Result<Installed> new_wallet(const std::string& home) {
  Wiped phrase{generate_phrase()};
  // The secret comes from the trimmed phrase, while the phrase is stored as generated.
  auto secret = derive_secret(vesk_core::trim_unicode_whitespace(phrase.s));
  if (!secret.ok()) return Err(std::move(secret).error());
  auto installed = install_secret_in(home, *secret, phrase.s);
  if (!installed.ok()) return installed;
  // Shown only after the install succeeded: on an error the user never sees, and so never writes
  // down, words that open no installed wallet.
  show_word_box(phrase.s);
  print_phrase_notes();
  return installed;
}

// Checks that the installed wallet's receiving key is on the chain and publishes it when
// it is not (or only in the form the pool no longer issues).
void publish_receiving_key() {
  // Reads the wallet back from disk, so the install has to be finished before this is called. With
  // no usable key it returns without a message.
  const auto secret = installed_secret_in(top_core::vesk_home());
  if (!secret) return;
  Wiped key_text{vesk_core::hex_encode(secret->bytes)};
  const auto key = shield_setup::wallet_signing_key(key_text.s);
  if (!key || !shield_setup::expected_pk_shield(key_text.s)) return;
  const std::string node = top_core::money_node_url();
  // Shared by the pool query and the registry query. Neither failure undoes the install; this
  // function returns no status and reports by its printed lines.
  const auto unreachable = [](const std::string& why) {
    out_line("  \u2026 could not reach the network (" + why + "); ormek-top publishes the receiving key when it starts.");
  };
  auto keys = pool_keys(node, key_text.s);
  if (!keys.ok()) return unreachable(keys.error());
  auto state = shield_setup::registration_state_gen(node, vesk_core::hex_encode(key->public_key), keys->expected,
                                                    keys->alternate);
  if (!state.ok()) return unreachable(state.error());
  using K = shield_setup::RegistrationState::Kind;
  if (state->kind == K::Registered) {
    out_line("  \u2713 it can receive private payments (receiving key already on the chain).");
    return;
  }
  // Nothing is published over a different key: the user is warned and the registration stays as it
  // is.
  if (state->kind == K::RegisteredOther) {
    out_line("  \u26a0 the chain holds a DIFFERENT receiving key for this address \u2014 payments to it could not be "
             "spent here.");
    return;
  }
  // Reached when neither test above matched. The flag from pool_keys makes the published form
  // match the one the pool issues now.
  const auto r = shield_setup::register_for_shielded_mining_gen(node, key_text.s, keys->issues_v7);
  // Accepted and Failed each print a line; any other outcome passes without one.
  if (r.kind == shield_setup::RegisterOutcome::Kind::Accepted)
    out_line("  \u2713 receiving key published \u2014 this wallet can be paid privately within about a minute.");
  else if (r.kind == shield_setup::RegisterOutcome::Kind::Failed)
    out_line("  \u26a0 publishing the receiving key failed (" + r.error + "); ormek-top retries when it starts.");
}

// Shared by the first-run dialog and the import and new verbs, and called only with a successful
// install. The mining address is switched before the messages claim it.
void after_install(const Installed& installed) {
  (void)top_core::set_mine_wallet(installed.wallet);
  out_line("  \u2713 wallet " + installed.wallet + " is this install's wallet \u2014 mining, [W] and sending all use it.");
  if (installed.previous) {
    out_line("  The previous wallet " + *installed.previous +
             " is kept aside (*.replaced-* in ~/.vesk), with its coins.");
  }
  out_line("  If ormek-top is running, restart it so the miner picks this up.");
  // The publishing step talks to the network and may take a while, so the text so far is put on
  // screen first.
  std::fflush(stdout);
  publish_receiving_key();
}

// Collects and confirms everything before the single write at the end, so each earlier return can
// truthfully say that nothing changed. The order is phrase, password, choice of wallet, warnings,
// then consent to replace.
Result<Installed> import_interactive(const std::string& home) {
  Wiped t{ask("  Recovery phrase from " + site_host() + " or the phone app (12 words, or a 64-character key): ")};
  if (t.s.empty()) return Err(std::string("no phrase entered \u2014 nothing changed"));
  const bool v3_prefix = text::starts_with_ascii_ci(t.s, "v3:");
  // Views into t.s without the three characters of "v3:". They stay valid because t.s is not
  // changed afterwards.
  const std::string_view words = v3_prefix ? std::string_view(t.s).substr(3) : std::string_view(t.s);

  Wiped password;
  // The password is asked for only if the words pass as BIP39; for other phrases and for hex keys
  // it stays empty. An empty entry goes on as "no password", whereas a cancelled one ends the
  // import.
  if (ormek_wallet_phrase::bip39_entropy(words).ok()) {
    out_line("  These are standard recovery words (BIP39). A new-style (v3) wallet can also have a password.");
    std::printf("  Password (typing is hidden \u2014 just press Enter if your wallet has none): ");
    std::fflush(stdout);
    auto typed = read_password();
    if (!typed) return Err(std::string("cancelled \u2014 nothing changed"));
    password.s = std::move(*typed);
  }

  // Gets the full text including any "v3:" prefix, not the shortened view.
  auto found = ormek_wallet_phrase::candidates(t.s, password.s);
  if (!found.ok()) return Err(found.error().to_string());
  std::vector<ormek_wallet_phrase::Candidate>& cands = *found;
  size_t chosen = 0;
  if (cands.size() == 2) {
    out_line("  These words open TWO different wallets, depending on where they were made:");
    // Both registry lookups finish before the list is printed, so each wallet is shown together
    // with its status.
    const WalletHistory h[2] = {has_history(cands[0].secret), has_history(cands[1].secret)};
    for (size_t i = 0; i < 2; ++i) {
      out_line("   [" + std::to_string(i + 1) + "] " + address_of(cands[i].secret) + "  " + label_of(cands[i]) +
               status_of(h[i]));
    }
    // The second is proposed only if the first was never used and the second is in use. With InUse
    // and InUse, or with NoAnswer for either, the default remains 1.
    const int def = h[0] == WalletHistory::NeverUsed && h[1] == WalletHistory::InUse ? 2 : 1;
    const std::string answer = ask("  Which one is yours? 1 or 2 [" + std::to_string(def) + "]: ");
    if (answer == "1" || answer == "2") {
      chosen = answer == "1" ? 0 : 1;
    } else if (answer.empty()) {
      // The default is shown counting from 1 and the index counts from 0: a bare Enter at [2]
      // picks cands[1].
      chosen = size_t(def - 1);
    } else {
      return Err("\"" + answer + "\" is not 1 or 2 \u2014 nothing changed");
    }
  }
  const auto& pick = cands[chosen];
  const std::string wallet = address_of(pick.secret);

  Wiped kept;
  if (pick.kind == ormek_wallet_phrase::Kind::V3) {
    out_line("  These words open new-style (v3) wallet " + wallet);
    if (!password.s.empty()) {
      out_line("  ormek-top keeps the words, never the password \u2014 you will need it again on another device.");
    }
    // The words are stored in canonical form with single spaces behind "v3:", whatever spacing or
    // prefix was typed. The password is not part of the stored text.
    kept.s = "v3:";
    auto lower = ormek_wallet_phrase::canonical_words(words);
    for (size_t i = 0; i < lower.size(); ++i) {
      if (i) kept.s += ' ';
      kept.s += lower[i];
      vesk_core::secure_wipe(lower[i].data(), lower[i].size());
    }
  } else {
    const auto warnings = older_warnings(t.s);
    for (const auto& w : warnings) out_line("  \u26a0 " + w);
    out_line("  This phrase opens wallet " + wallet);
    // Asked only when there was a warning. The answer must be exactly "yes" in lower case; an
    // empty line or the end of the input refuses.
    if (!warnings.empty() && ask("  Type yes to use this wallet anyway: ") != "yes") {
      return Err(std::string("not installed \u2014 nothing changed"));
    }
    kept.s = t.s;
  }

  // Replacing another wallet is asked once more; its key is set aside, never deleted.
  {
    // A missing or unreadable key file becomes an empty text, which fails the test below, so no
    // switch question is asked.
    Wiped old{key_file_text(home).value_or("")};
    std::optional<std::string> old_wallet;
    if (old.s.size() == 64 && is_hex_key(old.s)) {
      if (auto s = derive_secret(old.s); s.ok()) old_wallet = address_of(*s);
    }
    // Importing the wallet that is already installed replaces nothing and goes through without
    // this question.
    if (old_wallet && *old_wallet != wallet) {
      out_line("  It REPLACES this install's wallet " + *old_wallet + " \u2014 that key is kept aside on disk, not deleted,");
      out_line("  and any coins in it stay in it (log in with its old key to move them).");
      if (ask("  Type yes to switch: ") != "yes") return Err(std::string("not switched \u2014 nothing changed"));
    }
  }
  // The one step here that changes the install; its error is passed to the caller unchanged.
  return install_secret_in(home, pick.secret, kept.s);
}

namespace {

// Set to text that is valid UTF-8 (even empty); a value that is not counts as unset.
bool env_text_set(const char* name) {
  const auto v = vesk_core::env_get(name);
  return v && vesk_core::is_valid_utf8(*v);
}

bool path_exists(const std::string& path) {
  std::error_code ec;
  // Looks at the link itself, so a symbolic link whose target is missing still counts as present.
  // The error_code form reports a failed lookup without throwing.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Whether this install already has somewhere for mined coins to go, or nobody to ask.
bool first_run_settled(const std::string& home) {
  // Settings from the environment come first, then files on disk, then a chosen payout address.
  // The console test is last: without a terminal on both input and output nobody could answer the
  // dialog.
  if (env_text_set("ORMEK_MINE_SEED") || env_text_set("ORMEK_MINE_WALLET")) return true;
  if (path_exists(key_path_in(home)) || path_exists(top_core::mine_wallet_path())) return true;
  if (payout::chosen()) return true;
  return !vesk_platform::console::is_terminal(STDIN_FILENO) || !vesk_platform::console::is_terminal(STDOUT_FILENO);
}

}  // namespace

void first_run_choice() {
  const std::string home = top_core::vesk_home();
  // Makes this cheap to call on each start: once a key, a mining address or a payout is in place,
  // the dialog does not appear again.
  if (first_run_settled(home)) return;
  out_line("");
  out_line("  ORMEK wallet \u2014 this install has none yet.");
  out_line("");
  out_line("   [1] I already have a ORMEK wallet (made on " + site_host() + " or in the phone app)");
  out_line("   [2] Make a new wallet (12 words \u2014 the same words also open it on " + site_host() + " and the phone)");
  out_line("   [3] I only mine here \u2014 send my coins to an address I paste (no secret words on this computer)");
  out_line("");
  const std::string choice = ask("  Choose 1, 2 or 3 [2]: ");
  if (choice == "3") {
    const std::string addr = ask("  Paste the address (phone app or " + site_host() + " > Receive): ");
    // An empty paste skips the payout call and lands in the same message as a refused address.
    // Neither one falls through to making a wallet.
    if (!addr.empty() && payout::run_cli(addr)) {
      out_line("  You can change it any time: press P in the dashboard.");
    } else {
      out_line("  No payout address set. You can set it any time: press P in the dashboard.");
    }
    (void)ask("  Press Enter to open the dashboard\u2026 ");
    return;
  }
  // Only "1" imports. A bare Enter, which is the offered default, and any other text make a new
  // wallet.
  auto installed = choice == "1" ? import_interactive(home) : new_wallet(home);
  if (!installed.ok()) {
    // Puts the dialog's earlier lines on screen before the error goes out on stderr.
    std::fflush(stdout);
    err_line("  \u2717 " + installed.error());
    (void)ask("  (a wallet will be made for you; `ormek-top wallet import` switches to yours later) Enter\u2026 ");
    return;
  }
  after_install(*installed);
  (void)ask("  Press Enter to open the dashboard\u2026 ");
}

// Exit codes: 0 for success, 1 when an import or a new wallet fails or is refused, 2 for an
// unknown verb. With no verb it acts as "show"; show and phrase return 0 even when there is no
// wallet.
int run_cli(const std::vector<std::string>& args) {
  const std::string verb = args.empty() ? "show" : args[0];
  const std::string home = top_core::vesk_home();
  std::error_code ec;
  // Tests that the key file is present, not that it can be read, so a damaged key also blocks a
  // plain "new".
  const bool has_key = std::filesystem::exists(std::filesystem::symlink_status(key_path_in(home), ec));
  int code = 0;
  if (verb == "show") {
    verb_show(home);
  } else if (verb == "phrase") {
    verb_phrase(home);
  } else if (verb == "import") {
    auto r = import_interactive(home);
    if (r.ok()) {
      after_install(*r);
    } else {
      err_line("  \u2717 " + r.error());
      code = 1;
    }
  } else if (verb == "new") {
    // The flag is accepted anywhere among the arguments, and without an existing wallet it makes
    // no difference.
    const bool replace = std::find(args.begin(), args.end(), "--replace") != args.end();
    if (has_key && !replace) {
      err_line("  \u2717 this install already has a wallet (`ormek-top wallet show`). `ormek-top wallet new --replace`");
      err_line("    makes a new one and keeps the old key aside; nothing is ever deleted.");
      code = 1;
    } else if (auto r = new_wallet(home); r.ok()) {
      after_install(*r);
    } else {
      err_line("  \u2717 " + r.error());
      code = 1;
    }
  } else {
    err_line("  unknown `wallet " + verb + "` \u2014 use: show | phrase | import | new [--replace] | mine-to [<address> | own]");
    code = 2;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return code;
}

}  // namespace ormek_top::wallet_phrase
