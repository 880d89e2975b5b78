// The bridge vault's files from any bytes: no crash, bounded memory, and the outcome
// agrees with a plain reading.
//   first byte even: the rest is a seed file; it loads exactly when, trimmed of ASCII
//     white space and one leading "0x", 64 hex digits remain (the key is that seed's);
//   first byte odd: the rest is a ledger; no line is lost (each non-blank line ends up in
//     the ledger or in its ".bad" sibling), a second open sets nothing more aside, and the
//     next prepared index is above every index written plainly in any line (none once the
//     last index is taken).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "ormek_api/bridge_vault.hpp"
#include "ormek_shield/wallet_v7.hpp"
#include "vesk_core/hex.hpp"

namespace {

namespace bv = ormek_api::bridge_vault;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bridge vault files: %s\n", what);
  std::abort();
}

const std::string& scratch() {
  static const std::string dir = [] {
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string d = std::string(base) + "/ormek-vault-fuzz-" + std::to_string(::getpid());
    ::mkdir(d.c_str(), 0700);
    return d;
  }();
  return dir;
}

void write_file(const std::string& path, std::string_view text) {
  { std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), std::streamsize(text.size())); }
  ::chmod(path.c_str(), 0600);
}

bool ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && ws(s[b])) ++b;
  while (e > b && ws(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::optional<uint64_t> plain_number(std::string_view line, std::string_view key) {
  const std::string needle = "\"" + std::string(key) + "\":";
  const size_t at = line.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::string digits;
  for (size_t i = at + needle.size(); i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) digits += line[i];
  if (digits.empty()) return std::nullopt;
  while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
  const std::string max = "18446744073709551615";
  if (digits.size() > max.size() || (digits.size() == max.size() && digits > max)) return std::nullopt;
  return std::stoull(digits);
}

void seed_case(std::string_view text) {
  const std::string seed_path = scratch() + "/seed";
  write_file(seed_path, text);
  auto v = bv::BridgeVault::open(seed_path, scratch() + "/absent-ledger");
  std::string_view body = trimmed(text);
  if (body.substr(0, 2) == "0x") body.remove_prefix(2);
  std::optional<bv::Seed> want;
  if (body.size() == 64 && text.size() <= 4096) {
    auto bytes = vesk_core::hex_decode_array<32>(body);
    if (bytes.ok()) want = *bytes;
  }
  if (v.ok() != want.has_value()) fail("seed acceptance disagrees with the plain reading");
  if (!want) {
    if (v.error().message() != seed_path + " must contain 64 hex characters") fail("wrong seed refusal");
    return;
  }
  ormek_shield::wallet_v7::AccountV7 account(*want);
  const auto pk = account.owner_pk().to_wire();
  if ((*v)->public_key_hex() != vesk_core::hex_encode(vesk_core::ByteSpan(pk.data(), pk.size())))
    fail("the key is not the seed's");
}

// The non-blank lines of a text, as written (a line end dropped), sorted.
std::vector<std::string> kept_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(from, nl - from);
    from = nl + 1;
    if (!trimmed(line).empty()) out.emplace_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void ledger_case(std::string_view text) {
  static const std::string seed_path = [] {
    std::string p = scratch() + "/ledger-seed";
    write_file(p, "0x" + std::string(64, '7'));
    return p;
  }();
  const std::string ledger = scratch() + "/ledger";
  ::unlink((ledger + ".bad").c_str());
  write_file(ledger, text);
  auto v = bv::BridgeVault::open(seed_path, ledger, nullptr, nullptr);
  if (!v.ok()) fail("a good seed did not load");

  std::optional<uint64_t> highest;
  // A line naming "index" twice (damage: prepare writes it once) has the first one as its
  // plain reading and the last as its JSON member; the vault keeps both out of use, so
  // only the file checks below apply to it.
  bool twice = false;
  for (const auto& line : kept_lines(text)) {
    if (const size_t at = line.find("\"index\":"); at != std::string::npos && line.find("\"index\":", at + 1) != std::string::npos)
      twice = true;
    if (auto i = plain_number(line, "index")) {
      highest = highest ? std::max(*highest, *i) : *i;
      if (bv::json_u64(line, "index") != i) fail("json_u64 disagrees");
    }
  }
  const std::string after = read_all(ledger), bad = read_all(ledger + ".bad");
  std::vector<std::string> both = kept_lines(after), aside = kept_lines(bad);
  both.insert(both.end(), aside.begin(), aside.end());
  std::sort(both.begin(), both.end());
  if (both != kept_lines(text)) fail("a ledger line was lost or made up");
  if (!after.empty() && after.back() != '\n') fail("the ledger does not end with a line end");
  auto again = bv::BridgeVault::open(seed_path, ledger, nullptr, nullptr);
  if (!again.ok() || read_all(ledger) != after || read_all(ledger + ".bad") != bad) fail("a clean ledger changed");

  if ((*v)->note_balance() != 0) fail("a balance before any scan");
  if (twice) return;
  auto parts = (*v)->prepare(1, 1);
  if (highest == UINT64_MAX) {
    // The last index is taken: handing it out again would repeat a note.
    if (parts.ok()) fail("an index handed out twice");
    return;
  }
  if (!parts.ok()) fail("prepare of 1 refused");
  if (highest && (*parts)[0].index <= *highest) fail("an index written in the ledger handed out again");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A ledger is read whole; inputs past a MiB add nothing but time.
  if (size == 0 || size > (1u << 20)) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) seed_case(text);
  else ledger_case(text);
  return 0;
}
