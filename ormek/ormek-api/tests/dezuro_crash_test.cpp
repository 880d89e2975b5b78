// Writers killed with SIGKILL at every stage of a write, round after round, on one store:
// after each kill the reopened store serves every answered write whole and verified, holds
// no torn blob, and its manifest is the last answered one or that plus the write in flight.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "dezuro_support.hpp"
#include "vesk_blake3/blake3.hpp"

namespace ormek_api::dezuro {
namespace {

namespace fs = std::filesystem;

struct Planned {
  std::string name;
  uint32_t seed = 0;
  size_t size = 0;
  vesk_core::Bytes content() const { return test::pattern(size, seed); }
};

constexpr int kPointsPerWrite = 6;  // sharded, block.json, shards.json, blob, merged, saved
constexpr int kWritesPerRound = 6;

// The child: writes `plan` in order, announcing each write before it starts ("B i") and
// after it was answered ("A i root"), and kills itself at the `kill_at`th pause point.
[[noreturn]] void writer(const fs::path& base, const std::vector<Planned>& plan, int kill_at, int out) {
  auto store = DezuroStore::open(base, "node-crash");
  int hits = 0;
  store->set_pause_hook_for_test([&](std::string_view) {
    if (++hits == kill_at) ::raise(SIGKILL);
  });
  for (size_t i = 0; i < plan.size(); ++i) {
    std::string line = "B " + std::to_string(i) + "\n";
    (void)!::write(out, line.data(), line.size());
    const auto content = plan[i].content();
    auto r = store->put(plan[i].name, content);
    line = r.ok() ? "A " + std::to_string(i) + " " + r->manifest_root + "\n" : "E " + std::to_string(i) + "\n";
    (void)!::write(out, line.data(), line.size());
  }
  ::_exit(0);
}

TEST(DezuroCrash, KilledWritersLeaveWholeSetsAndALastAnsweredManifest) {
  test::TempBase base;
  std::mt19937 rng(20261228);
  std::map<std::string, Planned> answered;  // name -> what it holds
  std::string last_root = hex32(vesk_blake3::hash(std::string_view("")));
  std::optional<Planned> torn;  // the write in flight at the last kill
  int kills = 0;
  for (int round = 0; round < 40; ++round) {
    std::vector<Planned> plan;
    for (int i = 0; i < kWritesPerRound; ++i) {
      Planned p{"r" + std::to_string(round) + "-" + std::to_string(i), uint32_t(round * 100 + i),
                size_t(1 + rng() % 65536)};
      if (i == 0 && torn) p.seed = torn->seed, p.size = torn->size;  // redo the torn content
      if (i == 1 && !answered.empty()) {                               // and some stored content
        const auto& [n, old] = *std::next(answered.begin(), long(rng() % answered.size()));
        p.seed = old.seed, p.size = old.size;
      }
      plan.push_back(p);
    }
    const int kill_at = 1 + int(rng() % (kWritesPerRound * kPointsPerWrite + 4));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      writer(base.path(), plan, kill_at, fds[1]);
    }
    ::close(fds[1]);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    kills += killed;

    torn.reset();
    std::istringstream lines(got);
    for (std::string kind; lines >> kind;) {
      size_t i = 0;
      lines >> i;
      ASSERT_LT(i, plan.size());
      if (kind == "B") {
        torn = plan[i];
      } else if (kind == "A") {
        lines >> last_root;
        answered[plan[i].name] = plan[i];
        torn.reset();
      } else {
        FAIL() << "write " << i << " refused in round " << round;
      }
    }
    ASSERT_EQ(killed, torn.has_value()) << "round " << round;

    auto store = DezuroStore::open(base.path(), "node-crash");
    // Every blob is whole, and its set beside it.
    for (const auto& e : fs::directory_iterator(base.store_dir() / "blobs")) {
      const std::string name = e.path().filename().string();
      std::ifstream f(e.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(f)), {});
      ASSERT_EQ(hex32(vesk_blake3::hash(bytes)), name) << "torn blob in round " << round;
      Hash32 h{};
      for (size_t k = 0; k < 32; ++k) h[k] = uint8_t(std::stoi(name.substr(2 * k, 2), nullptr, 16));
      ASSERT_TRUE(store->load_shards(h)) << "a blob without its set in round " << round;
    }
    // Every answered write reads back verified.
    for (const auto& [name, p] : answered) {
      auto c = store->cat(name);
      ASSERT_TRUE(c.ok()) << name << ": " << c.error();
      ASSERT_EQ(c->content, p.content()) << name;
      ASSERT_EQ(vesk_blake3::hash(c->content), c->entry.content);
    }
    // The manifest: the last answered one, or that and the write in flight.
    if (store->root() != last_root) {
      ASSERT_TRUE(torn) << "round " << round;
      auto e = store->stat(torn->name);
      ASSERT_TRUE(e.ok()) << "round " << round;
      EXPECT_EQ(e->content, vesk_blake3::hash(torn->content()));
      Manifest without;
      for (auto& x : store->ls())
        if (x.name != torn->name) without.entries.emplace(x.name, x);
      ASSERT_EQ(hex32(without.root()), last_root) << "round " << round;
      answered[torn->name] = *torn;  // saved, only not answered
      last_root = store->root();
    }
  }
  EXPECT_GE(kills, 30);
}

}  // namespace
}  // namespace ormek_api::dezuro
