// Masking speed: pseudonymize over a 4 MiB mixed text, side by side with RE2 scanning the
// same text for the seven kinds of finding as one alternation (FindAndConsume). The text:
// prose with hex values, addresses, e-mails, IPv4 addresses, phone numbers, home paths,
// tokens and runs of twelve phrase words, from a fixed seed.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_veil/veil.hpp"

namespace {

constexpr size_t kCorpusBytes = 4u << 20;

// Mixes in capitals, punctuation and words of two letters. These break up the runs of lowercase
// words of three to eight letters that the phrase rule looks for, so most prose is scanned without
// a match.
const std::vector<std::string_view>& prose_words() {
  static const std::vector<std::string_view> w = {
      "the",   "node",   "block",  "height", "was",    "stuck",  "after", "restart", "and",    "my",
      "miner", "showed", "zero",   "shares", "for",    "an",     "hour",  "while",   "peers",  "kept",
      "sync",  "at",     "slot",   "which",  "seems",  "odd",    "given", "that",    "config", "said",
      "Where", "does",   "ledger", "store",  "notes?", "Thanks", "again", "(see",    "log).",  "1,024"};
  return w;
}
// All are lowercase and three to eight letters long, so any twelve in a row fit the phrase branch
// of the RE2 pattern.
const std::vector<std::string_view>& phrase_words() {
  static const std::vector<std::string_view> w = {"abandon", "ability", "able",     "about",  "above",  "absent",
                                                  "absorb",  "abstract", "absurd",  "abuse",  "access", "accident",
                                                  "zoo",     "wrist",    "voyage",  "token",  "sample", "ribbon"};
  return w;
}

std::string hex(std::mt19937_64& rng, size_t n) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += d[rng() % 16];
  return s;
}

std::string make_corpus() {
  // The fixed seed gives both benchmarks, and repeated runs of one build, the same text to scan.
  std::mt19937_64 rng(20261230);
  std::string out;
  // The loop stops only after the target is passed. The longest piece, twelve words of eight
  // letters with spaces, is 107 bytes, so the extra 256 prevent a reallocation at the end.
  out.reserve(kCorpusBytes + 256);
  const auto& prose = prose_words();
  const auto& phrase = phrase_words();
  while (out.size() < kCorpusBytes) {
    // One draw chooses the kind of piece, so the thresholds are percentages of pieces, not of
    // bytes: 80 prose, 17 shaped like findings and 3 plain numbers.
    const uint64_t pick = rng() % 100;
    if (pick < 80) {
      out += prose[rng() % prose.size()];
    } else if (pick < 83) {
      out += hex(rng, 64);
    } else if (pick < 84) {
      out += "seed: " + hex(rng, 64);
    } else if (pick < 86) {
      out += "tzo" + hex(rng, 64);
    } else if (pick < 88) {
      out += "0x" + hex(rng, 40);
    } else if (pick < 90) {
      out += "user" + std::to_string(rng() % 1000) + "@mail.example.org";
    } else if (pick < 92) {
      out += std::to_string(10 + rng() % 200) + "." + std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) +
             "." + std::to_string(rng() % 256);
    } else if (pick < 93) {
      out += "+44 20 7946 " + std::to_string(1000 + rng() % 9000);
    } else if (pick < 95) {
      out += "/home/ann/.vesk/logs/node-" + std::to_string(rng() % 100) + ".log";
    } else if (pick < 96) {
      // 36 characters after the prefix, well over the 16 that the token branch requires.
      out += "ghp_" + hex(rng, 36);
    } else if (pick < 97) {
      for (int i = 0; i < 12; ++i) {
        if (i) out += ' ';
        out += phrase[rng() % phrase.size()];
      }
    } else {
      // At most five digits, which no branch of the RE2 pattern matches by itself.
      out += std::to_string(rng() % 100000);
    }
    out += (rng() % 12 == 0) ? ".\n" : " ";
  }
  return out;
}

// Built on the first call. Both benchmarks fetch it before their timed loop, so generating the
// text is not measured.
const std::string& corpus() {
  static const std::string c = make_corpus();
  return c;
}

// The seven kinds as one alternation: phrase-shaped word runs, hex values and addresses,
// service tokens, e-mail, IPv4, phone numbers, home paths.
const RE2& seven_rules() {
  // Compiled once and kept. The outer parentheses are the only capturing group, because
  // FindAndConsume fills its argument from the first group; the inner groups must stay
  // non-capturing. The phrase branch needs eleven or more words with separators and then a final
  // word, so twelve at least.
  static const RE2 re(
      "((?:[a-z]{3,8}[\\s,;:\"'\\[\\]{}]+){11,}[a-z]{3,8}"
      "|0[xX][0-9a-fA-F]{40}|tzo[0-9a-fA-F]{64}|[0-9a-fA-F]{64,}"
      "|(?:sk-|sk_live_|sk_test_|rk_live_|ghp_|gho_|ghs_|ghu_|github_pat_|glpat-|xoxb-|xoxp-|xapp-|AKIA|AIza)"
      "[A-Za-z0-9_\\-]{16,}"
      "|[A-Za-z0-9._%+\\-]+@[A-Za-z0-9\\-]+(?:\\.[A-Za-z0-9\\-]+)+"
      "|\\b(?:\\d{1,3}\\.){3}\\d{1,3}\\b"
      "|\\+\\d[\\d \\-]{6,}\\d"
      "|(?:/home/|/Users/|~/)[^\\s]+)");
  return re;
}

void BM_Pseudonymize(benchmark::State& state) {
  const std::string& text = corpus();
  size_t replaced = 0;
  for (auto _ : state) {
    // A new map for each pass, so no pass starts with entries left by the one before. Creating it
    // is part of the measured time.
    ormek_veil::VeilMap map;
    auto m = ormek_veil::pseudonymize(text, map);
    replaced = m.replaced.size();
    benchmark::DoNotOptimize(m.text.data());
  }
  // The count from the last pass. Set beside the RE2 count, it shows whether the two speeds come
  // from a similar number of findings.
  state.counters["spans"] = static_cast<double>(replaced);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Pseudonymize)->Unit(benchmark::kMillisecond);

void BM_Re2SevenRules(benchmark::State& state) {
  const std::string& text = corpus();
  const RE2& re = seven_rules();
  size_t found = 0;
  for (auto _ : state) {
    // Must be reset for each pass: FindAndConsume moves input past every match, so a reused one
    // would leave later passes almost nothing to scan.
    re2::StringPiece input(text);
    re2::StringPiece match;
    // Reset as well, so the counter reports one pass and not the sum over all iterations.
    found = 0;
    while (RE2::FindAndConsume(&input, re, &match)) ++found;
    benchmark::DoNotOptimize(found);
  }
  state.counters["spans"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Re2SevenRules)->Unit(benchmark::kMillisecond);

}  // namespace

// Expands to main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
