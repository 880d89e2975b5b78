#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ormek_veil/veil.hpp"
#include "ormek_wallet_phrase/wallet_phrase.hpp"

namespace {

using ormek_veil::Kind;
using ormek_veil::scan;
using ormek_veil::Span;

const std::vector<std::string> WORDS = {"abandon", "ability", "able",   "about",  "above", "absent",
                                        "absorb",  "abstract", "absurd", "abuse", "access", "accident",
                                        "account", "accuse",  "achieve", "acid",  "acoustic", "acquire",
                                        "across",  "act",     "action",  "actor", "actress", "actual"};

std::string join_words(size_t n, std::string_view sep, std::string_view open = "", std::string_view close = "") {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += sep;
    s += open;
    s += WORDS[i];
    s += close;
  }
  return s;
}

std::string rep(std::string_view unit, size_t n) {
  std::string s;
  while (n--) s += unit;
  return s;
}

const std::string H64 = rep("a1", 32);
const std::string H40 = rep("b2", 20);
const std::string JWT = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abcdefghij";

struct Case {
  std::string name;
  std::string text;
  std::vector<std::pair<std::string, Kind>> expect;  // (span text, kind)
};

std::vector<std::pair<std::string, Kind>> found(const std::string& text) {
  std::vector<std::pair<std::string, Kind>> out;
  for (const Span& s : scan(text)) out.emplace_back(text.substr(s.start, s.end - s.start), s.kind);
  return out;
}

