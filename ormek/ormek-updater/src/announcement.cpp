/*
 * Turns announcements into JSON and back, driven by the field list in vesk_codec_describe. Signing
 * and publishing share one writer, so a record's signed and gossiped bytes differ only in the
 * signature array. Decoding checks form alone; limits and keys are left to verify.
 */
#include "ormek_updater/announcement.hpp"

#include "vesk_core/hex.hpp"

namespace ormek_updater::announcement {

void hex_array_32::json_write(vesk_codec::JsonWriter& w, const vesk_core::Hash32& v) {
  w.string(vesk_core::hex_encode(v));
}

bool hex_array_32::json_read(vesk_codec::JsonReader& r, vesk_core::Hash32& v) {
  if (r.peek() != '"') return vesk_codec::detail::json_type_error(r, "a string");
  std::string_view s;
  if (!r.str(s)) return false;
  auto bytes = vesk_core::hex_decode(s);
  if (!bytes.ok()) return r.fail_here(bytes.error().to_string());
  // Must precede the copy, which is bounded by the input's length: 66 digits decode to 33 bytes,
  // one past the end of `v`.
  if (bytes->size() != v.size())
    return r.fail_here("blake3 hex must decode to 32 bytes, got " + std::to_string(bytes->size()));
  std::copy(bytes->begin(), bytes->end(), v.begin());
  return true;
}

vesk_core::Result<vesk_core::Bytes, UpdaterError> ReleaseAnnouncement::signing_bytes() const {
  // The signature is not part of what it signs: the same record with an empty list.
  ReleaseAnnouncement unsigned_form = *this;
  // Clears the copy only, so the caller's record keeps its signature.
  unsigned_form.sqisign_sig.clear();
  return vesk_codec::to_json(unsigned_form);
}

vesk_core::Result<ReleaseAnnouncement, UpdaterError> decode(vesk_core::ByteSpan json) {
  auto r = vesk_codec::from_json<ReleaseAnnouncement>(json);
  if (!r.ok()) return vesk_core::Err(UpdaterError::json(r.error().message));
  return std::move(r).value();
}

vesk_core::Bytes encode(const ReleaseAnnouncement& a) { return vesk_codec::to_json(a); }

}  // namespace ormek_updater::announcement
