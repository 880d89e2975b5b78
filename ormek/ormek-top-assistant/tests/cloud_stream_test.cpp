// The cloud answer's stream: events into a round's Turn, and lines into the tab's events.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <sstream>

#include "cloud/detail.hpp"
#include "vesk_core/text.hpp"

namespace {

namespace json = boost::json;
namespace d = ormek_top::claude_ai::detail;
namespace vm = ormek_top::vesk_moe;
using d::Piece;

using Owned = std::vector<std::pair<Piece::Kind, std::string>>;
// The pieces of one event, copied out before the event goes.
Owned feed(d::Turn& t, std::string_view event) {
  // This parse throws on malformed text, so the events passed in must be valid JSON; broken lines
  // are tested through read_transcript and RoundReader instead.
  const json::value v = json::parse(event);
  Owned out;
  for (const Piece& p : t.feed(v)) out.emplace_back(p.kind, std::string(p.text));
  return out;
}

// Opens a text block with nothing in it, so any text found there later came from deltas.
std::string start_text(int index) {
  return R"({"type":"content_block_start","index":)" + std::to_string(index) + R"(,"content_block":{"type":"text","text":""}})";
}

// Takes what is queued and does not wait, so call it after the reader has finished.
std::vector<vm::StreamEv> drain(vm::StreamReceiver& rx) {
  std::vector<vm::StreamEv> out;
  while (auto ev = rx.try_recv()) out.push_back(std::move(*ev));
  return out;
}

// Binary mode keeps the line ends as they are stored. A file that cannot be opened gives an empty
// string, which then fails the caller's checks on the text.
std::string slurp(const std::string& name) {
  std::ifstream in(std::string(ORMEK_TEST_DIR) + "/data/cloud/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every line of a transcript through a round reader, as the client hands them over.
d::RoundRead read_transcript(std::string_view text, const ormek_veil::VeilMap& map, const vm::StreamSender& tx) {
  // Lines are cut at \n, with one \r before it dropped, and a last line without a line end still
  // counts: "a\r\nb" gives "a" and then "b".
  d::RoundReader r(map, tx);
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    at = nl + 1;
    // A false return means that the reader wants no more lines. finish() is still called after it,
    // since that is what hands back the turn.
    if (!r.line(line)) break;
  }
  return r.finish();
}

TEST(CloudStream, IndexRules) {
  // `index` is pasted in as raw JSON, so the table can hold quoted numbers, fractions and null.
  // 1e2 is refused although it equals 100, because it is not written as an integer.
  // 18446744073709551615 is the largest 64-bit value, and adding 1 to it for a size would wrap to
  // 0.
  struct Case {
    const char* index;
    bool valid;
  } cases[] = {{"0", true}, {"1023", true}, {"1024", false}, {"-1", false}, {"\"-1\"", false},
               {"1.5", false}, {"\"1.5\"", false}, {"1e2", false}, {"18446744073709551615", false}, {"null", false}};
  for (const auto& c : cases) {
    const json::value ev = json::parse(std::string(R"({"type":"x","index":)") + c.index + "}");
    EXPECT_EQ(d::event_index(ev).has_value(), c.valid) << c.index;
    d::Turn t;
    feed(t, std::string(R"({"type":"content_block_start","index":)") + c.index +
                R"(,"content_block":{"type":"text","text":"hi"}})");
    // The list grows to reach the position: index 1023 gives 1024 entries, while a refused index
    // leaves it empty. stoul runs for the valid rows alone, so "null" never gets to it.
    EXPECT_EQ(t.blocks.size(), c.valid ? std::stoul(c.index) + 1 : 0u) << c.index;
  }
  // A delta for a position no block started, or with a bad index, changes nothing.
  d::Turn t;
  // Starting at 1 leaves position 0 as an empty slot, which the first delta below must neither
  // fill nor follow as a pointer.
  feed(t, start_text(1));
  for (const char* ev : {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})",
                         R"({"type":"content_block_delta","index":7,"delta":{"type":"text_delta","text":"a"}})",
                         R"({"type":"content_block_delta","index":"-1","delta":{"type":"text_delta","text":"a"}})",
                         R"({"type":"content_block_delta","index":1.5,"delta":{"type":"text_delta","text":"a"}})"})
    EXPECT_TRUE(feed(t, ev).empty()) << ev;
  ASSERT_EQ(t.blocks.size(), 2u);
  EXPECT_FALSE(t.blocks[0]);
  EXPECT_EQ(t.blocks[1]->at("text"), "");
}

