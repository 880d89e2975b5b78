#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "vesk_core/atomic_file.hpp"
#include "vesk_core/backoff.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/random.hpp"
#include "vesk_core/result.hpp"
#include "vesk_core/thread_name.hpp"

using namespace vesk_core;

TEST(Hex, EncodesLowerCase) {
  const uint8_t b[] = {0x00, 0xAB, 0x7f, 0xff};
  EXPECT_EQ(hex_encode(b), "00ab7fff");
  EXPECT_EQ(hex_encode({}), "");
  // Every byte value, against printf's digits.
  std::vector<uint8_t> every(256);
  std::string want;
  for (size_t i = 0; i < 256; ++i) {
    every[i] = uint8_t(255 - i);
    char two[3];
    std::snprintf(two, sizeof two, "%02x", unsigned(255 - i));
    want += two;
  }
  EXPECT_EQ(hex_encode(every), want);
}

TEST(Hex, DecodeTable) {
  struct Case {
    std::string in;
    std::string bytes_hex;  // expected re-encoding, or empty on error
    std::string error;
  };
  const Case cases[] = {
      {"", "", ""},
      {"00AbCd", "00abcd", ""},
      {"abc", "", "Odd number of digits"},
      {"zz1", "", "Odd number of digits"},  // length is judged before characters
      {"0g", "", "Invalid character 'g' at position 1"},
      {"g0", "", "Invalid character 'g' at position 0"},
      {"00 1", "", "Invalid character ' ' at position 2"},
      {"0x12", "", "Invalid character 'x' at position 1"},
      {"00\n0", "", "Invalid character '\\n' at position 2"},
      {"'0", "", "Invalid character '\\'' at position 0"},
      {std::string("\x01" "0", 2), "", "Invalid character '\\u{1}' at position 0"},
      {"\xC3\xA9", "", "Invalid character '\xC3\x83' at position 0"},
  };
  for (const auto& c : cases) {
    auto r = hex_decode(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(hex_encode(*r), c.bytes_hex);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().to_string(), c.error) << c.in;
    }
  }
}

// Every byte value as either digit of a pair, against libc's isxdigit and strtoul; a bad
// digit late in a long text is named at its own position.
TEST(Hex, EveryByteAsADigit) {
  for (int c = 0; c < 256; ++c) {
    for (const bool high : {true, false}) {
      std::string text = "a0a0";
      text[high ? 2 : 3] = char(c);
      auto r = hex_decode(text);
      ASSERT_EQ(r.ok(), std::isxdigit(c) != 0) << c;
      if (r.ok()) {
        EXPECT_EQ((*r)[1], std::strtoul(text.substr(2).c_str(), nullptr, 16)) << c;
      } else {
        EXPECT_EQ(r.error().position, high ? 2u : 3u) << c;
      }
    }
  }
  std::string long_text(4096, 'f');
  long_text[4001] = 'G';
  long_text[4002] = 'x';
  EXPECT_EQ(hex_decode(long_text).error().to_string(), "Invalid character 'G' at position 4001");
}

TEST(Hex, FixedSizeDecode) {
  EXPECT_EQ(hex_decode_array<2>("beef").value(), (ByteArray<2>{0xbe, 0xef}));
  EXPECT_EQ(hex_decode_array<2>("bee").error().to_string(), "Odd number of digits");
  EXPECT_EQ(hex_decode_array<2>("beefbe").error().to_string(), "Invalid string length");
  EXPECT_EQ(hex_decode_array<2>("zzzz").error().to_string(), "Invalid character 'z' at position 0");
}

TEST(Result, ValueErrorAndTry) {
  auto half = [](int x) -> Result<int, std::string> {
    if (x % 2) return Err(std::string("odd"));
    return x / 2;
  };
  auto quarter = [&](int x) -> Result<int, std::string> {
    int h = VESK_TRY(half(x));
    return VESK_TRY(half(h));
  };
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error(), "odd");
  EXPECT_EQ(half(3).value_or(-1), -1);
  Result<void, int> v;
  EXPECT_TRUE(v.ok());
  Result<void, int> e = Err(5);
  EXPECT_EQ(e.error(), 5);
  EXPECT_EQ(std::move(quarter(8)).map([](int x) { return x * 10; }).value(), 20);
}

