#include "ormek_relays/wg_relay.hpp"

#include "vesk_core/text.hpp"

namespace ormek_relays::wg_relay {

namespace {

void put_text(vesk_core::Bytes& out, const std::string& s) {
  const uint64_t n = s.size();
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(n >> (8 * i)));
  out.insert(out.end(), s.begin(), s.end());
}

// Reads a u64-length text at `p`; the length is checked against what is left before
// anything is copied.
std::optional<std::string> get_text(vesk_core::ByteSpan b, size_t& p) {
  if (b.size() - p < 8) return std::nullopt;
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= uint64_t(b[p + i]) << (8 * i);
  p += 8;
  if (n > b.size() - p) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(b.data() + p), size_t(n));
  p += size_t(n);
  if (!vesk_core::is_valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

vesk_core::Bytes WgHelloMsg::encode() const {
  vesk_core::Bytes out;
  out.reserve(kHelloFixedBytes + pubkey.size() + wg_ip.size());
  put_text(out, pubkey);
  out.push_back(uint8_t(listen_port));
  out.push_back(uint8_t(listen_port >> 8));
  put_text(out, wg_ip);
  return out;
}

std::optional<WgHelloMsg> WgHelloMsg::decode(vesk_core::ByteSpan bytes) {
  size_t p = 0;
  WgHelloMsg m;
  auto key = get_text(bytes, p);
  if (!key || bytes.size() - p < 2) return std::nullopt;
  m.pubkey = std::move(*key);
  m.listen_port = uint16_t(bytes[p] | bytes[p + 1] << 8);
  p += 2;
  auto ip = get_text(bytes, p);
  if (!ip) return std::nullopt;
  m.wg_ip = std::move(*ip);
  return m;
}

}  // namespace ormek_relays::wg_relay


// ------------------------------------------------------------------ hello handling

#include <fcntl.h>
#include <algorithm>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include "vesk_platform/process.hpp"
#include "vesk_core/atomic_file.hpp"

namespace ormek_relays::wg_relay {

namespace fs = std::filesystem;
using ormek_net_wg::WgPeer;

namespace {

void line(const std::string& s) { std::fprintf(stderr, "%s\n", s.c_str()); }

// The key in its one canonical text (decoded and encoded again), or nothing.
std::optional<std::string> canonical_key(const std::string& text) {
  auto k = ormek_net_wg::decode_b64_32(text);
  if (!k.ok()) return std::nullopt;
  return ormek_net_wg::encode_b64_32(*k);
}

void forget(WgState& st, const std::string& key) {
  std::lock_guard lock(st.peered_mu);
  st.peered.erase(key);
}

// Loads for a modification: a manifest that exists but does not parse is moved aside
// (".json.bad") so that the save that follows does not destroy it.
std::vector<WgPeer> load_for_update(const fs::path& base_dir, const std::string& iface) {
  auto r = wg_manifest::load_peers_manifest(base_dir, iface);
  if (r.ok()) return std::move(*r);
  const fs::path path = wg_manifest::peers_manifest_path(base_dir, iface);
  fs::path bad = path;
  bad.replace_extension("json.bad");
  std::error_code ec;
  fs::rename(path, bad, ec);
  line(fmt::format("\xE2\x9A\xA0 wg-relay: {} \xE2\x80\x94 kept aside as {}", r.error(), bad.string()));
  return {};
}

}  // namespace

std::vector<WgPeer> load_peers_manifest_for(const fs::path& base_dir, const std::string& iface) {
  auto r = wg_manifest::load_peers_manifest(base_dir, iface);
  return r.ok() ? std::move(*r) : std::vector<WgPeer>{};
}

void save_peers_manifest_for(const fs::path& base_dir, const std::string& iface, const std::vector<WgPeer>& peers) {
  const fs::path path = wg_manifest::peers_manifest_path(base_dir, iface);
  (void)vesk_core::create_private_dir(path.parent_path());  // a failure shows at the open below
  // 0600: a peer's entry may carry its preshared key (a fresh temporary, so a leftover one
  // made with wider bits is not renamed in with them).
  vesk_core::AtomicWrite how;
  how.mode = 0600;
  how.exclusive = true;
  (void)vesk_core::write_file_atomic(path, std::string_view(wg_manifest::write_manifest(peers)), how);
}

void handle_hello(WgState& st, const std::string& peer, const WgHelloMsg& hello) {
  const auto key = canonical_key(hello.pubkey);
  if (!key) {
    line(fmt::format("\xE2\x9A\xA0 wg-relay: hello from {} carried an unparseable pubkey \xE2\x80\x94 skipping", peer));
    return;
  }
  if (*key == canonical_key(st.pubkey).value_or(st.pubkey)) return;  // our own hello
  {
    std::lock_guard lock(st.peered_mu);
    if (!st.peered.insert(*key).second) return;
  }
  std::optional<std::string> ip;
  {
    std::lock_guard lock(st.peer_ips_mu);
    if (auto it = st.peer_ips.find(peer); it != st.peer_ips.end()) ip = it->second;
  }
  if (!ip) {
    line(fmt::format("\xE2\x9A\xA0 wg-relay: hello from {} but no known IP for them \xE2\x80\x94 skipping", peer));
    return forget(st, *key);
  }
  const auto endpoint = wg_manifest::parse_socket_addr(fmt::format("{}:{}", *ip, hello.listen_port));
  if (!endpoint) {
    line(fmt::format("\xE2\x9A\xA0 wg-relay: bad endpoint {}:{} from {} \xE2\x80\x94 skipping", *ip, hello.listen_port,
                     peer));
    return forget(st, *key);
  }
  const auto mesh = wg_manifest::parse_dotted_ipv4(hello.wg_ip);
  if (!mesh || (*mesh)[0] != 10 || (*mesh)[1] != 99 || (*mesh)[2] != 0 || (*mesh)[3] == 0 || (*mesh)[3] == 255 ||
      hello.wg_ip == st.wg_ip) {
    line(fmt::format("\xE2\x9A\xA0 wg-relay: {} claimed wg_ip \"{}\" \xE2\x80\x94 outside {}.1\xE2\x80\x93" "254 or our "
                     "own; not peering",
                     peer, hello.wg_ip, "10.99.0"));
    return forget(st, *key);
  }
  const std::string allowed = hello.wg_ip + "/32";
  const auto key_bytes = *ormek_net_wg::decode_b64_32(*key);
  {
    std::lock_guard lock(st.manifest_mu);
    for (const auto& p : load_peers_manifest_for(st.base_dir, st.iface)) {
      if (p.public_key.bytes == key_bytes) continue;
      if (std::find(p.allowed_ips.begin(), p.allowed_ips.end(), allowed) != p.allowed_ips.end()) {
        line(fmt::format("\xE2\x9A\xA0 wg-relay: {} claimed wg_ip {} \xE2\x80\x94 already held by another key; not "
                         "peering",
                         peer, hello.wg_ip));
        return forget(st, *key);
      }
    }
  }
  const std::string ep = endpoint->to_string();
  vesk_platform::ProcessOptions opts;
  opts.timeout = st.wg_timeout;
  auto run = vesk_platform::run_process({st.wg_program, "set", st.iface, "peer", *key, "endpoint", ep, "allowed-ips",
                                         allowed},
                                        opts);
  if (!run.ok()) {
    line(fmt::format("\xE2\x9A\xA0 wg-relay: wg binary not invokable ({}) \xE2\x80\x94 {} not peered this session",
                     run.error(), peer));
  } else if (run->timed_out || run->exit_code != 0) {
    const std::string code = run->timed_out ? std::string("timed out")
                             : run->exit_code ? std::to_string(*run->exit_code)
                                              : fmt::format("signal {}", run->signal.value_or(0));
    line(fmt::format("\xE2\x9A\xA0 wg-relay: wg set for {} exited {}", peer, code));
  } else {
    line(fmt::format("\xE2\x9C\x93 wg-relay: peered {} live \xE2\x80\x94 {} @ {} (allowed {})", peer, key->substr(0, 12),
                     ep, allowed));
  }
  WgPeer entry;
  entry.public_key.bytes = key_bytes;
  entry.endpoint = *endpoint;
  entry.allowed_ips = {allowed};
  entry.persistent_keepalive = 25;
  std::lock_guard lock(st.manifest_mu);
  auto peers = load_for_update(st.base_dir, st.iface);
  std::erase_if(peers, [&](const WgPeer& p) { return p.public_key.bytes == key_bytes; });
  if (peers.size() >= wg_manifest::kMaxEntries) peers.erase(peers.begin());
  peers.push_back(std::move(entry));
  save_peers_manifest_for(st.base_dir, st.iface, peers);
}

}  // namespace ormek_relays::wg_relay
