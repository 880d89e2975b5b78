// The node's files as the host reads them, from any bytes: the boot progress file (done never
// above total), the log's last line (at most 2,000 characters, valid UTF-8, trimmed), the
// node-id file ("ormek-top-" and 64 hex digits, or nothing) and the peer-id file ("12D3Koo",
// letters and digits, 46 to 4,096 of them, or nothing); each file name kept is in the bytes.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ormek_top_host/own_node.hpp"

namespace fs = std::filesystem;
namespace on = ormek_top::own_node;

namespace {
const fs::path& dir() {
  static const fs::path d = [] {
    char tmpl[] = "/tmp/ormek-top-node-files-fuzz-XXXXXX";
    fs::path p = ::mkdtemp(tmpl);
    fs::create_directories(p / "dezuro");
    return p;
  }();
  return d;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream(dir() / "dezuro" / "boot-progress.json", std::ios::binary | std::ios::trunc) << bytes;
    on::read_boot_progress(dir());
    const auto [done, total] = on::status::boot();
    if (done > total) __builtin_trap();
  }
  {
    std::ofstream(dir() / "node.log", std::ios::binary | std::ios::trunc) << bytes;
    const std::string l = on::last_log_line_full(dir() / "node.log");
    size_t chars = 0;
    for (unsigned char c : l) chars += (c & 0xC0) != 0x80;
    if (chars > 2000) __builtin_trap();
    if (!l.empty() && (l.front() == ' ' || l.back() == ' ' || l.back() == '\n')) __builtin_trap();
    const std::string s = on::last_log_line(dir() / "node.log");
    if (l.compare(0, s.size(), s) != 0) __builtin_trap();
  }
  {
    std::ofstream(dir() / "node-id", std::ios::binary | std::ios::trunc) << bytes;
    if (const auto id = on::read_node_id(dir() / "node-id")) {
      if (id->size() != 74 || id->rfind("ormek-top-", 0) != 0) __builtin_trap();
      for (size_t i = 10; i < id->size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>((*id)[i]))) __builtin_trap();
      if (bytes.find(*id) == std::string::npos) __builtin_trap();
    }
  }
  {
    std::ofstream(dir() / "peer-id", std::ios::binary | std::ios::trunc) << bytes;
    if (const auto id = on::read_peer_id(dir() / "peer-id")) {
      if (id->size() < 46 || id->size() > 4096 || id->rfind("12D3Koo", 0) != 0) __builtin_trap();
      for (unsigned char c : *id)
        if (!std::isalnum(c)) __builtin_trap();
      if (bytes.find(*id) == std::string::npos) __builtin_trap();
    }
  }
  return 0;
}
