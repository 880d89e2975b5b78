/*
 * Pins the charter from three sides: the shape of its bytes, its headings and parameter lines in
 * order, and its digest. The first two tests look at the text as lines, split by one helper, while
 * the third works on the raw bytes and on altered copies of them. The tests share no state and can
 * run in any order. Any change to the text needs a new digest here, and a change of length, line
 * count, heading or parameter needs the matching expectation changed too.
 */
#include "ormek_charter/charter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <vesk_blake3/blake3.hpp>
#include <vesk_core/hex.hpp>

namespace ormek_charter {
namespace {

// Splits at line feeds and drops them. Text after the last line feed is not returned: "a\nb" gives
// only "a", while "a\n\n" gives "a" and an empty line.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      out.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

TEST(Charter, ShapeOfTheText) {
  const std::string_view t = charter_text();
  EXPECT_EQ(t.size(), 1896u);
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 38);
  EXPECT_EQ(t.back(), '\n');
  EXPECT_EQ(t.find('\r'), std::string_view::npos);
  // Where char is signed, a byte from 0x80 up is negative and would pass a plain comparison, hence
  // the cast.
  EXPECT_TRUE(std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  const auto lines = lines_of(t);
  // An ASSERT, because the lines indexed below must exist.
  ASSERT_EQ(lines.size(), 38u);
  EXPECT_EQ(lines[0], "ORMEK MAINNET CHARTER");
  EXPECT_EQ(lines[1], "");
  EXPECT_NE(lines[2].find("not signed"), std::string::npos);
  EXPECT_NE(lines[2].find("not final"), std::string::npos);
}

TEST(Charter, SectionsAndParameterLinesInOrder) {
  const auto lines = lines_of(charter_text());
  std::vector<std::string> headings;
  std::vector<std::string> params;
  for (size_t i = 0; i < lines.size(); ++i) {
    // With position 0, rfind can match only at the start of the line. In the other branch, i > 2
    // keeps i - 1 in range and passes over the title and the draft notice.
    if (lines[i].rfind("* ", 0) == 0) params.push_back(lines[i]);
    // A heading opens a block (a blank line before it) and is a short line without a full stop.
    else if (i > 2 && lines[i - 1].empty() && lines[i].find('.') == std::string::npos) headings.push_back(lines[i]);
  }
  const std::vector<std::string> want_headings = {"Supply", "Fees taken from each block reward",
                                                  "Fees taken from DEX swaps", "Changing this charter"};
  EXPECT_EQ(headings, want_headings);
  const std::vector<std::string> want_params = {
      "* network_id = ormek-m1",
      "* decimals = 10",
      "* max_supply_glyphs = 210000000000000000",
      "* premine_glyphs = 0",
      "* seconds_per_halving = 126230400",
      "* max_reward_per_block_glyphs = 20000000000",
      "* dev_fee_bps_initial = 500",
      "* welfare_from_height = 900000",
      "* dev_fee_bps = 750",
      "* welfare_bps = 200",
      "* commons_bps = 120",
      "* dex_protocol_fee_bps = 30",
  };
  // Comparing whole vectors also catches a parameter that was added, dropped or moved.
  EXPECT_EQ(params, want_params);
}

// The digest was taken with b3sum over the same 1,896 bytes written to a file.
TEST(Charter, HashIsTheExactBytes) {
  EXPECT_EQ(vesk_core::hex_encode(charter_hash()),
            "97a483adf33885997d889fdcf5fee824c1901105224f098898a286c13bc85285");
  std::string no_final_lf(charter_text().substr(0, charter_text().size() - 1));
  EXPECT_NE(vesk_blake3::hash(no_final_lf), charter_hash());
  // Puts a carriage return before each of the 38 line feeds, giving 1,934 bytes.
  std::string crlf;
  for (char c : charter_text()) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  EXPECT_NE(vesk_blake3::hash(crlf), charter_hash());
}

}  // namespace
}  // namespace ormek_charter