TEST(CloudStream, EventsBuildBlocksPiecesAndCounts) {
  d::Turn t;
  // Text carried by the start event itself is shown at once, just like text from a delta.
  EXPECT_EQ(feed(t, R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"Hello"}})"),
            (Owned{{Piece::Kind::Text, "Hello"}}));
  EXPECT_EQ(feed(t, R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" you"}})"),
            (Owned{{Piece::Kind::Text, " you"}}));
  // A delta that lacks its text is skipped and leaves the block as it was.
  EXPECT_TRUE(feed(t, R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta"}})").empty());
  feed(t, R"({"type":"content_block_start","index":1,"content_block":{"type":"thinking","thinking":""}})");
  EXPECT_EQ(feed(t, R"({"type":"content_block_delta","index":1,"delta":{"type":"thinking_delta","thinking":"hmm"}})"),
            (Owned{{Piece::Kind::Thinking, "hmm"}}));
  // A signature can come in parts, which are joined in order: "AB" and "CD" become "ABCD" in the
  // block below.
  feed(t, R"({"type":"content_block_delta","index":1,"delta":{"type":"signature_delta","signature":"AB"}})");
  feed(t, R"({"type":"content_block_delta","index":1,"delta":{"type":"signature_delta","signature":"CD"}})");
  // Comparing the serialized form pins the order of the keys along with their values.
  EXPECT_EQ(json::serialize(*t.blocks[0]), R"({"type":"text","text":"Hello you"})");
  EXPECT_EQ(json::serialize(*t.blocks[1]), R"({"type":"thinking","thinking":"hmm","signature":"ABCD"})");

  EXPECT_EQ(t.input_tokens, 0u);
  EXPECT_EQ(t.output_tokens, 0u);
  feed(t, R"({"type":"message_start","message":{"usage":{"input_tokens":120}}})");
  feed(t, R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":7}})");
  // A stop reason that is not a string and a negative count are ignored, so "end_turn" and 7 from
  // the event before stay in place.
  feed(t, R"({"type":"message_delta","delta":{"stop_reason":5},"usage":{"output_tokens":-3}})");
  EXPECT_EQ(t.input_tokens, 120u);
  EXPECT_EQ(t.output_tokens, 7u);
  EXPECT_EQ(t.stop_reason, "end_turn");
  EXPECT_FALSE(t.error);
  // An error without a message gets a general text, so `error` is set either way; a later event
  // that has a message replaces it.
  feed(t, R"({"type":"error","error":{"type":"overloaded_error"}})");
  EXPECT_EQ(t.error, "stream error");
  feed(t, R"({"type":"error","error":{"message":"Overloaded"}})");
  EXPECT_EQ(t.error, "Overloaded");
}

TEST(CloudStream, ToolInputsJoinedParsedOrKeptAsBad) {
  d::Turn t;
  // The start event carries an input of its own, {"x":1}. None of the blocks keeps it: the input
  // is settled by the deltas when the block stops.
  auto start = [&](int i, const char* id) {
    feed(t, std::string(R"({"type":"content_block_start","index":)") + std::to_string(i) +
                R"(,"content_block":{"type":"tool_use","id":")" + id + R"(","name":"ormek_network_status","input":{"x":1}}})");
  };
  auto part = [&](int i, std::string_view p) {
    // Built as a JSON object so that the quotes inside a fragment are escaped; pasting them into a
    // string would break the event.
    json::object ev{{"type", "content_block_delta"}, {"index", i},
                    {"delta", json::object{{"type", "input_json_delta"}, {"partial_json", p}}}};
    feed(t, json::serialize(ev));
  };
  auto stop = [&](int i) { feed(t, R"({"type":"content_block_stop","index":)" + std::to_string(i) + "}"); };
  start(0, "a");
  const std::string whole = R"({"wallet":"abc","limit":12})";
  // Cuts the 27 bytes at k * 27 / 10, which gives 0, 2, 5, 8 and so on up to 27. Each part starts
  // where the last one ended, and the cuts fall inside keys and values.
  for (size_t k = 0; k < 10; ++k) part(0, whole.substr(k * whole.size() / 10, (k + 1) * whole.size() / 10 - k * whole.size() / 10));
  stop(0);
  start(1, "b");
  stop(1);
  start(2, "c");
  // Valid JSON, but an array where an object is needed, so it is kept as bad.
  part(2, "[1,2]");
  stop(2);
  start(3, "d");
  part(3, "{\"a\":");
  stop(3);
  start(4, "e");
  // The blanks fill the limit exactly and are accepted; the "{}" after them would pass it and is
  // left out. Had it been added, the whole would parse as an empty object and "e" would not be
  // listed as bad.
  part(4, std::string(d::kMaxToolInput, ' '));
  part(4, "{}");
  stop(4);
  EXPECT_EQ(t.blocks[0]->at("input"), json::parse(whole));
  EXPECT_EQ(t.blocks[1]->at("input"), json::object());  // no delta at all
  EXPECT_EQ(t.blocks[2]->at("input"), json::object());
  // Bad inputs are kept as raw text under the id of the tool call, while the block itself gets an
  // empty object and so stays well formed.
  EXPECT_EQ(t.bad_inputs, (std::map<std::string, std::string>{
                              {"c", "[1,2]"}, {"d", "{\"a\":"}, {"e", std::string(d::kMaxToolInput, ' ')}}));
  // Each stop event has to clear its collected fragments, whether they parsed or not.
  EXPECT_TRUE(t.partial_inputs.empty());
}

