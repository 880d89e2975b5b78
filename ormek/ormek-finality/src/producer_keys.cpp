/*
 * Finds the block producer's Ed25519 and SQIsign keys, or makes and loads a key set in the data
 * directory. The ensuring step stands back when an operator's key variable is set; otherwise it
 * completes the files, writes the derived producer id and, with the producer flag on, publishes
 * the set in a mutex-guarded global. The lookups used for signing consult that global first and
 * the environment second, so ensuring has to come before them if the node is to sign with its own
 * keys.
 */
#include <sys/stat.h>
#include <cstring>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "fmt/format.h"
#include "ormek_finality/producer_signing.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/atomic_file.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/random.hpp"
#include "vesk_core/secret_file.hpp"
#include "vesk_core/text.hpp"
#include "vesk_sqisign/sqisign.hpp"

namespace ormek_finality::producer_signing {

namespace fs = std::filesystem;
namespace ed = vesk_sqisign::ed25519;
using vesk_core::Err;

namespace {

// A seed file holds 64 hexadecimal characters (and maybe blanks).
constexpr size_t kMaxSeedFileBytes = 64 * 1024;

// An empty view passes, so a caller that needs digits must check the length itself, as parse_hex64
// does.
bool is_hex_ascii(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// A variable's value, none when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  auto v = vesk_core::env_get(name);
  if (!v || !vesk_core::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// Trimming comes before the parity test, so 64 digits with a newline behind them still count as
// even. An odd number of digits such as "abc" gives none.
std::optional<vesk_core::Bytes> decode_var_text(std::string_view text) {
  text = vesk_core::trim_unicode_whitespace(text);
  if (text.size() % 2 != 0 || !is_hex_ascii(text)) return std::nullopt;
  auto r = vesk_core::hex_decode(text);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

std::string text_of(const vesk_core::Bytes& b) { return std::string(b.begin(), b.end()); }

// Looks at the entry itself without following a link, so a dangling symlink still counts as
// present and is not mistaken for a free name. A status error gives false.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

// The node's own key set, handed to the signer in memory rather than through the
// environment, which every child process would inherit. The Ed25519 seed stays in its
// file (read at each use, as an operator's seed file is); the SQIsign pair is held here.
struct OwnSigner {
  fs::path seed_file;
  SqiKeys sqi;
};
std::mutex g_own_mutex;
std::optional<OwnSigner> g_own;  // guarded by g_own_mutex

// Returns a copy made under the lock, so the caller may move out of it after the release while the
// shared pair stays in place.
std::optional<OwnSigner> own_signer() {
  std::lock_guard lock(g_own_mutex);
  return g_own;
}

}  // namespace

// Clears only the pair in memory. The key files remain, and later lookups go to the environment
// until ensure_own_keys publishes again.
void forget_own_keys() {
  std::lock_guard lock(g_own_mutex);
  g_own.reset();
}

// Takes either letter case and blanks on both sides, but exactly 64 digits between them: 63 or 65
// give none.
std::optional<Hash32> parse_hex64(std::string_view text) {
  if (!vesk_core::is_valid_utf8(text)) return std::nullopt;
  text = vesk_core::trim_unicode_whitespace(text);
  if (text.size() != 64 || !is_hex_ascii(text)) return std::nullopt;
  Hash32 out;
  if (!vesk_core::hex_decode_into(text, out).ok()) return std::nullopt;
  return out;
}

// None may mean unset, not UTF-8, an odd length or a character that is not hexadecimal; the caller
// cannot tell which.
std::optional<vesk_core::Bytes> hex_decode_var(const char* name) {
  auto v = env_text(name);
  if (!v) return std::nullopt;
  return decode_var_text(*v);
}

// Hashes the SQIsign key followed by the 32 Ed25519 bytes. The order is part of the identity:
// swapped, the same keys would give another id.
Hash32 hybrid_producer_id(vesk_core::ByteSpan sqisign_public_key, const Hash32& ed25519_public_key) {
  vesk_core::Bytes m(sqisign_public_key.begin(), sqisign_public_key.end());
  m.insert(m.end(), ed25519_public_key.begin(), ed25519_public_key.end());
  return vesk_blake3::hash(m);
}

// Used for the public key and the producer id, which may be written again; the two secrets go
// through create_secret_file_once instead.
vesk_core::Result<void, std::string> write_key_file(const fs::path& path, vesk_core::ByteSpan bytes) {
  auto r = vesk_core::write_file_atomic(path, bytes);
  if (!r.ok()) return Err(r.error().message);
  return {};
}

// The node's own seed file comes first, then the file named in the environment, then the hex
// variable. A file that cannot be read falls through to the hex variable, but one that reads and
// does not parse gives none at once.
std::optional<ed::KeyPair> configured_signing_key() {
  std::optional<std::string> seed_text;
  std::optional<std::string> seed_file;
  {
    // The lock covers only the copying of the path, so a slow file read does not hold up other key
    // lookups.
    std::lock_guard lock(g_own_mutex);
    if (g_own) seed_file = g_own->seed_file.string();
  }
  if (!seed_file) seed_file = vesk_core::env_get("ORMEK_PRODUCER_SIGNING_SEED_FILE");
  if (auto file = seed_file) {
    // The bound keeps a device or an endless pipe named by mistake from being read forever.
    if (auto bytes = vesk_core::read_file(*file, kMaxSeedFileBytes); bytes.ok()) seed_text = text_of(*bytes);
  }
  if (!seed_text) seed_text = env_text("ORMEK_PRODUCER_SIGNING_SEED_HEX");
  if (!seed_text) return std::nullopt;
  auto seed = parse_hex64(*seed_text);
  // Wiped before the result is tested, so this text is cleared on the failing path as well.
  vesk_core::secure_wipe(*seed_text);
  if (!seed) return std::nullopt;
  ed::KeyPair key = ed::keypair_from_seed(*seed);
  vesk_core::secure_wipe(*seed);
  return key;
}

// The pair in memory wins over the variables. From the environment both halves must decode, since
// a half pair cannot be used.
std::optional<SqiKeys> configured_sqisign_keypair() {
  if (auto own = own_signer()) return std::move(own->sqi);
  auto sk = hex_decode_var("ORMEK_PRODUCER_SQISIGN_SK_HEX");
  auto pk = hex_decode_var("ORMEK_PRODUCER_SQISIGN_PK_HEX");
  if (!sk || !pk || pk->size() != vesk_sqisign::PUBLIC_KEY_BYTES) {
    if (sk) vesk_core::secure_wipe(*sk);
    return std::nullopt;
  }
  SqiKeys keys{vesk_sqisign::SecretBytes(*sk), std::move(*pk)};
  vesk_core::secure_wipe(*sk);
  return keys;
}

// Uses the same derivation as ensure_own_keys, so for the same keys it equals the id written to
// the producer id file.
std::optional<Hash32> configured_hybrid_producer_wallet() {
  auto ed_key = configured_signing_key();
  auto sqi = configured_sqisign_keypair();
  if (!ed_key || !sqi) return std::nullopt;
  return hybrid_producer_id(sqi->public_key, ed_key->public_key);
}

// Without a signing key the result is an empty success, even when a wallet is expected. The
// comparison is with the plain Ed25519 public key and not with the hybrid id, and the two texts
// may differ in letter case.
vesk_core::Result<std::optional<Hash32>, std::string> reconcile_producer_wallet(
    const std::optional<std::string>& expected) {
  auto key = configured_signing_key();
  if (!key) return std::optional<Hash32>{};
  if (!expected) return std::optional<Hash32>{key->public_key};
  auto wallet = parse_hex64(*expected);
  if (!wallet) return Err(fmt::format("ORMEK_PRODUCER_WALLET is not valid 64-hex: \"{}\"", *expected));
  if (*wallet == key->public_key) return std::optional<Hash32>{key->public_key};
  return Err(fmt::format(
      "ORMEK_PRODUCER_WALLET ({}) does not match the wallet derived from {} ({}) \u2014 configure them to agree, or "
      "unset one.",
      vesk_core::hex_encode(*wallet), "ORMEK_PRODUCER_SIGNING_SEED_HEX", vesk_core::hex_encode(key->public_key)));
}

namespace {

// A fresh identity: seed and SQIsign secret created once (0600, never replacing a file),
// the public key through an atomic write. Seed first, so a crash leaves at worst an
// incomplete set, which the next start reports instead of silently replacing.
vesk_core::Result<void, std::string> make_key_set(const fs::path& dir) {
  auto seed = vesk_core::os_random_array<32>();
  std::string seed_hex = vesk_core::hex_encode(seed);
  vesk_core::secure_wipe(seed);
  auto sqi = vesk_sqisign::keygen();
  std::string sk_hex = vesk_core::hex_encode(sqi.secret_key.span());
  auto wipe_all = [&] {
    vesk_core::secure_wipe(seed_hex);
    vesk_core::secure_wipe(sk_hex);
  };
  auto r = vesk_core::create_secret_file_once(dir / SEED_FILE, vesk_core::as_bytes(seed_hex));
  // Tried only once the seed file exists. The result keeps whichever step failed, so a single test
  // after the wipe covers both.
  if (r.ok()) r = vesk_core::create_secret_file_once(dir / SQISIGN_SK_FILE, vesk_core::as_bytes(sk_hex));
  wipe_all();
  if (!r.ok()) return Err(r.error().message);
  return write_key_file(dir / SQISIGN_PK_FILE, vesk_core::as_bytes(vesk_core::hex_encode(sqi.public_key)));
}

}  // namespace

// Returns an empty optional, with no file touched, when an operator's variable is set or the keys
// are already held. Otherwise it sees which files exist, makes a set if needed, and reads
// everything back from disk, so that fresh and old sets pass the same checks.
vesk_core::Result<std::optional<OwnKeys>, std::string> ensure_own_keys(const fs::path& data_dir) {
  for (const char* v : {"ORMEK_PRODUCER_SIGNING_SEED_HEX", "ORMEK_PRODUCER_SIGNING_SEED_FILE",
                        "ORMEK_PRODUCER_SQISIGN_SK_HEX"})
    if (vesk_core::env_get(v)) return std::optional<OwnKeys>{};
  // A repeated call ends here once the pair is published. With the producer flag off nothing was
  // published, and the files are gone through again.
  if (own_signer()) return std::optional<OwnKeys>{};

  if (auto made = vesk_core::create_private_dir(data_dir); !made.ok())
    return Err(fmt::format("create {}: {}", data_dir.string(), std::strerror(made.error().errno_value)));
  std::error_code ec;

  // The producer id file is not listed because it can be derived again from the keys. It still
  // counts as a trace of an earlier identity, so a directory holding nothing else is reported as
  // incomplete.
  const char* key_files[] = {SEED_FILE, SQISIGN_SK_FILE, SQISIGN_PK_FILE};
  std::vector<std::string> missing;
  bool any = path_exists(data_dir / PRODUCER_ID_FILE);
  for (const char* f : key_files) {
    if (path_exists(data_dir / f)) any = true;
    else missing.push_back(f);
  }
  OwnKeys own;
  if (!missing.empty()) {
    // With nothing present a new set is made without asking. With the seed and secret present but
    // the public key gone, any is true and one name is missing, so the work stops unless the
    // override is set.
    if (any) {
      if (!vesk_core::env_is_one("ORMEK_PRODUCER_NEW_KEYS"))
        return Err(fmt::format(
            "producer key set in {} is incomplete ({} missing) \u2014 restore it, or set ORMEK_PRODUCER_NEW_KEYS=1 to "
            "make a new block-making identity",
            data_dir.string(), fmt::join(missing, ", ")));
      auto now = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
      // Old files are renamed and not deleted, all with one suffix: at second 1000 each gets
      // ".old-1000". They must be out of the way first, because make_key_set does not replace a
      // secret. A failed rename stops here with the earlier ones already moved.
      for (const char* f : {SEED_FILE, SQISIGN_SK_FILE, SQISIGN_PK_FILE, PRODUCER_ID_FILE}) {
        fs::path p = data_dir / f;
        if (!path_exists(p)) continue;
        fs::rename(p, fs::path(p.string() + fmt::format(".old-{}", now)), ec);
        if (ec) return Err(fmt::format("rename {}: {}", p.string(), ec.message()));
      }
    }
    auto made = make_key_set(data_dir);
    if (!made.ok()) return Err(std::move(made).error());
    own.created = true;
  }

  auto seed_bytes = vesk_core::read_file(data_dir / SEED_FILE);
  if (!seed_bytes.ok()) return Err(seed_bytes.error().message);
  auto seed = parse_hex64(text_of(*seed_bytes));
  vesk_core::secure_wipe(*seed_bytes);
  if (!seed) return Err(fmt::format("producer-signing.seed in {} is not a key", data_dir.string()));
  ed::KeyPair key = ed::keypair_from_seed(*seed);
  vesk_core::secure_wipe(*seed);

  auto sk_bytes = vesk_core::read_file(data_dir / SQISIGN_SK_FILE);
  if (!sk_bytes.ok()) return Err(sk_bytes.error().message);
  // The temporaries live until the end of the full expression, so the trimmed view is still valid
  // when the string copies it. Decoding waits until the flag shows that the secret is wanted.
  std::string sk_text(vesk_core::trim_unicode_whitespace(
      vesk_core::is_valid_utf8(text_of(*sk_bytes)) ? text_of(*sk_bytes) : std::string()));
  vesk_core::secure_wipe(*sk_bytes);

  auto pk_bytes = vesk_core::read_file(data_dir / SQISIGN_PK_FILE);
  if (!pk_bytes.ok()) return Err(pk_bytes.error().message);
  std::string pk_text(vesk_core::trim_unicode_whitespace(text_of(*pk_bytes)));
  auto pk = decode_var_text(pk_text);
  if (!pk || pk->size() != vesk_sqisign::PUBLIC_KEY_BYTES)
    return Err(fmt::format("producer-sqisign.pk in {} is not a key", data_dir.string()));
  // Earlier builds wrote keys of an Ed25519 stand-in in SQIsign's sizes: they sign nothing
  // any more, and the block-making identity is derived from them.
  if (vesk_sqisign::is_standin_key(*pk))
    return Err(fmt::format(
        "producer-sqisign.pk in {} is a key of an earlier build's stand-in signer, not SQIsign \u2014 remove "
        "{}, {}, {} and {} there to make a new block-making identity",
        data_dir.string(), SEED_FILE, SQISIGN_SK_FILE, SQISIGN_PK_FILE, PRODUCER_ID_FILE));

  // Derived and written on each run that gets this far, so a lost or stale id file is brought back
  // in line with the keys.
  own.producer_id = hybrid_producer_id(*pk, key.public_key);
  auto id_written =
      write_key_file(data_dir / PRODUCER_ID_FILE, vesk_core::as_bytes(vesk_core::hex_encode(own.producer_id)));
  if (!id_written.ok()) return Err(std::move(id_written).error());

  auto producer = vesk_core::env_get("ORMEK_PRODUCER");
  std::string_view flag = producer ? vesk_core::trim_unicode_whitespace(*producer) : std::string_view();
  // After trimming only these two spellings turn production on; "TRUE" or "yes" does not.
  if (flag == "1" || flag == "true") {
    auto sk = decode_var_text(sk_text);
    if (sk) {
      OwnSigner signer{data_dir / SEED_FILE, SqiKeys{vesk_sqisign::SecretBytes(*sk), std::move(*pk)}};
      vesk_core::secure_wipe(*sk);
      // Locked only when the signer is complete, so a reader sees either the former state or the
      // whole set.
      std::lock_guard lock(g_own_mutex);
      g_own = std::move(signer);
      own.exported = true;
    }
  }
  vesk_core::secure_wipe(sk_text);
  return std::optional<OwnKeys>{own};
}

}  // namespace ormek_finality::producer_signing
