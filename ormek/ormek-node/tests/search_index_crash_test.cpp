// The indexer killed with SIGKILL at its save's pause points, many rounds over a growing
// log: each restart loads the index file or indexes again, and the answers at the end
// equal those of a clean run. The indexer runs in a child: this test binary started again
// on the SearchIndexCrash.Child test, which pauses for ever at the chosen point.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>

#include "ormek_node/search_index/search_index.hpp"
#include "test_support.hpp"

extern char** environ;

namespace ormek_node::search_index {
namespace {

using namespace ormek_node::testing;
using ormek_api::search::SharedSearch;

constexpr const char* kDirEnv = "ORMEK_SEARCH_CRASH_DIR";
constexpr const char* kAtEnv = "ORMEK_SEARCH_CRASH_AT";    // "<point> <n>": the n-th time the point is reached
constexpr const char* kFdEnv = "ORMEK_SEARCH_CRASH_FD";    // where the child names the point it stopped at

// Indexes until caught up, as a node's indexer would.
void catch_up(const fs::path& dir, SharedSearch& shared) {
  while (index_pass(dir, shared, stderr).indexed > 0) {
  }
}

TEST(SearchIndexCrash, Child) {
  const char* dir = std::getenv(kDirEnv);
  if (!dir) GTEST_SKIP() << "started by SearchIndexCrash.KilledAtEverySavePoint";
  std::string point;
  int nth = 0;
  {
    std::istringstream at(std::getenv(kAtEnv));
    at >> point >> nth;
  }
  const int fd = std::atoi(std::getenv(kFdEnv));
  int seen = 0;
  set_save_hook([&](std::string_view name) {
    if (name != point || ++seen != nth) return;
    (void)!::write(fd, name.data(), name.size());
    for (;;) ::pause();  // killed here
  });
  SharedSearch shared(load_or_new(dir));
  catch_up(dir, shared);
  set_save_hook({});
}

struct Answers {
  std::vector<std::pair<std::string, std::string>> docs;  // url, content hash
  std::vector<std::string> literal, ranked;
  bool operator==(const Answers&) const = default;
};

Answers answers(SharedSearch& shared, const std::string& producer_hex) {
  return shared.with([&](ormek_api::search::SearchEngine& e) {
    Answers a;
    auto& ce = dynamic_cast<ChainSearchEngine&>(e);
    for (const auto& d : ce.engine().snapshot().documents) a.docs.emplace_back(d.url, d.content_hash);
    for (const auto& h : e.literal_search(producer_hex, 1, 1000, false).results)
      a.literal.push_back(h.url + " " + h.line_text.value_or(""));
    ormek_api::search::SearchRequest r;
    r.query = "block";
    r.per_page = 1000;
    for (const auto& h : e.search(r).results) a.ranked.push_back(h.url);
    std::sort(a.ranked.begin(), a.ranked.end());  // equal scores come in map order
    return a;
  });
}

TEST(SearchIndexCrash, KilledAtEverySavePoint) {
  ScopedEnv batch("ORMEK_SEARCH_BATCH", "4");
  TempDir crashed("search-crash"), clean("search-clean");
  auto chain = seeded_chain(0, 60, 21);
  for (size_t i = 0; i < chain.size(); i += 3) chain[i].header.producer.fill(0x7e);
  std::string producer_hex;
  for (int i = 0; i < 32; ++i) producer_hex += "7e";
  std::vector<vesk_core::Bytes> recs;
  for (const auto& b : chain) recs.push_back(record_of(b));

  const char* points[] = {"index", "checkpoint", "saved"};
  int kills = 0;
  const int rounds = 30;
  for (int round = 0; round < rounds; ++round) {
    // The log grows by two blocks a round, so each child has new blocks to save.
    const size_t have = std::min(recs.size(), size_t(2 * round + 6));
    write_raw_log(crashed.path, std::vector<vesk_core::Bytes>(recs.begin(), recs.begin() + long(have)));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const std::string at = fmt::format("{} {}", points[round % 3], 1 + (round / 3) % 3);
    const std::string filter = "--gtest_filter=SearchIndexCrash.Child";
    std::vector<std::string> env_s = {fmt::format("{}={}", kDirEnv, crashed.path.string()),
                                      fmt::format("{}={}", kAtEnv, at), fmt::format("{}={}", kFdEnv, pipe_fds[1]),
                                      "ORMEK_SEARCH_BATCH=4"};
    std::vector<char*> envp;
    for (auto& s : env_s) envp.push_back(s.data());
    // The child runs its one test whatever shard of the binary this process runs: with
    // the shard settings inherited, a child outside shard 0 would run nothing.
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (!v.starts_with("ORMEK_SEARCH") && !v.starts_with("GTEST_SHARD_INDEX=") &&
          !v.starts_with("GTEST_TOTAL_SHARDS=") && !v.starts_with("GTEST_SHARD_STATUS_FILE="))
        envp.push_back(*e);
    }
    envp.push_back(nullptr);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    char* argv[] = {exe.data(), const_cast<char*>(filter.c_str()), nullptr};
    pid_t pid = 0;
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), &quiet, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&quiet);
    ::close(pipe_fds[1]);
    char buf[32];
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    ::close(pipe_fds[0]);
    if (n > 0) {
      EXPECT_EQ(std::string(buf, size_t(n)), points[round % 3]) << round;
      ::kill(pid, SIGKILL);
      ++kills;
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (n > 0) {
      EXPECT_TRUE(WIFSIGNALED(status)) << round;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << round;
    }
    // Some rounds also leave what a kill inside the index file's write leaves: a torn
    // temporary beside it.
    if (round % 4 == 1) {
      std::ofstream torn(crashed.path / kDirName / (std::string(kIndexName) + ".tmp"), std::ios::binary);
      torn << "{\"version\": 1, \"docu";
    }
  }
  EXPECT_GE(kills, rounds / 3);

  write_raw_log(crashed.path, recs);
  write_raw_log(clean.path, recs);
  SharedSearch after(load_or_new(crashed.path));
  catch_up(crashed.path, after);
  SharedSearch fresh(load_or_new(clean.path));
  catch_up(clean.path, fresh);
  const Answers want = answers(fresh, producer_hex);
  ASSERT_EQ(want.docs.size(), chain.size());
  EXPECT_EQ(want.literal.size(), 20u);
  EXPECT_EQ(answers(after, producer_hex), want);
  // And again from the files alone.
  SharedSearch reloaded(load_or_new(crashed.path));
  EXPECT_EQ(answers(reloaded, producer_hex), want);
  EXPECT_EQ(read_checkpoint(crashed.path), chain.size() - 1);
}

}  // namespace
}  // namespace ormek_node::search_index