TEST(CloudStream, TranscriptLinesReachTheTabRestored) {
  ormek_veil::VeilMap map;
  // Registers the address before reading, since the reader can restore only placeholders that the
  // map knows. The first e-mail address gets number 1.
  const std::string ph = map.placeholder_for(ormek_veil::Kind::EMAIL, "ann@example.org");
  ASSERT_EQ(ph, "[EMAIL_1]");
  auto [tx, rx] = vm::stream_channel();
  const d::RoundRead read = read_transcript(slurp("split_placeholder.sse"), map, tx);
  EXPECT_FALSE(read.receiver_gone);
  std::string text, thinking;
  for (auto& ev : drain(rx)) {
    if (auto* x = std::get_if<vm::EvText>(&ev)) {
      // The placeholder is split between pieces in the transcript, so its first half has to be
      // held back until the rest arrives; passing it on would show "[EMAIL" in the tab.
      EXPECT_EQ(x->text.find("[EMAIL"), std::string::npos) << "half a placeholder reached the tab";
      text += x->text;
    } else if (auto* th = std::get_if<vm::EvThinking>(&ev)) {
      thinking += th->text;
    }
  }
  EXPECT_EQ(text, "Mail ann@example.org today.");
  EXPECT_EQ(thinking, "write to [EMA" "IL_1] now");  // thinking pieces pass as they came
  EXPECT_EQ(read.turn.stop_reason, "end_turn");
  EXPECT_EQ(read.turn.input_tokens, 31u);
  EXPECT_EQ(read.turn.output_tokens, 9u);
  // Reading stopped at message_stop: the text after it never arrived.
  EXPECT_EQ(json::serialize(*read.turn.blocks[0]).find("after"), std::string::npos);
}

TEST(CloudStream, ABrokenLineEndsTheAnswerAndAGoneTabStopsIt) {
  ormek_veil::VeilMap map;
  {
    // `rx` is not read in this block but must stay alive, or the reader would stop for a missing
    // receiver and not for the broken line.
    auto [tx, rx] = vm::stream_channel();
    // The third line is not valid UTF-8. The delta after it is well formed, so its absence from
    // the block shows that reading ended there.
    const std::string t = "data: " + start_text(0) + "\n" +
                          R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"one"}})" +
                          "\ndata: \xff\xfe\n" +
                          R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"two"}})" + "\n";
    const auto read = read_transcript(t, map, tx);
    EXPECT_EQ(read.turn.blocks[0]->at("text"), "one");
  }
  {
    auto [tx, rx] = vm::stream_channel();
    // Assigning an empty receiver drops the real one while `tx` stays usable, so the reader finds
    // out when it tries to send.
    rx = vm::StreamReceiver();  // the tab is gone
    const auto read = read_transcript(slurp("split_placeholder.sse"), map, tx);
    EXPECT_TRUE(read.receiver_gone);
  }
}

