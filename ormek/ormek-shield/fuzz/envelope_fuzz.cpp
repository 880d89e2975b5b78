// The envelope and tag readers and trial opening on arbitrary text: never a stop, and a
// text is a tagged envelope only when both readers accept it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ormek_shield/note_cipher.hpp"

using namespace ormek_shield::note_cipher;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const SecretIdentity id = enc_identity_from_seed(std::array<uint8_t, 32>{1});
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto view = tag_view(text);
  const auto env = read_envelope(text);
  const bool tagged = is_tagged_envelope(text);
  if (tagged != (view && view->vt && env)) std::abort();
  (void)may_be_ours(view, id);
  auto v1 = try_open_note(text, id);
  if (!v1.ok()) (void)v1.error().message();
  auto v7 = try_open_note_v7(text, id);
  if (!v7.ok()) (void)v7.error().message();
  return 0;
}
