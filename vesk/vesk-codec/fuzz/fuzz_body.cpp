// libFuzzer target: request-body reading (path tracking, body mode, first value only),
// differential against Boost.JSON: what we read as a generic value Boost.JSON parses
// (text after the value aside), and what we refuse as syntax or end of input it refuses;
// and tagged records read tag first against their buffered reading.
#include <boost/json/src.hpp>

#include "fuzz_common.hpp"
#include "vesk_codec/json_value.hpp"

using namespace codec_fuzz;

namespace {

template <class T>
void body(std::span<const uint8_t> in) {
  auto r = from_json_body<T>(in, size_t(8) << 20);
  if (!r.ok()) {
    const Error& e = r.error();
    if (e.line == 0) fail("body failure without position");
    if (e.category != category_of(e.message.substr(0, e.message.rfind(" at line ")))) fail("category mismatch");
    (void)e.with_path();
  }
}

// A tagged record read straight from the text (tag first) against its buffered reading of
// the same bytes: a cap just below what buffering the input could take keeps the second
// read on the buffered path. Results must be identical.
void tag_first_against_buffering(std::span<const uint8_t> in) {
  size_t lead = 0;
  while (lead < in.size() && (in[lead] == ' ' || in[lead] == '\t' || in[lead] == '\n' || in[lead] == '\r')) ++lead;
  auto fast = from_json_body<Tx>(in, size_t(8) << 20);
  auto buffered = from_json_body<Tx>(in, Buffered::json_cost_bound(in.size() - lead) - 1);
  if (!buffered.ok() && buffered.error().message.starts_with("buffered value exceeds")) return;
  if (fast.ok() != buffered.ok()) fail("tag-first and buffered reads disagree on success");
  if (fast.ok()) {
    if (!(*fast == *buffered)) fail("tag-first and buffered reads disagree on the value");
    return;
  }
  const Error &a = fast.error(), &b = buffered.error();
  if (a.message != b.message || !(a.path == b.path) || a.category != b.category)
    fail("tag-first and buffered reads disagree on the failure");
}

void differential(std::span<const uint8_t> in) {
  JsonReader r(in);
  r.set_body_mode(true);
  r.set_path_tracking(true);
  JsonValue v;
  bool ok = GenericJson::json_read(r, v);
  boost::json::parse_options opt;
  opt.max_depth = 1u << 20;
  boost::system::error_code ec;
  if (ok) {
    std::string_view first(reinterpret_cast<const char*>(in.data()), r.offset());
    boost::json::parse(first, ec, {}, opt);
    // A generic value keeps a number's exact text, so it holds numbers beyond a double
    // that Boost.JSON refuses; typed reads refuse those ("number out of range").
    if (ec && ec != boost::json::error::exponent_overflow) fail("we read a value Boost.JSON refuses");
    return;
  }
  const Error& e = r.error();
  if (e.category == Category::Data) return;
  std::string_view msg(e.message);
  // Our own bounds: 127 levels of nesting, numbers beyond a double.
  if (msg.starts_with("recursion limit exceeded") || msg.starts_with("number out of range")) return;
  std::string_view whole(reinterpret_cast<const char*>(in.data()), in.size());
  boost::json::stream_parser p({}, opt);
  p.write_some(whole, ec);  // stops after the first value; what follows is not ours to judge
  if (!ec) p.finish(ec);
  if (!ec && p.done()) fail("we refused as syntax what Boost.JSON parses");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: body<Account>(in); break;
    case 1:
      body<Tx>(in);
      tag_first_against_buffering(in);
      break;
    case 2: body<Block>(in); break;
    default: differential(in); break;
  }
  return 0;
}
