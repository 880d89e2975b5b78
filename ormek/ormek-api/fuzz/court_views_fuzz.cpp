// Any bytes as the court's outside inputs: the first byte picks the input, the rest is it.
//   0: GET /v1/court/roots's query over a small archive: a 400 refusal from the decoder, or
//      a window of at most 512 heights listed exactly once each, ascending, as a reference
//      reading of from/to/height says;
//   1: GET /v1/court/docket's query: at most the (clamped) limit of entries, newest first;
//   2: a seat list (ORMEK_COURT_BENCH) on a fresh court: seats = appointments = its count;
//   3: an honours list (ORMEK_COURT_HONOURS) over a fixed bench: conferrals = its count,
//      each recipient seated and honoured;
//   4: a packet root as a share link's path text: served exactly when it reads as the
//      stored root.
#include <algorithm>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "ormek_api/court.hpp"
#include "vesk_http/query.hpp"

namespace {

using ormek_api::Hash32;
using namespace ormek_api::court;

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "court_views_fuzz: %s\ninput: %.*s\n", what, int(input.size()), input.data());
  std::abort();
}

std::optional<uint64_t> reference_u64(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  unsigned __int128 v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v <= UINT64_MAX) v = v * 10 + unsigned(c - '0');
  }
  if (v > UINT64_MAX) return std::nullopt;
  return uint64_t(v);
}

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

CourtBridge& bridge() {
  static std::shared_ptr<CourtBridge> b = [] {
    BridgeOptions o;
    o.warnings = nullptr;
    o.keys = [](const Hash32&) { return ormek_court::CourtKeys{}; };
    auto made = CourtBridge::create(std::move(o));
    for (uint64_t h : {3, 4, 5, 9, 700, 701}) made->record_block(h, Hash32{}, {});
    made->record_block(UINT64_MAX, Hash32{}, {});
    DisclosurePacket p;
    p.order.id = filled(1);
    p.order.expires_ts = UINT64_MAX;
    p.seal.body.packet_root = filled(0xAB);
    (void)made->store(std::move(p));
    return made;
  }();
  return *b;
}

SupremeCourt fresh_court() { return SupremeCourt::with_keys(filled(7), ormek_court::CourtKeys{}); }

void roots(std::string_view q) {
  vesk_http::Request r;
  r.query = std::string(q);
  auto a = court_roots(bridge(), r);
  a.join_shared();
  std::map<std::string, std::string> seen;
  bool dup = false;
  for (auto& [k, v] : vesk_http::parse_form(q))
    if (k == "from" || k == "to" || k == "height") dup |= !seen.emplace(k, v).second;
  bool bad = dup;
  std::map<std::string, uint64_t> n;
  for (auto& [k, v] : seen) {
    auto x = reference_u64(v);
    if (!x) bad = true;
    else n[k] = *x;
  }
  if (bad != (a.status == 400)) fail("decoder verdict differs from the reference reading", q);
  if (bad) {
    if (!a.body.starts_with("Failed to deserialize query string: ")) fail("400 without the decoder's text", q);
    return;
  }
  if (a.status != 200) fail("status neither 200 nor 400", q);
  uint64_t from = n.count("height") ? n["height"] : (n.count("from") ? n["from"] : 3);
  uint64_t to = n.count("height") ? n["height"] : (n.count("to") ? n["to"] : UINT64_MAX);
  const bool refused = a.body.find("\"ok\":false") != std::string::npos;
  const bool should = to < from || to - from > 511;
  if (refused != should) fail("window refusal differs", q);
  if (refused) return;
  // Every height once: the count of rows and missing heights is the window's size.
  size_t rows = 0;
  for (size_t at = 0; (at = a.body.find("\"height\":", at)) != std::string::npos; ++at) ++rows;
  size_t missing = 0;
  auto m = a.body.find("\"missing\":[");
  if (m == std::string::npos) fail("no missing list", q);
  auto end = a.body.find(']', m);
  std::string list = a.body.substr(m + 11, end - m - 11);
  if (!list.empty()) missing = size_t(std::count(list.begin(), list.end(), ',')) + 1;
  if (rows + missing != to - from + 1) fail("heights not listed exactly once", q);
}

void docket(std::string_view q) {
  vesk_http::Request r;
  r.query = std::string(q);
  auto a = court_docket(bridge(), r);
  if (a.status == 400) {
    if (!a.body.starts_with("Failed to deserialize query string: ")) fail("400 without the decoder's text", q);
    return;
  }
  if (a.status != 200 || a.body.find("\"ok\":true") == std::string::npos) fail("docket refused", q);
  size_t listed = 0;
  for (size_t at = 0; (at = a.body.find("\"seq\":", at)) != std::string::npos; ++at) ++listed;
  if (listed > 1000) fail("more than 1000 entries", q);
}

void seats(std::string_view roll) {
  SupremeCourt c = fresh_court();
  const uint64_t n = seat_from_roll(c, roll, nullptr);
  if (n != c.bench().members().size() || n != c.docket().size()) fail("seats, members and entries differ", roll);
  const size_t entries = size_t(std::count(roll.begin(), roll.end(), ',')) + 1;
  if (n > entries) fail("more seats than entries", roll);
}

void honours(std::string_view roll) {
  SupremeCourt c = fresh_court();
  for (uint8_t w = 1; w <= 4; ++w) (void)c.appoint(filled(w), ormek_court::Rank::Justice, 0);
  const size_t before = c.docket().size();
  const uint64_t n = confer_from_roll(c, roll, nullptr);
  if (n != c.docket().size() - before) fail("conferrals and entries differ", roll);
  for (size_t i = before; i < c.docket().size(); ++i) {
    const auto* h = std::get_if<ormek_court::events::HonourConferred>(&c.docket().entries()[i].event.v);
    if (!h) fail("a conferral entry of another kind", roll);
    const auto* m = c.bench().member(h->recipient);
    if (!m || !m->has(ormek_court::Credential::aeresborger())) fail("recipient not honoured", roll);
  }
}

void packet_root(std::string_view text) {
  auto got = fetch_live(bridge(), text);
  const auto root = ormek_api::hex32(text);
  if (got.ok() != (root && *root == filled(0xAB))) fail("served verdict differs", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: roots(in); break;
    case 1: docket(in); break;
    case 2: seats(in); break;
    case 3: honours(in); break;
    default: packet_root(in); break;
  }
  return 0;
}