TEST(Env, UnsignedWithOptionalPlus) {
  struct Case {
    const char* in;
    std::optional<uint64_t> out;
  };
  const Case cases[] = {{"0", 0},       {"+7", 7},     {"42", 42},  {"", std::nullopt},
                        {"+", std::nullopt}, {"-1", std::nullopt}, {" 1", std::nullopt},
                        {"1_000", std::nullopt}, {"++1", std::nullopt},
                        {"18446744073709551615", UINT64_MAX},
                        {"18446744073709551616", std::nullopt}, {"0x10", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.in), c.out) << c.in;

  setenv("VESK_CORE_TEST_N", "+12", 1);
  EXPECT_EQ(env_unsigned_or("VESK_CORE_TEST_N", 3), 12u);
  setenv("VESK_CORE_TEST_N", "twelve", 1);
  EXPECT_EQ(env_unsigned_or("VESK_CORE_TEST_N", 3), 3u);
  unsetenv("VESK_CORE_TEST_N");
  EXPECT_EQ(env_unsigned_or("VESK_CORE_TEST_N", 3), 3u);
}

TEST(Env, LenientTruth) {
  for (const char* f : {"", "0", "no", "off", "false", "FALSE", " Off ", "No"}) EXPECT_FALSE(lenient_truth(f)) << f;
  for (const char* t : {"1", "yes", "on", "true", "2", "anything"}) EXPECT_TRUE(lenient_truth(t)) << t;
  unsetenv("VESK_CORE_TEST_B");
  EXPECT_TRUE(env_truthy("VESK_CORE_TEST_B", true));
  setenv("VESK_CORE_TEST_B", "off", 1);
  EXPECT_FALSE(env_truthy("VESK_CORE_TEST_B", true));
  EXPECT_FALSE(env_is_one("VESK_CORE_TEST_B"));
  setenv("VESK_CORE_TEST_B", "1", 1);
  EXPECT_TRUE(env_is_one("VESK_CORE_TEST_B"));
  unsetenv("VESK_CORE_TEST_B");
}

TEST(Env, TakeSecretWipesAndUnsets) {
  ::setenv("VESK_CORE_TEST_SECRET", "s3cret", 1);
  char* in_env = std::getenv("VESK_CORE_TEST_SECRET");
  ASSERT_NE(in_env, nullptr);
  const std::string before(in_env);
  EXPECT_EQ(env_take_secret("VESK_CORE_TEST_SECRET"), "s3cret");
  EXPECT_EQ(std::getenv("VESK_CORE_TEST_SECRET"), nullptr);
  EXPECT_EQ(env_get("VESK_CORE_TEST_SECRET"), std::nullopt);
  EXPECT_EQ(env_take_secret("VESK_CORE_TEST_SECRET"), std::nullopt);
  EXPECT_EQ(before, "s3cret");
  // glibc keeps the strings setenv made for the life of the process: the old copy is
  // still readable, and must be zeros now.
  EXPECT_EQ(std::string(in_env, 6), std::string(6, '\0'));
}

