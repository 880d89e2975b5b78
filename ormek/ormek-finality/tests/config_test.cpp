/*
 * Checks how the committee, the signing seed and the checkpoint interval are read from text and
 * from the environment. Tests that touch the environment hold an Env, because the variables and
 * the remembered seed belong to the whole process and would otherwise leak into the next test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "ormek_finality/config.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_finality::observer::env_config {
namespace {

// RFC 8032 section 7.1, test 1.
constexpr const char* kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The public key of kSeed, in lower case because it is compared with encoded text.
constexpr const char* kPk = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// Well formed as a committee entry but not the key of kSeed, so a committee of this entry alone
// does not contain the signer.
const std::string kOther(64, 'a');

struct Env {
  Env() { clear(); }
  ~Env() { clear(); }
  static void clear() {
    unsetenv("ORMEK_FINALITY_COMMITTEE");
    unsetenv("ORMEK_FINALITY_SIGN_SEED");
    unsetenv("ORMEK_FINALITY_CHECKPOINT_INTERVAL");
    // Unsetting the variable is not enough, since a seed once read is remembered in the process.
    forget_committee_seed();
  }
  void set(const char* k, const std::string& v) { setenv(k, v.c_str(), 1); }
};

TEST(CommitteeConfig, ParseCommittee) {
  // Blank entries are skipped, so a list of separators counts as no committee and not as a bad
  // key.
  EXPECT_EQ(parse_committee(" , ,\t,").error().kind, ConfigError::Kind::Disabled);
  EXPECT_EQ(parse_committee("").error().kind, ConfigError::Kind::Disabled);
  std::string upper = kPk;
  for (auto& c : upper) c = char(toupper(c));
  // Letter case and surrounding blanks do not matter, and the no-break space at the end is trimmed
  // too.
  auto two = parse_committee("  " + std::string(kPk) + " ,  " + upper + "\u00a0");
  ASSERT_TRUE(two.ok());
  ASSERT_EQ(two->size(), 2u);  // the same key twice is two entries
  EXPECT_EQ((*two)[0], (*two)[1]);
  EXPECT_EQ((*two)[0].validator_id, (*two)[0].public_key);
  EXPECT_EQ((*two)[0].validator_id[0], 0xd7);
  struct Bad { std::string entry; };
  // One digit short, one too many, and the right length with a wrong letter. The valid entry
  // behind each shows that one bad entry fails the whole list, and the error carries the trimmed
  // text.
  for (const Bad& b : {Bad{std::string(63, 'a')}, Bad{std::string(65, 'a')}, Bad{std::string(63, 'a') + "g"}}) {
    auto r = parse_committee(" " + b.entry + " ," + kPk);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ConfigError::Kind::BadCommitteeKey);
    EXPECT_EQ(r.error().entry, b.entry);
    EXPECT_EQ(r.error().debug(), "BadCommitteeKey(\"" + b.entry + "\")");
  }
}

TEST(CommitteeConfig, SeedRules) {
  auto committee = *parse_committee(kPk);
  auto key = parse_seed(std::string("  ") + kSeed + "\n", committee);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->public_key, committee[0].validator_id);
  EXPECT_EQ(parse_seed("zz", committee).error().kind, ConfigError::Kind::BadSeed);
  auto other = *parse_committee(kOther);
  EXPECT_EQ(parse_seed(kSeed, other).error().debug(), "SeedNotInCommittee");
}

TEST(CommitteeConfig, FromEnv) {
  Env env;
  EXPECT_EQ(from_env().error().debug(), "Disabled");
  env.set("ORMEK_FINALITY_SIGN_SEED", "not even hex");
  EXPECT_EQ(from_env().error().kind, ConfigError::Kind::Disabled);  // seed not examined
  env.set("ORMEK_FINALITY_COMMITTEE", std::string(kPk) + "," + kOther);
  // A blank seed counts as none: the configuration is valid but has no signing key.
  env.set("ORMEK_FINALITY_SIGN_SEED", "  \t ");
  auto cfg = from_env();
  ASSERT_TRUE(cfg.ok());
  EXPECT_FALSE(cfg->signing_key);
  EXPECT_EQ(cfg->committee.size(), 2u);
  EXPECT_EQ(cfg->checkpoint_interval, 32u);
  EXPECT_EQ(cfg->retention_window, 4096u);
  EXPECT_EQ(cfg->max_retained_votes, 65536u);
  env.set("ORMEK_FINALITY_SIGN_SEED", kSeed);
  ASSERT_TRUE(from_env()->signing_key);
  // The seed read by the call before is still held, and it is checked against the new committee.
  env.set("ORMEK_FINALITY_COMMITTEE", kOther);
  EXPECT_EQ(from_env().error().kind, ConfigError::Kind::SeedNotInCommittee);
  env.set("ORMEK_FINALITY_COMMITTEE", std::string("\xff\xfe"));  // not UTF-8: unset
  EXPECT_EQ(from_env().error().kind, ConfigError::Kind::Disabled);
}

TEST(CommitteeConfig, SeedIsTakenOutOfTheEnvironmentOnce) {
  Env env;
  env.set("ORMEK_FINALITY_COMMITTEE", kPk);
  env.set("ORMEK_FINALITY_SIGN_SEED", kSeed);
  // Read before from_env, so that the null afterwards proves a removal and not a variable that was
  // never set.
  const char* raw = getenv("ORMEK_FINALITY_SIGN_SEED");
  ASSERT_NE(raw, nullptr);
  ASSERT_TRUE(from_env()->signing_key);
  EXPECT_EQ(getenv("ORMEK_FINALITY_SIGN_SEED"), nullptr);  // no child can inherit it
  // The second reader (the GRANDPA voter after the finality wire) still finds the key.
  auto again = from_env();
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again->signing_key);
  EXPECT_EQ(vesk_core::hex_encode(again->signing_key->public_key), kPk);
}

TEST(CommitteeConfig, CheckpointInterval) {
  Env env;
  EXPECT_EQ(checkpoint_interval_from_env(), 32u);
  struct Case { const char* text; uint64_t want; };
  // Zero, words, a minus sign, empty text and 2^64 fall back to 32. Blanks, a plus sign and the
  // largest 64-bit number, one below the overflowing case, are accepted.
  for (Case c : {Case{"0", 32}, Case{"abc", 32}, Case{"-5", 32}, Case{"", 32}, Case{"18446744073709551616", 32},
                 Case{" 64 ", 64}, Case{"+64", 64}, Case{"18446744073709551615", 18446744073709551615ull}}) {
    env.set("ORMEK_FINALITY_CHECKPOINT_INTERVAL", c.text);
    EXPECT_EQ(checkpoint_interval_from_env(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace ormek_finality::observer::env_config
