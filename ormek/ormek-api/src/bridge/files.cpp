// Reading and appending the native bridge's feed and burns files.
#include "bridge_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "ormek_api/envelope.hpp"
#include "vesk_core/atomic_file.hpp"

namespace ormek_api::bridge::files {

constexpr auto vesk_codec_describe(vesk_codec::Tag<FeedLine>) {
  using T = FeedLine;
  using namespace vesk_codec;
  return record<T>("FeedLine", field<&T::id, U64>("id"), field<&T::from, Text>("from"),
                   field<&T::amount, NumU128>("amount"), field<&T::dest_polygon_address, Text>("dest_polygon_address"),
                   field<&T::tx_hash, Text>("tx_hash"), field<&T::part_tx_hashes, List<Text>>("part_tx_hashes"),
                   field<&T::ts_ms, U64>("ts_ms"), field<&T::keys, List<Text>>("keys"));
}
namespace {

struct BurnText {
  std::string burn;
  u128 amount = 0;
  std::string to;
};

constexpr auto vesk_codec_describe(vesk_codec::Tag<BurnText>) {
  using T = BurnText;
  using namespace vesk_codec;
  return record<T>("BurnText", field<&T::burn, Text>("burn"), field<&T::amount, NumU128>("amount"),
                   field<&T::to, Text>("to"));
}

std::string os_error(std::string_view op, const std::filesystem::path& p, int e) {
  return std::string(op) + " " + p.string() + ": " + std::strerror(e);
}

// The file's complete lines; a cut-off last line is truncated away.
vesk_core::Result<std::vector<std::string>, std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return lines;
  auto bytes = vesk_core::read_file(path);
  if (!bytes.ok()) return vesk_core::Err(bytes.error().message);
  std::string_view all(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  const size_t end = all.rfind('\n');
  const size_t keep = end == std::string_view::npos ? 0 : end + 1;
  if (keep != all.size()) {
    if (::truncate(path.c_str(), off_t(keep)) != 0) return vesk_core::Err(os_error("truncate", path, errno));
    all = all.substr(0, keep);
  }
  size_t at = 0;
  while (at < all.size()) {
    const size_t nl = all.find('\n', at);
    lines.emplace_back(all.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

bool hex64(const std::string& s) { return s.size() == 64 && ormek_api::hex32(s).has_value(); }

}  // namespace

std::string feed_line_text(const FeedLine& line) { return vesk_codec::to_json_string(line); }

std::string burn_line_text(const BurnLine& line) {
  return vesk_codec::to_json_string(BurnText{line.burn, line.amount, hex_lower(line.to)});
}

vesk_core::Result<FeedLine, std::string> parse_feed_line(std::string_view text) {
  auto r = vesk_codec::from_json<FeedLine>(text);
  if (!r.ok()) return vesk_core::Err(r.error().message);
  bool ok = !r->keys.empty() && r->keys.size() == r->part_tx_hashes.size();
  for (const auto& k : r->keys) ok = ok && hex64(k);
  for (const auto& t : r->part_tx_hashes) ok = ok && hex64(t);
  if (!ok) return vesk_core::Err(std::string("part ids and keys must be 64-hex, one key per part"));
  return std::move(*r);
}

vesk_core::Result<BurnLine, std::string> parse_burn_line(std::string_view text) {
  auto r = vesk_codec::from_json<BurnText>(text);
  if (!r.ok()) return vesk_core::Err(r.error().message);
  auto to = ormek_api::hex32(r->to);
  if (!to || r->to.size() != 64) return vesk_core::Err(std::string("\"to\" must be 64-hex"));
  return BurnLine{std::move(r->burn), r->amount, *to};
}

vesk_core::Result<std::vector<BurnLine>, std::string> read_burns(const std::filesystem::path& path) {
  auto lines = read_lines(path);
  if (!lines.ok()) return vesk_core::Err(lines.error());
  std::vector<BurnLine> out;
  for (size_t i = 0; i < lines->size(); ++i) {
    auto r = parse_burn_line((*lines)[i]);
    if (!r.ok()) return vesk_core::Err(path.string() + " line " + std::to_string(i + 1) + ": " + r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

vesk_core::Result<void, std::string> append_line(const std::filesystem::path& path, const std::string& line) {
  std::error_code ec;
  const auto dir = path.parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return vesk_core::Err("create " + dir.string() + ": " + ec.message());
  }
  const bool existed = std::filesystem::exists(path, ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return vesk_core::Err(os_error("open", path, errno));
  // Where this line starts: a write that stops part way (a full disk) is cut back to it,
  // or the next append would run on from the cut line and neither would read back.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return vesk_core::Err(os_error("stat", path, e));
  }
  std::string text = line;
  text.push_back('\n');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      if (done > 0) (void)::ftruncate(fd, st.st_size);  // a shrink needs no space; the write's error is the answer
      ::close(fd);
      return vesk_core::Err(os_error("write", path, e));
    }
    done += size_t(n);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return vesk_core::Err(os_error("fsync", path, e));
  }
  ::close(fd);
  if (!existed) {
    auto d = vesk_core::fsync_dir(dir.empty() ? std::filesystem::path(".") : dir);
    if (!d.ok()) return vesk_core::Err(d.error().message);
  }
  return {};
}

}  // namespace ormek_api::bridge::files
