// ormek-block-store-cli: fills and inspects a block store from a node's chain log.
//   load --chain DIR --store DIR [--batch N] [--trusted] [--fsync]
//   show --store DIR [HEIGHT]
//   recent --store DIR [--limit N]
//   search --store DIR QUERY
//   scan --store DIR [--from H] [--count N]
//   import-legacy DIR --store DIR
// `load` only reads DIR/chain.log (length-prefixed records, the last one perhaps cut
// short) and never writes to the node's directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ormek_block_store/legacy.hpp"
#include "ormek_block_store/store.hpp"
#include "ormek_chain_log/chain_log.hpp"
#include "vesk_core/env.hpp"

namespace bs = ormek_block_store;

namespace {

// Returning the exit code lets a caller write `return usage()`. 2 means the command line was
// wrong, while 1 is left for a run that failed or found nothing.
int usage() {
  std::fputs(
      "usage: ormek-block-store-cli load --chain DIR --store DIR [--batch N] [--trusted] [--fsync]\n"
      "       ormek-block-store-cli show --store DIR [HEIGHT]\n"
      "       ormek-block-store-cli recent --store DIR [--limit N]\n"
      "       ormek-block-store-cli search --store DIR QUERY\n"
      "       ormek-block-store-cli scan --store DIR [--from H] [--count N]\n"
      "       ormek-block-store-cli import-legacy DIR --store DIR\n",
      stderr);
  return 2;
}

// Test support: ORMEK_BS_PAUSE="point:n" stops the process for good at the n-th pass of
// the named pause point, after saying so on standard output.
std::string g_pause_name;
uint64_t g_pause_at = 0;
uint64_t g_pause_seen = 0;

// The name is compared first, so passes of other points do not advance the count. With "sync-1:3",
// two passes of sync-1 return and the third prints "paused sync-1" and stays here.
void pause_hook(std::string_view point) {
  if (point != g_pause_name || ++g_pause_seen != g_pause_at) return;
  std::printf("paused %s\n", g_pause_name.c_str());
  // The process never gets past the next line, so a buffered line would not reach whoever waits
  // for it on a pipe.
  std::fflush(stdout);
  // pause() returns once a signal handler has run, hence the loop around it.
  for (;;) ::pause();
}

// An unset variable, a missing colon, or a count that is zero or does not parse leaves the hook
// uninstalled, and the program runs as usual.
void install_pause() {
  const char* v = std::getenv("ORMEK_BS_PAUSE");
  if (!v) return;
  std::string s(v);
  // The last colon splits the text, so a point name may itself contain colons.
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return;
  auto n = vesk_core::parse_unsigned(std::string_view(s).substr(colon + 1));
  if (!n || *n == 0) return;
  g_pause_name = s.substr(0, colon);
  g_pause_at = *n;
  // Installed last, once the name and count that the hook reads are in place.
  bs::g_pause_point.store(&pause_hook);
}

// Reads the whole record framing of chain.log; a cut-short last record ends the walk.
class ChainReader {
 public:
  // The descriptor is borrowed: the caller opens it, keeps it open while reading and closes it.
  explicit ChainReader(int fd) : fd_(fd) {}
  // 1: a record; 0: the end; -1: a read error.
  int next(vesk_core::Bytes& out) {
    uint8_t len[4];
    int r = read_exact(len, 4);
    if (r <= 0) return r;
    // The length is little-endian: bytes 10 01 00 00 (hex) give 0x110, a record of 272 bytes.
    // Widening before the shift keeps a high top byte out of the sign bit of an int.
    const uint32_t n = uint32_t(len[0]) | uint32_t(len[1]) << 8 | uint32_t(len[2]) << 16 | uint32_t(len[3]) << 24;
    // Checked before the resize, so a damaged length cannot ask for up to 4 GiB. The code -2 is
    // separate from -1 because errno says nothing about this case.
    if (n > kMaxRecord) return -2;
    out.resize(n);
    return read_exact(out.data(), n);
  }

