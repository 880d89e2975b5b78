// The page-name clean-up and the UI directory's file rule over any request
// path: whatever the name becomes, nothing outside the UI directory is ever
// read (a file beside it and a link out of it hold the secret), and the
// served-name match only accepts real endings.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "ormek_top_serve/serve.hpp"
#include "serve_detail.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path &ui_dir() {
  static const fs::path dir = [] {
    const fs::path root = fs::temp_directory_path() / ("serve-names-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(root / "ui" / "sub");
    std::ofstream(root / "secret") << "SECRET";
    std::ofstream(root / "ui" / "x") << "INSIDE";
    std::ofstream(root / "ui" / "sub" / "index.html") << "INDEX";
    std::error_code ec;
    fs::create_symlink(root / "secret", root / "ui" / "link", ec);
    fs::create_symlink(root, root / "ui" / "up", ec);
    return root / "ui";
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path(reinterpret_cast<const char *>(data), size);
  const std::string p = path.substr(0, path.find('?'));
  const std::string q = p.empty() || p[0] != '/' ? "/" + p : p;
  const std::string name = ormek_top::serve::page_name(q);
  if (name.find('\\') != std::string::npos) __builtin_trap();
  if (q != "/" && name.size() >= q.size()) __builtin_trap();  // the clean-up only removes
  const size_t slash = name.rfind('/');
  const std::string index = slash == std::string::npos ? "index.html" : name.substr(0, slash) + "/index.html";
  for (const std::string &n : {name, index}) {
    const auto got = ormek_top::serve::read_ui_file(ui_dir().string(), n);
    if (got && got->find("SECRET") != std::string::npos) __builtin_trap();
  }
  for (const std::string_view asset : {"x", "ormek-wallet-dude.html", "wasm/ormek_shield.js"}) {
    if (ormek_top::serve::names(name, asset) && !name.ends_with(asset)) __builtin_trap();
  }
  return 0;
}
