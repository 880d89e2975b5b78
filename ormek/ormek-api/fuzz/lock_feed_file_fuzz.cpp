// Any bytes as a lock-feed file (the generic file, then the stablecoin bridge over it):
// no crash, memory bounded by the file. An open that succeeds gives whole lines with
// ascending ids, keeps every byte up to the last line end and cuts only the torn tail;
// an append then reads back after a reopen. A refused open leaves the file untouched.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ormek_api/lock_feed_file.hpp"
#include "ormek_api/usds_bridge.hpp"

namespace fs = std::filesystem;
namespace lf = ormek_api::lock_feed;
namespace ub = ormek_api::usds_bridge;

namespace {

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view detail = {}) {
  std::fprintf(stderr, "lock_feed_file_fuzz: %s (%.*s) on %zu bytes\n", what, int(detail.size()), detail.data(),
               input.size());
  std::abort();
}

// Left allocated: the exit handler that removes it runs after static destructors could.
const fs::path& dir() {
  static const fs::path* d = [] {
    std::string t = (fs::temp_directory_path() / "ormek-feed-fuzz-XXXXXX").string();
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
std::string contents(const fs::path& p) {
  std::ifstream i(p, std::ios::binary);
  std::stringstream s;
  s << i.rdbuf();
  return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const fs::path path = dir() / ub::kFeedFileName;
  put(path, input);
  const size_t whole = input.rfind('\n') == std::string_view::npos ? 0 : input.rfind('\n') + 1;
  {
    auto f = lf::LockFeedFile::open(path);
    if (!f.ok()) {
      if (contents(path) != input) fail("a refused open changed the file", input, f.error());
    } else {
      if (contents(path) != input.substr(0, whole)) fail("open kept other bytes than the whole lines", input);
      auto lines = f->take_lines();
      uint64_t last = 0;
      size_t bytes = 0;
      for (const auto& l : lines) {
        if (l.id <= last) fail("ids do not ascend", input);
        last = l.id;
        bytes += l.text.size() + 1;
      }
      if (bytes != whole || f->last_id() != last) fail("lines and file disagree", input);
      if (last < UINT64_MAX) {
        const std::string line = "{\"id\":" + std::to_string(last + 1) + "}";
        auto a = f->append(last + 1, line);
        if (!a.ok()) fail("append refused", input, a.error());
        auto again = lf::LockFeedFile::open(path);
        if (!again.ok() || again->last_id() != last + 1 || again->take_lines().size() != lines.size() + 1)
          fail("an append did not read back", input);
      }
    }
  }
  // The stablecoin bridge over the same bytes: opens or names the bad line, never crashes.
  put(path, input);
  auto b = ub::UsdsBridgeBridge::open(dir(), {}, [] { return ub::UsdsBridgeBridge::Clock::now(); }, stderr);
  if (!b.ok() && b.error().find(path.string()) != 0) fail("a bridge refusal not naming the file", input, b.error());
  return 0;
}
