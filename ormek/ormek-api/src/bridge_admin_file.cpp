// The bridges' administration state file: its text, its strict reader, its atomic rewrite.
#include "ormek_api/bridge_admin_file.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "ormek_api/envelope.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_core/atomic_file.hpp"

namespace ormek_api::bridge_admin {

namespace {

inline constexpr uint64_t kVersion = 1;

struct MarkText {
  std::string wallet;
  uint64_t nonce = 0;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<MarkText>) {
  using T = MarkText;
  using namespace vesk_codec;
  return record<T>("AdminNonce", field<&T::wallet, Text>("wallet"), field<&T::nonce, U64>("nonce"));
}

struct StateText {
  uint64_t version = 0;
  std::optional<std::string> relayer;
  bool paused = false;
  std::vector<MarkText> admin_nonces;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<StateText>) {
  using T = StateText;
  using namespace vesk_codec;
  return record<T>("BridgeAdminState", field<&T::version, U64>("version"),
                   field<&T::relayer, Optional<Text>>("relayer"), field<&T::paused, Bool>("paused"),
                   field<&T::admin_nonces, List<Nested>>("admin_nonces"));
}

// 64 lower-case hex digits, the only form the file writes.
std::optional<Hash32> wallet_of(std::string_view s) {
  if (s.size() != 64) return std::nullopt;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return ormek_api::hex32(s);
}

}  // namespace

uint64_t AdminState::mark(const Hash32& admin) const {
  for (const auto& [w, n] : marks)
    if (w == admin) return n;
  return 0;
}

void AdminState::raise_mark(const Hash32& admin, uint64_t nonce) {
  for (auto& [w, n] : marks)
    if (w == admin) {
      n = std::max(n, nonce);
      return;
    }
  if (marks.size() >= kMaxAdmins) marks.erase(marks.begin(), marks.begin() + ptrdiff_t(marks.size() - kMaxAdmins + 1));
  marks.emplace_back(admin, nonce);
}

std::string state_text(const AdminState& state) {
  StateText t;
  t.version = kVersion;
  if (state.relayer) t.relayer = hex_lower(*state.relayer);
  t.paused = state.paused;
  for (const auto& [w, n] : state.marks) t.admin_nonces.push_back(MarkText{hex_lower(w), n});
  std::string out = vesk_codec::to_json_string(t);
  out.push_back('\n');
  return out;
}

vesk_core::Result<AdminState, std::string> parse_state(std::string_view text) {
  if (text.size() > kMaxFileBytes)
    return vesk_core::Err("larger than " + std::to_string(kMaxFileBytes) + " bytes");
  // The file is one object; a trailing line end is what the writer leaves.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') return vesk_core::Err(std::string("not a JSON object"));
  auto r = vesk_codec::from_json<StateText>(text);
  if (!r.ok()) return vesk_core::Err(r.error().message);
  if (r->version != kVersion) return vesk_core::Err("unknown version " + std::to_string(r->version));
  AdminState s;
  if (r->relayer) {
    auto w = wallet_of(*r->relayer);
    if (!w) return vesk_core::Err(std::string("\"relayer\" must be 64 lower-case hex digits or null"));
    s.relayer = *w;
  }
  s.paused = r->paused;
  if (r->admin_nonces.size() > kMaxAdmins)
    return vesk_core::Err("more than " + std::to_string(kMaxAdmins) + " admin nonce marks");
  std::set<Hash32> seen;
  for (size_t i = 0; i < r->admin_nonces.size(); ++i) {
    const auto& m = r->admin_nonces[i];
    auto w = wallet_of(m.wallet);
    const std::string where = "admin_nonces[" + std::to_string(i) + "]: ";
    if (!w) return vesk_core::Err(where + "\"wallet\" must be 64 lower-case hex digits");
    if (!seen.insert(*w).second) return vesk_core::Err(where + "the wallet is named twice");
    s.marks.emplace_back(*w, m.nonce);
  }
  return s;
}

std::string not_recorded_text(std::string_view why) {
  return "the admin act could not be recorded, nothing changed: " + std::string(why);
}

vesk_core::Result<AdminFile, std::string> AdminFile::open(std::filesystem::path path) {
  AdminFile f;
  f.path_ = std::move(path);
  if (f.path_.empty()) return f;
  const std::string where = f.path_.string() + ": ";
  std::error_code ec;
  const auto st = std::filesystem::status(f.path_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return vesk_core::Err(where + ec.message());
  if (!std::filesystem::exists(st)) return f;
  if (!std::filesystem::is_regular_file(st)) return vesk_core::Err(where + "not a regular file");
  const auto size = std::filesystem::file_size(f.path_, ec);
  if (ec) return vesk_core::Err(where + ec.message());
  if (size > kMaxFileBytes) return vesk_core::Err(where + "larger than " + std::to_string(kMaxFileBytes) + " bytes");
  auto bytes = vesk_core::read_file(f.path_);
  if (!bytes.ok()) return vesk_core::Err(bytes.error().message);
  auto s = parse_state(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!s.ok()) return vesk_core::Err(where + s.error());
  f.state_ = std::move(*s);
  return f;
}

vesk_core::Result<void, std::string> AdminFile::commit(AdminState next) {
  if (!path_.empty()) {
    vesk_core::AtomicWrite how;
    how.mode = 0600;
    how.exclusive = true;
    auto w = vesk_core::write_file_atomic(path_, std::string_view(state_text(next)), how);
    if (!w.ok()) return vesk_core::Err(w.error().message);
  }
  state_ = std::move(next);
  return {};
}

}  // namespace ormek_api::bridge_admin
