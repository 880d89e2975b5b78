/*
 * Checks a release announcement, and separately the binary it describes. The announcement goes
 * through check_fields and then the SQIsign check over its signing bytes; the pinned variant also
 * requires its key to be in a given list. The binary, from memory or from a descriptor, is
 * compared by size and then by BLAKE3 digest. Those binary checks take the announcement's size and
 * digest as given and look at no signature, so the announcement has to be verified first.
 */
#include "ormek_updater/verify.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "vesk_blake3/blake3.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/sqisign.hpp"

namespace ormek_updater::verify {

using vesk_core::Err;
using Kind = UpdaterError::Kind;

// The first failing check decides the error. Limits are inclusive, so a proof blob of exactly
// kMaxProofBlobBytes passes, and a binary size of zero is reported as an empty field.
vesk_core::Result<void, UpdaterError> check_fields(const announcement::ReleaseAnnouncement& a) {
  if (a.schema_version != 0) return Err(UpdaterError{Kind::UnsupportedSchema, 0, a.schema_version, {}, {}});
  if (a.product.empty()) return Err(UpdaterError::empty_field("product"));
  if (a.version.empty()) return Err(UpdaterError::empty_field("version"));
  if (a.sqisign_pubkey.empty()) return Err(UpdaterError::empty_field("sqisign_pubkey"));
  if (a.sqisign_sig.empty()) return Err(UpdaterError::empty_field("sqisign_sig"));
  if (a.proof_blob.size() > kMaxProofBlobBytes)
    return Err(UpdaterError{Kind::ProofTooLarge, a.proof_blob.size(), kMaxProofBlobBytes, {}, {}});
  if (a.binary_size_bytes == 0) return Err(UpdaterError::empty_field("binary_size_bytes"));
  if (a.binary_size_bytes > kMaxBinaryBytes)
    return Err(UpdaterError{Kind::BinaryTooLarge, a.binary_size_bytes, kMaxBinaryBytes, {}, {}});
  if (a.note.size() > kMaxNoteBytes) return Err(UpdaterError{Kind::NoteTooLarge, a.note.size(), kMaxNoteBytes, {}, {}});
  return {};
}

// The key comes from the announcement itself, so success shows only that the holder of that key
// signed it. Whether the key is an accepted one is decided in verify_announcement_pinned.
vesk_core::Result<VerifyOk, UpdaterError> verify_announcement(const announcement::ReleaseAnnouncement& a) {
  VESK_TRY_VOID(check_fields(a));
  const auto msg = VESK_TRY(a.signing_bytes());
  auto ok = vesk_sqisign::verify(msg, a.sqisign_sig, a.sqisign_pubkey);
  // An error means the check could not be carried out and brings its own text; a false result
  // means it ran and the signature did not match.
  if (!ok.ok()) return Err(UpdaterError{Kind::SignatureError, 0, 0, ok.error(), {}});
  if (!*ok) return Err(UpdaterError{Kind::SignatureFalse, 0, 0, {}, {}});
  return VerifyOk{a.product,           a.version,           vesk_core::hex_encode(a.binary_blake3),
                  a.binary_size_bytes, a.activation_height, a.min_consensus_version};
}

// The key is looked up before any signature work, so an unlisted key is refused without running
// SQIsign, and an empty list refuses every announcement. Checking the fields first makes a
// malformed announcement fail as such, not as KeyNotPinned.
vesk_core::Result<VerifyOk, UpdaterError> verify_announcement_pinned(
    const announcement::ReleaseAnnouncement& a, const std::vector<vesk_core::Bytes>& trusted_keys) {
  VESK_TRY_VOID(check_fields(a));
  for (const auto& key : trusted_keys)
    if (key == a.sqisign_pubkey) return verify_announcement(a);
  return Err(UpdaterError{Kind::KeyNotPinned, 0, 0, vesk_core::hex_encode(a.sqisign_pubkey), {}});
}

vesk_core::Result<void, UpdaterError> verify_binary_bytes(const announcement::ReleaseAnnouncement& a,
                                                          vesk_core::ByteSpan bytes) {
  // Comparing sizes first refuses a wrong length without hashing anything.
  if (bytes.size() != a.binary_size_bytes)
    return Err(UpdaterError{Kind::SizeMismatch, a.binary_size_bytes, bytes.size(), {}, {}});
  const auto digest = vesk_blake3::hash(bytes);
  if (!vesk_core::ct_equal(digest, a.binary_blake3))
    return Err(UpdaterError{Kind::HashMismatch, 0, 0, vesk_core::hex_encode(a.binary_blake3),
                            vesk_core::hex_encode(digest)});
  return {};
}

// pread takes its own offset, so the descriptor may stand at the end after a download and its
// position is left unchanged.
vesk_core::Result<void, UpdaterError> verify_binary_file(const announcement::ReleaseAnnouncement& a, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err(UpdaterError::io(std::string("stat: ") + std::strerror(errno)));
  const uint64_t size = uint64_t(st.st_size);
  if (size != a.binary_size_bytes) return Err(UpdaterError{Kind::SizeMismatch, a.binary_size_bytes, size, {}, {}});
  vesk_blake3::Hasher h;
  std::vector<uint8_t> piece(1 << 16);
  for (uint64_t off = 0; off < size;) {
    // Never asks beyond the size seen by fstat: with full reads, a file of 100000 bytes is hashed
    // as 65536 and then 34464 bytes.
    const ssize_t n = ::pread(fd, piece.data(), size_t(std::min<uint64_t>(piece.size(), size - off)), off_t(off));
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 here means the file became shorter after fstat. It is turned into EIO, because
    // otherwise the loop would never end.
    if (n <= 0) return Err(UpdaterError::io(std::string("read: ") + std::strerror(n < 0 ? errno : EIO)));
    h.update(vesk_core::ByteSpan(piece.data(), size_t(n)));
    off += uint64_t(n);
  }
  const auto digest = h.finalize();
  if (!vesk_core::ct_equal(digest, a.binary_blake3))
    return Err(UpdaterError{Kind::HashMismatch, 0, 0, vesk_core::hex_encode(a.binary_blake3),
                            vesk_core::hex_encode(digest)});
  return {};
}

}  // namespace ormek_updater::verify
