#include "vesk_p2p/network/config.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_set>

#include "log.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/random.hpp"
#include "vesk_core/secret_file.hpp"
#include "vesk_core/settings.hpp"
#include "vesk_p2p/identity.hpp"

namespace vesk_p2p::network {
namespace {

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes one UTF-8 code point at s[i]; returns its length, 0 when malformed.
size_t utf8_next(std::string_view s, size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = utf8_next(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Trims Unicode white space from both ends (input must be valid UTF-8).
std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    char32_t cp;
    size_t n = utf8_next(s, b, cp);
    if (n == 0 || !unicode_space(cp)) break;
    b += n;
  }
  // Walk forward remembering the end of the last non-space code point.
  size_t last = b;
  for (size_t i = b; i < e;) {
    char32_t cp;
    size_t n = utf8_next(s, i, cp);
    if (n == 0) return s.substr(b, e - b);
    i += n;
    if (!unicode_space(cp)) last = i;
  }
  return s.substr(b, last - b);
}

std::vector<std::string_view> split_slash(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t p = s.find('/', start);
    if (p == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return valid_utf8(text); }

std::string listen_host(const std::optional<std::string>& value) {
  if (value && valid_utf8(*value) && vesk_core::settings::parse_ipv4(*value)) return *value;
  return "0.0.0.0";
}

std::string listen_host_env() { return listen_host(vesk_core::env_get(kListenHostSetting)); }

std::vector<std::string> split_bootstrap_list(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    auto t = trim(cur);
    if (!t.empty()) out.emplace_back(t);
    cur.clear();
  };
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t n = utf8_next(text, i, cp);
    if (n == 0) {  // callers check UTF-8 first; keep the byte rather than loop
      cur.push_back(text[i++]);
      continue;
    }
    if (cp == ',' || cp == ';' || unicode_space(cp)) {
      flush();
    } else {
      cur.append(text.substr(i, n));
    }
    i += n;
  }
  flush();
  return out;
}

std::optional<std::vector<std::string>> bootstrap_env(const char* name) {
  auto v = vesk_core::env_get(name);
  if (!v || !valid_utf8(*v)) return std::nullopt;
  auto entries = split_bootstrap_list(*v);
  if (entries.empty()) {
    log::p2p()->warn("bootstrap env var was set but empty after parsing; ignoring name={}", name);
    return std::nullopt;
  }
  return entries;
}

std::vector<std::string> dedupe_bootstrap_peers(std::vector<std::string> list) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  out.reserve(list.size());
  for (auto& e : list) {
    if (seen.insert(e).second) out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::string> ip_tcp_endpoint(std::string_view address) {
  auto p = split_slash(address);
  if (p.size() < 5) return std::nullopt;
  if ((p[1] != "ip4" && p[1] != "ip6") || p[3] != "tcp") return std::nullopt;
  std::string out = "/";
  out.append(p[1]).append("/").append(p[2]).append("/tcp/").append(p[4]);
  return out;
}

std::optional<std::string> ip_host(std::string_view address) {
  auto p = split_slash(address);
  if (p.size() < 3 || (p[1] != "ip4" && p[1] != "ip6")) return std::nullopt;
  std::string out = "/";
  out.append(p[1]).append("/").append(p[2]);
  return out;
}

vesk_core::Bytes node_identity_seed(const NetworkConfig& config) {
  auto name = vesk_core::as_bytes(config.node_id);
  if (!config.node_secret) return vesk_core::Bytes(name.begin(), name.end());
  auto h = vesk_blake3::keyed_hash(*config.node_secret, name);
  vesk_core::Bytes out(h.begin(), h.end());
  vesk_core::secure_wipe(h);
  return out;
}

std::array<uint8_t, 32> host_identity_seed(const NetworkConfig& config) {
  auto seed = node_identity_seed(config);
  auto secret = vesk_blake3::hash(seed);  // the rule of keypair_from_seed
  vesk_core::secure_wipe(seed);
  return secret;
}

vesk_core::Result<std::array<uint8_t, 32>, std::string> load_or_create_node_secret(
    const std::filesystem::path& path) {
  std::array<uint8_t, 32> secret{};
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto got = vesk_core::read_file(path);
    if (got) {
      auto bytes = std::move(got).value();
      if (bytes.size() != 32) {
        vesk_core::secure_wipe(bytes);
        return vesk_core::Err("node secret " + path.string() + ": expected 32 bytes");
      }
      std::copy(bytes.begin(), bytes.end(), secret.begin());
      vesk_core::secure_wipe(bytes);
      return secret;
    }
    if (got.error().errno_value != ENOENT) return vesk_core::Err(got.error().message);
    vesk_core::os_random(secret);
    auto made = vesk_core::create_secret_file_once(path, secret);
    if (made) return secret;
    vesk_core::secure_wipe(secret);
    // Another process created it first: read theirs.
    if (made.error().errno_value != EEXIST) return vesk_core::Err(made.error().message);
  }
  return vesk_core::Err("node secret " + path.string() + ": could not be read");
}

std::filesystem::path ormek_peerid_path() {
  if (auto v = vesk_core::env_get("ORMEK_PEERID_FILE"); v && valid_utf8(*v) && !trim(*v).empty())
    return std::filesystem::path(*v);
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / ("ormek-" + std::to_string(::getuid())) / "ormek-node-g0.peerid";
}

vesk_core::Result<void, std::string> publish_ormek_peerid(std::string_view peer_id) {
  auto path = ormek_peerid_path();
  auto text = valid_utf8(peer_id) ? trim(peer_id) : peer_id;
  bool from_env = [] {
    auto v = vesk_core::env_get("ORMEK_PEERID_FILE");
    return v && valid_utf8(*v) && !trim(*v).empty();
  }();
  if (!from_env) {
    // The shared temporary directory: our own 0700 directory, never someone's link.
    auto dir = path.parent_path();
    if (auto made = vesk_core::create_private_dir(dir); !made.ok() && made.error().errno_value != ENOTDIR)
      return vesk_core::Err("mkdir " + dir.string() + ": " + std::strerror(made.error().errno_value));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return vesk_core::Err("stat " + dir.string() + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0)
      return vesk_core::Err(dir.string() + ": not a private directory of this user; peer id not written");
  }
  // Never write through a link planted at the file's own place.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return vesk_core::Err(path.string() + ": is a symbolic link; peer id not written");
  auto r = vesk_core::write_file_atomic(path, text);
  if (!r) return vesk_core::Err(r.error().message);
  return {};
}

}  // namespace vesk_p2p::network
