// The cloud answer's stream: events into a round's Turn, and lines into the tab's events.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <sstream>

#include "claude_ai_detail.hpp"

namespace {

namespace json = boost::json;
namespace d = ormek_top::claude_ai::detail;
namespace vm = ormek_top::vesk_moe;
using d::Piece;

using Owned = std::vector<std::pair<Piece::Kind, std::string>>;
// The pieces of one event, copied out before the event goes.
Owned feed(d::Turn& t, std::string_view event) {
  const json::value v = json::parse(event);
  Owned out;
  for (const Piece& p : t.feed(v)) out.emplace_back(p.kind, std::string(p.text));
  return out;
}

std::string start_text(int index) {
  return R"({"type":"content_block_start","index":)" + std::to_string(index) + R"(,"content_block":{"type":"text","text":""}})";
}

std::vector<vm::StreamEv> drain(vm::StreamReceiver& rx) {
  std::vector<vm::StreamEv> out;
  while (auto ev = rx.try_recv()) out.push_back(std::move(*ev));
  return out;
}

std::string slurp(const std::string& name) {
  std::ifstream in(std::string(ORMEK_TEST_DIR) + "/data/cloud/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every line of a transcript through a round reader, as the client hands them over.
d::RoundRead read_transcript(std::string_view text, const ormek_veil::VeilMap& map, const vm::StreamSender& tx) {
  d::RoundReader r(map, tx);
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    at = nl + 1;
    if (!r.line(line)) break;
  }
  return r.finish();
}

TEST(CloudStream, IndexRules) {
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
    EXPECT_EQ(t.blocks.size(), c.valid ? std::stoul(c.index) + 1 : 0u) << c.index;
  }
  // A delta for a position no block started, or with a bad index, changes nothing.
  d::Turn t;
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
  EXPECT_EQ(feed(t, R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"Hello"}})"),
            (Owned{{Piece::Kind::Text, "Hello"}}));
  EXPECT_EQ(feed(t, R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" you"}})"),
            (Owned{{Piece::Kind::Text, " you"}}));
  EXPECT_TRUE(feed(t, R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta"}})").empty());
  feed(t, R"({"type":"content_block_start","index":1,"content_block":{"type":"thinking","thinking":""}})");
  EXPECT_EQ(feed(t, R"({"type":"content_block_delta","index":1,"delta":{"type":"thinking_delta","thinking":"hmm"}})"),
            (Owned{{Piece::Kind::Thinking, "hmm"}}));
  feed(t, R"({"type":"content_block_delta","index":1,"delta":{"type":"signature_delta","signature":"AB"}})");
  feed(t, R"({"type":"content_block_delta","index":1,"delta":{"type":"signature_delta","signature":"CD"}})");
  EXPECT_EQ(json::serialize(*t.blocks[0]), R"({"type":"text","text":"Hello you"})");
  EXPECT_EQ(json::serialize(*t.blocks[1]), R"({"type":"thinking","thinking":"hmm","signature":"ABCD"})");

  EXPECT_EQ(t.input_tokens, 0u);
  EXPECT_EQ(t.output_tokens, 0u);
  feed(t, R"({"type":"message_start","message":{"usage":{"input_tokens":120}}})");
  feed(t, R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":7}})");
  feed(t, R"({"type":"message_delta","delta":{"stop_reason":5},"usage":{"output_tokens":-3}})");
  EXPECT_EQ(t.input_tokens, 120u);
  EXPECT_EQ(t.output_tokens, 7u);
  EXPECT_EQ(t.stop_reason, "end_turn");
  EXPECT_FALSE(t.error);
  feed(t, R"({"type":"error","error":{"type":"overloaded_error"}})");
  EXPECT_EQ(t.error, "stream error");
  feed(t, R"({"type":"error","error":{"message":"Overloaded"}})");
  EXPECT_EQ(t.error, "Overloaded");
}

TEST(CloudStream, ToolInputsJoinedParsedOrKeptAsBad) {
  d::Turn t;
  auto start = [&](int i, const char* id) {
    feed(t, std::string(R"({"type":"content_block_start","index":)") + std::to_string(i) +
                R"(,"content_block":{"type":"tool_use","id":")" + id + R"(","name":"ormek_network_status","input":{"x":1}}})");
  };
  auto part = [&](int i, std::string_view p) {
    json::object ev{{"type", "content_block_delta"}, {"index", i},
                    {"delta", json::object{{"type", "input_json_delta"}, {"partial_json", p}}}};
    feed(t, json::serialize(ev));
  };
  auto stop = [&](int i) { feed(t, R"({"type":"content_block_stop","index":)" + std::to_string(i) + "}"); };
  start(0, "a");
  const std::string whole = R"({"wallet":"abc","limit":12})";
  for (size_t k = 0; k < 10; ++k) part(0, whole.substr(k * whole.size() / 10, (k + 1) * whole.size() / 10 - k * whole.size() / 10));
  stop(0);
  start(1, "b");
  stop(1);
  start(2, "c");
  part(2, "[1,2]");
  stop(2);
  start(3, "d");
  part(3, "{\"a\":");
  stop(3);
  start(4, "e");
  part(4, std::string(d::kMaxToolInput, ' '));
  part(4, "{}");
  stop(4);
  EXPECT_EQ(t.blocks[0]->at("input"), json::parse(whole));
  EXPECT_EQ(t.blocks[1]->at("input"), json::object());  // no delta at all
  EXPECT_EQ(t.blocks[2]->at("input"), json::object());
  EXPECT_EQ(t.bad_inputs, (std::map<std::string, std::string>{
                              {"c", "[1,2]"}, {"d", "{\"a\":"}, {"e", std::string(d::kMaxToolInput, ' ')}}));
  EXPECT_TRUE(t.partial_inputs.empty());
}

TEST(CloudStream, TranscriptLinesReachTheTabRestored) {
  ormek_veil::VeilMap map;
  const std::string ph = map.placeholder_for(ormek_veil::Kind::EMAIL, "ann@example.org");
  ASSERT_EQ(ph, "[EMAIL_1]");
  auto [tx, rx] = vm::stream_channel();
  const d::RoundRead read = read_transcript(slurp("split_placeholder.sse"), map, tx);
  EXPECT_FALSE(read.receiver_gone);
  std::string text, thinking;
  for (auto& ev : drain(rx)) {
    if (auto* x = std::get_if<vm::EvText>(&ev)) {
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
    auto [tx, rx] = vm::stream_channel();
    const std::string t = "data: " + start_text(0) + "\n" +
                          R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"one"}})" +
                          "\ndata: \xff\xfe\n" +
                          R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"two"}})" + "\n";
    const auto read = read_transcript(t, map, tx);
    EXPECT_EQ(read.turn.blocks[0]->at("text"), "one");
  }
  {
    auto [tx, rx] = vm::stream_channel();
    rx = vm::StreamReceiver();  // the tab is gone
    const auto read = read_transcript(slurp("split_placeholder.sse"), map, tx);
    EXPECT_TRUE(read.receiver_gone);
  }
}

}  // namespace
