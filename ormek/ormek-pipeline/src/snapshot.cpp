#include "ormek_pipeline/snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vesk_blake3/blake3.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/secret_file.hpp"
#include "vesk_sqisign/sqisign.hpp"
#include "vesk_core/atomic_file.hpp"

namespace ormek_pipeline::snapshot {
namespace {

using vesk_core::IoError;

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = uint8_t(s[i]);
    const size_t extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 4;
    if (extra == 4 || i + extra >= s.size() + (extra == 0 ? 1 : 0)) return false;
    for (size_t k = 1; k <= extra; ++k)
      if ((uint8_t(s[i + k]) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The parts of a snapshot file, or the first failing layout check as a diagnosis.
struct Parts {
  ByteSpan digest, sig, key, body;
};
std::variant<Parts, std::string> split(ByteSpan f) {
  if (f.size() < kMinFileSize) return "too short: " + std::to_string(f.size()) + " bytes";
  const size_t s = be16(f.data() + 32);
  if (f.size() < 36 + s)
    return "truncated inside the signature (" + std::to_string(f.size()) + " bytes, signature " + std::to_string(s) + ")";
  const size_t p = be16(f.data() + 34 + s);
  if (f.size() < 36 + s + p) return "truncated inside the signer key (" + std::to_string(f.size()) + " bytes)";
  return Parts{f.first(32), f.subspan(34, s), f.subspan(36 + s, p), f.subspan(36 + s + p)};
}

// Runs every check; `why` receives the diagnosis of the first failure.
std::optional<StateSnapshot> check(ByteSpan f, std::optional<ByteSpan> pinned, std::string& why) {
  auto parts = split(f);
  if (auto* e = std::get_if<std::string>(&parts)) {
    why = *e;
    return std::nullopt;
  }
  const Parts& p = std::get<Parts>(parts);
  const auto digest = vesk_blake3::hash(p.body);
  if (!std::equal(digest.begin(), digest.end(), p.digest.begin())) {
    why = "checksum mismatch (" + std::to_string(p.body.size()) + " payload bytes \xE2\x80\x94 torn or damaged)";
    return std::nullopt;
  }
  if (!pinned || pinned->empty()) {
    why = "the signer key file snapshot-sqisign.pk is missing or empty";
    return std::nullopt;
  }
  if (vesk_sqisign::is_standin_key(p.key)) {
    why = "signed by an earlier build's stand-in signer, not SQIsign: remove state-snapshot.bin (the state is rebuilt "
          "by replay) and the key files snapshot-sqisign.sk and snapshot-sqisign.pk (a new key is made at the next "
          "save)";
    return std::nullopt;
  }
  if (pinned->size() != p.key.size() || !std::equal(p.key.begin(), p.key.end(), pinned->begin())) {
    why = "signer key mismatch: snapshot-sqisign.pk is not the key this snapshot was signed with";
    return std::nullopt;
  }
  auto ok = vesk_sqisign::verify(digest, p.sig, p.key);
  if (!ok.ok()) {
    why = "SQIsign verify error: " + ok.error();
    return std::nullopt;
  }
  if (!*ok) {
    why = "SQIsign signature does not verify";
    return std::nullopt;
  }
  auto snap = vesk_codec::from_msgpack<StateSnapshot>(p.body);
  if (!snap.ok()) {
    why = "decode error: " + snap.error().message;
    return std::nullopt;
  }
  StateSnapshot& s = *snap;
  if (s.version != kVersion) {
    why = "version " + std::to_string(s.version) + " (this build reads " + std::to_string(kVersion) + ")";
    return std::nullopt;
  }
  // Compare before subtracting: base above the snapshot height is inconsistent, not a wrap.
  const bool window_ok = !s.blocks.empty() && s.snapshot_height >= s.base_height &&
                         s.blocks.back().header.height == s.snapshot_height &&
                         s.blocks.front().header.height == s.base_height &&
                         s.snapshot_height - s.base_height == uint64_t(s.blocks.size()) - 1;
  if (!window_ok) {
    why = "window inconsistent (H=" + std::to_string(s.snapshot_height) + ", base " + std::to_string(s.base_height) +
          ", " + std::to_string(s.blocks.size()) + " blocks)";
    return std::nullopt;
  }
  why = "no check fails (it loads)";
  return std::move(s);
}

std::optional<Bytes> read_nonempty(const fs::path& p) {
  auto r = vesk_core::read_file(p);
  if (!r.ok() || r->empty()) return std::nullopt;
  return std::move(*r);
}

void put16be(Bytes& out, size_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

}  // namespace

fs::path snapshot_dir() {
  if (auto v = vesk_core::env_get("ORMEK_SNAPSHOT_DIR"); v && valid_utf8(*v)) return fs::path(*v) / "dezuro";
  // The network configuration's home, so the node's files form one tree under
  // $HOME/ormek-data; a relative HOME would put the data wherever the node was started.
  fs::path home = "/var/lib";
  if (auto h = vesk_core::env_get("HOME"); h && valid_utf8(*h) && fs::path(*h).is_absolute()) home = *h;
  return home / "ormek-data" / "snap" / "dezuro";
}

std::optional<StateSnapshot> capture(const ChainTip& tip) {
  if (tip.blocks.empty()) return std::nullopt;
  StateSnapshot s;
  s.blocks.assign(tip.blocks.begin(), tip.blocks.end());
  s.snapshot_height = s.blocks.back().header.height;
  s.base_height = tip.base_height;
  s.state = tip.state;
  return s;
}

ChainTip restore(StateSnapshot&& snapshot) {
  ChainTip tip;
  tip.state = std::move(snapshot.state);
  tip.base_height = snapshot.base_height;
  for (auto& b : snapshot.blocks) tip.blocks.push_back(std::move(b));
  if (!tip.blocks.empty()) tip.tip_hash = tip.blocks.back().hash();
  return tip;
}

Bytes encode_body(const StateSnapshot& snapshot) {
  return vesk_codec::to_msgpack(snapshot, vesk_codec::Form::Positional);
}

vesk_core::Result<uint64_t, IoError> save_state(const StateSnapshot& snapshot, const fs::path& dir) {
  const Bytes body = encode_body(snapshot);
  const auto digest = vesk_blake3::hash(body);
  const fs::path sk_path = dir / kSecretKeyName, pk_path = dir / kPublicKeyName;
  std::optional<Bytes> pk = read_nonempty(pk_path);
  vesk_sqisign::SecretBytes sk;
  if (auto s = read_nonempty(sk_path)) {
    if (!pk && s->size() == vesk_sqisign::SECRET_KEY_BYTES) {
      // The secret key ends with its public key: a pair torn by a crash (or a lost public
      // key file) is made whole again instead of refusing every later save.
      Bytes rebuilt(s->end() - ptrdiff_t(vesk_sqisign::PUBLIC_KEY_BYTES), s->end());
      if (auto w = vesk_core::write_file_atomic(pk_path, vesk_core::ByteSpan(rebuilt)); !w.ok()) {
        vesk_core::secure_wipe(*s);
        return vesk_core::Err(std::move(w).error());
      }
      pk = std::move(rebuilt);
    }
    if (!pk) {
      vesk_core::secure_wipe(*s);
      return vesk_core::Err(IoError{
          sk_path.string() + " exists but " + pk_path.string() +
              " is missing or empty \xE2\x80\x94 refusing to replace the snapshot signing key; restore the public key "
              "file (or move the secret key aside to start a new key)",
          EEXIST});
    }
    const bool standin = vesk_sqisign::is_standin_key(*s);
    sk = vesk_sqisign::SecretBytes(*s);
    vesk_core::secure_wipe(*s);
    if (standin)
      return vesk_core::Err(IoError{
          sk_path.string() + " is a key of an earlier build's stand-in signer, not SQIsign \xE2\x80\x94 remove it and " +
              pk_path.string() + " to make a new snapshot signing key",
          EINVAL});
  } else {
    // A secret key that is there but cannot be read is not a missing one: a new pair would
    // replace the pinned public key while that secret key stays beside it, and no snapshot
    // signed from then on would load.
    if (auto r = vesk_core::read_file(sk_path); !r.ok()) {
      if (r.error().errno_value != ENOENT && r.error().errno_value != ENOTDIR) return vesk_core::Err(std::move(r).error());
    } else {
      vesk_core::secure_wipe(*r);
    }
    if (auto made = vesk_core::create_private_dir(dir); !made.ok())
      return vesk_core::Err(IoError{"create " + dir.string() + ": " + std::strerror(made.error().errno_value),
                                    made.error().errno_value});
    std::error_code ec;
    if (fs::exists(sk_path, ec) && fs::file_size(sk_path, ec) == 0) fs::remove(sk_path, ec);  // an empty file holds no key
    auto pair = vesk_sqisign::keygen();
    // Public key first: a crash before the secret key leaves a lone public key, which the
    // next save replaces with a fresh pair.
    if (auto w = vesk_core::write_file_atomic(pk_path, vesk_core::ByteSpan(pair.public_key)); !w.ok())
      return vesk_core::Err(std::move(w).error());
    if (auto w = vesk_core::create_secret_file_once(sk_path, pair.secret_key.span()); !w.ok()) return vesk_core::Err(std::move(w).error());
    pk = pair.public_key;
    sk = std::move(pair.secret_key);
  }
  auto sig = vesk_sqisign::sign(digest, sk.span(), *pk);
  if (!sig.ok()) return vesk_core::Err(IoError{"sqisign sign: " + sig.error(), EINVAL});
  Bytes file(digest.begin(), digest.end());
  file.reserve(36 + sig->size() + pk->size() + body.size());
  put16be(file, sig->size());
  file.insert(file.end(), sig->begin(), sig->end());
  put16be(file, pk->size());
  file.insert(file.end(), pk->begin(), pk->end());
  file.insert(file.end(), body.begin(), body.end());
  if (auto made = vesk_core::create_private_dir(dir); !made.ok())
    return vesk_core::Err(IoError{"create " + dir.string() + ": " + std::strerror(made.error().errno_value),
                                  made.error().errno_value});
  // state-snapshot.tmp, fsync, rename over state-snapshot.bin.
  vesk_core::AtomicWrite how;
  how.tmp = dir / kTmpName;
  auto w = vesk_core::write_file_atomic(dir / kFileName, ByteSpan(file), how);
  if (!w.ok()) return vesk_core::Err(std::move(w).error());
  return uint64_t(file.size());
}

std::optional<Bytes> load_sq_pubkey(const fs::path& dir) { return read_nonempty(dir / kPublicKeyName); }

std::optional<StateSnapshot> verify_snapshot_bytes(ByteSpan bytes, std::optional<ByteSpan> pinned_key) {
  std::string why;
  return check(bytes, pinned_key, why);
}

std::optional<StateSnapshot> load_state(const fs::path& dir) {
  auto f = vesk_core::read_file(dir / kFileName);
  if (!f.ok()) return std::nullopt;
  auto pk = load_sq_pubkey(dir);
  return verify_snapshot_bytes(*f, pk ? std::optional<ByteSpan>(*pk) : std::nullopt);
}

std::string diagnose_state(const fs::path& dir) {
  auto f = vesk_core::read_file(dir / kFileName);
  if (!f.ok()) {
    if (f.error().errno_value == ENOENT) return "missing: no state-snapshot.bin";
    return "unreadable: " + f.error().message;
  }
  auto pk = load_sq_pubkey(dir);
  std::string why;
  (void)check(*f, pk ? std::optional<ByteSpan>(*pk) : std::nullopt, why);
  return why;
}

}  // namespace ormek_pipeline::snapshot
