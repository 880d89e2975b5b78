/*
 * Checks that a line splitter yields the same lines and the same final step whatever size of
 * pieces its input comes in. A helper feeds the stream piece by piece to a fresh splitter,
 * collects the lines passed to its callback, and calls finish only while the step is still `more`.
 * The tests compare the result with a table, then cover a callback that asks to stop, calls made
 * after a failure, and lines at a cap of 1 << 20 bytes.
 */
#include "line_splitter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk_http_client::detail {
namespace {

using Step = LineSplitter::Step;

struct Split {
  std::vector<std::string> lines;
  Step step = Step::more;
};

// Feeds `stream` in pieces of `piece` bytes (0: whole), then ends it.
Split run(std::string_view stream, std::size_t max_line, std::size_t piece, int stop_after = -1) {
  LineSplitter s(max_line);
  Split out;
  auto take = [&](std::string_view line) {
    out.lines.emplace_back(line);
    // The line that causes the stop is still collected: with stop_after 2, "a" returns true (1 <
    // 2) and "b" returns false.
    return stop_after < 0 || static_cast<int>(out.lines.size()) < stop_after;
  };
  // A piece of zero bytes would never advance `at`, hence at least 1 even for an empty stream.
  if (piece == 0) piece = stream.size() ? stream.size() : 1;
  for (std::size_t at = 0; at < stream.size() && out.step == Step::more; at += piece)
    out.step = s.feed(stream.substr(at, piece), take);
  if (out.step == Step::more) out.step = s.finish(take);
  // One byte above the cap has to be allowed: after "12345678\r" the splitter cannot yet tell
  // whether a line feed follows and the \r is dropped.
  EXPECT_LE(s.held(), max_line + 1);
  return out;
}

TEST(LineSplitter, LinesAreTheSameHoweverTheBytesArrive) {
  struct Case {
    std::string stream;
    std::size_t max_line;
    std::vector<std::string> lines;
    Step step;
  } cases[] = {
      {"", 8, {}, Step::more},
      {"\n", 8, {""}, Step::more},
      {"a\nb\n", 8, {"a", "b"}, Step::more},
      {"a\r\nb\r\n\r\n", 8, {"a", "b", ""}, Step::more},
      {"last", 8, {"last"}, Step::more},           // no line feed at the end: still a line
      {"a\nlast\r", 8, {"a", "last\r"}, Step::more},  // a carriage return alone ends nothing
      {"a\rb\n", 8, {"a\rb"}, Step::more},
      {"x\r\r\n", 8, {"x\r"}, Step::more},           // only one carriage return is dropped
      {": ping\n\ndata: {}\n", 8, {": ping", "", "data: {}"}, Step::more},
      {std::string("a\0b\n", 4), 8, {std::string("a\0b", 3)}, Step::more},
      {"12345678\n", 8, {"12345678"}, Step::more},    // exactly the cap
      {"12345678\r\n", 8, {"12345678"}, Step::more},  // its carriage return is not counted
      {"123456789\n", 8, {}, Step::too_long},
      {"ok\n123456789\nnever\n", 8, {"ok"}, Step::too_long},
      {"12345678\r", 8, {}, Step::too_long},          // at the end the \r is part of the line
      {"123456789", 8, {}, Step::too_long},
      {"", 0, {}, Step::more},
      {"\n\r\n", 0, {"", ""}, Step::more},
      {"a\n", 0, {}, Step::too_long},
  };
  for (const auto& c : cases) {
    // Pieces of one byte part each \r from its \n; larger ones put the cuts elsewhere, such as
    // "a\r", "\nb" for pieces of 2.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
      Split got = run(c.stream, c.max_line, piece);
      EXPECT_EQ(got.lines, c.lines) << ::testing::PrintToString(c.stream) << " in pieces of " << piece;
      EXPECT_EQ(got.step, c.step) << ::testing::PrintToString(c.stream) << " in pieces of " << piece;
    }
  }
}

TEST(LineSplitter, StopIsFinal) {
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
    // Fed whole, "c" is already in the splitter's hands when "b" stops it, and must still not be
    // delivered.
    Split got = run("a\nb\nc\nd", 8, piece, 2);
    EXPECT_EQ(got.lines, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(got.step, Step::stop);
  }
  // A stop at the last, unterminated line is reported by finish.
  Split last = run("a\nb", 8, 0, 2);
  EXPECT_EQ(last.lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(last.step, Step::stop);
  LineSplitter s(8);
  auto never = [](std::string_view) -> bool {
    ADD_FAILURE() << "a line after the end";
    return true;
  };
  EXPECT_EQ(s.feed("123456789", never), Step::too_long);
  // This holds complete lines, yet the earlier failure is repeated and the callback stays
  // uncalled.
  EXPECT_EQ(s.feed("\nmore\n", never), Step::too_long);
  EXPECT_EQ(s.finish(never), Step::too_long);
}

TEST(LineSplitter, AMegabyteLineIsHeldInBoundedMemory) {
  constexpr std::size_t kCap = 1 << 20;
  const std::string line(kCap, 'd');
  for (const std::string& end : {std::string("\n"), std::string("\r\n")}) {
    // The cap is exactly 64 pieces of 16 KiB, so the line ending begins the 65th piece, when the
    // splitter is already full.
    Split got = run(line + end + "x\n", kCap, 16 << 10);
    ASSERT_EQ(got.lines.size(), 2u);
    EXPECT_EQ(got.lines[0].size(), kCap);
    EXPECT_EQ(got.step, Step::more);
  }
  EXPECT_EQ(run(line + "d\n", kCap, 16 << 10).step, Step::too_long);
  EXPECT_EQ(run(line + "d\n", kCap, 0).step, Step::too_long);
}

}  // namespace
}  // namespace vesk_http_client::detail
