// Whether an announcement is trustworthy (field limits, a pinned key, the SQIsign
// signature over its signing bytes) and whether downloaded bytes are the announced
// executable. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <vector>
#include <string>

#include "ormek_updater/announcement.hpp"
#include "ormek_updater/error.hpp"

namespace ormek_updater::verify {

// What a verified announcement promises, copied from it.
struct VerifyOk {
  std::string product;
  std::string version;
  std::string binary_blake3;  // 64 lower-case hex digits
  uint64_t binary_size_bytes = 0;
  uint64_t activation_height = 0;
  uint32_t min_consensus_version = 0;
  bool operator==(const VerifyOk&) const = default;
};

// The field checks, in order (schema 0; product, version, key, signature not empty; proof
// blob <= 64 KiB; size 1 ..= 200 MiB; note <= 4 KiB), first failure returned.
vesk_core::Result<void, UpdaterError> check_fields(const announcement::ReleaseAnnouncement& a);

// The field checks, then the signature under the announcement's own key: a verifier
// error text (wrong key or signature length, undecodable key) is SignatureError, a
// signature that does not match is SignatureFalse. Trusts any key: callers that act on
// the result use verify_announcement_pinned.
vesk_core::Result<VerifyOk, UpdaterError> verify_announcement(const announcement::ReleaseAnnouncement& a);

// The field checks, then the announced key compared byte for byte with each trusted key
// (KeyNotPinned with the key's hex when none is equal, always for an empty list), then
// verify_announcement.
vesk_core::Result<VerifyOk, UpdaterError> verify_announcement_pinned(const announcement::ReleaseAnnouncement& a,
                                                                     const std::vector<vesk_core::Bytes>& trusted_keys);

// The length first (SizeMismatch), then the BLAKE3 digest (HashMismatch, both in hex).
vesk_core::Result<void, UpdaterError> verify_binary_bytes(const announcement::ReleaseAnnouncement& a,
                                                          vesk_core::ByteSpan bytes);

// The same checks on the open file `fd`, read from offset 0 in bounded pieces (never whole
// in memory); a read failure is an Io error.
vesk_core::Result<void, UpdaterError> verify_binary_file(const announcement::ReleaseAnnouncement& a, int fd);

}  // namespace ormek_updater::verify
