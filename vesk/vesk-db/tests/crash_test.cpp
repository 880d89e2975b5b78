// Crash safety: a writer process is killed with SIGKILL at random moments; after each
// kill the database must hold every acknowledged write (acknowledged = after its
// sync_wal), no half-applied batch and no resurrected deleted key.
//
// The writer is this test binary re-executed with VESK_DB_CRASH_CHILD set, so the child
// starts from a clean process rather than a fork of a multi-threaded one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "test_util.hpp"
#include "vesk_db/db.hpp"

namespace vesk_db {
namespace {

using test::B;
using test::TempDir;

// Operation j of the writer: a batch of three keys, a delete of an earlier put, or a put.
enum class OpKind { kBatch, kDelete, kPut };
OpKind kind(uint64_t j) { return j % 5 == 0 ? OpKind::kBatch : (j % 7 == 3 ? OpKind::kDelete : OpKind::kPut); }
std::string put_key(uint64_t j) { return "p" + std::to_string(j); }
std::string value_of(uint64_t j) { return "v" + std::to_string(j) + std::string(j % 50, 'x'); }

TEST(CrashChild, Writer) {
  const char* env = std::getenv("VESK_DB_CRASH_CHILD");
  if (!env) GTEST_SKIP() << "runs only as the crash test's child";
  std::string arg = env;  // "<dir>|<first op>|<fd>"
  auto a = arg.find('|'), b = arg.rfind('|');
  std::string dir = arg.substr(0, a);
  uint64_t j = std::stoull(arg.substr(a + 1, b - a - 1));
  int fd = std::stoi(arg.substr(b + 1));
  auto db = Database::open(dir);
  ASSERT_TRUE(db.ok());
  db->set_max_wal_bytes(32 * 1024);  // flushes and compactions keep happening
  for (;; ++j) {
    switch (kind(j)) {
      case OpKind::kBatch: {
        std::vector<std::pair<Bytes, Bytes>> pairs;
        for (int i = 0; i < 3; ++i) pairs.emplace_back(B("b" + std::to_string(j) + "-" + std::to_string(i)), B(value_of(j)));
        ASSERT_TRUE(db->put_many(pairs).ok());
        break;
      }
      case OpKind::kDelete:
        ASSERT_TRUE(db->del(B(put_key(j - 3))).ok());
        break;
      case OpKind::kPut:
        ASSERT_TRUE(db->put(B(put_key(j)), B(value_of(j))).ok());
        break;
    }
    ASSERT_TRUE(db->sync_wal().ok());
    uint64_t ack = j;
    ASSERT_EQ(::write(fd, &ack, sizeof ack), ssize_t(sizeof ack));
  }
}

TEST(Crash, KilledWriterLosesNothingAcknowledged) {
  TempDir dir;
  test::ScopedEnv quiet("VESK_DB_QUIET", "1");
  std::mt19937 rng(12345);
  uint64_t next_op = 1;
  std::map<std::string, std::string> expect;  // acknowledged state
  std::vector<std::string> absent;            // acknowledged deletes
  const int rounds = std::getenv("VESK_DB_CRASH_ROUNDS") ? std::atoi(std::getenv("VESK_DB_CRASH_ROUNDS")) : 6;
  for (int round = 0; round < rounds; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const uint64_t first = next_op;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      std::string arg = dir.path().string() + "|" + std::to_string(first) + "|" + std::to_string(fds[1]);
      ::setenv("VESK_DB_CRASH_CHILD", arg.c_str(), 1);
      ::execl("/proc/self/exe", "vesk-db-tests", "--gtest_filter=CrashChild.Writer", "--gtest_brief=1", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    // Let it run until it has acknowledged a few hundred operations, plus a random bit.
    uint64_t last_ack = 0;
    bool any = false;
    const uint64_t want = 200 + rng() % 400;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      uint64_t ack;
      ssize_t n = ::read(fds[0], &ack, sizeof ack);
      if (n != ssize_t(sizeof ack)) break;
      last_ack = ack;
      any = true;
      if (ack - first >= want) break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    ::kill(pid, SIGKILL);
    // Acknowledgements already in the pipe count too.
    for (;;) {
      uint64_t ack;
      ssize_t n = ::read(fds[0], &ack, sizeof ack);
      if (n != ssize_t(sizeof ack)) break;
      last_ack = ack;
      any = true;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    ASSERT_TRUE(any) << "writer acknowledged nothing in round " << round;
    for (uint64_t j = first; j <= last_ack; ++j) {
      switch (kind(j)) {
        case OpKind::kBatch:
          for (int i = 0; i < 3; ++i) expect["b" + std::to_string(j) + "-" + std::to_string(i)] = value_of(j);
          break;
        case OpKind::kDelete:
          expect.erase(put_key(j - 3));
          absent.push_back(put_key(j - 3));
          break;
        case OpKind::kPut:
          expect[put_key(j)] = value_of(j);
          break;
      }
    }
    auto db = Database::open(dir.path());
    ASSERT_TRUE(db.ok()) << db.error();
    // The operation in flight at the kill: applied wholly or not at all.
    const uint64_t j = last_ack + 1;
    if (kind(j) == OpKind::kBatch) {
      int present = 0;
      for (int i = 0; i < 3; ++i) present += (*db->get(B("b" + std::to_string(j) + "-" + std::to_string(i)))).has_value();
      ASSERT_TRUE(present == 0 || present == 3) << "half batch " << j << ": " << present;
      if (present == 3) {
        for (int i = 0; i < 3; ++i) expect["b" + std::to_string(j) + "-" + std::to_string(i)] = value_of(j);
      }
    } else if (kind(j) == OpKind::kPut && (*db->get(B(put_key(j)))).has_value()) {
      expect[put_key(j)] = value_of(j);
    } else if (kind(j) == OpKind::kDelete && !(*db->get(B(put_key(j - 3)))).has_value()) {
      expect.erase(put_key(j - 3));
      absent.push_back(put_key(j - 3));
    }
    for (const auto& [k, v] : expect) {
      auto got = db->get(B(k));
      ASSERT_TRUE(got.ok()) << got.error();
      ASSERT_TRUE(*got) << "round " << round << " lost " << k;
      ASSERT_EQ(test::S(**got), v) << k;
    }
    for (const auto& k : absent) {
      if (expect.count(k)) continue;
      auto got = db->get(B(k));
      ASSERT_TRUE(got.ok());
      ASSERT_FALSE(*got) << "round " << round << " resurrected " << k;
    }
    db->wait_for_background();
    next_op = last_ack + 2;  // skip the in-flight op number: its outcome is settled above
  }
}

}  // namespace
}  // namespace vesk_db