TEST(Scan, Table) {
  const std::string twelve = join_words(12, " ");
  std::string numbered, per_line;
  for (size_t i = 0; i < 12; ++i) {
    numbered += std::to_string(i + 1) + ". " + WORDS[i] + " ";
    per_line += WORDS[i] + "\n";
  }
  numbered.pop_back();
  per_line.pop_back();
  std::string upper = twelve;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string json_array = "[" + join_words(12, ",", "\"", "\"") + "]";
  const std::string json_spaced = "[ " + join_words(12, ", ", "\"", "\"") + " ]";
  std::string broken = join_words(6, " ") + " zzzq " + join_words(12, " ").substr(join_words(6, " ").size() + 1);

  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"twelve words", "my words: " + twelve + ".", {{twelve, Kind::MNEMONIC}}},
      {"eleven words", join_words(11, " "), {}},
      {"twenty-four words", join_words(24, " "), {{join_words(24, " "), Kind::MNEMONIC}}},
      {"numbered list", numbered, {{numbered.substr(3), Kind::MNEMONIC}}},
      {"one per line", per_line, {{per_line, Kind::MNEMONIC}}},
      {"upper case", upper, {{upper, Kind::MNEMONIC}}},
      {"foreign word splits", broken, {}},
      // Seeds never leave in any pasted shape: JSON arrays, ";" lists, quotes, brackets.
      {"json array", json_array, {{json_array.substr(2, json_array.size() - 4), Kind::MNEMONIC}}},
      {"json array spaced", json_spaced, {{json_spaced.substr(3, json_spaced.size() - 6), Kind::MNEMONIC}}},
      {"semicolons", join_words(12, ";"), {{join_words(12, ";"), Kind::MNEMONIC}}},
      {"colons and quotes", join_words(12, "':'"), {{join_words(12, "':'"), Kind::MNEMONIC}}},
      {"braces", "{" + join_words(12, "}{") + "}", {{join_words(12, "}{"), Kind::MNEMONIC}}},
      {"slash breaks", join_words(12, "/"), {}},
      {"non-ascii breaks", join_words(12, "\xC2\xA0"), {}},
      {"private key", "private key: " + H64, {{H64, Kind::SECRET}}},
      {"plain hash", "the block hash " + H64 + " is fine", {{H64, Kind::HEX}}},
      {"decimal 64", rep("12345678", 8), {{rep("12345678", 8), Kind::HEX}}},
      {"0x 64", "id 0x" + H64, {{"0x" + H64, Kind::HEX}}},
      {"0x 64 secret", "my seed is 0x" + H64, {{"0x" + H64, Kind::SECRET}}},
      {"0x 40 evm", "to 0x" + H40 + ".", {{"0x" + H40, Kind::EVM}}},
      {"0X 40 evm", "to 0X" + H40 + ".", {{"0X" + H40, Kind::EVM}}},
      {"0X 64", "0X" + H64, {{"0X" + H64, Kind::HEX}}},
      {"40 without 0x", H40, {}},
      {"63 digits", H64.substr(1), {}},
      {"65 digits", H64 + "0", {}},
      {"tzo at start", "tzo" + H64, {{"tzo" + H64, Kind::TZO}}},
      {"tzo after space", "pay tzo" + H64, {{"tzo" + H64, Kind::TZO}}},
      {"tzo glued", "xtzo" + H64, {{H64, Kind::HEX}}},
      {"0x glued", "a0x" + H64, {{H64, Kind::HEX}}},
      {"hex then letter", H64 + "g", {}},
      {"hex then dash", H64 + "-", {}},
      {"hex then underscore", H64 + "_x", {}},
      {"hex then dot", H64 + ".", {{H64, Kind::HEX}}},
      {"hex then space", H64 + " ok", {{H64, Kind::HEX}}},
      {"100 after seed", "seed: " + rep("c3", 50), {{rep("c3", 50), Kind::SECRET}}},
      {"128 plain is hex", "blob " + rep("d4", 64), {{rep("d4", 64), Kind::HEX}}},
      {"96 with 0x", "0x" + rep("e5", 48), {{rep("e5", 48), Kind::HEX}}},
      {"95 digits", rep("e5", 47) + "e", {}},
      {"passwords plural", "passwords " + H64, {{H64, Kind::SECRET}}},
      {"task colon", "task: " + H64, {{H64, Kind::SECRET}}},
      {"secret word too far", "password" + std::string(40, ' ') + H64, {{H64, Kind::HEX}}},
      {"secret word at edge", "password" + std::string(32, ' ') + H64, {{H64, Kind::SECRET}}},
      {"token 15", "sk-" + rep("a", 15), {}},
      {"token 16", "key sk-" + rep("a", 16), {{"sk-" + rep("a", 16), Kind::TOKEN}}},
      {"token glued", "xsk-" + rep("a", 16), {}},
      {"github pat", "github_pat_" + rep("Ab1_", 5), {{"github_pat_" + rep("Ab1_", 5), Kind::TOKEN}}},
      {"aws", "AKIA" + rep("Q", 16), {{"AKIA" + rep("Q", 16), Kind::TOKEN}}},
      {"aws lower case", "akia" + rep("Q", 16), {}},
      {"jwt", "bearer " + JWT, {{JWT, Kind::TOKEN}}},
      {"jwt one dot", "eyJhbGciOiJIUzI1NiJ9eyJzdWIiOiIxIn0.abcdefghij", {}},
      {"jwt three dots", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.abcdefghij.k", {}},
      {"jwt short", "eyJhbGciOi.eyJzdWIi.abcdef", {}},
      {"email sentence end", "write to ann.lee@mail.example.org.", {{"ann.lee@mail.example.org", Kind::EMAIL}}},
      {"email one-letter tld", "a@example.c", {}},
      {"email dot domain", "a@.com", {}},
      {"email at first byte", "@example.com", {}},
      {"email token local", "sk-" + rep("a", 16) + "@x.com", {{"sk-" + rep("a", 16) + "@x.com", Kind::EMAIL}}},
      {"ip", "host 10.0.0.1 up", {{"10.0.0.1", Kind::IP}}},
      {"ip loopback", "127.0.0.1", {}},
      {"ip zero", "0.0.0.0", {}},
      {"ip 256", "10.0.0.256", {}},
      {"ip five groups", "1.2.3.4.5", {}},
      {"ip three groups", "1.2.3", {}},
      {"ip glued", "v1.2.3.4", {}},
      {"ip sentence end", "at 1.2.3.4.", {{"1.2.3.4", Kind::IP}}},
      {"ip four digits", "1.2.3.1234", {}},
      {"phone 8", "call +1 234-5678 now", {{"+1 234-5678", Kind::PHONE}}},
      {"phone 7", "+1 234-567", {}},
      {"phone 16", "+1234567890123456", {}},
      {"phone trailing space", "+49 30 1234 5678 ", {{"+49 30 1234 5678", Kind::PHONE}}},
      {"phone letter after", "+12345678a", {}},
      {"phone letter before", "a+12345678", {}},
      {"home path", "see (/home/ann/notes.txt)", {{"/home/ann/notes.txt", Kind::PATH}}},
      {"windows path", "at C:\\Users\\ann\\x.doc, ok", {{"C:\\Users\\ann\\x.doc", Kind::PATH}}},
      {"non-ascii in path", "/Users/j\xC3\xB6rg/a b", {{"/Users/j\xC3\xB6rg/a", Kind::PATH}}},
      {"lower users", "/users/ann/x", {}},
      {"path after colon", "x:/home/ann/x", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.text), c.expect) << c.name;
}

TEST(Scan, OwnSeedAnyCaseIsSecret) {
  const std::string seed = rep("ab", 32);
  const std::string upper = rep("AB", 32);
  const std::vector<std::string_view> own = {seed};
  struct OwnCase {
    std::string text;
    std::string span;
  };
  const std::vector<OwnCase> cases = {
      {"hash " + upper + " ok", upper},            // HEX without the seed rule
      {"0x" + seed, "0x" + seed},                   // the 0x span is swallowed whole
      {"tzo" + seed, "tzo" + seed},                 // even the address form is a secret
      {"a" + seed + "b", seed},                     // glued, no finding of its own
      {"x" + rep("cd", 20) + seed, seed},           // inside a longer run
  };
  for (const auto& c : cases) {
    const auto spans = scan(c.text, own);
    ASSERT_EQ(spans.size(), 1u) << c.text;
    EXPECT_EQ(spans[0].kind, Kind::SECRET) << c.text;
    EXPECT_EQ(c.text.substr(spans[0].start, spans[0].end - spans[0].start), c.span) << c.text;
  }
  // Other findings beside it are kept.
  const std::string text = "a@example.com " + seed;
  const auto spans = scan(text, own);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].kind, Kind::EMAIL);
  EXPECT_EQ(spans[1].kind, Kind::SECRET);
}

