// The court's read-only routes: status, constitution, bench, precedents, roots, docket,
// and the packet behind a share link as JSON or CSV.
#include <algorithm>

#include "ormek_api/app_state.hpp"
#include "ormek_api/court.hpp"
#include "ormek_api/query_record.hpp"
#include "ormek_court/constitution.hpp"
#include "vesk_codec/json_text.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/text.hpp"
#include "vesk_http/answer.hpp"

namespace ormek_api::court {

namespace {

using ormek_court::Rank;

constexpr std::string_view kCourtPoisoned = "court lock poisoned";

std::string hex_bytes(const vesk_core::Bytes& b) { return vesk_core::hex_encode(vesk_core::ByteSpan(b)); }

// The switch has no default, so a compiler can warn when a rank is added; the return after it only
// serves a value outside the enum.
std::string_view rank_display(Rank r) {
  switch (r) {
    case Rank::Clerk: return "Clerk";
    case Rank::Advocate: return "Advocate";
    case Rank::Magistrate: return "Magistrate";
    case Rank::Justice: return "Justice";
    case Rank::ChiefJustice: return "Chief Justice";
  }
  return "Clerk";
}

// The query of GET /v1/court/roots.
struct RootsQuery {
  // A given height takes precedence over from and to. A missing from or to is filled in with that
  // end of the archive's coverage.
  std::optional<uint64_t> from, to, height;
};
// The query of GET /v1/court/docket.
struct DocketQuery {
  // A wallet that parses takes precedence over a case; left empty, neither of them filters.
  std::string wallet, case_id;
  std::optional<uint64_t> limit;
};

// Lets extract_query_record read the struct from a query string. kMayLack on a field allows a
// request to leave it out.
constexpr auto vesk_codec_describe(vesk_codec::Tag<RootsQuery>) {
  using T = RootsQuery;
  using namespace shapes::codec;
  return vesk_codec::record<T>("RootsQuery", ORMEK_SHAPE_FIELD(T, from, Optional<U64>, kMayLack),
                               ORMEK_SHAPE_FIELD(T, to, Optional<U64>, kMayLack),
                               ORMEK_SHAPE_FIELD(T, height, Optional<U64>, kMayLack));
}
// The case field is spelled out by hand because its public name is a C++ keyword and cannot be the
// member's name.
constexpr auto vesk_codec_describe(vesk_codec::Tag<DocketQuery>) {
  using T = DocketQuery;
  using namespace shapes::codec;
  return vesk_codec::record<T>("DocketQuery", ORMEK_SHAPE_FIELD(T, wallet, Text, kMayLack),
                               vesk_codec::field<&T::case_id, Text>("case", kMayLack),
                               ORMEK_SHAPE_FIELD(T, limit, Optional<U64>, kMayLack));
}

// The name ends up inside JSON, which must be valid UTF-8, so a value that is not is treated like
// a missing one.
std::string node_name() {
  auto v = vesk_core::env_get("ORMEK_NODE_ID");
  if (!v || !vesk_core::is_valid_utf8(*v)) return "unknown";
  return *v;
}

// Digits come out last first and are then copied backwards: 907 is stored as 7, 0, 9. The do loop
// makes 0 print one digit, and 20 places hold the largest 64-bit value.
void append_u64(std::string& out, uint64_t v) {
  char buf[20];
  size_t n = 0;
  do {
    buf[n++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) out += buf[--n];
}

// Grows the string once and writes the 64 digits in place, with no temporary string for each root.
// A byte of 0x3f becomes 3 and then f.
void append_hex(std::string& out, const Hash32& h) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const size_t at = out.size();
  out.resize(at + 64);
  for (size_t i = 0; i < 32; ++i) {
    out[at + 2 * i] = kDigits[h[i] >> 4];
    out[at + 2 * i + 1] = kDigits[h[i] & 15];
  }
}

// The standard library's to_string has no 128-bit form. Zero needs its own case, as the loop would
// leave the text empty.
std::string u128_decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.push_back(char('0' + int(v % 10)));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

// Built on the first call and reused for the life of the process; the initialisation of a local
// static is safe when several threads arrive at once.
const std::string& constitution_json() {
  static const std::string text = [] {
    shapes::ConstitutionView v;
    // court_status writes the same version number separately, so change both together.
    v.version = 3;
    v.hash = hex_lower(ormek_court::constitution_hash());
    for (auto a : ormek_court::kArticles)
      v.articles.push_back({std::string(ormek_court::article_numeral(a)), std::string(ormek_court::article_name(a)),
                            std::string(ormek_court::article_text(a))});
    return shapes::to_json_text(v);
  }();
  return text;
}

}  // namespace

// The archive and packet locks are taken inside the court's read lock. Code that nests these locks
// elsewhere should keep that order, or two threads could end up waiting for each other.
vesk_http::Response court_status(const CourtBridge& bridge) {
  auto status = bridge.court().read([&](const SupremeCourt& c) {
    shapes::CourtStatus s;
    auto cov = bridge.coverage();
    if (cov) {
      s.archive_from = cov->first;
      s.archive_to = cov->second;
    }
    bridge.archive().read([&](const Archive& a) {
      s.archive_blocks = a.blocks.size();
      s.archive_empty_blocks = a.empty_blocks;
      if (!a.blocks.empty()) {
        const uint64_t first = a.blocks.begin()->first, last = a.blocks.rbegin()->first;
        // Computed in 128 bits because the count of heights from 0 to the largest 64-bit value
        // does not fit in 64. For blocks at 10, 11 and 14 the span is 5, so with 3 blocks held
        // there are 2 gaps.
        const unsigned __int128 span = (unsigned __int128)(last - first) + 1;
        s.archive_gaps = span > a.blocks.size() ? uint64_t(span - a.blocks.size()) : 0;
      }
    });
    s.archive_contiguous = s.archive_gaps == 0;
    s.constitution_version = 3;
    s.constitution_hash = hex_lower(ormek_court::constitution_hash());
    s.articles = 12;
    s.court_root = hex_lower(c.court_root());
    const auto& docket = c.docket();
    s.docket_entries = docket.size();
    // back() must not be called on an empty docket, so its head is reported as 64 zeros.
    s.docket_head = hex_lower(docket.size() ? docket.entries().back().leaf : Hash32{});
    s.docket_root = hex_lower(docket.root());
    s.bench_size = c.bench().members().size();
    s.live_precedents = c.court_register().live_precedents().size();
    // Each comparison adds 0 or 1, which makes this the number of cases not yet Final.
    for (const auto& [id, cs] : c.court_register().cases()) s.open_cases += cs.status != ormek_court::CaseStatus::Final;
    s.court_pubkey = hex_bytes(c.public_key());
    s.seal = CourtBridge::derived_seal() ? shapes::SealKeySource::Derived : shapes::SealKeySource::Operator;
    s.archive_capacity = bridge.archive_capacity();
    s.named_seats = bridge.named_seats();
    s.derived_seats = bridge.derived_seats();
    // A packet store that cannot be read counts as 0 here, and the rest of the status is still
    // answered.
    s.packets_held = bridge.packets().read([](const PacketStore& p) { return uint64_t(p.size()); }).value_or(0);
    for (const auto& [w, j] : c.bench().members())
      if (j.has(ormek_court::Credential::aeresborger())) s.honoured.push_back(hex_lower(w));
    s.committed_on_chain = false;
    // Turned into text while the lock is still held, so nothing that points into the court leaves
    // the lambda. The other court views do the same.
    return shapes::to_json_text(s);
  });
  if (!status) return answer_err(kCourtPoisoned);
  return answer_ok(*status);
}

vesk_http::Response court_constitution() { return answer_ok(constitution_json()); }

vesk_http::Response court_bench(const CourtBridge& bridge) {
  auto view = bridge.court().read([](const SupremeCourt& c) {
    const auto& bench = c.bench();
    shapes::BenchView v;
    v.size = bench.members().size();
    // The field is set only when the bench has a chief.
    if (bench.chief()) v.chief = hex_lower(*bench.chief());
    v.members.reserve(bench.members().size());
    for (const auto& [w, j] : bench.members()) {
      shapes::JusticeView m;
      m.wallet = hex_lower(w);
      m.rank = std::string(rank_display(j.rank));
      // Relies on the order of the Rank values: a rank inserted among them changes who is shown as
      // able to sit.
      m.may_sit = j.rank >= Rank::Magistrate;
      for (auto cr : j.credentials) m.credentials.push_back(cr.text());
      m.panels_sat = j.panels_sat;
      m.upheld = j.upheld;
      m.reversed = j.reversed;
      m.upheld_bps = uint32_t(j.upheld_bps());
      v.members.push_back(std::move(m));
    }
    v.bench_root = hex_lower(bench.root());
    return shapes::to_json_text(v);
  });
  if (!view) return answer_err(kCourtPoisoned);
  return answer_ok(*view);
}

// Overruled precedents stay in the list, marked as not live and with the ruling that replaced
// them, so this list can be longer than the live count in court_status.
vesk_http::Response court_precedents(const CourtBridge& bridge) {
  auto view = bridge.court().read([](const SupremeCourt& c) {
    std::vector<shapes::PrecedentView> out;
    for (const auto& [id, p] : c.court_register().precedents()) {
      shapes::PrecedentView v;
      v.ruling = hex_lower(id);
      v.article = std::string(ormek_court::article_numeral(p.article));
      v.holding = p.holding;
      v.set_height = p.ts;
      v.live = !p.overruled_by.has_value();
      if (p.overruled_by) v.overruled_by = hex_lower(*p.overruled_by);
      out.push_back(std::move(v));
    }
    // The codec is named explicitly because the answer is a bare list with no record around it.
    return shapes::to_json_text<vesk_codec::List<vesk_codec::Nested>>(out);
  });
  if (!view) return answer_err(kCourtPoisoned);
  return answer_ok(*view);
}

// Answers which event roots this node holds for a window of heights and names the heights it
// lacks. Parsing and limits come first, then the data is taken from the memo or built under the
// archive lock, and last the envelope is put around it.
vesk_http::Response court_roots(const CourtBridge& bridge, const vesk_http::Request& request) {
  auto q = extract_query_record<RootsQuery>(request);
  if (!q.ok()) return std::move(q).error();
  auto cov = bridge.coverage();
  if (!cov) return answer_err("this node holds no blocks yet, so it can witness nothing");
  uint64_t from, to;
  // A single height is not checked against the coverage; one that the archive lacks comes back
  // under missing.
  if (q->height) {
    from = to = *q->height;
  } else {
    from = q->from.value_or(cov->first);
    to = q->to.value_or(cov->second);
    // Must come before the size check, where the unsigned difference would otherwise wrap.
    if (to < from) return answer_err("to is below from");
  }
  // Compares the difference, since adding 1 to it could overflow. Heights 0 to 511 differ by 511
  // and pass as 512 heights; 0 to 512 is refused. The message does add 1, and so works in 128
  // bits.
  if (to - from > 511)
    return answer_err("at most 512 heights per call, asked for " + u128_decimal((unsigned __int128)(to - from) + 1));
  // The data is written straight into one buffer in the RootsView record's member order
  // (a 512-height window is some 56 KB) and kept for the next request of the same window
  // while the archive is unchanged; the envelope is sent around it in pieces.
  const std::string node = node_name();
  std::shared_ptr<const std::string> data;
  const bool read = bridge.archive().read([&](const Archive& a) {
    // The generation is read under the archive lock, so a remembered text is used only while the
    // blocks it was built from are unchanged. The node name is part of the key because it is part
    // of the text.
    if ((data = bridge.roots_memo(from, to, a.generation, node))) return;
    auto out = std::make_shared<std::string>();
    // A full window reserves 512 * 112 = 57344 bytes plus the fixed part, so the buffer should
    // rarely have to grow.
    out->reserve(160 + node.size() + size_t(to - from + 1) * 112);
    out->append("{\"node\":");
    vesk_codec::append_json_string(*out, node);
    out->append(",\"archive_from\":");
    append_u64(*out, cov->first);
    out->append(",\"archive_to\":");
    append_u64(*out, cov->second);
    out->append(",\"roots\":[");
    std::vector<uint64_t> missing;
    bool first = true;
    // The map is ordered by height and h rises by one, so a single iterator moves along with it
    // and no height needs a lookup of its own.
    auto it = a.blocks.lower_bound(from);
    for (uint64_t h = from;; ++h) {
      if (it != a.blocks.end() && it->first == h) {
        out->append(first ? "{\"height\":" : ",{\"height\":");
        first = false;
        append_u64(*out, h);
        out->append(",\"event_log_root\":\"");
        append_hex(*out, it->second->root);
        out->append("\",\"events\":");
        append_u64(*out, uint32_t(it->second->events.size()));
        out->push_back('}');
        ++it;
      } else {
        missing.push_back(h);
      }
      // The loop ends here, before h is raised. A condition of h <= to would never fail when to is
      // the largest 64-bit value.
      if (h == to) break;
    }
    out->append("],\"missing\":[");
    for (size_t i = 0; i < missing.size(); ++i) {
      if (i) out->push_back(',');
      append_u64(*out, missing[i]);
    }
    out->append("],\"note\":");
    vesk_codec::append_json_string(*out, shapes::kRootsNote);
    out->push_back('}');
    data = out;
    // Remembered while the lock is still held, so the text is filed under the generation it was
    // built from.
    bridge.remember_roots({from, to, a.generation, node, data});
  });
  if (!read) return answer_err("archive lock poisoned");
  static constexpr std::string_view kHead = "{\"ok\":true,\"data\":";
  // The timestamp differs with each request, so it stays in the tail, outside the remembered data.
  auto tail = std::make_shared<std::string>(",\"ts\":");
  append_u64(*tail, now_ms());
  tail->push_back('}');
  vesk_http::Response r;
  r.set_header("Content-Type", std::string(vesk_http::kJsonType));
  // Each piece pairs an owner with a view of its bytes. The head lives in static storage and needs
  // no owner.
  r.shared.push_back({nullptr, kHead});
  // The response shares ownership of the text, so it stays valid until sent even if the memo
  // replaces its entry meanwhile.
  r.shared.push_back({data, *data});
  r.shared.push_back({tail, *tail});
  return r;
}

vesk_http::Response court_docket(const CourtBridge& bridge, const vesk_http::Request& request) {
  auto q = extract_query_record<DocketQuery>(request);
  if (!q.ok()) return std::move(q).error();
  // 100 entries by default and never more than 1000. A limit of 0 returns no entries but still
  // gives the totals.
  const uint64_t limit = std::min<uint64_t>(q->limit.value_or(100), 1000);
  auto view = bridge.court().read([&](const SupremeCourt& c) {
    const auto& docket = c.docket();
    std::vector<const ormek_court::DocketEntry*> picked;
    bool all = false;
    // The first text that parses as a hash decides the filter. When neither does, picked stays
    // empty and the whole docket is read directly, without building a pointer list for it.
    if (auto w = hex32(q->wallet)) picked = docket.by_wallet(*w);
    else if (auto k = hex32(q->case_id)) picked = docket.by_case(*k);
    else all = true;
    const auto& entries = docket.entries();
    const size_t n = all ? entries.size() : picked.size();
    shapes::DocketView v;
    v.entries.reserve(size_t(std::min<uint64_t>(limit, n)));
    // Walks from the newest entry back. With 250 entries and a limit of 100 it takes indexes 249
    // down to 150. Counting k from n to 1 and reading k - 1 keeps the unsigned index from passing
    // below 0.
    for (size_t k = n; k > 0 && v.entries.size() < limit; --k) {
      const ormek_court::DocketEntry& e = all ? entries[k - 1] : *picked[k - 1];
      v.entries.push_back({e.seq, e.ts, std::string(e.event.kind()), hex_lower(e.leaf), {e.event.encode()}});
    }
    // The total, head, root, chain check and histogram describe the whole docket, even when the
    // entries are filtered.
    v.total = entries.size();
    v.head = hex_lower(entries.empty() ? Hash32{} : entries.back().leaf);
    v.root = hex_lower(docket.root());
    v.chain_verified = docket.verify_chain().ok();
    for (const auto& [kind, count] : docket.histogram()) v.histogram.emplace(kind, count);
    return shapes::to_json_text(v);
  });
  if (!view) return answer_err(kCourtPoisoned);
  return answer_ok(*view);
}

// fetch_live has already refused an unknown, expired or revoked packet, so only a live one is
// turned into JSON.
vesk_http::Response court_packet(const CourtBridge& bridge, const vesk_http::Request& request) {
  auto packet = fetch_live(bridge, request.param("root"));
  if (!packet.ok()) return answer_err(packet.error());
  return answer_ok(ormek_court::packet_json(*packet));
}

vesk_http::Response court_packet_csv(const CourtBridge& bridge, const vesk_http::Request& request) {
  std::string_view root = request.param("root");
  auto packet = fetch_live(bridge, root);
  // Every refusal is a plain text 410, a malformed root included, so a client saving the file can
  // tell by the status that it got no CSV.
  if (!packet.ok()) return vesk_http::text_answer(410, std::move(packet).error());
  vesk_http::Response r;
  r.status = 200;
  r.body = DisclosurePacket::tax_csv(*packet);
  r.set_header("Content-Type", "text/csv; charset=utf-8");
  // fetch_live has accepted the root as hex by now, so its first 16 characters are fit for both a
  // header value and a file name.
  r.set_header("Content-Disposition",
               "attachment; filename=\"ormek-disclosure-" + std::string(root.substr(0, 16)) + ".csv\"");
  return r;
}

// Gives the handler for a route name, or nullopt if the name is not one of these views or the node
// runs no court. The constitution needs no bridge, yet it too is offered only with a court.
std::optional<vesk_http::SyncHandler> court_view_route(std::string_view name, const AppState& state) {
  if (!state.court) return std::nullopt;
  // Each handler that uses the bridge holds its own shared pointer, so the bridge lives as long as
  // the route does. Being a pointer to const, it limits these views to reading.
  std::shared_ptr<const CourtBridge> b = state.court;
  using R = const vesk_http::Request&;
  if (name == "court_status") return vesk_http::SyncHandler([b](R) { return court_status(*b); });
  if (name == "court_constitution") return vesk_http::SyncHandler([](R) { return court_constitution(); });
  if (name == "court_bench") return vesk_http::SyncHandler([b](R) { return court_bench(*b); });
  if (name == "court_precedents") return vesk_http::SyncHandler([b](R) { return court_precedents(*b); });
  if (name == "court_roots") return vesk_http::SyncHandler([b](R r) { return court_roots(*b, r); });
  if (name == "court_docket") return vesk_http::SyncHandler([b](R r) { return court_docket(*b, r); });
  if (name == "court_packet") return vesk_http::SyncHandler([b](R r) { return court_packet(*b, r); });
  if (name == "court_packet_csv") return vesk_http::SyncHandler([b](R r) { return court_packet_csv(*b, r); });
  return std::nullopt;
}

}  // namespace ormek_api::court
