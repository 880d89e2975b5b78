// The devnet's key files and the signing helpers of `ormek-devnet sign` / `sign-tx`.
#include "ormek_devnet/keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fmt/format.h"
#include "ormek_tx/signed_tx.hpp"
#include "ormek_tx/tx_codec.hpp"
#include "ormek_tx/tx_json.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_core/atomic_file.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/random.hpp"
#include "vesk_core/secret_file.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_devnet {

using vesk_core::Err;
namespace ed = vesk_sqisign::ed25519;

namespace {

// Makes, loads and uses the devnet's seed files, each holding a 32-byte seed as hex text.
// ensure_devnet_keys creates the absent ones through make_once, then reads every one back through
// load_key_file, so a new seed and an old one pass the same checks. The signing and public-key
// helpers take a loaded seed and derive the key pair afresh on each call, keeping no state between
// calls. Wiping a loaded seed is left to the caller.
constexpr size_t kMaxKeyFileBytes = 4096;
constexpr std::string_view kVaultSeedFile = "bridge-vault.seed";
constexpr std::string_view kCourtSeedFile = "court.seed";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Wipes a text buffer whatever way the caller leaves.
struct WipeOnExit {
  std::string& s;
  ~WipeOnExit() { vesk_core::secure_wipe(s); }
};

// Makes `path` with a fresh random seed unless something is already there. Another run
// making it meanwhile is fine: its seed is the one kept.
vesk_core::Result<void, std::string> make_once(const fs::path& path) {
  // lstat does not follow links, so even a dangling symbolic link counts as present and is left
  // alone; load_key_file then refuses it. An errno other than ENOENT means the path could not be
  // examined, and no seed is made.
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return Err(fmt::format("{}: {}", path.string(), std::strerror(errno)));
  KeySeed seed = vesk_core::os_random_array<32>();
  std::string hex = vesk_core::hex_encode(vesk_core::ByteSpan(seed));
  vesk_core::secure_wipe(seed);
  auto made = vesk_core::create_secret_file_once(path, vesk_core::as_bytes(hex));
  vesk_core::secure_wipe(hex);
  // EEXIST means another run created the path after the lstat above. This run's seed is dropped,
  // and callers must load the file to learn the seed in force.
  if (!made.ok() && made.error().errno_value != EEXIST)
    return Err(fmt::format("making {}: {}", path.string(), std::strerror(made.error().errno_value)));
  return {};
}

}  // namespace

fs::path keys_dir(const fs::path& devnet_dir) { return devnet_dir / "keys"; }

fs::path wallet_key_file(const fs::path& devnet_dir, std::string_view name) {
  return keys_dir(devnet_dir) / (std::string(name) + ".seed");
}

// A known wallet key name wins over a path of the same spelling. To name a file in the current
// directory that is called like a key, write it with a leading ./ so that it no longer matches.
fs::path resolve_key(const fs::path& devnet_dir, std::string_view key) {
  for (auto name : kWalletKeyNames)
    if (key == name) return wallet_key_file(devnet_dir, name);
  return fs::path(std::string(key));
}

