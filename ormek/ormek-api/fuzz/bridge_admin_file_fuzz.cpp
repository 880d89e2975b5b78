// Any bytes as a bridge's admin state file: no crash, memory bounded by the file. A text
// the reader takes holds lower-case 64-hex wallets, each named once, at most kMaxAdmins
// marks, and is written back to a text that reads as the same state; the file's open
// gives what the text gives (a refusal names the file), and both bridges open over it
// exactly when the reader takes it, with its relayer and pause switch.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "ormek_api/bridge.hpp"
#include "ormek_api/bridge_admin_file.hpp"
#include "ormek_api/envelope.hpp"
#include "ormek_api/usds_bridge.hpp"

namespace fs = std::filesystem;
namespace ba = ormek_api::bridge_admin;
namespace ub = ormek_api::usds_bridge;
namespace nb = ormek_api::bridge;

namespace {

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view detail = {}) {
  std::fprintf(stderr, "bridge_admin_file_fuzz: %s (%.*s) on %zu bytes\n", what, int(detail.size()), detail.data(),
               input.size());
  std::abort();
}

// Left allocated: the exit handler that removes it runs after static destructors could.
const fs::path& dir() {
  static const fs::path* d = [] {
    std::string t = (fs::temp_directory_path() / "ormek-admin-fuzz-XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    auto* p = new fs::path(t);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(dir(), ec);
    });
    return p;
  }();
  return *d;
}

void put(const fs::path& p, std::string_view bytes) {
  std::ofstream o(p, std::ios::binary | std::ios::trunc);
  o.write(bytes.data(), std::streamsize(bytes.size()));
}

bool lower_hex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = ba::parse_state(input);
  if (parsed.ok()) {
    const ba::AdminState& s = *parsed;
    if (s.marks.size() > ba::kMaxAdmins) fail("more marks than the bound", input);
    std::set<ba::Hash32> wallets;
    for (const auto& [w, n] : s.marks) {
      if (!wallets.insert(w).second) fail("a wallet named twice", input);
      if (s.mark(w) != n) fail("a mark that does not read back", input);
    }
    const std::string text = ba::state_text(s);
    if (text.size() > ba::kMaxFileBytes) fail("a written state the reader would refuse", input);
    auto again = ba::parse_state(text);
    if (!again.ok()) fail("the written state does not read", input, again.error());
    if (!(*again == s)) fail("the written state reads as another", input, text);
    if (ba::state_text(*again) != text) fail("writing is not stable", input, text);
    if (s.relayer && !lower_hex64(ormek_api::hex_lower(*s.relayer))) fail("a relayer not written as hex", input);
  }

  // The same bytes as the two bridges' files.
  const fs::path usds = dir() / ba::kUsdsFileName, native = dir() / ba::kNativeFileName;
  put(usds, input);
  put(native, input);
  auto f = ba::AdminFile::open(usds);
  if (f.ok() != parsed.ok()) fail("the file and its text read differently", input, f.ok() ? "" : f.error());
  if (!f.ok() && f.error().rfind(usds.string() + ": ", 0) != 0) fail("a refusal not naming the file", input, f.error());
  if (f.ok() && !(f->state() && *f->state() == *parsed)) fail("the file holds another state", input);

  auto b = ub::UsdsBridgeBridge::open(dir(), {}, [] { return ub::UsdsBridgeBridge::Clock::now(); }, stderr);
  if (b.ok() != parsed.ok()) fail("the stablecoin bridge's open disagrees with the reader", input);
  if (b.ok()) {
    const auto want = parsed->relayer ? std::optional<std::string>(ormek_api::hex_lower(*parsed->relayer)) : std::nullopt;
    if ((*b)->relayer_hex() != want || (*b)->paused() != parsed->paused || (*b)->relayer_source() != "file")
      fail("the stablecoin bridge does not stand on the file's state", input);
  } else if (b.error().rfind(usds.string() + ": ", 0) != 0) {
    fail("a stablecoin bridge refusal not naming the file", input, b.error());
  }
  nb::BridgeSettings ns;
  ns.data_dir = dir();
  auto n = nb::BridgeBridge::open(std::move(ns));
  if (n.ok() != parsed.ok()) fail("the native bridge's open disagrees with the reader", input);
  if (n.ok() && ((*n)->paused() != parsed->paused || (*n)->relayer_source() != "file"))
    fail("the native bridge does not stand on the file's state", input);
  std::error_code ec;
  fs::remove(usds, ec);
  fs::remove(native, ec);
  return 0;
}
