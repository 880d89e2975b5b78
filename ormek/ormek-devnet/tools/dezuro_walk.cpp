// ormek-devnet-dezuro-walk: the artifact store's routes on a running devnet, as a new user
// walks them.
//
//   ormek-devnet-dezuro-walk --devnet DIR --api-base PORT [--nodes N] [--phase first|replay]
//
// First phase, on node 0: write a 4,097-byte text and 64 KiB of bytes (as base64), list,
// stat and read them; delete the text's blob and flip a byte of one of its shards on disk:
// the read rebuilds it from the shards, verified; recover the intact one; fill the write
// gate to 20 and see the 21st refused. Node 1 runs with ORMEK_DEZURO_READONLY=1 and refuses
// writes; node 2's store stays empty (writes stay on their node). The manifest root is kept
// in DIR/dezuro-walk.root. Replay phase (after node 0 restarts): the same root and listing,
// the text still rebuilt from its shards, and writing it again restores the blob.
//
// Every check prints a line; the exit status is 0 when all held, 1 otherwise.
#include <fmt/format.h>

#include <fstream>
#include <random>
#include <string>

#include "ormek_api/dezuro_text.hpp"
#include "vesk_blake3/blake3.hpp"
#include "walk_support.hpp"

namespace {

using namespace ormek_devnet::walk;

constexpr std::string_view kEmptyRoot = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
constexpr std::string_view kRateText = "rate limited \u2014 20 writes per minute";
constexpr std::string_view kReadOnlyText = "dezuro writes are disabled on this node (ORMEK_DEZURO_READONLY=1)";

std::string text_content() {
  std::string s;
  for (int i = 0; s.size() < 4097; ++i) s += fmt::format("line {} of the walk's text artifact\n", i);
  s.resize(4097);
  return s;
}
vesk_core::Bytes binary_content() {
  vesk_core::Bytes b(65536);
  std::mt19937 rng(65536);
  for (auto& v : b) v = uint8_t(rng());
  b[0] = 0xff;  // never UTF-8
  return b;
}
std::string hash_hex(vesk_core::ByteSpan b) { return ormek_api::dezuro::hex32(vesk_blake3::hash(b)); }
std::string hash_hex(const std::string& s) { return hash_hex(vesk_core::as_bytes(s)); }

fs::path store_dir(const Walk& w, size_t node) { return w.dir / fmt::format("node-{}", node) / "db" / "dezuro-user"; }
fs::path root_file(const Walk& w) { return w.dir / "dezuro-walk.root"; }

const std::string& text_of(const JsonValue& v, const char* key) { return member(v, key).text; }

Reply put(Walk& w, uint16_t port, const std::string& body) { return w.call(port, "POST", "/v1/dezuro/put", body); }
Reply get(Walk& w, uint16_t port, const std::string& path) { return w.call(port, "GET", path); }

std::string error_of(const Reply& r) { return text_of(r.doc, "error"); }

// The cat answer of `name` on node 0 read `via`, verified, holding `want_hash`.
void check_cat(Walk& w, const std::string& name, const std::string& via, const std::string& want_hash) {
  auto r = get(w, w.apis[0], "/v1/dezuro/cat?name=" + name);
  const JsonValue d = w.data_of(r);
  w.check(r.ok(), "cat " + name + ": " + r.body.substr(0, 200));
  w.check(text_of(d, "read_via") == via, "cat " + name + " read via " + via + ": " + text_of(d, "read_via"));
  w.check(member(d, "verified").boolean, "cat " + name + " verified");
  w.check(text_of(d, "content_hash") == want_hash, "cat " + name + " names its content");
  if (member(d, "text").kind == JsonValue::Kind::String)
    w.check(hash_hex(text_of(d, "text")) == want_hash, "cat " + name + " gives the text written");
  else {
    auto bytes = ormek_api::dezuro::b64_decode(text_of(d, "base64"));
    w.check(bytes && hash_hex(*bytes) == want_hash, "cat " + name + " gives the bytes written");
  }
}

int first_phase(Walk& w) {
  const uint16_t n0 = w.apis[0];
  w.step("an empty store on node 0");
  auto root = get(w, n0, "/v1/dezuro/root");
  w.check(root.ok() && text_of(w.data_of(root), "manifest_root") == kEmptyRoot, "empty root: " + root.body);
  w.check(member(w.data_of(root), "writable").boolean, "node 0 is writable");

  w.step("write a 4,097-byte text and 64 KiB as base64");
  const std::string text = text_content();
  const vesk_core::Bytes bin = binary_content();
  auto a = put(w, n0, body({{"name", q("walk/text")}, {"content", q(text)}}));
  w.check(a.ok() && member(w.data_of(a), "shards").text == "3" && !member(w.data_of(a), "deduplicated").boolean,
          "text written in 3 shards: " + a.body.substr(0, 300));
  w.check(text_of(w.data_of(a), "content_hash") == hash_hex(text), "the text's content hash");
  auto b = put(w, n0, body({{"name", q("walk/bin")}, {"base64", q(ormek_api::dezuro::b64_encode(bin))}, {"version", q("2.0.0")}}));
  w.check(b.ok() && member(w.data_of(b), "shards").text == "17" && text_of(w.data_of(b), "version") == "v2.0.0",
          "bytes written in 17 shards: " + b.body.substr(0, 300));

  w.step("ls, stat and cat");
  auto ls = get(w, n0, "/v1/dezuro/ls");
  const JsonValue lsd = w.data_of(ls);
  w.check(ls.ok() && member(lsd, "entries").items.size() == 2, "two entries listed: " + ls.body.substr(0, 300));
  w.check(member(lsd, "store_bytes").text == std::to_string(4097 + 65536), "store bytes: " + member(lsd, "store_bytes").text);
  auto st = get(w, n0, "/v1/dezuro/stat?name=walk/text");
  w.check(st.ok() && member(w.data_of(st), "shards_on_disk").text == "3" && member(w.data_of(st), "blob_present").boolean,
          "stat: 3 shards and the blob: " + st.body.substr(0, 300));
  check_cat(w, "walk/text", "blob", hash_hex(text));
  check_cat(w, "walk/bin", "blob", hash_hex(bin));

  w.step("recover the intact bytes from a short shard set");
  auto rec = get(w, n0, "/v1/dezuro/recover?name=walk/bin");
  const JsonValue recd = w.data_of(rec);
  w.check(rec.ok() && member(recd, "rehash_matches").boolean && member(recd, "shards_used").text == "16",
          "recovered from 16 of 17 shards: " + rec.body);

  w.step("delete the text's blob and flip a byte of one of its shards");
  const std::string h = hash_hex(text);
  std::error_code ec;
  w.check(fs::remove(store_dir(w, 0) / "blobs" / h, ec), "the blob removed");
  const fs::path shards = store_dir(w, 0) / "shards" / h / "shards.json";
  std::string js;
  {
    std::ifstream f(shards, std::ios::binary);
    js.assign(std::istreambuf_iterator<char>(f), {});
  }
  // The first number of the second shard's bytes, its lowest bit flipped.
  size_t at = js.find("\"bytes\":[", js.find("\"index\":1")) + 9;
  size_t end = js.find_first_of(",]", at);
  const int v = std::stoi(js.substr(at, end - at)) ^ 1;
  js.replace(at, end - at, std::to_string(v));
  { std::ofstream(shards, std::ios::binary | std::ios::trunc) << js; }
  check_cat(w, "walk/text", "shards", h);

  w.step("node 1 is read-only; node 2 holds nothing");
  auto ro = put(w, w.apis[1], body({{"name", q("walk/ro")}, {"content", q("x")}}));
  w.check(ro.status == 200 && error_of(ro) == kReadOnlyText, "node 1 refuses: " + ro.body);
  auto ro_ls = get(w, w.apis[1], "/v1/dezuro/ls");
  w.check(ro_ls.ok() && !member(w.data_of(ro_ls), "writable").boolean, "node 1 lists writable false");
  if (w.apis.size() > 2) {
    auto r2 = get(w, w.apis[2], "/v1/dezuro/root");
    w.check(text_of(w.data_of(r2), "manifest_root") == kEmptyRoot, "node 2's store is empty: " + r2.body);
  }

  w.step("eighteen more writes fill the gate; the 21st is refused");
  for (int i = 0; i < 18; ++i) {
    auto r = put(w, n0, body({{"name", q(fmt::format("walk/n{}", i))}, {"content", q(fmt::format("note {}", i))}}));
    w.check(r.ok(), fmt::format("write {}: {}", i + 3, r.body.substr(0, 200)));
  }
  auto late = put(w, n0, body({{"name", q("walk/late")}, {"content", q("late")}}));
  w.check(late.status == 200 && error_of(late) == kRateText, "the 21st write: " + late.body);

  auto fin = get(w, n0, "/v1/dezuro/root");
  const std::string r = text_of(w.data_of(fin), "manifest_root");
  w.check(member(w.data_of(fin), "entries").text == "20", "20 entries: " + fin.body);
  { std::ofstream(root_file(w)) << r; }
  return w.failures == 0 ? 0 : 1;
}

int replay_phase(Walk& w) {
  const uint16_t n0 = w.apis[0];
  std::string saved;
  {
    std::ifstream f(root_file(w));
    f >> saved;
  }
  w.step("after the restart: the same root and listing");
  auto root = get(w, n0, "/v1/dezuro/root");
  w.check(root.ok() && text_of(w.data_of(root), "manifest_root") == saved && !saved.empty(),
          "the same root: " + root.body + " vs " + saved);
  auto ls = get(w, n0, "/v1/dezuro/ls");
  w.check(member(w.data_of(ls), "entries").items.size() == 20, "20 entries listed");
  const std::string text = text_content();
  check_cat(w, "walk/text", "shards", hash_hex(text));
  check_cat(w, "walk/bin", "blob", hash_hex(binary_content()));
  auto st = get(w, n0, "/v1/dezuro/stat?name=walk/text");
  w.check(st.ok() && !member(w.data_of(st), "blob_present").boolean, "stat: no blob");

  w.step("writing the text again restores its blob");
  auto again = put(w, n0, body({{"name", q("walk/text")}, {"content", q(text)}}));
  w.check(again.ok() && !member(w.data_of(again), "deduplicated").boolean &&
              text_of(w.data_of(again), "version") == "v1.0.1",
          "rewritten: " + again.body.substr(0, 300));
  check_cat(w, "walk/text", "blob", hash_hex(text));
  auto ro = put(w, w.apis[1], body({{"name", q("walk/ro")}, {"content", q("x")}}));
  w.check(error_of(ro) == kReadOnlyText, "node 1 still refuses");
  return w.failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return ormek_devnet::walk::run_walk(argc, argv, first_phase, replay_phase); }
