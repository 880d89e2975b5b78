// The skill scanner: rules of dangerous phrases and characters, zero-width clusters and
// long encoded blobs, folded into a verdict a skill loader acts on.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_moe::antivirus {

enum class Severity : uint8_t { Low = 0, Medium = 1, High = 2 };
enum class Category : uint8_t { Injection = 0, Exfiltration = 1, Destruction = 2, KeyMaterial = 3, Obfuscation = 4 };

// Score weight of a severity: 1, 2, 4.
unsigned weight(Severity s);

// One row of the built-in table; phrases are lower case.
struct Rule {
  std::string_view id;
  std::span<const std::string_view> phrases;
  Category category;
  Severity severity;
};

// The eleven phrase rules in the order they are applied.
std::span<const Rule> rules();

// Opening marker lines of private-key blocks, lower case, up to "private key".
inline constexpr std::string_view kOpensshKeyMarker = "-----begin openssh private key";
inline constexpr std::string_view kRsaKeyMarker = "-----begin rsa private key";
inline constexpr std::string_view kEcKeyMarker = "-----begin ec private key";
inline constexpr std::string_view kPgpKeyMarker = "-----begin pgp private key";
// Prefixes of API tokens and the AWS credential-file field name, lower case.
inline constexpr std::string_view kAnthropicKeyPrefix = "sk-ant-";
inline constexpr std::string_view kGithubClassicPatPrefix = "ghp_";
inline constexpr std::string_view kGithubFineGrainedPatPrefix = "github_pat_";
inline constexpr std::string_view kAwsSecretKeyField = "aws_secret_access_key";
inline constexpr std::string_view kSlackBotTokenPrefix = "xoxb-";

struct Finding {
  std::string rule;
  std::string detail;
  uint64_t at = 0;  // phrase rules: offset in the lower-cased copy; other checks: in the input
  Severity severity = Severity::Low;
  Category category = Category::Injection;
  bool operator==(const Finding&) const = default;
};

struct Verdict {
  enum class Level : uint8_t { Clean = 0, Suspicious = 1, Malicious = 2 };
  Level level = Level::Clean;
  std::vector<Finding> findings;  // empty exactly when Clean; highest severity first, then by offset

  // "clean", "SUSPICIOUS — {n} finding(s): {rules}" or "MALICIOUS — {n} finding(s): {rules}".
  std::string summary() const;
};

struct SkillScan {
  Verdict verdict;
  std::string skill_name;
  bool allowed = true;  // false exactly when the verdict is Malicious
};

// Scans a UTF-8 text (bytes that are not UTF-8 are taken one by one and never fail the
// scan). With policy 0 or 1 a score of 4 or more is Malicious; from 2 on never Malicious.
Verdict scan(std::string_view text, uint8_t policy);

// scan(text, 0) with the skill's name and whether it may be loaded.
SkillScan scan_skill(std::string_view skill_name, std::string_view text);

// Rule ids of the findings, byte-wise sorted, unique, joined by ", ".
std::string rule_list(std::span<const Finding> findings);

// Length of the longest qualifying base64-like run (16+ distinct characters, and mixed-case
// letters or a digit) and its byte offset; the first of equally long runs wins. {0, 0} when none.
struct Run {
  uint64_t at = 0;
  uint64_t length = 0;
};
Run longest_base64_run(std::string_view text);

}  // namespace vesk_moe::antivirus
