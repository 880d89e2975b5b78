// The prompt veil: what may leave this machine for an off-device model. `scan` finds the
// sensitive pieces of a text (recovery phrases, secret keys, hex values, addresses,
// tokens, e-mail, IP, phone numbers, home paths); `pseudonymize` and `gate` replace them
// by placeholders such as "[EMAIL_1]" (`gate` refuses phrases and secret keys outright);
// `rehydrate` and `StreamRehydrator` restore the placeholders in the model's answer; the
// egress ledger records every request that left.
//
// Threading: `scan`, `preceded_by_secret_word` and the ledger functions are pure or
// stateless and run on any thread; a VeilMap and a StreamRehydrator belong to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "vesk_core/result.hpp"
#include "vesk_wipe_alloc/wipe_alloc.hpp"

namespace ormek_veil {

// ---- scanner ----

// The numeric order is the sort order of refusals and of the ledger's kind lists.
enum class Kind : uint8_t { MNEMONIC, SECRET, HEX, TZO, EVM, TOKEN, EMAIL, IP, PHONE, PATH };
inline constexpr size_t KIND_COUNT = 10;

// "MNEMONIC", "SECRET", ...: the text used in placeholders and ledger lines.
std::string_view kind_name(Kind kind) noexcept;

struct Span {
  size_t start = 0;  // byte offset
  size_t end = 0;    // byte offset, exclusive
  Kind kind = Kind::HEX;
  bool operator==(const Span&) const = default;
};

// Vendor prefixes of service tokens, tested case-sensitively at a word start.
inline constexpr std::string_view TOKEN_PREFIXES[] = {
    "sk-",          // model-service secret keys (OpenAI style, Anthropic too)
    "sk_live_",     // Stripe live secret key
    "sk_test_",     // Stripe test secret key
    "rk_live_",     // Stripe live restricted key
    "ghp_",         // GitHub classic personal access token
    "gho_",         // GitHub OAuth access token
    "ghs_",         // GitHub server-to-server token
    "ghu_",         // GitHub user-to-server token
    "github_pat_",  // GitHub fine-grained personal access token
    "glpat-",       // GitLab personal access token
    "xoxb-",        // Slack bot token
    "xoxp-",        // Slack user token
    "xapp-",        // Slack app token
    "AKIA",         // AWS access key id
    "AIza",         // Google API key
};
// A token body shorter than this is not taken for a token.
inline constexpr size_t TOKEN_MIN_BODY = 16;
// The window before a hex run that is searched for a secret word.
inline constexpr size_t SECRET_WORD_WINDOW = 40;

// All findings, sorted by start, pairwise disjoint, on character boundaries. Every
// case-insensitive occurrence of one of `own_secrets` (the machine's own seed) is a
// SECRET span, merged with whatever other finding overlaps it. Never fails.
std::vector<Span> scan(std::string_view text, std::span<const std::string_view> own_secrets = {});

// True when a secret word ("seed", "password", "key:", ...) stands, as a plain
// case-insensitive substring, in the 40 bytes before `position`.
bool preceded_by_secret_word(std::string_view text, size_t position);

// ---- placeholders ----

// The zeroing allocator for containers that hold clear values.
template <class T>
struct WipeAllocator {
  using value_type = T;
  WipeAllocator() noexcept = default;
  template <class U>
  WipeAllocator(const WipeAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    void* p = vesk_wipe_alloc::alloc(n * sizeof(T), alignof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept { vesk_wipe_alloc::dealloc(p, n * sizeof(T), alignof(T)); }
  template <class U>
  bool operator==(const WipeAllocator<U>&) const noexcept { return true; }
};
using WipedString = std::basic_string<char, std::char_traits<char>, WipeAllocator<char>>;

// (kind of the replaced span, placeholder put in its place), in text order.
using Replacement = std::pair<Kind, std::string>;

// The placeholder map of one assistant turn: one value, one placeholder, for every
// message and answer of the turn. Never written out; wiped when dropped.
class VeilMap {
 public:
  // The placeholder already issued for `value` (whatever its kind then), else a new one
  // "[KIND_n]" with the kind's next number.
  std::string placeholder_for(Kind kind, std::string_view value);
  // The value behind an issued placeholder (brackets included), else null.
  const WipedString* value_of(std::string_view placeholder) const;
  uint64_t issued(Kind kind) const noexcept { return counters_[static_cast<size_t>(kind)]; }

 private:
  template <class V>
  using WipedMap = std::map<WipedString, V, std::less<>, WipeAllocator<std::pair<const WipedString, V>>>;
  WipedMap<WipedString> forward_;
  WipedMap<WipedString> reverse_;
  uint64_t counters_[KIND_COUNT] = {};
};

struct Masked {
  std::string text;
  std::vector<Replacement> replaced;
};
// Kinds that stop a send (MNEMONIC, SECRET), each once, ascending.
struct Refusal {
  std::vector<Kind> kinds;
};

// Every span replaced by its placeholder.
Masked pseudonymize(std::string_view text, VeilMap& map, std::span<const std::string_view> own_secrets = {});
// As pseudonymize, but a text holding a phrase or a secret key is refused and the map is
// left untouched.
std::variant<Masked, Refusal> gate(std::string_view text, VeilMap& map,
                                   std::span<const std::string_view> own_secrets = {});
// Known placeholders restored; everything else copied.
std::string rehydrate(std::string_view text, const VeilMap& map);

// Restores a streamed answer piece by piece; never shows half a placeholder and holds
// at most 24 bytes back.
class StreamRehydrator {
 public:
  std::string push(std::string_view chunk, const VeilMap& map);
  // Everything still held, restored; empty afterwards.
  std::string finish(const VeilMap& map);
  std::string_view pending() const noexcept { return pending_; }

 private:
  std::string pending_;
};

// ---- egress ledger ----

struct LedgerEntry {
  uint64_t ts = 0;
  std::string destination;
  uint64_t bytes = 0;
  std::string blake3;          // 64 lower-case hex digits of BLAKE3(sent)
  std::vector<Kind> redacted;  // each kind once, ascending
  std::string sent;

  static LedgerEntry new_at(uint64_t ts, std::string_view destination, std::string_view sent,
                            std::span<const Replacement> redacted);
  // new_at with the wall clock (0 before 1970).
  static LedgerEntry make(std::string_view destination, std::string_view sent, std::span<const Replacement> redacted);
  // The JSON line, final line feed included.
  std::string to_json_line() const;
};

// The ledger's JSON string form: quote, backslash and control characters escaped.
std::string json_str(std::string_view text);

// Appends the entry's line with one write (the file is created 0600, never followed
// through a symbolic link, never truncated), after a line feed when the file does not end
// in one (a line cut short before); missing parent directories are created.
vesk_core::Result<void, std::error_code> ledger_append(const std::string& path, const LedgerEntry& entry);

struct RecentSend {
  uint64_t ts = 0;
  std::string destination;
  uint64_t bytes = 0;
  std::vector<std::string> kinds;
};

struct LedgerSummary {
  uint64_t sends = 0;
  uint64_t bytes = 0;
  uint64_t last_ts = 0;
  std::map<std::string, uint64_t> by_destination;
  std::map<std::string, uint64_t> by_kind;
  std::vector<RecentSend> recent;  // newest first, at most `keep`
};

// Reads the ledger text line by line; unreadable lines are skipped. Never fails.
LedgerSummary ledger_summary(std::string_view text, size_t keep);
// The privacy report's lines, joined by line feeds, no final line feed.
std::string render_summary(const LedgerSummary& summary, uint64_t now);
// "{}s ago", "{}m ago", "{}h ago", "{}d ago" or "?" for time 0.
std::string age_text(uint64_t ts, uint64_t now);
// The leading decimal digits as a number; 0 when none or too large.
uint64_t number_at(std::string_view text) noexcept;

}  // namespace ormek_veil
