/*
 * Answers list, stat, read, recover and write requests on the store held in s.dezuro, as JSON
 * envelopes. Handlers that take input decode it first, call the store, then pass the result to ok
 * or the failure to answer_err. dezuro_route is the lookup by name: it yields no handler when
 * s.dezuro is null, and the handlers dereference that pointer without a check of their own.
 */
#include "ormek_api/dezuro_routes.hpp"

#include <sys/stat.h>

#include "ormek_api/dezuro.hpp"
#include "ormek_api/envelope.hpp"
#include "ormek_api/query_record.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_http/json_body.hpp"

namespace ormek_api::dezuro {

namespace {

using vesk_http::Request;
using vesk_http::Response;

template <class T>
Response ok(const T& shape) {
  return answer_ok(shapes::to_json_text(shape));
}

// The count follows kMaxPerWindow, but "per minute" is fixed text and has to be edited by hand if
// the window length changes.
std::string rate_text() {
  return "rate limited \u2014 " + std::to_string(RateLimiter::kMaxPerWindow) + " writes per minute";
}

}  // namespace

Response dezuro_ls(const AppState& s, const Request&) {
  shapes::LsResponse out;
  out.entries = *s.dezuro->ls_entries();
  out.manifest_root = s.dezuro->root();
  out.store_bytes = s.dezuro->store_bytes();
  out.writable = !read_only();
  return ok(out);
}

Response dezuro_root(const AppState& s, const Request&) {
  shapes::RootResponse out;
  out.manifest_root = s.dezuro->root();
  out.entries = s.dezuro->listing()->size();
  out.node_id = hex32(s.dezuro->identity().id);
  out.store_bytes = s.dezuro->store_bytes();
  out.max_store_bytes = kMaxStoreBytes;
  out.max_content_bytes = kMaxContentBytes;
  out.max_entries = kMaxEntries;
  out.writable = !read_only();
  out.gossip = std::string(kGossip);
  out.sig_kind = std::string(kSigKind);
  return ok(out);
}

Response dezuro_stat(const AppState& s, const Request& req) {
  auto q = extract_query_record<NameQuery>(req);
  // A failed query extraction already carries a complete Response, so it is moved out as it is;
  // store errors are plain messages and still need answer_err.
  if (!q.ok()) return std::move(q).error();
  auto e = s.dezuro->stat(q->name);
  if (!e.ok()) return answer_err(e.error());
  shapes::StatResponse out;
  out.entry = ls_entry(*e);
  out.fingerprint = hex32(e->fingerprint());
  out.sig = hex32(e->sig);
  out.sig_kind = std::string(kSigKind);
  out.shards_on_disk = s.dezuro->shard_count(e->content);
  struct stat st {};
  // Tests only that something exists at the blob path; neither its size nor its content is looked
  // at here.
  out.blob_present = ::stat(s.dezuro->blob_path(e->content).c_str(), &st) == 0;
  return ok(out);
}

Response dezuro_cat(const AppState& s, const Request& req) {
  auto q = extract_query_record<NameQuery>(req);
  if (!q.ok()) return std::move(q).error();
  auto c = s.dezuro->cat(q->name);
  if (!c.ok()) return answer_err(c.error());
  shapes::CatResponse out;
  out.name = c->entry.name;
  out.version = c->entry.ver.display();
  out.content_hash = hex32(c->entry.content);
  // Exactly one of text and base64 is filled. Empty content passes is_utf8 and so goes out as an
  // empty text.
  if (is_utf8(c->content)) out.text = std::string(vesk_core::as_chars(c->content));
  else out.base64 = b64_encode(c->content);
  // Counts the raw bytes, not the length of the base64 form: 3 stored bytes report 3 although
  // their base64 takes 4 characters.
  out.bytes = c->content.size();
  out.read_via = c->read_via;
  out.verified = c->verified;
  return ok(out);
}

Response dezuro_recover(const AppState& s, const Request& req) {
  auto q = extract_query_record<NameQuery>(req);
  if (!q.ok()) return std::move(q).error();
  auto r = s.dezuro->recover(q->name);
  if (!r.ok()) return answer_err(r.error());
  return ok(*r);
}

Response dezuro_put(const AppState& s, const Request& req) {
  auto d = vesk_http::decode_json_body<PutRequest>(req);
  if (!d.ok()) return d.error().response();
  // The gate comes after the JSON decode and before the content checks, so a malformed body never
  // reaches it while a put with bad base64 does. The key is the same for every request, so callers
  // are not told apart here.
  if (!s.dezuro->allow_write(kWriteGateKey)) return answer_err(rate_text());
  Bytes content;
  // Presence decides, not length: an empty content string counts as sent and leads to a put of
  // zero bytes.
  if (d->content && d->base64) return answer_err("send content OR base64, not both");
  if (d->content) {
    content.assign(d->content->begin(), d->content->end());
  } else if (d->base64) {
    auto b = b64_decode(*d->base64);
    if (!b) return answer_err("base64 is not valid");
    content = std::move(*b);
  } else {
    return answer_err("send content or base64");
  }
  // Stays empty when the request names no version, and put receives it that way.
  std::optional<Ver> ver;
  if (d->version) {
    ver = parse_ver(*d->version);
    if (!ver) return answer_err("version must look like 1.2.3");
  }
  auto out = s.dezuro->put(d->name, content, ver);
  if (!out.ok()) return answer_err(out.error());
  return ok(*out);
}

std::optional<vesk_http::SyncHandler> dezuro_route(std::string_view name, const AppState& s) {
  using Fn = Response (*)(const AppState&, const Request&);
  if (!s.dezuro) return std::nullopt;
  static constexpr std::pair<std::string_view, Fn> kRows[] = {
      {"dezuro_ls", dezuro_ls},   {"dezuro_root", dezuro_root},       {"dezuro_stat", dezuro_stat},
      {"dezuro_cat", dezuro_cat}, {"dezuro_recover", dezuro_recover}, {"dezuro_put", dezuro_put},
  };
  // The handler keeps its own copy of the AppState, so it does not depend on the reference s after
  // this function returns.
  for (const auto& [n, fn] : kRows)
    if (n == name) return vesk_http::SyncHandler([s, fn = fn](const Request& req) { return fn(s, req); });
  return std::nullopt;
}

}  // namespace ormek_api::dezuro
