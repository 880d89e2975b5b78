#include "ormek_node/arms/last_signed.hpp"

#include <system_error>

#include "fmt/format.h"
#include "vesk_core/atomic_file.hpp"
#include "vesk_core/env.hpp"

namespace ormek_node::arms {

LastSigned LastSigned::open(std::filesystem::path file, std::FILE* err) {
  LastSigned g;
  g.file_ = std::move(file);
  g.err_ = err;
  std::error_code ec;
  if (!std::filesystem::exists(g.file_, ec) && !ec) return g;
  auto bytes = vesk_core::read_file(g.file_);
  std::optional<uint64_t> h;
  if (bytes.ok()) {
    std::string text(bytes->begin(), bytes->end());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    h = vesk_core::parse_unsigned(text);
  }
  if (!h) {
    g.unreadable_ = true;
    return g;
  }
  g.floor_ = g.stored_ = *h;
  return g;
}

bool LastSigned::may_sign(uint64_t height) {
  if (unreadable_) {
    if (!said_)
      fmt::print(err_, "\u26a0 {} unreadable \u2014 not minting until it is fixed or removed\n", file_.string());
    said_ = true;
    return false;
  }
  if (!floor_ || height > *floor_) return true;
  if (!said_)
    fmt::print(err_, "\u23f8 last signed height {} \u2014 not signing at H={} until the chain passes it\n", *floor_,
               height);
  said_ = true;
  return false;
}

vesk_core::Result<void, std::string> LastSigned::record(uint64_t height) {
  if (stored_ && height <= *stored_) return {};
  if (auto w = vesk_core::write_file_atomic(file_, std::to_string(height) + "\n"); !w.ok())
    return vesk_core::Err(w.error().message);
  stored_ = height;
  return {};
}

}  // namespace ormek_node::arms
