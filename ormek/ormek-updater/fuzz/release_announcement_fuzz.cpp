// libFuzzer target: ReleaseAnnouncement decoding, then the signing bytes and the field
// checks of whatever decoded. A decoded announcement must re-encode to a form that decodes
// to the same record, and its signing bytes must be that form with an empty signature.
#include <cstdint>
#include <cstdlib>

#include "ormek_updater/announcement.hpp"
#include "ormek_updater/verify.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ormek_updater;
  auto a = announcement::decode({data, size});
  if (!a.ok()) {
    if (a.error().to_string().rfind("json: ", 0) != 0) std::abort();
    return 0;
  }
  const auto encoded = announcement::encode(*a);
  auto again = announcement::decode(encoded);
  if (!again.ok() || announcement::encode(*again) != encoded) std::abort();

  auto sb = a->signing_bytes();
  if (!sb.ok()) std::abort();
  auto unsigned_form = *a;
  unsigned_form.sqisign_sig.clear();
  if (*sb != announcement::encode(unsigned_form)) std::abort();

  (void)verify::check_fields(*a);
  // A key that is not the announced one never reaches the verifier.
  if (verify::verify_announcement_pinned(*a, {}).ok()) std::abort();
  return 0;
}
