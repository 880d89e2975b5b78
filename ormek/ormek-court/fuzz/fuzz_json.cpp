// libFuzzer target for the court JSON writer: the input is split at 0xFF bytes into texts
// (keys and string values, any bytes), and its first bytes give a number, an amount and a
// 32-byte value. The document written from them must be valid JSON whose strings decode
// back to the exact input bytes, with only the minimal escapes (quote, backslash, \b \t
// \n \f \r, \u00xx for the other bytes below 0x20, lower-case hex). fuzz/check_json.py
// runs the same inputs through Python's json for an independent decoder.
// With COURT_JSON_DUMP=DIR set, each document is also written to DIR/<input size>-<hash>.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_court/court_json.hpp"

using ormek_court::CourtJson;

namespace {

[[noreturn]] void fail(const char* why) {
  std::fprintf(stderr, "court json: %s\n", why);
  std::abort();
}

// A strict reader of the documents below: returns the decoded string at `pos`.
std::string read_string(std::string_view s, size_t& pos) {
  if (pos >= s.size() || s[pos] != '"') fail("string expected");
  ++pos;
  std::string out;
  while (true) {
    if (pos >= s.size()) fail("unterminated string");
    const unsigned char c = static_cast<unsigned char>(s[pos++]);
    if (c == '"') return out;
    if (c < 0x20) fail("raw control byte");
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (pos >= s.size()) fail("dangling backslash");
    const char e = s[pos++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'b': out.push_back('\b'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'f': out.push_back('\f'); break;
      case 'r': out.push_back('\r'); break;
      case 'u': {
        if (pos + 4 > s.size() || s.substr(pos, 2) != "00") fail("bad \\u escape");
        auto hexv = [&](char h) -> int {
          if (h >= '0' && h <= '9') return h - '0';
          if (h >= 'a' && h <= 'f') return h - 'a' + 10;
          fail("\\u escape not lower-case hex");
        };
        const int v = hexv(s[pos + 2]) * 16 + hexv(s[pos + 3]);
        if (v >= 0x20 || v == '\b' || v == '\t' || v == '\n' || v == '\f' || v == '\r') fail("escape not minimal");
        out.push_back(static_cast<char>(v));
        pos += 4;
        break;
      }
      default: fail("unknown escape (the solidus is never escaped)");
    }
  }
}

void expect(std::string_view s, size_t& pos, std::string_view lit) {
  if (s.substr(pos, lit.size()) != lit) fail("unexpected text");
  pos += lit.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> texts;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || static_cast<unsigned char>(in[i]) == 0xFF) {
      texts.emplace_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  uint64_t num = 0;
  ormek_court::u128 amount = 0;
  ormek_court::Hash32 h{};
  std::memcpy(&num, data, size < 8 ? size : 8);
  std::memcpy(&amount, data, size < 16 ? size : 16);
  std::memcpy(h.data(), data, size < 32 ? size : 32);

  // {"t":[texts...],"m":{texts[i]:texts[i+1],...},"n":num,"a":"amount","h":[32],"z":null,"b":true}
  CourtJson w;
  w.begin_object().key("t").begin_array();
  for (const auto& t : texts) w.str(t);
  w.end_array().key("m").begin_object();
  for (size_t i = 0; i + 1 < texts.size(); i += 2) w.key(texts[i]).str(texts[i + 1]);
  w.end_object().key("n").num(num).key("a").amount(amount).key("h").bytes32(h);
  w.key("z").null().key("b").boolean(true).end_object();
  const std::string& s = w.text();

  size_t pos = 0;
  expect(s, pos, "{\"t\":[");
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) expect(s, pos, ",");
    if (read_string(s, pos) != texts[i]) fail("string does not round-trip");
  }
  expect(s, pos, "],\"m\":{");
  for (size_t i = 0; i + 1 < texts.size(); i += 2) {
    if (i) expect(s, pos, ",");
    if (read_string(s, pos) != texts[i]) fail("key does not round-trip");
    expect(s, pos, ":");
    if (read_string(s, pos) != texts[i + 1]) fail("value does not round-trip");
  }
  expect(s, pos, "},\"n\":" + std::to_string(num) + ",\"a\":\"");
  std::string dec;
  for (ormek_court::u128 v = amount; v || dec.empty(); v /= 10) dec.insert(dec.begin(), static_cast<char>('0' + int(v % 10)));
  expect(s, pos, dec + "\",\"h\":[");
  for (size_t i = 0; i < 32; ++i) expect(s, pos, (i ? "," : "") + std::to_string(h[i]));
  expect(s, pos, "],\"z\":null,\"b\":true}");
  if (pos != s.size()) fail("trailing text");

  if (const char* dir = std::getenv("COURT_JSON_DUMP")) {
    uint64_t fnv = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) fnv = (fnv ^ data[i]) * 1099511628211ull;
    const std::string path = std::string(dir) + "/" + std::to_string(size) + "-" + std::to_string(fnv) + ".json";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(s.data(), 1, s.size(), f);
      std::fclose(f);
    }
  }
  return 0;
}
