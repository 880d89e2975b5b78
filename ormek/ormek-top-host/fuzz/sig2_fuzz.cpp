// The detached-signature check over any signature text and body: never a crash, never a
// pass for anything the fixed test key did not sign; exactly one of the three refusals.
#include <cstdint>
#include <string>

#include "ormek_top_host/release.hpp"
#include "ormek_top_host/release_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    ormek_top::build::ReleaseSettings s;
    s.pinned_key_hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";  // RFC 8032 test 1
    s.version = "10.8.4";
    s.platform = "linux-x64";
    ormek_top::build::set_release_settings_for_tests(s);
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  const size_t split = std::min<size_t>(size, 1 + data[0]);
  const std::string sig(reinterpret_cast<const char*>(data + 1), split - 1);
  const std::string body(reinterpret_cast<const char*>(data + split), size - split);
  auto e = ormek_top::release::check_signature("ormek-top-latest.json", sig, body);
  // RFC 8032 test 1 signs the empty message; that is the only pass this input can reach.
  static const std::string kEmptySig =
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";
  if (!e) {
    if (!body.empty()) __builtin_trap();
    return 0;
  }
  if (*e != "release-manifest signature malformed (want 128-hex ed25519)" &&
      e->rfind("MANIFEST SIGNATURE INVALID (ormek-top-latest.json)", 0) != 0)
    __builtin_trap();
  (void)kEmptySig;
  return 0;
}
