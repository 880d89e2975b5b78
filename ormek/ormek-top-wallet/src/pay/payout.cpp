// The payout address: the paste parser, the payout file and the display forms. The network
// check and the `wallet mine-to` command are in payout_check.cpp.
#include "ormek_top_wallet/payout.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "ormek_oauth/oauth.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "pay/payout_detail.hpp"
#include "vesk_core/atomic_file.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_top::payout {

namespace {

using detail::U32;

constexpr std::string_view kEmpty = "Paste or type a wallet address first.";
constexpr std::string_view kCoinLink =
    "That is a coin link: it holds the coin's secret key. It is not a wallet address, and you should not share it.";
constexpr std::string_view kNoPublicAddress =
    "That code has no public address in it. Mining pays to a public address: copy the 64-character address from "
    "Receive.";
constexpr std::string_view kLinkWithout =
    "That link has no wallet address in it. Copy the 64-character address from Receive in your wallet.";
constexpr std::string_view kCorvane =
    "That is a Corvane (TEV) address. ORMEK is another network: its addresses have no tzo in front. Copy yours from a "
    "ORMEK wallet.";
constexpr std::string_view kWords =
    "Those look like recovery words. They are secret: never paste them here. Mining only needs the address.";
constexpr std::string_view kHex0xSecret =
    "Starts with 0x and has 64 characters: that is usually a secret key, not an address. A ORMEK address has no 0x.";
constexpr std::string_view kEthereum =
    "That is an Ethereum-style address. A ORMEK address is 64 characters (0-9, a-f) without 0x.";
constexpr std::string_view kNotAKey =
    "This is not a wallet address. A character is probably wrong, or it is a secret key. Copy it again from Receive "
    "in your wallet.";

// The payout file is one address and a line feed; a hand-edited file may carry a little
// white space. Anything this large is not an address file and is never read whole.
constexpr std::streamsize kMaxFileBytes = 4096;

// Zero-width characters and direction marks, which can ride along invisibly with copied text.
// is_white covers none of them, so if they stayed they would count toward the 64 characters of an
// address.
bool invisible(char32_t c) { return (c >= 0x200B && c <= 0x200F) || c == 0x2060 || c == 0xFEFF; }

bool quote_like(char32_t c) {
  return c == U'"' || c == U'\'' || c == U'<' || c == U'>' || c == U'`' || c == 0x201C || c == 0x201D;
}

bool is_hex(char32_t c) { return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F'); }

bool all_hex(const U32& s) {
  for (char32_t c : s)
    if (!is_hex(c)) return false;
  return true;
}

// The two bounds keep `b` and `e` from crossing, so a string made up wholly of dropped characters
// comes back empty.
U32 trim_if(U32 s, bool (*drop)(char32_t)) {
  size_t b = 0, e = s.size();
  while (b < e && drop(s[b])) ++b;
  while (e > b && drop(s[e - 1])) --e;
  return s.substr(b, e - b);
}

U32 lower_ascii(U32 s) {
  for (char32_t& c : s)
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
  // Only A to Z change, so the length stays the same and any other character reaches the refusal
  // texts as it was typed.
  return s;
}

bool starts_with(const U32& s, std::string_view ascii) {
  if (s.size() < ascii.size()) return false;
  // The cast through unsigned char matters where plain char is signed: a byte of 0x80 or more
  // would otherwise turn into a huge code point and never match.
  for (size_t i = 0; i < ascii.size(); ++i)
    if (s[i] != static_cast<char32_t>(static_cast<unsigned char>(ascii[i]))) return false;
  return true;
}

bool contains(const U32& s, std::string_view ascii) {
  U32 needle;
  for (char c : ascii) needle.push_back(static_cast<unsigned char>(c));
  return s.find(needle) != U32::npos;
}

std::vector<U32> split_white(const U32& s) {
  std::vector<U32> pieces;
  U32 cur;
  for (char32_t c : s) {
    if (detail::is_white(c)) {
      if (!cur.empty()) pieces.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next piece is
      // collected. Runs of white space add no empty pieces.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) pieces.push_back(std::move(cur));
  return pieces;
}

// Tells recovery words from an address copied in groups. Groups such as "12ab 34cd" are all hex,
// so wordy is 0 and the text goes on to be joined. Some real words are hex too ("add", "face"), so
// half is enough: with 4 such words among 12, wordy is 8 and 16 >= 12 still refuses.
bool words_like(const U32& text) {
  const auto pieces = split_white(text);
  if (pieces.size() < 2) return false;
  size_t wordy = 0;
  for (const auto& p : pieces)
    if (!all_hex(p)) ++wordy;
  return 2 * wordy >= pieces.size();
}

vesk_core::Result<std::string, std::string> refuse(std::string_view text) { return vesk_core::Err(std::string(text)); }

// The last step of every road: the candidate must be exactly 64 hex digits of a key.
vesk_core::Result<std::string, std::string> candidate_check(const U32& c) {
  // Success returns the lower-case form, so the same key typed in either case gives one string.
  // The right shape is not enough: is_wallet_key must accept the 32 bytes as well.
  if (c.size() == 64 && all_hex(c)) {
    const std::string hex = detail::to_utf8(lower_ascii(c));
    if (is_wallet_key(hex)) return hex;
    return refuse(kNotAKey);
  }
  // A wrong character is reported before a wrong length, since it says more about the mistake. The
  // length text is reached only when all characters are hex, which includes an empty candidate
  // ("this is 0").
  for (char32_t ch : c) {
    if (!is_hex(ch))
      return refuse("A ORMEK address has only 0-9 and a-f in it; this has \"" + detail::to_utf8(U32(1, ch)) + "\".");
  }
  return refuse("A ORMEK address is exactly 64 characters; this is " + std::to_string(c.size()) + ".");
}

// A failure that carries no errno is shown as an input/output error, because strerror(0) would
// describe success.
std::string errno_text(int e) { return std::strerror(e != 0 ? e : EIO); }

}  // namespace

namespace detail {

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

U32 from_utf8(std::string_view s) {
  U32 out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length; 0 marks a continuation byte or an
    // invalid lead. For C3 A9 the length is 2, cp starts as 3, and (3 << 6) | 0x29 gives U+00E9.
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    // The length test comes before any continuation byte is read, so a sequence cut off by the end
    // of the input is not read past it.
    bool good = len != 0 && i + len <= s.size();
    for (size_t k = 1; good && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      good = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (good) {
      // Refuses overlong forms, surrogates and values above U+10FFFF. C0 AF would decode to 0x2F,
      // which is below 0x80, so it becomes two replacement characters instead of a slash.
      good = !((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
               (cp >= 0xD800 && cp <= 0xDFFF));
    }
    if (!good) {
      // One replacement character per bad lead byte; the next byte starts afresh.
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The reverse of from_utf8. It does not check for surrogates or values above U+10FFFF; from_utf8
// produces neither.
std::string to_utf8(const U32& s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// A wallet key: a point that decodes and is not of small order (the login library's rule).
bool wallet_point_ok(const std::array<uint8_t, 32>& key) { return ormek_oauth::is_wallet_key(key); }

}  // namespace detail

// Recognises the kinds of text people paste by mistake and refuses each with its own message; what
// remains goes to candidate_check. The order of the tests matters: a coin link also begins with
// "ormek:", so it must be caught before the address link is unpacked.
vesk_core::Result<std::string, std::string> parse_address(std::string_view pasted) {
  U32 t;
  for (char32_t c : detail::from_utf8(pasted))
    if (!invisible(c)) t.push_back(c);
  // White space goes first so that outer quotes are at the ends, and again afterwards for space
  // inside the quotes: ` " ab " ` becomes `ab`.
  t = trim_if(trim_if(trim_if(std::move(t), detail::is_white), quote_like), detail::is_white);
  const U32 l = lower_ascii(t);
  if (t.empty()) return refuse(kEmpty);
  if (starts_with(l, "ormek:coin") || starts_with(l, "ormek://coin") || contains(l, "claim.html#")) return refuse(kCoinLink);
  if (starts_with(l, "ormek1s:")) return refuse(kNoPublicAddress);
  if (starts_with(l, "ormek:")) {
    U32 rest = l.substr(6);
    size_t slash = 0;
    while (slash < rest.size() && rest[slash] == U'/') ++slash;
    rest = rest.substr(slash);
    rest = rest.substr(0, rest.find(U'?'));
    return candidate_check(trim_if(std::move(rest), detail::is_white));
  }
  if (starts_with(l, "http://") || starts_with(l, "https://") || starts_with(l, "localhost")) {
    size_t begin = 0;
    while (begin <= l.size()) {
      size_t end = l.find_first_of(U"?&#", begin);
      if (end == U32::npos) end = l.size();
      const U32 piece = l.substr(begin, end - begin);
      for (std::string_view key : {"addr=", "wallet="}) {
        if (starts_with(piece, key)) return candidate_check(trim_if(piece.substr(key.size()), detail::is_white));
      }
      begin = end + 1;
    }
    return refuse(kLinkWithout);
  }
  if (starts_with(l, "tzo")) return refuse(kCorvane);
  if (words_like(t)) return refuse(kWords);
  if (starts_with(l, "0x")) {
    // 66 is the two characters of "0x" plus 64 hex digits.
    if (l.size() == 66 && all_hex(l.substr(2))) return refuse(kHex0xSecret);
    return refuse(kEthereum);
  }
  // An address broken over lines or copied in groups is put back together here. The two link forms
  // above only trim the ends.
  U32 joined;
  for (char32_t c : l)
    if (!detail::is_white(c)) joined.push_back(c);
  return candidate_check(joined);
}

bool is_wallet_key(std::string_view hex64) {
  auto bytes = top_core::hex_to_32(hex64);
  return bytes && detail::wallet_point_ok(*bytes);
}

bool looks_like_words(std::string_view text) { return words_like(detail::from_utf8(text)); }

std::string payout_path(std::string_view home) { return std::string(home) + "/.vesk/ormek-mine-payout"; }

std::optional<std::string> load_in(std::string_view home) {
  std::ifstream in(payout_path(home), std::ios::binary);
  if (!in) return std::nullopt;
  // One byte more than the limit is requested, so a file of exactly 4096 bytes can be told from a
  // larger one.
  std::string content(static_cast<size_t>(kMaxFileBytes) + 1, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  // A short read sets eofbit and failbit, which is the normal case here, so only bad() counts as a
  // failure.
  if (in.bad() || in.gcount() > kMaxFileBytes) return std::nullopt;
  content.resize(static_cast<size_t>(in.gcount()));
  // Trimming and lower-casing are the parser's first steps already.
  auto parsed = parse_address(content);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

// Parses the text again whatever the caller did before, so only a normalised address reaches the
// file. The directory must exist before the temporary is written beside the target.
vesk_core::Result<void, std::string> save_in(std::string_view home, std::string_view pasted) {
  auto parsed = parse_address(pasted);
  if (!parsed.ok()) return vesk_core::Err(std::move(parsed).error());
  const std::string address = std::move(parsed).value();
  const std::string dir = std::string(home) + "/.vesk";
  if (auto made = vesk_core::create_private_dir(dir); !made.ok())
    return vesk_core::Err("cannot create " + std::string(home) + "/.vesk: " + errno_text(made.error().errno_value));
  const std::string path = payout_path(home);
  const std::string tmp = path + ".new";
  vesk_core::AtomicWrite how;
  how.tmp = tmp;
  how.exclusive = true;  // a planted file or link at the temporary's name is never written through
  if (auto w = vesk_core::write_file_atomic(path, address + "\n", how); !w.ok()) {
    const bool at_rename = w.error().message.rfind("rename", 0) == 0;
    return vesk_core::Err((at_rename ? "cannot move " + tmp + " into place: " : "cannot write " + tmp + ": ") +
                          errno_text(w.error().errno_value));
  }
  // load_in gives nullopt for a missing or unreadable file, and that compares unequal to the
  // address too.
  if (load_in(home) != address) return vesk_core::Err(path + " does not read back as the address just written");
  return {};
}

// True means a file was removed, false that there was none to remove; other failures are errors.
vesk_core::Result<bool, std::string> clear_in(std::string_view home) {
  const std::string path = payout_path(home);
  std::error_code ec;
  if (std::filesystem::remove(path, ec)) return true;
  if (!ec || ec == std::errc::no_such_file_or_directory) return false;
  return vesk_core::Err("cannot remove " + path + ": " + ec.message());
}

std::optional<std::string> chosen() { return load_in(top_core::vesk_home()); }

// A payout file that is missing, too large or does not parse counts as no choice, so mining falls
// back to this computer's own wallet.
std::string mining_wallet() {
  if (auto c = chosen()) return *c;
  return top_core::miner_wallet();
}

}  // namespace ormek_top::payout
