#include "vesk_platform/memory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

namespace fs = std::filesystem;

namespace {

struct FakeRoot {
  fs::path root;
  explicit FakeRoot(const std::map<std::string, std::string>& files) {
    root = fs::temp_directory_path() / ("vesk-mem-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(root);
    for (const auto& [rel, text] : files) {
      fs::create_directories((root / rel).parent_path());
      std::ofstream(root / rel, std::ios::binary) << text;
    }
  }
  ~FakeRoot() { fs::remove_all(root); }
  static inline int counter = 0;
};

constexpr const char* kHigh = "sys/fs/cgroup/memory.high";
constexpr const char* kMax = "sys/fs/cgroup/memory.max";
constexpr const char* kV1 = "sys/fs/cgroup/memory/memory.limit_in_bytes";
constexpr const char* kMeminfo = "proc/meminfo";

}  // namespace

TEST(MemoryCeiling, SourcesInOrder) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    uint64_t expect;
  };
  const std::string meminfo = "MemFree:  100 kB\nMemTotal:       16384000 kB\nSwapTotal: 1 kB\n";
  const Case cases[] = {
      {"nothing", {}, 2147483648ull},
      {"high max, max number", {{kHigh, "max\n"}, {kMax, "536870912\n"}}, 536870912ull},
      {"high wins", {{kHigh, "1000\n"}, {kMax, "536870912\n"}}, 1000},
      {"high 0 passed over", {{kHigh, "0\n"}, {kMax, "4096"}}, 4096},
      {"high with plus and blanks", {{kHigh, "  +77 \n"}}, 77},
      {"high garbage", {{kHigh, "lots"}, {kMeminfo, meminfo}}, 16777216000ull},
      {"v1 unlimited", {{kV1, "9223372036854771712\n"}, {kMeminfo, meminfo}}, 16777216000ull},
      {"v1 limit", {{kV1, "268435456\n"}, {kMeminfo, meminfo}}, 268435456ull},
      {"v1 top accepted", {{kV1, "4611686018427387903"}}, 4611686018427387903ull},
      {"v1 just above", {{kV1, "4611686018427387904"}}, 2147483648ull},
      {"v1 zero", {{kV1, "0"}}, 2147483648ull},
      {"both v2 max", {{kHigh, "max"}, {kMax, "max"}, {kMeminfo, meminfo}}, 16777216000ull},
      {"meminfo bad first line", {{kMeminfo, "MemTotal: lots kB\nMemTotal: 2 kB\n"}}, 2048},
      {"meminfo no word", {{kMeminfo, "MemTotal:\n"}}, 2147483648ull},
      {"meminfo saturates", {{kMeminfo, "MemTotal: 18446744073709551615 kB\n"}}, UINT64_MAX},
      {"meminfo prefix only", {{kMeminfo, "XMemTotal: 5 kB\n"}}, 2147483648ull},
  };
  for (const Case& c : cases) {
    FakeRoot root(c.files);
    EXPECT_EQ(vesk_platform::memory_ceiling_bytes(root.root), c.expect) << c.what;
  }
}

TEST(MemoryCeiling, UnreadableSourcePassesOn) {
  FakeRoot root(std::map<std::string, std::string>{{"proc/meminfo", "MemTotal: 4 kB\n"}});
  fs::create_directories(root.root / kHigh);  // a directory where a file is expected
  EXPECT_EQ(vesk_platform::memory_ceiling_bytes(root.root), 4096u);
}

TEST(MemInfo, FieldsFromText) {
  // A real layout (Debian 12, 16 GiB machine), with the field asked for somewhere inside.
  const std::string text =
      "MemTotal:       16318412 kB\nMemFree:         1022644 kB\nMemAvailable:   10735632 kB\n"
      "Buffers:          523812 kB\n";
  EXPECT_EQ(vesk_platform::meminfo_bytes(text, "MemTotal"), 16318412ull * 1024);
  EXPECT_EQ(vesk_platform::meminfo_bytes(text, "MemAvailable"), 10735632ull * 1024);
  EXPECT_EQ(vesk_platform::meminfo_bytes(text, "MemAvail"), std::nullopt);  // a field is a whole name
  EXPECT_EQ(vesk_platform::meminfo_bytes("MemTotal: lots kB\nMemTotal: 2 kB\n", "MemTotal"), 2048u);
  EXPECT_EQ(vesk_platform::meminfo_bytes("", "MemTotal"), std::nullopt);
}

TEST(MemInfo, UnknownStaysUnknown) {
  FakeRoot none(std::map<std::string, std::string>{});
  EXPECT_EQ(vesk_platform::physical_memory_bytes(none.root), std::nullopt);
  EXPECT_EQ(vesk_platform::available_memory_bytes(none.root), std::nullopt);
  FakeRoot some(std::map<std::string, std::string>{{kMeminfo, "MemTotal: 8 kB\nMemAvailable: +3 kB\n"}});
  EXPECT_EQ(vesk_platform::physical_memory_bytes(some.root), 8192u);
  EXPECT_EQ(vesk_platform::available_memory_bytes(some.root), 3072u);
}
