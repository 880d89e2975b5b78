// Points where two engine threads can interleave, for deterministic concurrency tests here
// and in the components built on the engine. Test build types (Sanitize, Tsan, Debug) compile
// the engine with VESK_DB_TEST_HOOKS, and a test that defines it too may install a hook;
// other builds compile the calls away.
#pragma once

#include <cstdint>
#include <functional>

namespace vesk_db {

enum class HookPoint {
  kCompactListedLevel0,   // a level-0 compaction has listed its inputs, memtable not yet copied
  kReadListedTables,      // a read has the table list, its readers not yet opened
  kCompactMergeCheck,     // a level-0 merge is about to check whether its memtable was flushed
  kFlushWritingTable,     // a flush has set its memtable aside (readers see two) and writes it out
  kReadPinnedMemtables,   // a point read has pinned the memtables, not yet searched them
  kReadPinnedTables,      // a point read has pinned the published table list, not yet searched it
  kRawWalkListedTables,   // a raw walk has its table list, no table of it opened yet
};

#ifdef VESK_DB_TEST_HOOKS
// Installs `hook` for every database of the process (null removes it). The hook runs on
// the engine thread that reaches the point, with no engine lock held.
void set_test_hook(std::function<void(HookPoint)> hook);
void run_test_hook(HookPoint point);
// Tables opened while a credit above 0 is set take it as the number of reads in vain
// before they are merged down (so a test can make that happen often); 0 restores sizing.
void set_test_seek_credit(int64_t credit);
int64_t test_seek_credit();
#else
inline void run_test_hook(HookPoint) {}
inline int64_t test_seek_credit() { return 0; }
#endif

}  // namespace vesk_db
