#include "ormek_node/cli/wg_verbs.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ormek_net/net_config.hpp"
#include "ormek_node/lock/lock.hpp"
#include "ormek_node/keys/node_keys.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_core/atomic_file.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"

namespace fs = std::filesystem;
using vesk_core::Err;

namespace ormek_node::wg_verbs {
namespace {

using ormek_header::aux::parse_socket_address;
using ormek_header::aux::socket_address_text;
using Done = vesk_core::Result<void, std::string>;

constexpr uint16_t kDefaultListenPort = 51820;
constexpr char kDefaultAddress[] = "10.42.0.1/16";
constexpr uintmax_t kMaxManifestBytes = 16u << 20;

// The manifest entry as read: keys as texts first, checked after the JSON decoded.
struct ManifestEntry {
  std::string public_key;
  std::optional<std::array<uint8_t, 32>> preshared_key;
  std::optional<std::string> endpoint;
  std::vector<std::string> allowed_ips;
  std::optional<uint16_t> persistent_keepalive;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<ManifestEntry>) {
  using namespace vesk_codec;
  return record<ManifestEntry>(
      "WgPeer", field<&ManifestEntry::public_key, Text>("public_key"),
      field<&ManifestEntry::preshared_key, Optional<vesk_codec::Bytes<32>>>("preshared_key", Presence::Defaulted),
      field<&ManifestEntry::endpoint, Optional<Text>>("endpoint", Presence::Defaulted),
      field<&ManifestEntry::allowed_ips, List<Text>>("allowed_ips", Presence::Defaulted),
      field<&ManifestEntry::persistent_keepalive, Optional<U16>>("persistent_keepalive", Presence::Defaulted));
}

Done check_iface(const std::string& iface) {
  if (ormek_net_wg::valid_interface_name(iface)) return {};
  return Err(fmt::format("invalid WireGuard interface name {:?}: use 1 to 15 of a-z 0-9 _ = + . -", iface));
}

std::string key_b64(const std::array<uint8_t, 32>& k) { return ormek_net_wg::encode_b64_32(k); }

// An address with an optional prefix ("10.42.0.5/32", "fd00::1/128"), as the wg-quick file
// takes it: anything else (a line break above all) would be written into that file as
// more than one address.
bool ip_prefix_text(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' ||
                    c == ':' || c == '/';
    if (!ok) return false;
  }
  return true;
}

// The comma-separated list's first entry that is not an address with a prefix, if any.
std::optional<std::string> bad_ip_prefix(std::string_view list) {
  while (true) {
    size_t comma = list.find(',');
    std::string_view piece = vesk_core::trim_unicode_whitespace(list.substr(0, comma));
    if (!ip_prefix_text(piece)) return std::string(piece);
    if (comma == std::string_view::npos) return std::nullopt;
    list.remove_prefix(comma + 1);
  }
}

Done save_manifest(const fs::path& path, const std::vector<Peer>& peers) {
  if (auto d = vesk_core::create_private_dir(path.parent_path()); !d.ok())
    return Err(fmt::format("mkdir {}: {}", path.parent_path().string(), d.error().message));
  vesk_core::Bytes text = ormek_header::aux::write_peers_manifest(peers);
  // 0600: a peer's entry may carry its preshared key (a fresh temporary, so a leftover one
  // made with wider bits is not renamed in with them).
  vesk_core::AtomicWrite how;
  how.mode = 0600;
  how.exclusive = true;
  auto w = vesk_core::write_file_atomic(path, vesk_core::ByteSpan(text), how);
  if (!w.ok()) return Err(fmt::format("writing {}: {}", vesk_core::tmp_sibling(path).string(), w.error().message));
  return {};
}

Done wg_up(const std::string& iface, const Deps& deps, std::FILE* out, std::FILE* err) {
  auto dir = deps.data_dir();
  if (!dir.ok()) return Err(dir.error());
  uint16_t port = kDefaultListenPort;
  if (auto v = deps.env("ORMEK_WG_LISTEN_PORT"); v && vesk_core::is_valid_utf8(*v) && !v->empty()) {
    auto n = vesk_core::parse_unsigned(*v);
    if (!n || *n > 65535)
      return Err(fmt::format("ORMEK_WG_LISTEN_PORT must be a u16: invalid digit or out of range in {:?}", *v));
    port = uint16_t(*n);
  }
  std::string address = kDefaultAddress;
  auto addr_env = deps.env("ORMEK_WG_ADDRESS");
  if (addr_env && vesk_core::is_valid_utf8(*addr_env)) {
    if (auto bad = addr_env->empty() ? std::nullopt : bad_ip_prefix(*addr_env))
      return Err(fmt::format("ORMEK_WG_ADDRESS must be an address with a prefix such as {}: {:?} is not one",
                             kDefaultAddress, *bad));
    address = *addr_env;
  } else {
    fmt::print(err,
               "⚠ ORMEK_WG_ADDRESS unset — using dev default {}. EVERY node on a real ORMEK mesh MUST set this to a "
               "unique CIDR.\n",
               kDefaultAddress);
  }
  const fs::path key_path = node_keys::wg_key_path(*dir, iface);
  auto key = node_keys::load_or_create_wg_key(*dir, iface, err);
  if (!key.ok()) return Err(fmt::format("loading or generating WG key at {}: {}", key_path.string(), key.error().message));
  if (key->created) fmt::print(err, "📝 generated fresh WG keypair at {}\n", key_path.string());
  ormek_net_wg::WgPrivateKey priv;
  priv.bytes = key->key;
  const std::string pub = priv.public_key().to_base64();
  auto peers = load_peers_manifest(*dir, iface);
  if (!peers.ok()) return Err(fmt::format("loading WG peers manifest for {}: {}", iface, peers.error()));

  fmt::print(err, "⚙  ormek-node wg-up\n");
  fmt::print(err, "   interface:   {}\n", iface);
  fmt::print(err, "   key_path:    {}\n", key_path.string());
  fmt::print(err, "   public_key:  {}\n", pub);
  fmt::print(err, "   listen_port: {}\n", port);
  fmt::print(err, "   address:     {}\n", address);
  if (peers->empty()) {
    fmt::print(err, "   peers:       0 (add via `ormek-node wg-add-peer {} <pubkey> <endpoint> <allowed_ips>`)\n", iface);
  } else {
    fmt::print(err, "   peers:       {} (from manifest)\n", peers->size());
    for (const Peer& p : *peers)
      fmt::print(err, "                - {} → {}\n", key_b64(p.public_key).substr(0, 16),
                 p.endpoint ? socket_address_text(*p.endpoint) : "<no endpoint>");
  }
  ormek_net_wg::WgInterface wi;
  wi.name = iface;
  wi.private_key.bytes = key->key;
  wi.addresses = {address};
  wi.listen_port = port;
  for (const Peer& p : *peers) {
    ormek_net_wg::WgPeer wp;
    wp.public_key.bytes = p.public_key;
    wp.preshared_key = p.preshared_key;
    if (p.endpoint) {
      std::string text = socket_address_text(*p.endpoint);
      size_t colon = text.rfind(':');
      std::string host = text.substr(0, colon);
      if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
      wp.endpoint = ormek_net_wg::SocketAddr{host, p.endpoint->port};
    }
    wp.allowed_ips = p.allowed_ips;
    wp.persistent_keepalive = p.persistent_keepalive;
    wi.peers.push_back(std::move(wp));
  }
  if (auto a = deps.backend->apply_interface(wi); !a.ok())
    return Err(fmt::format("wg-quick up {} failed — check that wg/wg-quick is installed and CAP_NET_ADMIN is held: {}",
                           iface, a.error().to_string()));
  fmt::print(out, "✓ wg-up: interface {} is up. Share this public key with peer operators:\n", iface);
  fmt::print(out, "  {}\n", pub);
  return {};
}

Done wg_down(const std::string& iface, const Deps& deps, std::FILE* out) {
  if (auto a = deps.backend->down(iface); !a.ok())
    return Err(fmt::format("wg-quick down {} failed: {}", iface, a.error().to_string()));
  fmt::print(out, "✓ wg-down: interface {} is down. Keypair file left on disk.\n", iface);
  return {};
}

Done wg_add_peer(const std::vector<std::string>& w, const Deps& deps, std::FILE* out, std::FILE* err) {
  const std::string& iface = w[0];
  auto dir = deps.data_dir();
  if (!dir.ok()) return Err(dir.error());
  auto key = ormek_net_wg::decode_b64_32(w[1]);
  if (!key.ok()) return Err(fmt::format("parsing WG public key {:?}: {}", w[1], key.error().to_string()));
  auto endpoint = parse_socket_address(w[2]);
  if (!endpoint) return Err(fmt::format("parsing endpoint {:?} as <host>:<port>: invalid socket address syntax", w[2]));
  std::vector<std::string> allowed;
  std::string_view rest = w[3];
  while (true) {
    size_t comma = rest.find(',');
    std::string_view piece = vesk_core::trim_unicode_whitespace(rest.substr(0, comma));
    if (!piece.empty() && !ip_prefix_text(piece))
      return Err(fmt::format("allowed_ips entry {:?} is not an IP address with an optional /prefix", piece));
    if (!piece.empty()) allowed.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (allowed.empty()) return Err(std::string("allowed_ips must contain at least one CIDR"));
  auto peers = load_peers_manifest(*dir, iface);
  if (!peers.ok()) return Err(peers.error());
  size_t before = peers->size();
  std::erase_if(*peers, [&](const Peer& p) { return p.public_key == *key; });
  const bool updated = peers->size() != before;
  Peer p;
  p.public_key = *key;
  p.endpoint = *endpoint;
  p.allowed_ips = std::move(allowed);
  peers->push_back(std::move(p));
  const fs::path path = peers_manifest_path(*dir, iface);
  if (auto s = save_manifest(path, *peers); !s.ok()) return s;
  fmt::print(out, "✓ wg-add-peer: {} peer {} ({} total in manifest)\n", updated ? "updated" : "added", w[1],
             peers->size());
  fmt::print(out, "  manifest: {}\n", path.string());
  auto live = deps.run({"wg", "set", iface, "peer", w[1], "endpoint", w[2], "allowed-ips", w[3]});
  if (!live.ok()) {
    fmt::print(err,
               "⚠ live apply: wg binary not invokable ({}) — manifest saved, peer takes effect on next `ormek-node "
               "wg-up {}`\n",
               live.error(), iface);
  } else if (live->exit_code != 0) {
    std::string code = live->exit_code ? fmt::format("Some({})", *live->exit_code) : "None";
    fmt::print(err,
               "⚠ live apply: wg set {} exited {} — manifest saved, peer takes effect on next `ormek-node wg-up {}`\n",
               iface, code, iface);
  } else {
    fmt::print(out, "  live: wg set succeeded (peer reachable immediately)\n");
  }
  return {};
}

Done wg_list_peers(const std::string& iface, const Deps& deps, std::FILE* out) {
  auto dir = deps.data_dir();
  if (!dir.ok()) return Err(dir.error());
  auto peers = load_peers_manifest(*dir, iface);
  if (!peers.ok()) return Err(peers.error());
  fmt::print(out, "manifest: {}\n", peers_manifest_path(*dir, iface).string());
  if (peers->empty()) {
    fmt::print(out, "(no peers — add with `ormek-node wg-add-peer {} <pubkey> <endpoint> <allowed_ips>`)\n", iface);
    return {};
  }
  fmt::print(out, "{:<4} {:<48} {:<22} allowed_ips\n", "#", "public_key", "endpoint");
  for (size_t i = 0; i < peers->size(); ++i) {
    const Peer& p = (*peers)[i];
    std::string ips;
    for (size_t j = 0; j < p.allowed_ips.size(); ++j) ips += (j ? "," : "") + p.allowed_ips[j];
    fmt::print(out, "{:<4} {:<48} {:<22} {}\n", i, key_b64(p.public_key),
               p.endpoint ? socket_address_text(*p.endpoint) : "<none>", ips);
  }
  return {};
}

}  // namespace

fs::path peers_manifest_path(const fs::path& data_dir, const std::string& iface) {
  return data_dir / "wg-peers" / (iface + ".json");
}

vesk_core::Result<std::vector<Peer>, std::string> load_peers_manifest(const fs::path& data_dir, const std::string& iface) {
  const fs::path path = peers_manifest_path(data_dir, iface);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::vector<Peer>{};
  auto size = fs::file_size(path, ec);
  if (!ec && size > kMaxManifestBytes)
    return Err(fmt::format("reading {}: {} bytes is more than a manifest may hold", path.string(), size));
  auto bytes = vesk_core::read_file(path);
  if (!bytes.ok()) return Err(fmt::format("reading {}: {}", path.string(), bytes.error().message));
  auto entries = vesk_codec::from_json<std::vector<ManifestEntry>, vesk_codec::List<vesk_codec::Nested>>(*bytes);
  if (!entries.ok()) return Err(fmt::format("parsing JSON manifest at {}: {}", path.string(), entries.error().message));
  std::vector<Peer> peers;
  for (size_t i = 0; i < entries->size(); ++i) {
    const ManifestEntry& e = (*entries)[i];
    Peer p;
    auto key = ormek_net_wg::decode_b64_32(e.public_key);
    if (!key.ok())
      return Err(fmt::format("parsing JSON manifest at {}: peer #{} public_key: {}", path.string(), i,
                             key.error().to_string()));
    p.public_key = *key;
    p.preshared_key = e.preshared_key;
    if (e.endpoint) {
      p.endpoint = parse_socket_address(*e.endpoint);
      if (!p.endpoint)
        return Err(fmt::format("parsing JSON manifest at {}: peer #{} endpoint {:?} is not an IP address and port",
                               path.string(), i, *e.endpoint));
    }
    for (const std::string& ip : e.allowed_ips)
      if (!ip_prefix_text(ip))
        return Err(fmt::format("parsing JSON manifest at {}: peer #{} allowed_ips entry {:?} is not an IP address "
                               "with an optional /prefix",
                               path.string(), i, ip));
    p.allowed_ips = e.allowed_ips;
    p.persistent_keepalive = e.persistent_keepalive;
    peers.push_back(std::move(p));
  }
  return peers;
}

Deps Deps::real() {
  Deps d;
  d.data_dir = []() -> vesk_core::Result<fs::path, std::string> {
    auto cfg = ormek_net::OrmekNetConfig::defaults();
    if (auto v = cfg.validate(); !v.ok()) return Err(v.error().to_string());
    return cfg.db_path;
  };
  d.env = [](const char* name) { return vesk_core::env_get(name); };
  d.backend = std::make_shared<ormek_net_wg::CliWgBackend>();
  d.run = [](const std::vector<std::string>& argv) {
    vesk_platform::ProcessOptions o;
    o.timeout = kToolTimeout;
    o.max_output = 64 * 1024;
    return vesk_platform::run_process(argv, o);
  };
  return d;
}

Done run(Verb verb, const std::vector<std::string>& words, const Deps& deps, std::FILE* out, std::FILE* err) {
  if (words.empty()) return Err(std::string("missing interface name"));
  if (auto c = check_iface(words[0]); !c.ok()) return c;
  switch (verb) {
    case Verb::Up: return wg_up(words[0], deps, out, err);
    case Verb::Down: return wg_down(words[0], deps, out);
    case Verb::AddPeer:
      if (words.size() < 4) return Err(std::string("wg-add-peer needs <iface> <pubkey-b64> <endpoint> <allowed_ips>"));
      return wg_add_peer(words, deps, out, err);
    case Verb::ListPeers: return wg_list_peers(words[0], deps, out);
  }
  return {};
}

}  // namespace ormek_node::wg_verbs
