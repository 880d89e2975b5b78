#include "ormek_veil/rewrite.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

namespace rw = ormek_veil::rewrite;
using Names = std::vector<std::string>;

TEST(PickRewriter, PreferenceOverrideAndFallback) {
  struct Case {
    Names installed;
    std::optional<std::string_view> override_name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{}, "  qwen3:4b \t", "qwen3:4b"},
      {{"llama3.2:3b"}, "   ", "llama3.2:3b"},
      {{"llama3.2:3b", "qwen3:0.6b-q8_0"}, std::nullopt, "qwen3:0.6b-q8_0"},
      {{"gpt-oss:120b", "qwen3:8b"}, std::nullopt, "qwen3:8b"},
      {{"gpt-oss:120b", "qwen3.5:9b"}, std::nullopt, "gpt-oss:120b"},
      {{"qwen3:1.7bx", "qwen3:4b"}, std::nullopt, "qwen3:4b"},
      {{"qwen3:1.7bx"}, std::nullopt, "qwen3:1.7bx"},
      {{"qwen3:8b", "qwen3:1.7b-q4_K_M", "qwen3:1.7b"}, std::nullopt, "qwen3:1.7b-q4_K_M"},
      {{}, std::nullopt, std::nullopt},
      {{}, "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rw::pick_rewriter(c.installed, c.override_name), c.want);
}

TEST(RewritePrompt, ContextBlockLastSixAndCharacterCut) {
  EXPECT_EQ(rw::rewrite_prompt({{"system", "s1"}, {"system", "s2"}}, "What is a nullifier?"),
            "Latest request:\nWhat is a nullifier?");

  rw::History eight;
  for (int i = 1; i <= 8; ++i) eight.emplace_back(i % 2 ? "user" : "assistant", "m" + std::to_string(i));
  eight.emplace_back("system", "ignored");
  EXPECT_EQ(rw::rewrite_prompt(eight, "q"),
            "Conversation so far (private context, do not repeat personal details):\n"
            "user: m3\nassistant: m4\nuser: m5\nassistant: m6\nuser: m7\nassistant: m8\n\n"
            "Latest request:\nq");

  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += "é";  // two bytes each
  const std::string out = rw::rewrite_prompt({{"user", long_text}}, "q");
  std::string want600;
  for (int i = 0; i < 600; ++i) want600 += "é";
  EXPECT_NE(out.find("user: " + want600 + "\n\n"), std::string::npos);
  EXPECT_EQ(out.find("user: " + want600 + "é"), std::string::npos);
}

TEST(CleanRewrite, CleansOrRefuses) {
  const std::string req = "How can my node be reset?";
  struct Case {
    std::string answer;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"<think>plan</think>Rewritten question: “How do I reset a node?”", "How do I reset a node?"},
      {"  Rewritten question: Question: \"\"What is a block?”  ", "What is a block?"},
      {"<think>a</think>What <think>b</think>is a block?", "What is a block?"},
      {"   <think>never closed, all reasoning", std::nullopt},
      {"What is a block? <think>tail", "What is a block?"},
      {"\"“”\"", std::nullopt},
      {"", std::nullopt},
      {"Sorry, I can not help.", std::nullopt},
      {"SORRY no", std::nullopt},
      {"I cannot do that", std::nullopt},
      {"i CANNOT do that", std::nullopt},
      {"I can't do that", std::nullopt},
      {"I can’t do that", "I can’t do that"},
      {"Here is the rewritten question: what is a block?", std::nullopt},
      {"A self-contained question: what is a block?", std::nullopt},
      {"Here's a block question?", std::nullopt},
      {"Let's see: what is a block?", std::nullopt},
      {"What does THE USER mean by blocks?", std::nullopt},
      {"Which node rewrites blocks from the origin?", "Which node rewrites blocks from the origin?"},
  };
  for (const auto& c : cases) EXPECT_EQ(rw::clean_rewrite(c.answer, req), c.want) << c.answer;
}

TEST(CleanRewrite, LengthLimitInCharacters) {
  const std::string req100(100, 'r');
  const std::string req200(200, 'r');
  std::string a600;
  for (int i = 0; i < 600; ++i) a600 += "ж";  // characters, not bytes
  EXPECT_EQ(rw::clean_rewrite(a600, req100), a600);
  EXPECT_EQ(rw::clean_rewrite(a600 + "ж", req100), std::nullopt);
  EXPECT_EQ(rw::clean_rewrite(std::string(800, 'a'), req200), std::string(800, 'a'));
  EXPECT_EQ(rw::clean_rewrite(std::string(801, 'a'), req200), std::nullopt);
}

TEST(CleanRewrite, CopyOfSixRequestWords) {
  const std::string req = "Yesterday my cousin Ilvara lost all her coins, why?";
  // Six consecutive request words, letter case and end punctuation aside.
  EXPECT_EQ(rw::clean_rewrite("Why: MY cousin Ilvara, lost all her coins?", req), std::nullopt);
  // Five of them pass.
  EXPECT_EQ(rw::clean_rewrite("Why would my cousin Ilvara lost all coins?", req),
            "Why would my cousin Ilvara lost all coins?");
  // A request of five words never refuses by copying.
  EXPECT_EQ(rw::clean_rewrite("why did my node stop", "Why did my node stop?"), "why did my node stop");
}

TEST(ProperNouns, SentenceStartsCapitalsAndShapes) {
  EXPECT_EQ(rw::proper_nouns("Yesterday Ilvara met Tobin in Varsa. Then Kelmo called HTTP."),
            (Names{"Ilvara", "Tobin", "Varsa", "Kelmo"}));
  EXPECT_EQ(rw::proper_nouns("so Al and R2D2 met O'Brien, iPhone, Tobin and Tobin."), (Names{"Tobin"}));
  // "Varsa.)" does not end a sentence, "Varsa." does; ":" does too.
  EXPECT_EQ(rw::proper_nouns("in (Varsa.) Orvan then: Kelmo"), (Names{"Varsa", "Orvan"}));
  // Capitals outside ASCII count.
  EXPECT_EQ(rw::proper_nouns("we met Ångström and Ölvir"), (Names{"Ångström", "Ölvir"}));
  EXPECT_EQ(rw::proper_nouns(""), Names{});
}

TEST(ScrubCarriedNames, ReplacesEveryOccurrenceCountsNames) {
  EXPECT_EQ(rw::scrub_carried_names("Ilvara asked Ilvara's friend", "Yesterday Ilvara called"),
            (std::pair<std::string, size_t>{"[NAME] asked [NAME]'s friend", 1}));
  EXPECT_EQ(rw::scrub_carried_names("Is Orvanish near Tobin?", "so Orvan and Tobin and Kelmo"),
            (std::pair<std::string, size_t>{"Is [NAME]ish near [NAME]?", 2}));
  EXPECT_EQ(rw::scrub_carried_names("nothing here", "so Orvan"), (std::pair<std::string, size_t>{"nothing here", 0}));
}

}  // namespace
