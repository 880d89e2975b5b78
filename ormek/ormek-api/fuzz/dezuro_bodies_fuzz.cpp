// Any bytes as an artifact-store input: the first byte picks the subject, the rest is it.
//   0  a PutRequest body: the differential against Boost.JSON of body_differential.hpp, then
//      the write route on a store in a temporary directory: 200 answers are envelopes, and a
//      refused write leaves the store's root and blob bytes as they were;
//   1  a NameQuery through stat, cat and recover: 400 exactly when a reference reading of
//      the form has no single "name"; a name breaking the rules answers its rule's text;
//   2  base64 text: b64_decode against a bit-by-bit reference, and the bytes written back
//      with b64_encode read the same;
//   3  a version text: parse_ver against a reference reading over code points;
//   4  a name: name_ok against a reference that tests every rule on its own;
//   5  a manifest file: the store opens on it without fault and keeps only entries it
//      authored under acceptable names.
// Memory stays bounded: bodies are capped by the fuzzer, the store is replaced every 20
// writes (its write gate) and its directory removed.
#include <boost/json/src.hpp>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "body_differential.hpp"
#include "ormek_api/dezuro.hpp"
#include "ormek_api/dezuro_routes.hpp"
#include "ormek_api/query_record.hpp"

namespace {

using namespace ormek_api;
using namespace ormek_api::dezuro;
namespace fs = std::filesystem;

[[noreturn]] void die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: ", what);
  for (unsigned char c : detail) std::fprintf(stderr, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}

struct Fixture {
  fs::path dir;
  AppState state;
  int writes = 0;
  Fixture() { renew(); }
  ~Fixture() { clear(); }
  void clear() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  void renew() {
    clear();
    std::string t = (fs::temp_directory_path() / "dezuro-fuzz-XXXXXX").string();
    if (!::mkdtemp(t.data())) die("mkdtemp", t);
    dir = t;
    state.dezuro = DezuroStore::open(dir, "fuzz-node");
    (void)state.dezuro->put("seed/text", vesk_core::as_bytes(std::string_view("seeded content")));
    (void)state.dezuro->put("seed/big", vesk_core::Bytes(9000, 7));
    writes = 0;
  }
};
Fixture& fixture() {
  static Fixture f;
  return f;
}

bool envelope(const std::string& b) {
  return (b.starts_with("{\"ok\":true,\"data\":{") || b.starts_with("{\"ok\":false,\"error\":\"")) &&
         b.find(",\"ts\":") != std::string::npos && b.ends_with("}");
}

void put_body(const uint8_t* data, size_t size) {
  ormek_api_fuzz::check_decode_json_body<PutRequest>(data, size);
  Fixture& f = fixture();
  if (++f.writes > 20) f.renew();
  vesk_http::Request r;
  r.method = "POST";
  r.headers = {{"Content-Type", "application/json"}};
  r.body.assign(reinterpret_cast<const char*>(data), size);
  const std::string root = f.state.dezuro->root();
  const uint64_t bytes = f.state.dezuro->store_bytes();
  const vesk_http::Response a = dezuro_put(f.state, r);
  if (a.status != 200) return;
  if (!envelope(a.body)) die("put answer is no envelope", a.body);
  if (a.body.starts_with("{\"ok\":false") && (f.state.dezuro->root() != root || f.state.dezuro->store_bytes() != bytes))
    die("a refused write changed the store", r.body);
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void name_query(std::string_view q) {
  // Reference: split at '&', the name before the first '=', '+' a blank, "%XX" decoded.
  int count = 0;
  std::string value;
  for (size_t start = 0; start <= q.size();) {
    size_t amp = q.find('&', start);
    if (amp == std::string_view::npos) amp = q.size();
    const std::string_view pair = q.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto decode = [](std::string_view s) {
      std::string out;
      for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') out += ' ';
        else if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
          out += char(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
          i += 2;
        } else out += s[i];
      }
      return out;
    };
    if (decode(pair.substr(0, eq)) == "name") {
      ++count;
      if (count == 1) value = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
    }
  }
  vesk_http::Request r;
  r.method = "GET";
  r.query = std::string(q);
  for (auto route : {dezuro_stat, dezuro_cat, dezuro_recover}) {
    const vesk_http::Response a = route(fixture().state, r);
    if ((count == 1) != (a.status == 200)) die("query verdict differs", q);
    if (a.status != 200) continue;
    if (!envelope(a.body)) die("answer is no envelope", a.body);
    if (!is_utf8(vesk_core::as_bytes(value))) continue;  // the form decoder replaces bad bytes
    if (auto bad = name_ok(value))
      if (a.body.find("\"error\":\"" + *bad + "\"") == std::string::npos) die("rule text missing", q);
  }
}

void base64(std::string_view t) {
  static constexpr std::string_view kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<bool> bits;
  bool ok = true;
  for (char c : t) {
    if (c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
    const size_t v = kAlpha.find(c);
    if (v == std::string_view::npos) {
      ok = false;
      break;
    }
    for (int b = 5; b >= 0; --b) bits.push_back((v >> b) & 1);
  }
  vesk_core::Bytes want;
  for (size_t i = 0; ok && i + 8 <= bits.size(); i += 8) {
    uint8_t byte = 0;
    for (size_t b = 0; b < 8; ++b) byte = uint8_t(byte << 1 | bits[i + b]);
    want.push_back(byte);
  }
  const auto got = b64_decode(t);
  if (got.has_value() != ok || (ok && *got != want)) die("base64 verdict differs", t);
  if (got && b64_decode(b64_encode(*got)) != got) die("base64 round trip differs", t);
  if (b64_encode(vesk_core::as_bytes(t)).size() != (t.size() + 2) / 3 * 4) die("base64 length", t);
}

// Code points of valid UTF-8, or nothing.
std::optional<std::u32string> code_points(std::string_view s) {
  if (!is_utf8(vesk_core::as_bytes(s))) return std::nullopt;
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += cp;
    i += n;
  }
  return out;
}

void version(std::string_view t) {
  const auto got = parse_ver(t);
  const auto cps = code_points(t);
  if (!cps) return;  // not reachable from a JSON body; only no fault
  static const std::u32string kWhite = U"\t\n\v\f\r \u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006"
                                       U"\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000";
  std::u32string s = *cps;
  while (!s.empty() && kWhite.find(s.front()) != std::u32string::npos) s.erase(0, 1);
  while (!s.empty() && kWhite.find(s.back()) != std::u32string::npos) s.pop_back();
  while (!s.empty() && s.front() == U'v') s.erase(0, 1);
  std::vector<std::u32string> parts(1);
  for (char32_t c : s) {
    if (c == U'.') parts.emplace_back();
    else parts.back().push_back(c);
  }
  std::optional<Ver> want;
  if (parts.size() == 3) {
    uint32_t nums[3];
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) {
      std::u32string p = parts[size_t(i)];
      if (!p.empty() && p[0] == U'+') p.erase(0, 1);
      ok = !p.empty();
      for (char32_t c : p) ok = ok && c >= U'0' && c <= U'9';
      if (!ok) break;
      const size_t nz = p.find_first_not_of(U'0');
      const std::u32string digits = nz == std::u32string::npos ? U"0" : p.substr(nz);
      ok = digits.size() < 10 || (digits.size() == 10 && digits <= U"4294967295");
      uint64_t v = 0;
      for (char32_t c : digits) v = ok ? v * 10 + (c - U'0') : 0;
      nums[i] = uint32_t(v);
    }
    if (ok) want = Ver{nums[0], nums[1], nums[2]};
  }
  if (got != want) die("version verdict differs", t);
}