// A text delta read in place must do what the same line parsed whole does: the block's text,
// what reaches the tab, and whether reading goes on. `fast`: the payload is of the compact
// form and read in place (else it must fall back to the whole parse).
TEST(CloudStream, TextDeltasReadInPlaceMatchTheParsedEvent) {
  struct Case {
    std::string payload;
    bool fast;
  };
  const std::string head = R"({"type":"content_block_delta","index":)";
  // Index and text go in unescaped, so a case can hold bad escapes, raw control bytes or broken
  // UTF-8.
  auto delta = [&](std::string_view index, std::string_view text) {
    return head + std::string(index) + R"(,"delta":{"type":"text_delta","text":")" + std::string(text) + R"("}})";
  };
  std::vector<Case> cases = {
      {delta("0", "Hello"), true},
      {delta("0", ""), true},
      {delta("2", R"(q\"u\\o\/t\ne\tr\rb\bf\f)"), true},
      {delta("0", "h\xc3\xa9llo \xe2\x9c\x93 \xf0\x9f\x98\x80"), true},
      {delta("1", "no block here"), true},
      {delta("1023", "no block there"), true},
      {delta("0", "tail [EMAIL"), true},
      {delta("0", R"(\u00e9 and \ud83d\ude00)"), false},
      {delta("0", R"(bad \x escape)"), false},
      {delta("0", "raw \x01 control"), false},
      {delta("0", "lone \xc3( byte"), false},
      {delta("0", "overlong \xc0\xaf"), false},
      {delta("0", "surrogate \xed\xa0\x80"), false},
      {delta("0", "beyond \xf4\x90\x80\x80"), false},
      {delta("0", "cut \xe2\x82"), false},
      {delta("00", "a"), false},
      {delta("01", "a"), false},
      {delta("-0", "a"), false},
      {delta("1.5", "a"), false},
      {delta("1024", "a"), false},
      {delta("99999", "a"), false},
      {delta("0", R"(ends in a slash\)"), false},
      {R"({"type": "content_block_delta","index":0,"delta":{"type":"text_delta","text":"spaced"}})", false},
      {R"({"index":0,"type":"content_block_delta","delta":{"type":"text_delta","text":"reordered"}})", false},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"more","x":1}})", false},
      {delta("0", "trailing") + "x", false},
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"unclosed)", false},
  };
  // Every special byte at every position of an eight-byte step.
  for (const std::string special : {"\\\"", "\\\\", "\\n", "\xc3\xa9", "\xf0\x9f\x98\x80", "\x1f", "\xc3", "\x7f"})
    for (size_t n = 0; n < 18; ++n)
      cases.push_back({delta("0", std::string(n, 'a') + special + "bbbbb"), special != "\x1f" && special != "\xc3"});

  for (const Case& c : cases) {
    const std::string line = "data: " + c.payload;
    std::string scratch;
    EXPECT_EQ(d::compact_text_delta(c.payload, scratch).has_value(), c.fast) << c.payload;

    ormek_veil::VeilMap map;
    auto [tx, rx] = vm::stream_channel();
    d::RoundReader reader(map, tx);
    // Blocks 0 and 2 are open and 1 is a gap, so the cases cover a filled position, an empty one
    // and one past the end.
    ASSERT_TRUE(reader.line("data: " + start_text(0)));
    ASSERT_TRUE(reader.line("data: " + start_text(2)));
    const bool goes_on = reader.line(line);
    // finish() comes before the drain because the reader may hold back a tail such as "[EMAIL" as
    // a possible placeholder until it knows that no more text is coming.
    const d::RoundRead read = reader.finish();
    std::string shown;
    for (auto& ev : drain(rx))
      if (auto* x = std::get_if<vm::EvText>(&ev)) shown += x->text;

    // The reference result: the same events through the full parse. The map is empty, so nothing
    // is restored and the raw pieces can be compared with what the tab got.
    d::Turn want;
    feed(want, start_text(0));
    feed(want, start_text(2));
    // With an error code the parse reports malformed payloads instead of throwing; these add
    // nothing to the expected text or blocks.
    boost::system::error_code ec;
    const json::value event = json::parse(c.payload, ec);
    std::string want_shown;
    if (!ec)
      for (const Piece& p : want.feed(event)) want_shown += std::string(p.text);
    // Malformed JSON in valid UTF-8, such as the \x escape, is skipped and reading goes on; a line
    // with broken UTF-8, such as the cut \xe2\x82, ends it.
    EXPECT_EQ(goes_on, ec ? vesk_core::is_valid_utf8(line) : true) << c.payload;
    EXPECT_EQ(shown, want_shown) << c.payload;
    for (size_t i : {0u, 2u})
      EXPECT_EQ(json::serialize(*read.turn.blocks[i]), json::serialize(*want.blocks[i])) << c.payload;
  }
}

}  // namespace
