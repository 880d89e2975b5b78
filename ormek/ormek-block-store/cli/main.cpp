// ormek-block-store-cli: fills and inspects a block store from a node's chain log.
//   load --chain DIR --store DIR [--batch N] [--trusted] [--fsync]
//   show --store DIR [HEIGHT]
// `load` only reads DIR/chain.log (length-prefixed records, the last one perhaps cut
// short) and never writes to the node's directory.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ormek_block_store/store.hpp"
#include "ormek_chain_log/chain_log.hpp"
#include "vesk_core/env.hpp"

namespace bs = ormek_block_store;

namespace {

int usage() {
  std::fputs(
      "usage: ormek-block-store-cli load --chain DIR --store DIR [--batch N] [--trusted] [--fsync]\n"
      "       ormek-block-store-cli show --store DIR [HEIGHT]\n",
      stderr);
  return 2;
}

// Test support: ORMEK_BS_PAUSE="point:n" stops the process for good at the n-th pass of
// the named pause point, after saying so on standard output.
std::string g_pause_name;
uint64_t g_pause_at = 0;
uint64_t g_pause_seen = 0;

void pause_hook(std::string_view point) {
  if (point != g_pause_name || ++g_pause_seen != g_pause_at) return;
  std::printf("paused %s\n", g_pause_name.c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}

void install_pause() {
  const char* v = std::getenv("ORMEK_BS_PAUSE");
  if (!v) return;
  std::string s(v);
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return;
  auto n = vesk_core::parse_unsigned(std::string_view(s).substr(colon + 1));
  if (!n || *n == 0) return;
  g_pause_name = s.substr(0, colon);
  g_pause_at = *n;
  bs::g_pause_point.store(&pause_hook);
}

// Reads the whole record framing of chain.log; a cut-short last record ends the walk.
class ChainReader {
 public:
  explicit ChainReader(int fd) : fd_(fd) {}
  // 1: a record; 0: the end; -1: a read error.
  int next(vesk_core::Bytes& out) {
    uint8_t len[4];
    int r = read_exact(len, 4);
    if (r <= 0) return r;
    const uint32_t n = uint32_t(len[0]) | uint32_t(len[1]) << 8 | uint32_t(len[2]) << 16 | uint32_t(len[3]) << 24;
    if (n > kMaxRecord) return -2;
    out.resize(n);
    return read_exact(out.data(), n);
  }

 private:
  static constexpr uint32_t kMaxRecord = 64u << 20;
  int read_exact(uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t k = ::read(fd_, p + got, n - got);
      if (k < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (k == 0) return 0;  // end, or a record the node is still writing
      got += size_t(k);
    }
    return 1;
  }
  int fd_;
};

int load(const std::string& chain_dir, const std::string& store_dir, size_t batch, bool trusted, bool fsync) {
  const std::string path = chain_dir + "/chain.log";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  auto opened = bs::BlockStore::open_with_timeout_and_progress(store_dir, bs::kNoTimeout, bs::OpenProgress::make());
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    ::close(fd);
    return 1;
  }
  bs::BlockStore store = std::move(opened).value();
  ChainReader reader(fd);
  std::vector<ormek_header::OrmekBlockHeaderV0> pending;
  pending.reserve(batch);
  uint64_t bad = 0;
  auto commit = [&]() -> bool {
    if (pending.empty()) return true;
    uint64_t top = 0;
    for (const auto& h : pending) top = std::max(top, h.height);
    auto r = trusted ? store.commit_bulk_trusted_durable(pending, fsync) : store.commit_batch_durable(pending, fsync);
    if (!r.ok()) {
      std::fprintf(stderr, "commit: %s\n", r.error().c_str());
      return false;
    }
    if (*r == pending.size()) {
      std::printf("committed %llu\n", static_cast<unsigned long long>(top));
    } else {
      std::printf("stored %llu of %zu up to %llu\n", static_cast<unsigned long long>(*r), pending.size(),
                  static_cast<unsigned long long>(top));
    }
    std::fflush(stdout);
    pending.clear();
    return true;
  };
  vesk_core::Bytes rec;
  int rc = 0;
  for (;;) {
    int r = reader.next(rec);
    if (r == 0) break;
    if (r < 0) {
      std::fprintf(stderr, "read %s: %s\n", path.c_str(), r == -1 ? std::strerror(errno) : "record too large");
      rc = 1;
      break;
    }
    auto block = ormek_chain_log::chain_log::decode_record(rec);
    if (!block) {
      ++bad;
      continue;
    }
    // Heights below the frontier are held already; a rerun picks up where it stopped.
    if (block->header.height < store.synced && store.has_height(block->header.height)) continue;
    pending.push_back(std::move(block->header));
    if (pending.size() >= batch && !commit()) {
      rc = 1;
      break;
    }
  }
  if (rc == 0 && !commit()) rc = 1;
  ::close(fd);
  if (bad) std::fprintf(stderr, "skipped %llu undecodable records\n", static_cast<unsigned long long>(bad));
  std::printf("done best=%llu synced=%llu\n", static_cast<unsigned long long>(store.best_height),
              static_cast<unsigned long long>(store.synced));
  return rc;
}

int show(const std::string& store_dir, std::optional<uint64_t> height) {
  auto opened = bs::BlockStore::open_blocking(store_dir);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }
  const bs::BlockStore& s = *opened;
  std::printf("best=%llu %s synced=%llu verified=%llu\n", static_cast<unsigned long long>(s.best_height),
              s.best_hash.c_str(), static_cast<unsigned long long>(s.synced),
              static_cast<unsigned long long>(s.verified));
  if (height) {
    auto b = s.get_stored_at_height(*height);
    if (!b) {
      std::printf("h=%llu absent\n", static_cast<unsigned long long>(*height));
      return 1;
    }
    std::printf("h=%llu %s tx=%u\n", static_cast<unsigned long long>(*height), b->hash_hex.c_str(),
                b->header.tx_count);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  install_pause();
  const std::string verb = argv[1];
  std::string chain, store;
  size_t batch = 4096;
  bool trusted = false, fsync = false;
  std::optional<uint64_t> height;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--chain") {
      const char* v = value();
      if (!v) return usage();
      chain = v;
    } else if (a == "--store") {
      const char* v = value();
      if (!v) return usage();
      store = v;
    } else if (a == "--batch") {
      const char* v = value();
      auto n = v ? vesk_core::parse_unsigned(v) : std::nullopt;
      if (!n || *n == 0 || *n > (1u << 20)) return usage();
      batch = size_t(*n);
    } else if (a == "--trusted") {
      trusted = true;
    } else if (a == "--fsync") {
      fsync = true;
    } else if (verb == "show" && !height) {
      height = vesk_core::parse_unsigned(a);
      if (!height) return usage();
    } else {
      return usage();
    }
  }
  if (store.empty()) return usage();
  if (verb == "load") return chain.empty() ? usage() : load(chain, store, batch, trusted, fsync);
  if (verb == "show") return show(store, height);
  return usage();
}