 private:
  static constexpr uint32_t kMaxRecord = 64u << 20;
  // Repeats short reads until n bytes are in. Returns 1 when full (at once for n = 0), 0 if the
  // input ends first, even partway through, and -1 on an error with errno still set by read().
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

// Streams the log through ChainReader into batches and commits each one durably before reading on.
// A rerun over the same store is cheap, because heights it already holds below the synced mark are
// skipped.
int load(const std::string& chain_dir, const std::string& store_dir, size_t batch, bool trusted, bool fsync) {
  const std::string path = chain_dir + "/chain.log";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  // No deadline applies here, so a long replay of a large store is waited out rather than given
  // up.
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
  // Writes the pending blocks and empties the list. An empty list counts as success, so the call
  // after the loop needs no check of its own. On failure the list is kept, but the caller stops.
  auto commit = [&]() -> bool {
    if (pending.empty()) return true;
    uint64_t top = 0;
    // Blocks are pending in log order, which need not be height order, so the top is searched for
    // rather than taken from the last one.
    for (const auto& h : pending) top = std::max(top, h.height);
    auto r = trusted ? store.commit_bulk_trusted_durable(pending, fsync) : store.commit_batch_durable(pending, fsync);
    if (!r.ok()) {
      std::fprintf(stderr, "commit: %s\n", r.error().c_str());
      return false;
    }
    // The store reports how many blocks it wrote. A smaller number than the batch is not an error,
    // and the second form of the line shows both figures.
    if (*r == pending.size()) {
      std::printf("committed %llu\n", static_cast<unsigned long long>(top));
    } else {
      std::printf("stored %llu of %zu up to %llu\n", static_cast<unsigned long long>(*r), pending.size(),
                  static_cast<unsigned long long>(top));
    }
    // Flushed per batch so that a process reading the output through a pipe sees a commit line
    // soon after the commit has returned.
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
      // errno is still the one from the failed read, as nothing has run in between that could
      // replace it.
      std::fprintf(stderr, "read %s: %s\n", path.c_str(), r == -1 ? std::strerror(errno) : "record too large");
      rc = 1;
      break;
    }
    auto block = ormek_chain_log::chain_log::decode_record(rec);
    if (!block) {
      // A record that does not decode is counted and passed over. It does not change the exit
      // code.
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
  // The last, partly filled batch is written only after a normal end of the log. After an error
  // the loop's exit code stands and nothing more is committed.
  if (rc == 0 && !commit()) rc = 1;
  ::close(fd);
  if (bad) std::fprintf(stderr, "skipped %llu undecodable records\n", static_cast<unsigned long long>(bad));
  // Printed after a failure too, so the caller must go by the exit code and not by this line.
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

void print_row(const bs::BlockRow& r) {
  // The dash stands in for an empty producer, so a row has the same number of space-separated
  // fields either way.
  std::printf("%llu %s %s tx=%u %s\n", static_cast<unsigned long long>(r.height), r.hash.c_str(),
              r.producer_short.empty() ? "-" : r.producer_short.c_str(), r.tx_count,
              r.verified ? "verified" : "unverified");
}

// Opens the store, lends it to fn for the length of the call and passes fn's result on as the exit
// code. If the open fails, fn is not run and the result is 1.
int with_store(const std::string& dir, const std::function<int(bs::BlockStore&)>& fn) {
  auto opened = bs::BlockStore::open_blocking(dir);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }
  return fn(*opened);
}

int scan(bs::BlockStore& s, std::optional<uint64_t> from, uint64_t count) {
  // Without --from the scan begins at the higher of the base and the verified mark, so heights
  // below that mark are not checked again.
  const uint64_t start = from.value_or(std::max(s.base, s.verified));
  // Each slot: whether the row decodes and still hashes to its text, and its parent link.
  struct Slot {
    bool ok = false;
    std::string hash;
    std::string parent;
  };
  // The mapping runs on pool threads for many rows at once. It captures nothing and works on its
  // own row alone, so it needs no lock.
  auto r = s.scan_window<Slot>(start, count, [](vesk_core::ByteSpan row) -> std::optional<Slot> {
    auto b = bs::decode_stored_block(row);
    if (!b) return std::nullopt;
    // The hash kept is the stored text, not the recomputed one. A row whose header no longer
    // matches is counted as bad, and its child is still compared with the text it was filed under.
    return Slot{bs::block_hash_text(b->header) == b->hash_hex, b->hash_hex, bs::hash_text_of(b->header.parent_hash)};
  });
  if (!r.ok()) {
    std::fprintf(stderr, "scan: %s\n", r.error().c_str());
    return 1;
  }
  uint64_t missing = 0, bad = 0, unlinked = 0;
  // Slots are consecutive heights, so slot i - 1 is the parent's. A link is tested only when both
  // rows are there: with heights 10 to 12 and no row at 11, missing is 1 and the link of 12 is not
  // tested.
  for (size_t i = 0; i < r->slots.size(); ++i) {
    const auto& slot = r->slots[i];
    if (!slot) { ++missing; continue; }
    if (!slot->ok) ++bad;
    if (i > 0 && r->slots[i - 1] && r->slots[i - 1]->hash != slot->parent) ++unlinked;
  }
  std::printf("scan from=%llu heights=%llu missing=%llu bad=%llu unlinked=%llu index_ms=%llu scan_ms=%llu ssts=%llu "
              "pairs=%llu wanted=%llu\n",
              (unsigned long long)start, (unsigned long long)r->heights, (unsigned long long)missing,
              (unsigned long long)bad, (unsigned long long)unlinked, (unsigned long long)r->index_ms,
              (unsigned long long)r->scan_ms, (unsigned long long)r->ssts, (unsigned long long)r->pairs,
              (unsigned long long)r->wanted);
  return missing || bad || unlinked ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  // Set up before a store is opened, so that pause points passed during the open are counted as
  // well.
  install_pause();
  const std::string verb = argv[1];
  std::string chain, store;
  size_t batch = 4096;
  bool trusted = false, fsync = false;
  std::optional<uint64_t> height, from;
  uint64_t limit = 40, count = 1000000;
  std::string query, legacy;
  int first = 2;
  // The directory is taken by position here, so the option loop starts after it at argument 3.
  if (verb == "import-legacy") {
    if (argc < 3) return usage();
    legacy = argv[2];
    first = 3;
  }
  for (int i = first; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read it again as an
    // option. It gives null when the option is the last word.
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
      // The upper bound of 1,048,576 matters because load reserves room for a whole batch up
      // front.
      if (!n || *n == 0 || *n > (1u << 20)) return usage();
      batch = size_t(*n);
    } else if (a == "--trusted") {
      trusted = true;
    } else if (a == "--fsync") {
      fsync = true;
    } else if (a == "--limit" || a == "--from" || a == "--count") {
      const char* v = value();
      auto n = v ? vesk_core::parse_unsigned(v) : std::nullopt;
      if (!n) return usage();
      // The cap also bounds the work: recent_from looks at no more than four times the limit, so
      // 200 rows means at most 800 heights.
      if (a == "--limit") limit = std::min<uint64_t>(*n, 200);
      else if (a == "--from") from = *n;
      else count = *n;
    } else if (verb == "search" && query.empty()) {
      query = a;
    } else if (verb == "show" && !height) {
      height = vesk_core::parse_unsigned(a);
      if (!height) return usage();
    } else {
      return usage();
    }
  }
  if (store.empty()) return usage();
  // The reading verbs look at a store that is there: opening one would make an empty store
  // at a mistyped path and answer for it (a clean scan, best=0) as if it were the one meant.
  if (verb == "show" || verb == "recent" || verb == "search" || verb == "scan") {
    struct stat st{};
    if (::stat(store.c_str(), &st) != 0) {
      std::fprintf(stderr, "no block store at %s: %s\n", store.c_str(), std::strerror(errno));
      return 1;
    }
  }
  if (verb == "load") return chain.empty() ? usage() : load(chain, store, batch, trusted, fsync);
  if (verb == "show") return show(store, height);
  if (verb == "recent")
    return with_store(store, [&](bs::BlockStore& s) {
      for (const auto& r : s.reader().recent_from(s.best_height, size_t(limit))) print_row(r);
      return 0;
    });
  if (verb == "search")
    return with_store(store, [&](bs::BlockStore& s) {
      auto rows = s.reader().search(query, s.best_height);
      for (const auto& r : rows) print_row(r);
      // No match gives exit code 1, so a script can tell it from a hit without reading the output.
      return rows.empty() ? 1 : 0;
    });
  if (verb == "scan") return with_store(store, [&](bs::BlockStore& s) { return scan(s, from, count); });
  if (verb == "import-legacy")
    return with_store(store, [&](bs::BlockStore& s) {
      auto r = bs::sync_dezuro_to_veskdb(s, legacy);
      if (!r.ok()) {
        std::fprintf(stderr, "[dezuro] %s\n", r.error().c_str());
        return 1;
      }
      std::printf("imported %llu\n", static_cast<unsigned long long>(*r));
      return 0;
    });
  // Reached by an unknown verb, since the verb is not checked until the options have been parsed.
  return usage();
}