TEST(Scan, OverlapsLongestFirstThenDisjoint) {
  // A path that holds an e-mail address: both start elsewhere; the earlier one is kept.
  const std::string text = "/home/ann/a@example.com and 10.0.0.1";
  const auto spans = scan(text);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0], (Span{0, 23, Kind::PATH}));
  EXPECT_EQ(spans[1].kind, Kind::IP);
}

TEST(Scan, SecretWordWindowStartsOnCharacter) {
  // "seed" sits partly before the 40-byte window; a two-byte character straddles its edge.
  const std::string text = "seed\xC3\xA9" + std::string(38, ' ') + "X";
  EXPECT_FALSE(ormek_veil::preceded_by_secret_word(text, text.size() - 1));
  const std::string near = "seed" + std::string(36, ' ') + "X";
  EXPECT_TRUE(ormek_veil::preceded_by_secret_word(near, near.size() - 1));
  EXPECT_FALSE(ormek_veil::preceded_by_secret_word("", 0));
  // Broken text: a long run of continuation bytes before the window.
  const std::string broken = "seed" + std::string(60, '\x80') + std::string(64, 'a');
  EXPECT_FALSE(ormek_veil::preceded_by_secret_word(broken, broken.size() - 64));
  EXPECT_EQ(scan(broken).size(), 1u);
  EXPECT_TRUE(ormek_veil::preceded_by_secret_word("PassWord", 99));
}

TEST(Scan, TokenPrefixLengths) {
  const size_t lengths[] = {3, 8, 8, 8, 4, 4, 4, 4, 11, 6, 5, 5, 5, 4, 4};
  ASSERT_EQ(std::size(ormek_veil::TOKEN_PREFIXES), std::size(lengths));
  for (size_t i = 0; i < std::size(lengths); ++i) {
    const std::string_view p = ormek_veil::TOKEN_PREFIXES[i];
    EXPECT_EQ(p.size(), lengths[i]) << p;
    for (size_t j = 0; j < std::size(lengths); ++j) {
      if (i != j) {
        EXPECT_FALSE(ormek_veil::TOKEN_PREFIXES[j].starts_with(p)) << p;
      }
    }
    const std::string tok = std::string(p) + rep("Z", 16);
    EXPECT_EQ(found(tok), (std::vector<std::pair<std::string, Kind>>{{tok, Kind::TOKEN}})) << p;
  }
}

TEST(Scan, KindNames) {
  const char* names[] = {"MNEMONIC", "SECRET", "HEX", "TZO", "EVM", "TOKEN", "EMAIL", "IP", "PHONE", "PATH"};
  for (size_t i = 0; i < ormek_veil::KIND_COUNT; ++i) EXPECT_EQ(ormek_veil::kind_name(static_cast<Kind>(i)), names[i]);
}

TEST(Scan, WordSetFirstUseFromSixteenThreads) {
  const std::string text = join_words(12, " ");
  std::vector<std::thread> threads;
  std::vector<int> ok(16, 0);
  for (size_t t = 0; t < ok.size(); ++t) {
    threads.emplace_back([&, t] {
      const auto spans = scan(text);
      ok[t] = spans.size() == 1 && spans[0].kind == Kind::MNEMONIC && spans[0].end == text.size();
    });
  }
  for (auto& th : threads) th.join();
  for (int v : ok) EXPECT_EQ(v, 1);
}

// Every word a wallet's phrase can hold, from the English list and from the list new
// phrases are drawn from (read here from its file, apart from the library's copy), makes
// twelve-word runs a phrase: a phrase with one of the chain's own words ("umbra", "flora")
// or a long one ("singularity") once went out as plain words.
TEST(Scan, EveryWalletWordMakesAPhrase) {
  std::ifstream in(ORMEK_SOURCE_DIR "/ormek/ormek-wallet-phrase/data/wordlist.json", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  const boost::json::value list = boost::json::parse(text);
  ASSERT_EQ(list.as_array().size(), 2159u);
  EXPECT_EQ(ormek_wallet_phrase::ormek_wordlist_json(), text);
  std::vector<std::string> words;
  for (const auto& w : list.as_array()) words.emplace_back(w.as_string());
  for (std::string_view w : ormek_wallet_phrase::english_words())
    if (!w.empty()) words.emplace_back(w);
  ASSERT_GT(words.size(), 4000u);
  for (const std::string& w : words) {
    std::string run = w;
    for (int i = 1; i < 12; ++i) run += " " + w;
    const auto spans = scan(run);
    ASSERT_EQ(spans.size(), 1u) << w;
    EXPECT_EQ(spans[0].kind, Kind::MNEMONIC) << w;
    EXPECT_EQ(spans[0].end - spans[0].start, run.size()) << w;
  }
}

}  // namespace
