// The six artifact routes through their handlers: envelopes, the write body's choices, the
// write gate, and the framework's refusals before a handler runs.
#include <gtest/gtest.h>

#include "dezuro_support.hpp"
#include "ormek_api/dezuro_routes.hpp"
#include <fstream>

namespace ormek_api::dezuro {
namespace {

using test::ScopedEnv;
using test::TempBase;
using vesk_http::Request;
using vesk_http::Response;

// Calls the route handlers directly with requests built by hand, on a store opened in a temporary
// directory, and compares the answers as text. Each `Routes` holds one `AppState`, so what `put`
// writes is there for later `get` calls, and a test can ask `state.dezuro` for the hashes and
// signatures it has to expect. `error_of` and `data_of` check the envelope and cut out the part
// worth comparing. `base` is declared before `state`, because `state` is opened on its path and
// has to be destroyed first.
struct Routes {
  TempBase base;
  AppState state;
  Routes() { state.dezuro = DezuroStore::open(base.path(), "node-r"); }

  // The query goes in as raw text without the "?", so splitting and decoding it is left to the
  // code under test.
  Response get(Response (*fn)(const AppState&, const Request&), std::string query = {}) {
    Request r;
    r.method = "GET";
    r.query = std::move(query);
    return fn(state, r);
  }
  Response put(std::string body, std::string type = "application/json") {
    Request r;
    r.method = "POST";
    r.headers.emplace_back("Content-Type", std::move(type));
    r.body = std::move(body);
    return dezuro_put(state, r);
  }
};

// The `error` of a refusal envelope, checked to carry no data.
std::string error_of(const Response& r) {
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_TRUE(r.body.starts_with("{\"ok\":false,\"error\":\"")) << r.body;
  EXPECT_EQ(r.body.find("\"data\""), std::string::npos);
  // The 9 is the length of `"error":"`. In `{"ok":false,"error":"x","ts":1}` the key is found at
  // 12, so the text starts at 21 and ends at 22. The end is searched from the back, and JSON
  // escapes in the text stay as they are.
  const size_t start = r.body.find("\"error\":\"") + 9, end = r.body.rfind("\",\"ts\":");
  return start < end && end != std::string::npos ? r.body.substr(start, end - start) : "";
}
// Returns the `data` object with its braces and its keys in the order sent, so callers can compare
// it literally.
std::string data_of(const Response& r) {
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(r.body.starts_with("{\"ok\":true,\"data\":{")) << r.body;
  EXPECT_EQ(r.body.find("\"error\""), std::string::npos);
  const size_t start = r.body.find("\"data\":") + 7, end = r.body.rfind(",\"ts\":");
  return r.body.substr(start, end - start);
}

TEST(DezuroRoutes, PutChoicesAndTheTwentyFirstWrite) {
  Routes rt;
  // Three different refusals: the wrong content type is 415 whatever the body holds, a body that
  // does not parse is 400, and one that parses but lacks `name` is 422.
  EXPECT_EQ(rt.put("{\"name\":\"a\"}", "text/plain").status, 415u);
  EXPECT_EQ(rt.put("not json").status, 400u);
  EXPECT_EQ(rt.put("{\"content\":\"x\"}").status, 422u);
  EXPECT_EQ(rt.put("{\"name\":\"a\",\"name\":\"b\",\"content\":\"x\"}").status, 422u);
  // None of those used a slot; each of these twenty does.
  const struct {
    // The first ten bodies are refused by the handler and still use up a slot. The base64 "Q"
    // counts as valid but decodes to no bytes, so it fails as empty content. Versions may carry
    // blanks, several small "v"s, plus signs or leading zeros, but not a capital "V".
    const char* body;
    const char* error;  // nullptr: accepted
  } writes[] = {
      {R"({"name":"a","content":"x","base64":"QQ=="})", "send content OR base64, not both"},
      {R"({"name":"a"})", "send content or base64"},
      {R"({"name":"a","content":null,"base64":null})", "send content or base64"},
      {R"({"name":"a","base64":"QQ-"})", "base64 is not valid"},
      {R"({"name":"a","base64":"Q"})", "content is empty"},
      {R"({"name":"a","content":""})", "content is empty"},
      {R"({"name":"a","content":"x","version":"V1.2.3"})", "version must look like 1.2.3"},
      {R"({"name":"a","content":"x","version":"1.2"})", "version must look like 1.2.3"},
      {R"({"name":"a","content":"x","version":""})", "version must look like 1.2.3"},
      {R"({"name":"Bad","content":"x"})", "name may use a-z 0-9 . _ - / only"},
      {R"({"name":"q1","base64":"QQ"})", nullptr},
      {R"({"name":"q2","base64":"QQ=="})", nullptr},
      {R"({"name":"q3","base64":"Q Q = ="})", nullptr},
      {R"({"name":"t","content":"hi","version":" vv1.2.3 "})", nullptr},
      {R"({"name":"t","content":"hi","version":"+1.+2.+3"})", nullptr},
      {R"({"name":"t","content":"hi","version":"01.02.03"})", nullptr},
      {R"(["u","hi",null,null])", nullptr},
      {R"({"name":"u","content":"hi"})", nullptr},
      {R"({"name":"bin","base64":"/w=="})", nullptr},
      {R"({"name":"u2","content":"hi","extra":1})", nullptr},
  };
  for (const auto& w : writes) {
    Response r = rt.put(w.body);
    if (w.error) EXPECT_EQ(error_of(r), w.error) << w.body;
    else data_of(r);
  }
  // This body would be accepted on its own, so only the twenty spent slots can refuse it.
  EXPECT_EQ(error_of(rt.put(R"({"name":"late","content":"x"})")), "rate limited \u2014 20 writes per minute");
  EXPECT_EQ(rt.put("not json").status, 400u);  // the framework still answers first

  auto q1 = rt.state.dezuro->cat("q3");
  ASSERT_TRUE(q1.ok());
  // "QQ" carries the bits 010000 010000, whose first eight are 0x41; the blanks inside "Q Q = ="
  // are skipped.
  EXPECT_EQ(q1->content, vesk_core::Bytes{0x41});
  // "u" was written twice without a version, first as an array read by position, so its patch went
  // from 0 to 1. All three writes of "t" sent 1.2.3, and a sent version is not stepped.
  EXPECT_EQ(rt.state.dezuro->stat("u")->ver.display(), "v1.0.1");
  EXPECT_EQ(rt.state.dezuro->stat("t")->ver.display(), "v1.2.3");
}

TEST(DezuroRoutes, PutAnswer) {
  Routes rt;
  const std::string d = data_of(rt.put(R"({"name":"doc","content":"hello"})"));
  auto e = *rt.state.dezuro->stat("doc");
  // The whole object is spelled out, so a renamed, moved or added key fails here. Five bytes fit
  // in one data shard, and one parity shard makes two.
  EXPECT_EQ(d, "{\"name\":\"doc\",\"version\":\"v1.0.0\",\"content_hash\":\"" + hex32(e.content) +
                   "\",\"shard_merkle_root\":\"" + hex32(rt.state.dezuro->load_shards(e.content)->block.shard_merkle_root) +
                   "\",\"shards\":2,\"bytes\":5,\"deduplicated\":false,\"producer\":\"" + hex32(e.producer) +
                   "\",\"sig\":\"" + hex32(e.sig) + "\",\"sig_kind\":\"blake3-mac\",\"fingerprint\":\"" +
                   hex32(e.fingerprint()) + "\",\"manifest_root\":\"" + rt.state.dezuro->root() +
                   "\",\"manifest_entries\":1}");
}

TEST(DezuroRoutes, Reads) {
  Routes rt;
  data_of(rt.put(R"({"name":"txt","content":"caf\u00e9"})"));
  // "/wA=" decodes to the bytes FF 00, which are not UTF-8, so the read below has to answer
  // `base64` instead of `text`.
  data_of(rt.put(R"({"name":"bin","base64":"/wA="})"));
  const auto e = *rt.state.dezuro->stat("txt");

  const std::string cat = data_of(rt.get(dezuro_cat, "name=txt"));
  EXPECT_EQ(cat, "{\"name\":\"txt\",\"version\":\"v1.0.0\",\"content_hash\":\"" + hex32(e.content) +
                     "\",\"text\":\"caf\u00e9\",\"bytes\":5,\"read_via\":\"blob\",\"verified\":true}");
  const std::string bin = data_of(rt.get(dezuro_cat, "other=1&name=bin"));
  EXPECT_NE(bin.find("\"base64\":\"/wA=\",\"bytes\":2,\"read_via\":\"blob\",\"verified\":true}"), std::string::npos);
  EXPECT_EQ(bin.find("\"text\""), std::string::npos);

  const std::string stat = data_of(rt.get(dezuro_stat, "name=txt"));
  EXPECT_EQ(stat, "{\"entry\":{\"name\":\"txt\",\"version\":\"v1.0.0\",\"content_hash\":\"" + hex32(e.content) +
                      "\",\"producer\":\"" + hex32(e.producer) + "\",\"ts\":" + std::to_string(e.ts) +
                      "},\"fingerprint\":\"" + hex32(e.fingerprint()) + "\",\"sig\":\"" + hex32(e.sig) +
                      "\",\"sig_kind\":\"blake3-mac\",\"shards_on_disk\":2,\"blob_present\":true}");

  const std::string root = data_of(rt.get(dezuro_root));
  // The 7 stored bytes are the 5 of "txt" plus the 2 of "bin".
  EXPECT_EQ(root, "{\"manifest_root\":\"" + rt.state.dezuro->root() + "\",\"entries\":2,\"node_id\":\"" +
                      hex32(rt.state.dezuro->identity().id) + "\",\"store_bytes\":7," +
                      "\"max_store_bytes\":268435456,\"max_content_bytes\":65536,\"max_entries\":4096," +
                      "\"writable\":true,\"gossip\":\"not wired\",\"sig_kind\":\"blake3-mac\"}");
  const std::string ls = data_of(rt.get(dezuro_ls));
  EXPECT_TRUE(ls.starts_with("{\"entries\":[{\"name\":\"")) << ls;
  EXPECT_TRUE(ls.ends_with("],\"manifest_root\":\"" + rt.state.dezuro->root() + "\",\"store_bytes\":7,\"writable\":true}"));
  {
    // The switch is set after the store was opened and still takes effect, so it has to be read at
    // each request.
    ScopedEnv env("ORMEK_DEZURO_READONLY", "true");
    EXPECT_TRUE(data_of(rt.get(dezuro_ls)).ends_with("\"writable\":false}"));
    EXPECT_NE(data_of(rt.get(dezuro_root)).find("\"writable\":false"), std::string::npos);
    EXPECT_EQ(error_of(rt.put(R"({"name":"x","content":"y"})")), kReadOnlyText);
  }

  // A `name` that is present but empty reaches the handler and gets a refusal envelope with status
  // 200; the loop below shows that a missing or repeated one is a plain 400.
  EXPECT_EQ(error_of(rt.get(dezuro_cat, "name=")), "name is empty");
  EXPECT_EQ(error_of(rt.get(dezuro_stat, "name=nope")), "no such artifact: 'nope'");
  EXPECT_TRUE(error_of(rt.get(dezuro_recover, "name=txt")).starts_with("'txt' is 5 bytes \u2014 it fits"));
  for (auto fn : {dezuro_stat, dezuro_cat, dezuro_recover}) {
    Response missing = rt.get(fn, "");
    EXPECT_EQ(missing.status, 400u);
    EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `name`");
    EXPECT_EQ(rt.get(fn, "name=a&name=b").body, "Failed to deserialize query string: duplicate field `name`");
  }
  // "+" reads as a blank.
  EXPECT_EQ(error_of(rt.get(dezuro_stat, "name=a+b")), "name may use a-z 0-9 . _ - / only");

  // A damaged blob with no shard set is served, reported unverified.
  std::filesystem::remove_all(rt.base.store_dir() / "shards");
  // The count comes from the disk at the time of the request, so it drops to 0 although the entry
  // is still in the manifest.
  EXPECT_NE(data_of(rt.get(dezuro_stat, "name=txt")).find("\"shards_on_disk\":0,"), std::string::npos);
  { std::ofstream(rt.state.dezuro->blob_path(e.content), std::ios::trunc) << "other"; }
  EXPECT_TRUE(data_of(rt.get(dezuro_cat, "name=txt")).ends_with("\"read_via\":\"blob\",\"verified\":false}"));
}

TEST(DezuroRoutes, MountedWithTheStore) {
  Routes rt;
  for (const char* n : {"dezuro_ls", "dezuro_root", "dezuro_stat", "dezuro_cat", "dezuro_recover", "dezuro_put"})
    EXPECT_TRUE(dezuro_route(n, rt.state)) << n;
  EXPECT_FALSE(dezuro_route("health", rt.state));
  // A known name gives no route when the state holds no store.
  EXPECT_FALSE(dezuro_route("dezuro_ls", AppState{}));
}

}  // namespace
}  // namespace ormek_api::dezuro