void name(std::string_view n) {
  std::optional<std::string> want;
  bool chars = true;
  for (unsigned char c : n) chars = chars && (std::islower(c) || std::isdigit(c) || std::string_view("._-/").find(char(c)) != std::string_view::npos);
  bool bad_segment = false;
  std::string seg;
  for (size_t i = 0; i <= n.size(); ++i) {
    if (i == n.size() || n[i] == '/') {
      bad_segment = bad_segment || seg.empty() || seg == "." || seg == "..";
      seg.clear();
    } else {
      seg += n[i];
    }
  }
  if (n.empty()) want = "name is empty";
  else if (n.size() > 64) want = "name longer than 64 chars";
  else if (n.front() == '/' || n.back() == '/') want = "name cannot start or end with '/'";
  else if (n.find("//") != std::string_view::npos) want = "name cannot contain '//'";
  else if (bad_segment) want = "name segments cannot be empty, '.' or '..'";
  else if (!chars) want = "name may use a-z 0-9 . _ - / only";
  else if (n == "sys" || n.substr(0, 4) == "sys/") want = "'sys/' is reserved for system artifacts";
  if (name_ok(n) != want) die("name verdict differs", n);
}

void manifest_file(std::string_view text) {
  static const fs::path base = [] {
    std::string t = (fs::temp_directory_path() / "dezuro-fuzz-manifest-XXXXXX").string();
    if (!::mkdtemp(t.data())) die("mkdtemp", t);
    fs::create_directories(fs::path(t) / "dezuro-user");
    return fs::path(t);
  }();
  { std::ofstream(base / "dezuro-user" / "manifest.json", std::ios::binary | std::ios::trunc) << text; }
  auto store = DezuroStore::open(base, "fuzz-node");
  for (const auto& e : store->ls())
    if (name_ok(e.name) || !store->identity().verifies(e)) die("kept an entry it should leave out", e.name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0] % 6;
  ++data;
  --size;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  switch (pick) {
    case 0: put_body(data, size); break;
    case 1: name_query(text); break;
    case 2: base64(text); break;
    case 3: version(text); break;
    case 4: name(text); break;
    default: manifest_file(text); break;
  }
  return 0;
}