TEST(PrivateDir, EveryCreatedLevelIsOwnerOnlyAndExistingOnesAreLeftAlone) {
  auto root = std::filesystem::temp_directory_path() / ("vesk-core-private-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  ::chmod(root.c_str(), 0755);
  const mode_t old_mask = ::umask(0);  // even a umask that takes nothing away gives 0700
  auto deep = root / "a" / "b" / "c";
  auto made = create_private_dir(deep);
  ::umask(old_mask);
  ASSERT_TRUE(made.ok()) << made.error().message;
  for (const auto& p : {root / "a", root / "a" / "b", deep}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // an existing directory is not ours to change
  EXPECT_TRUE(create_private_dir(deep).ok());
  ASSERT_TRUE(write_file_atomic(root / "file", std::string_view("x")).ok());
  auto not_dir = create_private_dir(root / "file");
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error().message, "creating " + (root / "file").string() + ": not a directory");
  EXPECT_FALSE(create_private_dir(root / "file" / "below").ok());
  std::filesystem::remove_all(root);
}

TEST(AtomicFile, ReplacesWholeFileAndLeavesNoTmp) {
  auto dir = std::filesystem::temp_directory_path() / ("vesk-core-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto path = dir / "state.json";
  ASSERT_TRUE(write_file_atomic(path, std::string_view("first version, longer")).ok());
  ASSERT_TRUE(write_file_atomic(path, std::string_view("second")).ok());
  EXPECT_EQ(as_chars(read_file(path).value()), "second");
  EXPECT_FALSE(std::filesystem::exists(tmp_sibling(path)));
  EXPECT_EQ(tmp_sibling(path).filename(), "state.json.tmp");

  auto missing = write_file_atomic(dir / "no-such-dir" / "x", std::string_view("x"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("no-such-dir"), std::string::npos);
  EXPECT_FALSE(read_file(dir / "absent").ok());
  std::filesystem::remove_all(dir);
}

// A pipe (like a device) at the path is refused and left as it is: the rename would have
// put a plain file in its place (as root even over /dev/full).
TEST(AtomicFile, NeverReplacesAPipeOrADevice) {
  auto dir = std::filesystem::temp_directory_path() / ("vesk-core-fifo-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto r = write_file_atomic(fifo, std::string_view("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message.rfind("write " + fifo.string() + ": not a regular file", 0), 0u) << r.error().message;
  EXPECT_EQ(r.error().errno_value, EINVAL);
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_FALSE(std::filesystem::exists(tmp_sibling(fifo)));
  std::filesystem::remove_all(dir);
}

// A bounded read takes a file of up to its bound whole and refuses one byte more, also
// from a device that never ends (no size to check first).
TEST(AtomicFile, BoundedReadStopsOneBytePastItsBound) {
  auto dir = std::filesystem::temp_directory_path() / ("vesk-core-bounded-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string big(200000, 'b');
  ASSERT_TRUE(write_file_atomic(dir / "big", std::string_view(big)).ok());
  ASSERT_TRUE(write_file_atomic(dir / "empty", std::string_view("")).ok());
  struct Row {
    std::filesystem::path path;
    size_t max;
    bool ok;
  };
  const Row rows[] = {
      {dir / "big", big.size(), true}, {dir / "big", big.size() - 1, false}, {dir / "big", 0, false},
      {dir / "empty", 0, true},        {"/dev/zero", 100000, false},         {"/dev/null", 0, true},
  };
  for (const Row& r : rows) {
    auto got = read_file(r.path, r.max);
    ASSERT_EQ(got.ok(), r.ok) << r.path << " max " << r.max;
    if (r.ok) {
      EXPECT_EQ(got->size(), r.path == dir / "big" ? big.size() : 0u);
    } else {
      EXPECT_EQ(got.error().message, "read " + r.path.string() + ": more than " + std::to_string(r.max) + " bytes");
      EXPECT_EQ(got.error().errno_value, EFBIG);
    }
  }
  std::filesystem::remove_all(dir);
}

// A file written from pieces holds them joined (empty ones too), replaces the old one
// whole, and a failing write leaves the old file and no temporary.
TEST(AtomicFile, Pieces) {
  auto dir = std::filesystem::temp_directory_path() / ("vesk-core-pieces-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto path = dir / "file";
  ASSERT_TRUE(write_file_atomic(path, std::string_view("old")).ok());
  auto pieces_of = [](std::vector<std::string> pieces) {
    return [pieces = std::move(pieces), i = size_t(0)](ByteSpan& out) mutable {
      if (i == pieces.size()) return false;
      out = as_bytes(std::string_view(pieces[i++]));
      return true;
    };
  };
  const std::string big(3 << 20, 'x');
  struct Case {
    std::vector<std::string> pieces;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{"", "a", "", "bc"}, "abc"},
      {{big, "y", big}, big + "y" + big},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file_atomic_pieces(path, pieces_of(c.pieces)).ok());
    EXPECT_EQ(as_chars(read_file(path).value()), c.want);
    EXPECT_FALSE(std::filesystem::exists(tmp_sibling(path)));
  }
  auto missing = write_file_atomic_pieces(dir / "no-such-dir" / "x", pieces_of({"x"}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message.rfind("create ", 0), 0u);
  std::filesystem::remove_all(dir);
}

// The ways callers write a file whole: its mode, its own temporary name, a planted link
// at the temporary's name, and the advisory form without fsync.
TEST(AtomicFile, OptionsTable) {
  auto dir = std::filesystem::temp_directory_path() / ("vesk-core-atomic-opts-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const mode_t old_mask = ::umask(022);
  struct Case {
    const char* name;
    AtomicWrite how;
    const char* tmp_name;  // the temporary the write uses
    unsigned want_mode;
  };
  auto how = [](unsigned mode, std::filesystem::path tmp, bool exclusive, bool durable) {
    AtomicWrite w;
    w.mode = mode;
    w.tmp = std::move(tmp);
    w.exclusive = exclusive;
    w.durable = durable;
    return w;
  };
  const Case cases[] = {
      {"plain", {}, "plain.tmp", 0644},
      {"private", how(0600, {}, false, true), "private.tmp", 0600},
      {"group-bits-under-umask", how(0666, {}, false, true), "group-bits-under-umask.tmp", 0644},
      {"own-tmp.bin", how(0644, dir / "own.tmp", false, true), "own.tmp", 0644},
      {"advisory", how(0644, {}, false, false), "advisory.tmp", 0644},
      {"exclusive", how(0600, {}, true, true), "exclusive.tmp", 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / c.name;
    ASSERT_TRUE(write_file_atomic(path, std::string_view("old contents"), c.how).ok());
    ASSERT_TRUE(write_file_atomic(path, std::string_view("new"), c.how).ok());
    EXPECT_EQ(as_chars(read_file(path).value()), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / c.tmp_name));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want_mode);
  }
  ::umask(old_mask);
  EXPECT_TRUE(write_file_atomic(dir / "by-mode", std::string_view("x"), 0600u).ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "by-mode").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A link planted at the temporary's name: the exclusive form replaces the link and never
  // writes through it; the file it points at keeps its contents.
  const auto victim = dir / "victim";
  ASSERT_TRUE(write_file_atomic(victim, std::string_view("victim")).ok());
  const auto path = dir / "secret";
  std::filesystem::create_symlink(victim, tmp_sibling(path));
  const AtomicWrite exclusive = how(0600, {}, true, true);
  ASSERT_TRUE(write_file_atomic(path, std::string_view("secret"), exclusive).ok());
  EXPECT_EQ(as_chars(read_file(victim).value()), "victim");
  EXPECT_EQ(as_chars(read_file(path).value()), "secret");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  std::filesystem::remove_all(dir);
}

TEST(Backoff, DoublesFromFirstUpToTheCeiling) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  struct Case {
    Backoff b;
    uint64_t n;
    nanoseconds want;
  } cases[] = {
      {{milliseconds(250), seconds(8)}, 0, milliseconds(250)},
      {{milliseconds(250), seconds(8)}, 1, milliseconds(500)},
      {{milliseconds(250), seconds(8)}, 5, seconds(8)},
      {{milliseconds(250), seconds(8)}, 6, seconds(8)},
      {{seconds(60), seconds(3600)}, 5, seconds(1920)},
      {{seconds(60), seconds(3600)}, 6, seconds(3600)},   // 3,840 s cut to the hour
      {{seconds(3), seconds(12)}, 2, seconds(12)},
      {{seconds(1), seconds(1)}, 9, seconds(1)},          // first == max: flat
      {{milliseconds(25), milliseconds(400)}, UINT64_MAX, milliseconds(400)},
      {{nanoseconds(1), nanoseconds::max()}, 62, nanoseconds(int64_t(1) << 62)},
      {{nanoseconds(1), nanoseconds::max()}, 63, nanoseconds::max()},  // no overflow past 2^63
      {{nanoseconds(3), nanoseconds::max()}, 1000, nanoseconds::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.b.delay(c.n), c.want) << c.b.first.count() << " n=" << c.n;
  static_assert(Backoff{std::chrono::seconds(1), std::chrono::seconds(4)}.delay(1) == std::chrono::seconds(2));
}

TEST(ThreadName, CutsAtFifteenBytesOnCharBoundary) {
  EXPECT_EQ(kernel_thread_name("vesk-db-compact"), "vesk-db-compact");
  EXPECT_EQ(kernel_thread_name("vesk-db-compaction-0"), "vesk-db-compact");
  // 14 ASCII bytes then a two-byte character: the character is dropped whole.
  EXPECT_EQ(kernel_thread_name("abcdefghijklmn\xC3\xA9"), "abcdefghijklmn");
  std::thread t([] {
    EXPECT_EQ(set_current_thread_name("ormek-swarm-event-loop"), "ormek-swarm-eve");
    EXPECT_EQ(current_thread_name(), "ormek-swarm-eve");
  });
  t.join();
}

TEST(Random, FillsAndDiffers) {
  auto a = os_random_array<32>();
  auto b = os_random_array<32>();
  EXPECT_NE(a, b);
  Bytes big(100000);
  os_random(big);
  size_t zeros = 0;
  for (auto x : big) zeros += x == 0;
  EXPECT_LT(zeros, 1000u);  // ~390 expected
}

TEST(Bytes, ConstantTimeEqualAndWipe) {
  const uint8_t a[] = {1, 2, 3};
  const uint8_t b[] = {1, 2, 4};
  EXPECT_TRUE(ct_equal(a, a));
  EXPECT_FALSE(ct_equal(a, b));
  EXPECT_FALSE(ct_equal(ByteSpan(a, 2), a));
  std::array<uint8_t, 4> s{9, 9, 9, 9};
  secure_wipe(s);
  EXPECT_EQ(s, (std::array<uint8_t, 4>{}));
}