vesk_core::Result<KeySeed, std::string> load_key_file(const fs::path& path) {
  const std::string where = path.string();
  // O_NOFOLLOW makes a symbolic link as the last path component fail with ELOOP. O_NONBLOCK keeps
  // the open from hanging on a FIFO with no writer, which the regular-file test then turns away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return Err(fmt::format("{}: a key file must not be a symbolic link", where));
    return Err(fmt::format("{}: {}", where, std::strerror(errno)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Err(fmt::format("{}: {}", where, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return Err(fmt::format("{}: not a regular file", where));
  // Checked on the open file, so a file swapped in after the check cannot slip past it.
  if ((st.st_mode & 077) != 0) return Err(fmt::format("{}: {}", where, kReadableByOthersText));
  if (st.st_size > off_t(kMaxKeyFileBytes))
    return Err(fmt::format("{} must contain 64 hex characters", where));
  // The buffer is one byte longer than the limit, so a file that grew after fstat shows itself:
  // reading 4097 bytes is refused instead of being cut to 4096. It is sized once and not resized,
  // so the seed text stays in the one buffer that gets wiped.
  std::string text(kMaxKeyFileBytes + 1, '\0');
  // Declared after text, so it is destroyed first and wipes the buffer while it still exists, on
  // every return below.
  WipeOnExit wipe{text};
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(fmt::format("{}: {}", where, std::strerror(errno)));
    if (n == 0) break;
    got += size_t(n);
  }
  if (got > kMaxKeyFileBytes) return Err(fmt::format("{} must contain 64 hex characters", where));
  std::string_view s(text.data(), got);
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  // One lowercase 0x prefix is accepted after the spaces are trimmed. The 64 digits are counted
  // without it, so 66 characters starting with 0x pass and 64 characters starting with 0x do not.
  if (s.starts_with("0x")) s.remove_prefix(2);
  KeySeed seed{};
  if (s.size() != 64 || !vesk_core::hex_decode_into(s, seed).ok()) {
    // Decoding may have filled part of the seed before it failed.
    vesk_core::secure_wipe(seed);
    return Err(fmt::format("{} must contain 64 hex characters", where));
  }
  return seed;
}

std::string public_key_hex(const KeySeed& seed) {
  const auto key = ed::keypair_from_seed(seed);
  return vesk_core::hex_encode(vesk_core::ByteSpan(key.public_key));
}

std::string wallet_id_hex(const KeySeed& seed) {
  const auto key = ed::keypair_from_seed(seed);
  return vesk_core::hex_encode(vesk_core::ByteSpan(ormek_tx::wallet_id(vesk_core::ByteSpan(key.public_key))));
}

// Can be run again on the same devnet: existing seeds are kept, and the public values in the
// result are worked out from them each time. The first failure ends it, leaving the files made so
// far for the next run to pick up.
vesk_core::Result<DevnetKeys, std::string> ensure_devnet_keys(const fs::path& devnet_dir) {
  DevnetKeys out;
  out.dir = keys_dir(devnet_dir);
  if (auto made = vesk_core::create_private_dir(out.dir); !made.ok())
    return Err(fmt::format("creating {}: {}", out.dir.string(), std::strerror(made.error().errno_value)));
  out.vault_seed = out.dir / kVaultSeedFile;
  out.court_seed = out.dir / kCourtSeedFile;
  // These slots pair with kWalletKeyNames by position, and the first is also the wallet whose id
  // is reported. Reordering the names, or adding one without a slot here, would put keys in the
  // wrong fields or index past the array.
  std::string* const publics[] = {&out.master_public, &out.bridge_admin, &out.bridge_relayer, &out.usds_bridge_admin,
                                  &out.usds_bridge_relayer};
  for (size_t i = 0; i < kWalletKeyNames.size(); ++i) {
    const fs::path file = wallet_key_file(devnet_dir, kWalletKeyNames[i]);
    if (auto m = make_once(file); !m.ok()) return Err(m.error());
    auto seed = load_key_file(file);
    if (!seed.ok()) return Err(seed.error());
    *publics[i] = public_key_hex(*seed);
    if (i == 0) out.master_wallet = wallet_id_hex(*seed);
    vesk_core::secure_wipe(*seed);
  }
  // The vault and the court read their seeds themselves; this only makes them and checks
  // they would load.
  for (const auto& file : {out.vault_seed, out.court_seed}) {
    if (auto m = make_once(file); !m.ok()) return Err(m.error());
    auto seed = load_key_file(file);
    if (!seed.ok()) return Err(seed.error());
    vesk_core::secure_wipe(*seed);
  }
  return out;
}

// Signs the bytes of the text exactly as given; a trailing newline counts and changes the
// signature.
std::string sign_text(const KeySeed& seed, std::string_view text) {
  const auto key = ed::keypair_from_seed(seed);
  const auto sig = ed::sign(key, vesk_core::as_bytes(text));
  return vesk_core::hex_encode(vesk_core::ByteSpan(sig));
}

vesk_core::Result<std::string, std::string> sign_tx_json(const KeySeed& seed, std::string_view tx_json) {
  auto tx = ormek_tx::tx_json::parse_tx(vesk_core::as_bytes(tx_json));
  // A transaction kind with no payer is turned away before any signing.
  if (!tx.ok()) return Err("the transaction does not read: " + tx.error().message);
  if (tx->payer() == nullptr)
    return Err(std::string("this kind of transaction is not signed by a wallet key (no payer)"));
  const auto key = ed::keypair_from_seed(seed);
  // The parsed transaction is moved into the signed one, so the steps below read from stx and no
  // longer from tx.
  const auto stx = ormek_tx::ed25519_sign_tx(std::move(*tx), seed, key.public_key);
  // The node's own check, so a payer other than the key's wallet is said here, not by a
  // refusal at the node.
  if (auto c = ormek_tx::SignedTx::verify_signature(stx); !c.ok())
    return Err(fmt::format("the signed transaction would be refused: {} (the key's wallet is {})", c.error().display(),
                           vesk_core::hex_encode(vesk_core::ByteSpan(stx.from_pubkey))));
  return vesk_codec::to_json_string(stx);
}

}  // namespace ormek_devnet
