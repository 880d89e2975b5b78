// The settings registry: every environment setting a component reads is registered once
// with its rule and default, so that a program can judge the whole environment before it
// starts and list every value it would not accept, instead of silently treating a typo
// as "unset". Components still read their settings themselves, where their behaviour
// says; the registry only knows what each value may be.
//
// Thread-safe: the registry takes a mutex for each call; rules and checks are pure.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_core::settings {

// How a setting's text is judged. Values are raw bytes: text that is not valid UTF-8 is
// never accepted.
struct Rule {
  enum class Kind : uint8_t { Words, Unsigned, Float, Hex32, Text, Ipv4 };
  Kind kind = Kind::Text;
  std::vector<std::string> words;  // Words: the accepted texts
  bool fold_case = false;          // Words: ASCII letter case ignored
  bool trim = false;               // Unsigned: surrounding Unicode white space removed first
  uint64_t min = 0;                // Unsigned: accepted range (inclusive)
  uint64_t max = UINT64_MAX;
  double float_min = 0.0;          // Float: smallest accepted value
  bool allow_0x = false;           // Hex32: an optional "0x" or "0X" in front
  bool allow_empty = true;         // Text, Unsigned: the empty value is accepted
  std::string expected;            // what the refusal line says the value should be
};

// The rules the node's settings use. Unsigned numbers: decimal digits with one optional
// leading "+", no blanks (unless trimmed), no separators, in range.
Rule flag_1_true();   // "1"/"true" on, "0"/"false" off; case ignored
Rule flag_1();        // "1" on, "0" off
Rule not_0();         // "0" off, "1" on
Rule not_0_false();   // "0"/"false" off, "1"/"true" on; case ignored
Rule one_of(std::vector<std::string> words, bool fold_case);
Rule unsigned_in(uint64_t min, uint64_t max, bool trim = false);
Rule u64(bool trim = false);
Rule u16(bool trim = false, uint16_t min = 0);
Rule finite_float(double min = 0.0);  // decimal; "inf", "nan" and values below min refused
Rule hex32(bool allow_0x = false);
Rule text(bool allow_empty = true);
Rule ipv4();  // dotted decimal, four parts 0..255 without leading zeros ("127.0.0.1")

// The address of an `ipv4()` text as four bytes in order, or nullopt when the rule refuses it.
std::optional<std::array<uint8_t, 4>> parse_ipv4(std::string_view value);

// nullopt when `rule` accepts `value`; otherwise the rule's expected text.
std::optional<std::string> judge(const Rule& rule, std::string_view value);

struct Setting {
  std::string name;          // e.g. "ORMEK_PRODUCER"
  Rule rule;
  std::string default_text;  // shown in listings, e.g. "off", "100", "(current time)"
};

// The environment as a check sees it: every NAME=value pair, values as raw bytes.
struct EnvEntry {
  std::string name;
  std::string value;
};
class Env {
 public:
  Env() = default;
  explicit Env(std::vector<EnvEntry> entries) : entries_(std::move(entries)) {}
  // A copy of the process environment (environ) at the time of the call.
  static Env from_process();
  // The raw value, or nullopt when unset.
  std::optional<std::string> get(std::string_view name) const;
  std::span<const EnvEntry> entries() const { return entries_; }

 private:
  std::vector<EnvEntry> entries_;
};

struct Failure {
  std::string name;
  std::string value;     // raw bytes as found
  std::string expected;  // the rule's text
};
struct Report {
  std::vector<Failure> failures;     // in registration order
  std::vector<std::string> unknown;  // names with the prefix that nothing registered, sorted
  bool ok() const { return failures.empty(); }
};

class Registry {
 public:
  // Adds a setting; a second registration of the same name replaces the first (so a
  // component may register idempotently).
  void add(Setting setting);
  std::optional<Setting> find(std::string_view name) const;
  std::vector<Setting> all() const;  // in registration order
  // Judges every registered setting present in `env` and lists names that begin with
  // `prefix` but were never registered.
  Report check(const Env& env, std::string_view prefix) const;

 private:
  mutable std::mutex mu_;
  std::vector<Setting> settings_;
};

// The process-wide registry that components fill.
Registry& global_registry();

// A value as Rust's `{:?}` writes a string: in double quotes, with \" \\ \n \r \t \0
// escaped, other control characters as \u{..}, and bytes that are not UTF-8 as \xHH.
std::string debug_quoted(std::string_view value);

// "<program>: setting NAME=\"value\": expected ..." (no line break).
std::string failure_line(std::string_view program, const Failure& failure);

}  // namespace vesk_core::settings
