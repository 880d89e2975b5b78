// ormek-top-modelsrv: a local model server stand-in for the assistant's tests. It speaks
// the routes the dashboard uses (version, tags, show, chat streamed and not, pull with
// progress lines, create, blobs HEAD/POST with the digest checked, delete), keeps its
// installed models and blobs as a real server would, and lets a JSON script shape each
// route's answers (lines, tokens, delays, cuts, status). Every request is appended to a
// record file, one JSON object a line, for the test to read. It listens on 127.0.0.1 only.
//
//   ormek-top-modelsrv --script FILE [--record FILE] [--port N] [--port-file FILE]
//                      [--pid-file FILE] [--store DIR] [--sent-log FILE]
// --sent-log: after each streamed line, "<index of the line in its answer> <steady clock ns>"
// is appended there (a benchmark's side of a line's way to the screen).
//
// Script (every member optional):
//   {"version": "0.12.6",
//    "models":  [{"name": "qwen3:8b", "modified_at": "...", "size": 5200000000,
//                 "capabilities": ["completion", "tools"], "blob_file": "/path"}],
//    "library": {"qwen3:4b": {"size": 2600000000, "capabilities": [...], "blob_file": "/path",
//                             "delay_ms": 0}},
//    "create_capabilities": ["completion", "tools", "thinking"],
//    "max_blob_bytes": 1073741824,
//    "routes": {"POST /api/chat": [step, ...], "HEAD /api/blobs": [...], ...}}
// A step: {"model": only for this model, "status": 200, "content_type": "...",
//          "head_delay_ms": before the answer, "delay_ms": before each line,
//          "lines": [NDJSON lines as written], "tokens": [chat pieces], "thinking": [pieces],
//          "body": whole body text, "json": whole body value,
//          "tool_calls": [calls sent in one line after the tokens, before the done line],
//          "cut_after": lines sent before the connection is dropped,
//          "cut_after_bytes": body bytes sent before it is dropped,
//          "install": false keeps a scripted pull or create from installing the model}.
// In chat tokens, "{tool.KEY}" is replaced by member KEY of the request's last tool message
// (its content read as JSON; "?" when there is none). A chat request with tools for a model
// whose capabilities lack "tools" gets a 400 "... does not support tools", as a real server.
// Steps of a route are taken in order; the last one repeats. A route without a matching
// step gets the built-in answer from the server's state.
//
// The store (--store, else OLLAMA_MODELS, else $HOME/.ollama/models) holds the blobs as
// "blobs/sha256-<hex>"; `show` names a model's blob in its modelfile's FROM line.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vesk_codec/codec.hpp"
#include "vesk_codec/json_value.hpp"
#include "vesk_core/atomic_file.hpp"
#include "vesk_core/env.hpp"
#include "vesk_http/raw_server.hpp"

namespace {

namespace fs = std::filesystem;
using vesk_codec::JsonValue;
using Kind = JsonValue::Kind;

// A head longer than this makes head_complete report true even without its blank line, so that
// serve can answer 431.
constexpr size_t kMaxHead = 16 * 1024;
constexpr uint64_t kMaxJsonBody = 16u << 20;
constexpr uint64_t kMaxScript = 16u << 20;
constexpr size_t kMaxRecordedBody = 1u << 20;
// The bound on how much of a refused body is read and dropped before the 413. A longer one is
// refused without reading it.
constexpr uint64_t kMaxDrained = 64u << 20;

// ---------------------------------------------------------------- JSON helpers

std::optional<JsonValue> parse_json(std::string_view text) {
  // A parse failure becomes an empty result, so each caller picks its own answer: serve sends a
  // 400, last_tool_value gives "?". load_script parses for itself because it wants the parser's
  // message.
  auto v = vesk_codec::from_json<JsonValue, vesk_codec::GenericJson>(text);
  if (!v.ok()) return std::nullopt;
  return std::move(*v);
}

std::string json_text(const JsonValue& v) { return vesk_codec::to_json_string<vesk_codec::GenericJson>(v); }

// Empty both when the member is missing and when it is not a string, so callers treat a wrong kind
// as not given.
std::optional<std::string> text_member(const JsonValue& v, const std::string& key) {
  const JsonValue* m = member_of(v, key);
  if (!m || m->kind != Kind::String) return std::nullopt;
  return m->text;
}

// Reads the number from its text, digit by digit, so large values keep every digit. Signs,
// fractions and exponents ("-1", "1.5", "1e3") give an empty result, just as a missing member
// does.
std::optional<uint64_t> u64_member(const JsonValue& v, const std::string& key) {
  const JsonValue* m = member_of(v, key);
  // UINT64_MAX has 20 digits, so longer text cannot fit. Twenty digits can still overflow, which
  // the check in the loop catches.
  if (!m || m->kind != Kind::Number || m->text.empty() || m->text.size() > 20) return std::nullopt;
  uint64_t n = 0;
  for (char c : m->text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    // Tests before multiplying, since n * 10 + d would wrap. With d = 6 the bound is
    // 1844674407370955160, so 18446744073709551616 is rejected while the same number ending in 5
    // passes.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Elements that are not strings are skipped, and a missing or non-array member gives an empty
// list. Callers that must tell "absent" from "empty" test member_of first.
std::vector<std::string> texts_member(const JsonValue& v, const std::string& key) {
  std::vector<std::string> out;
  if (const JsonValue* m = member_of(v, key); m && m->kind == Kind::Array)
    for (const auto& e : m->items)
      if (e.kind == Kind::String) out.push_back(e.text);
  return out;
}

JsonValue str(std::string s) { return JsonValue::string(std::move(s)); }
JsonValue obj(std::initializer_list<std::pair<const std::string, JsonValue>> m) {
  JsonValue v = JsonValue::object();
  v.members = std::map<std::string, JsonValue>(m);
  return v;
}
JsonValue strings(const std::vector<std::string>& xs) {
  JsonValue v = JsonValue::array();
  for (const auto& x : xs) v.items.push_back(str(x));
  return v;
}
std::string error_body(const std::string& why) { return json_text(obj({{"error", str(why)}})); }

// Lowers ASCII letters only, whatever the locale. Header names, model names and digests are
// compared through it.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// ---------------------------------------------------------------- SHA-256

struct Sha256 {
  // Incremental SHA-256, so blobs can be hashed piece by piece without being held in memory. The
  // pointer owns the OpenSSL context and frees it with the struct.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  Sha256() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void add(const void* p, size_t n) { EVP_DigestUpdate(ctx.get(), p, n); }
  // Finishes the digest, so call it once, after the last add. Each byte gives two lowercase
  // digits, high half first: 0x0f becomes "0f".
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
      out += d[md[i] >> 4];
      out += d[md[i] & 15];
    }
    return out;
  }
};

// Hashes the file in 1 MiB pieces. Empty when the file cannot be opened.
std::optional<std::string> sha256_of_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  Sha256 h;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    // The last read usually hits the end of the file and puts the stream in a failed state, but
    // gcount still tells how many bytes arrived. They are hashed before the loop condition ends
    // the loop.
    h.add(buf.data(), size_t(in.gcount()));
  }
  return h.hex();
}

// Takes exactly 64 hex digits in either case. Blob files are named in lowercase, so callers pass
// the digest through lower() when they build the path.
bool is_digest(std::string_view hex) {
  return hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// ---------------------------------------------------------------- script and state

struct Step {
  // One scripted answer. The optional members keep "not given" apart from "given but empty",
  // because serve_step picks the form of the answer by which of lines, tokens or body is set, in
  // that order. Without a model the step fits every model.
  std::optional<std::string> model;
  int status = 200;
  std::string content_type;
  uint64_t head_delay_ms = 0, delay_ms = 0;
  std::optional<std::vector<std::string>> lines, tokens;
  std::vector<std::string> thinking;
  std::vector<JsonValue> tool_calls;
  std::optional<std::string> body;
  // cut_after counts streamed lines and is used by stream; cut_after_bytes counts body bytes and
  // is used by answer. Which one matters depends on the form serve_step picks.
  std::optional<uint64_t> cut_after, cut_after_bytes;
  bool install = true;
};

struct Model {
  std::string name, modified_at;
  uint64_t size = 0;
  std::vector<std::string> caps;
  std::string blob;  // path of the model's weights, as show reports it
};

// A model that can be pulled but is not yet installed. The defaults also describe a model that a
// scripted pull installs without a library entry: 1 MiB, completion only.
struct LibraryEntry {
  uint64_t size = 1u << 20;
  std::vector<std::string> caps{"completion"};
  std::string blob_file;
  uint64_t delay_ms = 0;
};

// What the request threads share. The public fields are filled in by main and load_script before
// the listener starts and are only read afterwards, so they need no lock. mu_ guards the models,
// the step cursors and the stamp counter; record_mu_ guards writes to the record file.
class State {
 public:
  std::string version = "0.12.6";
  std::map<std::string, LibraryEntry> library;
  std::vector<std::string> create_caps{"completion", "tools", "thinking"};
  uint64_t max_blob = 1u << 30;
  fs::path blobs;
  int record_fd = -1;

  // Takes no lock: it is called only from load_script, before any request thread exists. Steps
  // keep the order in which they were added.
  void add_route(const std::string& key, Step s) { routes_[key].push_back(std::move(s)); }
  // Installs or replaces: a model with the same name, ignoring case, is dropped first, so a name
  // appears at most once. The new one goes to the front, which keeps the list newest first.
  void add_model(Model m) {
    std::lock_guard l(mu_);
    std::erase_if(models_, [&](const Model& o) { return lower(o.name) == lower(m.name); });
    // An empty modified_at is how the pull and create routes ask for a fresh stamp. The stamp is
    // made under mu_ because it advances the shared counter.
    if (m.modified_at.empty()) m.modified_at = next_stamp();
    models_.insert(models_.begin(), std::move(m));
  }
  // Returns a copy, so the caller can go on using the model after the lock is released, even if
  // another request deletes or replaces it meanwhile.
  std::optional<Model> find(const std::string& wanted) {
    std::lock_guard l(mu_);
    const auto it = find_locked(wanted);
    if (it == models_.end()) return std::nullopt;
    return *it;
  }
  bool remove(const std::string& wanted) {
    std::lock_guard l(mu_);
    const auto it = find_locked(wanted);
    if (it == models_.end()) return false;
    models_.erase(it);
    return true;
  }
  std::vector<Model> models() {
    std::lock_guard l(mu_);
    return models_;
  }
  // The next step of a route for this model, or none for the built-in answer.
  std::optional<Step> take_step(const std::string& key, const std::string& model) {
    std::lock_guard l(mu_);
    const auto it = routes_.find(key);
    if (it == routes_.end()) return std::nullopt;
    // There is one cursor for each route key, shared by all models. A route that is not in the
    // script returns above and gets no cursor.
    size_t& next = cursor_[key];
    std::vector<size_t> fitting;
    for (size_t i = 0; i < it->second.size(); ++i)
      if (!it->second[i].model || lower(*it->second[i].model) == lower(model)) fitting.push_back(i);
    // No step fits this model, so the built-in answer is used and the cursor stays where it is.
    if (fitting.empty()) return std::nullopt;
    // The cursor indexes the steps that fit, not the whole list, and is held at the last one. With
    // two fitting steps, cursor values 0, 1, 2 and 3 give steps 0, 1, 1 and 1.
    const size_t at = fitting[std::min(next, fitting.size() - 1)];
    ++next;
    // The step is copied out, so a caller may change it, as fill_from_tools does, without altering
    // the script.
    return it->second[at];
  }
  void record(const JsonValue& entry) {
    if (record_fd < 0) return;
    // The line is built before the lock is taken and written with a single write under it, so
    // entries from parallel requests do not mix. Without a record file nothing is written.
    const std::string line = json_text(entry) + "\n";
    std::lock_guard l(record_mu_);
    [[maybe_unused]] const ssize_t n = ::write(record_fd, line.data(), line.size());
  }

 private:
  // The caller must hold mu_, and the iterator is good only while it does. Case is ignored, and a
  // wanted name without a tag also matches ":latest": "qwen3" finds "qwen3:latest", but "qwen3:8b"
  // needs that very tag.
  std::vector<Model>::iterator find_locked(const std::string& wanted) {
    const std::string w = lower(wanted);
    return std::find_if(models_.begin(), models_.end(), [&](const Model& m) {
      const std::string n = lower(m.name);
      return n == w || (w.find(':') == std::string::npos && n == w + ":latest");
    });
  }
  // Installed later sorts newer: a fixed date and a counter, so runs are reproducible.
  std::string next_stamp() {
    char buf[48];
    // The counter fills the nine digits of the nanoseconds, so the first stamp is
    // 2030-01-01T00:00:00.000000001Z and the stamps sort as text in the order of installing.
    std::snprintf(buf, sizeof buf, "2030-01-01T00:00:00.%09uZ", ++stamp_);
    return buf;
  }

  std::mutex mu_, record_mu_;
  std::vector<Model> models_;  // newest first
  std::map<std::string, std::vector<Step>> routes_;
  std::map<std::string, size_t> cursor_;
  unsigned stamp_ = 0;
};

// For errors at start-up and in the script: prints the reason and ends the process with status 2.
// Request handling answers with an HTTP error instead.
[[noreturn]] void die(const std::string& why) {
  std::cerr << "ormek-top-modelsrv: " << why << "\n";
  std::exit(2);
}

// Checks one step and turns it into a Step. `where` is the route key, used in the error messages.
// Members of the wrong kind mostly count as not given; a step that is no object, a status outside
// 100 to 599 and tool_calls that are no array stop the server.
Step parse_step(const JsonValue& v, const std::string& where) {
  if (v.kind != Kind::Object) die(where + ": a step must be an object");
  Step s;
  s.model = text_member(v, "model");
  if (auto st = u64_member(v, "status")) {
    if (*st < 100 || *st > 599) die(where + ": status out of range");
    s.status = int(*st);
  }
  s.content_type = text_member(v, "content_type").value_or("");
  s.head_delay_ms = u64_member(v, "head_delay_ms").value_or(0);
  s.delay_ms = u64_member(v, "delay_ms").value_or(0);
  // Presence decides, not content: "lines": [] still sets lines and yields a stream without lines,
  // while leaving it out lets serve_step look at tokens and body.
  if (member_of(v, "lines")) s.lines = texts_member(v, "lines");
  if (member_of(v, "tokens")) s.tokens = texts_member(v, "tokens");
  s.thinking = texts_member(v, "thinking");
  if (const JsonValue* tc = member_of(v, "tool_calls")) {
    if (tc->kind != Kind::Array) die(where + ": tool_calls must be an array");
    s.tool_calls = tc->items;
  }
  s.body = text_member(v, "body");
  // "json" is turned back into text and wins over "body" when a step has both.
  if (const JsonValue* j = member_of(v, "json")) s.body = json_text(*j);
  s.cut_after = u64_member(v, "cut_after");
  s.cut_after_bytes = u64_member(v, "cut_after_bytes");
  if (const JsonValue* i = member_of(v, "install"); i && i->kind == Kind::Bool) s.install = i->boolean;
  return s;
}

// Fills the state from the script. It must run before the listener starts, since it writes fields
// the request threads read without a lock, and since any error in it ends the process.
void load_script(State& st, const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) die("script " + path.string() + ": " + ec.message());
  if (size > kMaxScript) die("script " + path.string() + " is larger than 16 MiB");
  std::ifstream in(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  auto doc = vesk_codec::from_json<JsonValue, vesk_codec::GenericJson>(text);
  if (!doc.ok()) die("script " + path.string() + ": " + doc.error().message);
  const JsonValue& s = *doc;
  if (s.kind != Kind::Object) die("script: the top level must be an object");
  if (auto v = text_member(s, "version")) st.version = *v;
  if (member_of(s, "create_capabilities")) st.create_caps = texts_member(s, "create_capabilities");
  if (auto m = u64_member(s, "max_blob_bytes")) st.max_blob = *m;
  if (const JsonValue* lib = member_of(s, "library"); lib && lib->kind == Kind::Object)
    for (const auto& [name, e] : lib->members) {
      // Starts from the defaults of LibraryEntry, so an entry that is only {} is still a model
      // that can be pulled. Capabilities are replaced only when given, and an empty list then
      // means none.
      LibraryEntry le;
      le.size = u64_member(e, "size").value_or(le.size);
      if (member_of(e, "capabilities")) le.caps = texts_member(e, "capabilities");
      le.blob_file = text_member(e, "blob_file").value_or("");
      le.delay_ms = u64_member(e, "delay_ms").value_or(0);
      st.library[name] = le;
    }
  // Walks the list backwards because add_model puts each model at the front: for a script with A,
  // B, C it adds C, B, A, and the tags answer lists A, B, C.
  if (const JsonValue* ms = member_of(s, "models"); ms && ms->kind == Kind::Array)
    for (auto it = ms->items.rbegin(); it != ms->items.rend(); ++it) {
      Model m;
      m.name = text_member(*it, "name").value_or("");
      if (m.name.empty()) die("script: a model without a name");
      // The default date lies before the 2030 stamps of next_stamp, so models pulled or created
      // during a run look newer than scripted ones without a date.
      m.modified_at = text_member(*it, "modified_at").value_or("2029-06-01T00:00:00Z");
      m.size = u64_member(*it, "size").value_or(0);
      m.caps = member_of(*it, "capabilities") ? texts_member(*it, "capabilities") : std::vector<std::string>{"completion"};
      m.blob = text_member(*it, "blob_file").value_or("");
      st.add_model(std::move(m));
    }
  if (const JsonValue* rs = member_of(s, "routes"); rs && rs->kind == Kind::Object)
    for (const auto& [key, steps] : rs->members) {
      // A route may be given as an array of steps or as one bare step, which then repeats for
      // every request.
      if (steps.kind == Kind::Array)
        for (const auto& step : steps.items) st.add_route(key, parse_step(step, key));
      else
        st.add_route(key, parse_step(steps, key));
    }
}

// ---------------------------------------------------------------- the wire

struct Request {
  std::string method, path;
  // Stays empty when there is no Content-Length header, which differs from a length of 0: a blob
  // upload without one gets a 411, while a JSON route takes it as an empty body.
  std::optional<uint64_t> length;
  bool chunked = false, expect_continue = false;
  std::string body_start;  // body bytes that came with the head
};

std::optional<Request> parse_head(std::string_view in) {
  // The blank line ends the head. Without it there is nothing to parse, and serve turns the empty
  // result into 431 or 400 by the number of bytes received.
  const size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  Request r;
  const std::string_view head = in.substr(0, end);
  const size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const size_t sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
  r.method = std::string(line.substr(0, sp1));
  r.path = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  // The query is dropped, so routes and the record see the bare path: "/api/tags?x=1" becomes
  // "/api/tags".
  if (const size_t q = r.path.find('?'); q != std::string::npos) r.path.resize(q);
  // pos stands on the CRLF before the next header, hence the + 2 below. When the request line has
  // no headers after it, line_end is npos and the loop is skipped.
  size_t pos = line_end;
  while (pos != std::string_view::npos && pos < head.size()) {
    const size_t next = head.find("\r\n", pos + 2);
    const std::string_view h = head.substr(pos + 2, (next == std::string_view::npos ? head.size() : next) - pos - 2);
    pos = next;
    const size_t colon = h.find(':');
    // A line without a colon is passed over instead of failing the request.
    if (colon == std::string_view::npos) continue;
    const std::string name = lower(std::string(h.substr(0, colon)));
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (name == "content-length") {
      uint64_t n = 0;
      // Nineteen digits at most stay below 2^64, so the sum below cannot wrap and needs no
      // overflow check as in u64_member.
      if (value.empty() || value.size() > 19) return std::nullopt;
      for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + uint64_t(c - '0');
      }
      r.length = n;
    } else if (name == "transfer-encoding") {
      r.chunked = lower(std::string(value)).find("chunked") != std::string::npos;
    } else if (name == "expect") {
      r.expect_continue = lower(std::string(value)) == "100-continue";
    }
  }
  // The listener may have received part of the body along with the head. read_body hands these
  // bytes over before it reads from the socket, otherwise the body would lose its beginning.
  r.body_start = std::string(in.substr(end + 4));
  return r;
}

// Loops because send may take only part of the data. False means the connection is gone, and
// callers then just stop.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error. Without it SIGPIPE would
    // end the whole server when a client hangs up during a stream.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Reads the rest of a body of `want` bytes (what came with the head first), handing it
// over in pieces. False when the client stopped sending first.
template <class Sink>
bool read_body(int fd, const Request& r, uint64_t want, Sink&& sink) {
  // Bytes beyond `want` that came with the head are not handed over. The sink is called here even
  // with zero bytes, so it must accept an empty piece.
  uint64_t got = std::min<uint64_t>(r.body_start.size(), want);
  sink(r.body_start.data(), size_t(got));
  std::vector<char> buf(1 << 16);
  while (got < want) {
    // Asks for no more than is still missing. The connection stays open while the client waits for
    // its answer, so trying to read past the body would block.
    const ssize_t n = ::recv(fd, buf.data(), size_t(std::min<uint64_t>(buf.size(), want - got)), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sink(buf.data(), size_t(n));
    got += uint64_t(n);
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // A script may choose any status from 100 to 599, so the ones not listed get a neutral word.
    default: return "Status";
  }
}

void sleep_ms(uint64_t ms) {
  if (ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A whole answer; a HEAD gets the head only. `cut` sends that many body bytes and drops
// the connection.
void answer(int fd, const Request& r, int status, std::string_view type, std::string_view body,
            std::optional<uint64_t> cut = std::nullopt) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  if (!type.empty()) head += "Content-Type: " + std::string(type) + "\r\n";
  // Gives the length of the whole body even when it will be cut, so the client can tell that the
  // answer broke off. A HEAD also gets the length the body would have had.
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  if (!send_all(fd, head) || r.method == "HEAD") return;
  send_all(fd, cut ? body.substr(0, size_t(std::min<uint64_t>(*cut, body.size()))) : body);
}

void answer_json(int fd, const Request& r, int status, const std::string& body) {
  answer(fd, r, status, "application/json; charset=utf-8", body);
}

// Newline-delimited JSON, chunked, a delay before each line; dropped after `cut` lines.
int g_sent_fd = -1;

// Called after a line has been handed to the socket, so the time marks the end of the send. The
// index starts again at 0 for each streamed answer. g_sent_fd is set in main before any request
// thread runs.
void log_sent(size_t index) {
  if (g_sent_fd < 0) return;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  const std::string line = std::to_string(index) + " " + std::to_string(ns) + "\n";
  // The whole line goes out in one write to a file opened for appending, so streams running in
  // parallel do not overwrite each other.
  [[maybe_unused]] const ssize_t n = ::write(g_sent_fd, line.data(), line.size());
}

// Sends each line as a chunk of its own, so that a client can get it before the next delay starts.
// Returning without the final zero chunk is how a dropped connection is shown: the client sees an
// unfinished body.
void stream(int fd, int status, const std::vector<std::string>& lines, uint64_t delay_ms,
            std::optional<uint64_t> cut) {
  const std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                           "\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: chunked\r\n"
                           "Connection: close\r\n\r\n";
  if (!send_all(fd, head)) return;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Checked before the delay, so a cut comes right after the last line sent. A cut of 0 sends
    // the head alone.
    if (cut && i >= *cut) return;
    sleep_ms(delay_ms);
    char size[24];
    // The chunk size is in hex and counts the newline added to the line: "{}" is sent with size 3.
    std::snprintf(size, sizeof size, "%zx\r\n", lines[i].size() + 1);
    if (!send_all(fd, std::string(size) + lines[i] + "\n\r\n")) return;
    log_sent(i);
  }
  // A cut equal to the number of lines sends them all but still leaves out the end of the body.
  // With 3 lines, a cut of 3 breaks off here, while a cut of 4 ends normally.
  if (cut && lines.size() >= *cut) return;
  send_all(fd, "0\r\n\r\n");
}

// ---------------------------------------------------------------- routes

std::string model_of(const JsonValue& body) {
  // Requests may name the model as "model" or "name"; "model" wins. The result is empty when
  // neither is a string.
  if (auto m = text_member(body, "model")) return *m;
  return text_member(body, "name").value_or("");
}

std::vector<std::string> chat_lines(const std::string& model, const Step& s) {
  std::vector<std::string> out;
  const auto piece = [&](const char* field, const std::string& text) {
    JsonValue msg = obj({{"role", str("assistant")}, {"content", str("")}});
    // For "content" this replaces the empty text set above; for "thinking" the empty content stays
    // beside it.
    msg.members[field] = str(text);
    return json_text(obj({{"model", str(model)}, {"created_at", str("2030-01-01T00:00:00Z")}, {"message", msg},
                          {"done", JsonValue::boolean_(false)}}));
  };
  for (const auto& t : s.thinking) out.push_back(piece("thinking", t));
  for (const auto& t : *s.tokens) out.push_back(piece("content", t));
  if (!s.tool_calls.empty()) {
    JsonValue msg = obj({{"role", str("assistant")}, {"content", str("")}});
    JsonValue calls = JsonValue::array();
    calls.items = s.tool_calls;
    msg.members["tool_calls"] = std::move(calls);
    out.push_back(json_text(obj({{"model", str(model)}, {"created_at", str("2030-01-01T00:00:00Z")}, {"message", msg},
                                 {"done", JsonValue::boolean_(false)}})));
  }
  // The counts follow from the number of scripted pieces at 50 ms each: 4 tokens report
  // 200,000,000 ns, which a client computes as 20 tokens a second. The real delays of the step do
  // not enter into it.
  const uint64_t n = s.tokens->size();
  out.push_back(json_text(obj({{"model", str(model)},
                               {"created_at", str("2030-01-01T00:00:00Z")},
                               {"message", obj({{"role", str("assistant")}, {"content", str("")}})},
                               {"done", JsonValue::boolean_(true)},
                               {"done_reason", str("stop")},
                               {"eval_count", JsonValue::u64(n)},
                               {"eval_duration", JsonValue::u64(n * 50'000'000)},
                               {"prompt_eval_count", JsonValue::u64(42)}})));
  return out;
}

// The answer for "stream": false: the pieces joined into one message, with thinking only when
// there is some. s.tokens must be set here too.
std::string chat_whole(const std::string& model, const Step& s) {
  std::string content, thinking;
  for (const auto& t : *s.tokens) content += t;
  for (const auto& t : s.thinking) thinking += t;
  JsonValue msg = obj({{"role", str("assistant")}, {"content", str(content)}});
  if (!thinking.empty()) msg.members["thinking"] = str(thinking);
  return json_text(obj({{"model", str(model)},
                        {"message", msg},
                        {"done", JsonValue::boolean_(true)},
                        {"done_reason", str("stop")},
                        {"eval_count", JsonValue::u64(s.tokens->size())}}));
}

// Serves a scripted step: its lines streamed, chat tokens (streamed unless the request
// said "stream": false), or its whole body.
void serve_step(int fd, const Request& r, const Step& s, const std::string& model, bool streamed) {
  // Waits before the status line goes out, so the client sees a slow server and not a slow stream.
  sleep_ms(s.head_delay_ms);
  // Raw lines are streamed even when the request asked for no stream, so a script can send
  // whatever it likes on any route.
  if (s.lines) return stream(fd, s.status, *s.lines, s.delay_ms, s.cut_after);
  if (s.tokens) {
    if (streamed) return stream(fd, s.status, chat_lines(model, s), s.delay_ms, s.cut_after);
    return answer(fd, r, s.status, "application/json; charset=utf-8", chat_whole(model, s), s.cut_after_bytes);
  }
  // A step that gives only a status still gets a JSON body: {} for 2xx, otherwise an error object.
  const std::string body = s.body.value_or(s.status >= 200 && s.status < 300 ? "{}" : error_body("scripted failure"));
  answer(fd, r, s.status, s.content_type.empty() ? "application/json; charset=utf-8" : s.content_type, body,
         s.cut_after_bytes);
}

// Pull, create and delete use this to decide whether a scripted answer also changes the installed
// models.
bool ok_status(const Step& s) { return s.status >= 200 && s.status < 300; }

std::string not_found(const std::string& model) { return error_body("model '" + model + "' not found"); }

// Copies a library model's weights into the store under their digest; the blob's path.
std::string install_blob(State& st, const std::string& name, const LibraryEntry& e) {
  // Without a file the path is made from the hash of the name, so it is the same on each run and
  // looks like a blob path, though nothing is written there.
  if (e.blob_file.empty()) {
    Sha256 h;
    h.add(name.data(), name.size());
    return (st.blobs / ("sha256-" + h.hex())).string();  // named only: nothing to read
  }
  const auto digest = sha256_of_file(e.blob_file);
  // When the file cannot be read, or the copy below fails, the model points at the original path
  // instead of a blob in the store.
  if (!digest) return e.blob_file;
  const fs::path to = st.blobs / ("sha256-" + *digest);
  std::error_code ec;
  fs::create_directories(st.blobs, ec);
  fs::copy_file(e.blob_file, to, fs::copy_options::overwrite_existing, ec);
  return ec ? e.blob_file : to.string();
}

// The name is looked up in the library exactly as given, case included. A name that is not there
// gets the LibraryEntry defaults; only a scripted pull gets here with one, since the built-in pull
// refuses it first.
void install(State& st, const std::string& name) {
  const auto it = st.library.find(name);
  const LibraryEntry e = it == st.library.end() ? LibraryEntry{} : it->second;
  st.add_model(Model{name, "", e.size, e.caps, install_blob(st, name, e)});
}

void route_pull(State& st, int fd, const Request& r, const JsonValue& body) {
  const std::string name = model_of(body);
  if (auto s = st.take_step("POST /api/pull", name)) {
    serve_step(fd, r, *s, name, true);
    // The same test stream uses for a broken-off answer: with 5 lines, a cut_after of 5 or less
    // counts as a failed pull and installs nothing, and 6 counts as complete.
    const bool whole = !(s->cut_after && s->lines && s->lines->size() >= *s->cut_after);
    if (ok_status(*s) && whole && s->install) install(st, name);
    return;
  }
  const auto it = st.library.find(name);
  if (it == st.library.end()) {
    // The failure comes as a line inside a 200 stream, because the status has already gone out by
    // the time the manifest is looked up. A client has to look for "error" in the lines.
    stream(fd, 200, {json_text(obj({{"status", str("pulling manifest")}})),
                     error_body("pull model manifest: file does not exist")},
           0, std::nullopt);
    return;
  }
  const LibraryEntry& e = it->second;
  // The built-in pull sends 25 lines: the manifest, 21 steps of progress and three closing ones.
  // As the delay comes before each, a delay_ms of 100 makes the pull last about 2.5 seconds.
  std::vector<std::string> lines{json_text(obj({{"status", str("pulling manifest")}}))};
  // Runs from 0 to 20 inclusive, so progress starts at nothing and ends at exactly the full size.
  // The product is taken in 128 bits since size * k could overflow 64. For 2,600,000,000 bytes, k
  // = 5 reports 650,000,000.
  for (uint64_t k = 0; k <= 20; ++k)
    lines.push_back(json_text(obj({{"status", str("pulling " + name)},
                                   {"digest", str("sha256:" + std::string(64, '0'))},
                                   {"total", JsonValue::u64(e.size)},
                                   {"completed", JsonValue::u64(uint64_t((unsigned __int128)e.size * k / 20))}})));
  for (const char* s : {"verifying sha256 digest", "writing manifest", "success"})
    lines.push_back(json_text(obj({{"status", str(s)}})));
  // Installed before the last line goes out: a client that lists models after "success" sees it.
  install(st, name);
  stream(fd, 200, lines, e.delay_ms, std::nullopt);
}

void route_show(State& st, int fd, const Request& r, const JsonValue& body) {
  const std::string name = model_of(body);
  // A scripted step is looked for before the model is, so a script can answer for models that are
  // not installed. The other model routes do the same.
  if (auto s = st.take_step("POST /api/show", name)) return serve_step(fd, r, *s, name, false);
  const auto m = st.find(name);
  if (!m) return answer_json(fd, r, 404, not_found(name));
  answer_json(fd, r, 200,
              json_text(obj({{"modelfile", str("# Modelfile of the stand-in\nFROM " + m->blob + "\n")},
                             {"capabilities", strings(m->caps)},
                             {"details", obj({{"format", str("gguf")}})}})));
}

// The member `key` of the last tool message's content, as text ("?" when there is none).
std::string last_tool_value(const JsonValue& body, const std::string& key) {
  const JsonValue* msgs = member_of(body, "messages");
  if (!msgs || msgs->kind != Kind::Array) return "?";
  // Searches from the end, and the first tool message found decides: if its content is missing, is
  // not JSON or lacks the key, the result is "?" and earlier tool messages are not tried.
  for (auto it = msgs->items.rbegin(); it != msgs->items.rend(); ++it) {
    const auto role = text_member(*it, "role");
    if (role != "tool") continue;
    const auto content = text_member(*it, "content");
    if (!content) return "?";
    auto doc = parse_json(*content);
    if (!doc) return "?";
    const JsonValue* v = member_of(*doc, key);
    if (!v) return "?";
    // Strings and numbers go in bare, without quotes; other kinds go in as JSON text. With the
    // content {"id": 7, "ok": true}, "{tool.id}" becomes 7 and "{tool.ok}" becomes true.
    if (v->kind == Kind::String || v->kind == Kind::Number) return v->text;
    return json_text(*v);
  }
  return "?";
}

// Changes the tokens in place. The step must be the caller's own copy, as take_step gives, or the
// first request's values would stay in the script.
void fill_from_tools(Step& s, const JsonValue& body) {
  if (!s.tokens) return;
  for (auto& t : *s.tokens) {
    size_t at = 0;
    while ((at = t.find("{tool.", at)) != std::string::npos) {
      const size_t close = t.find('}', at);
      if (close == std::string::npos) break;
      // The + 6 skips "{tool.". In "id {tool.id}!" at is 3 and close is 11, so the key is the 2
      // characters from 9, and the 9 characters from 3 on are replaced.
      const std::string value = last_tool_value(body, t.substr(at + 6, close - at - 6));
      t.replace(at, close - at + 1, value);
      // Goes on after the inserted value, so a value that itself contains "{tool." is left as it
      // is and cannot make the loop run forever.
      at += value.size();
    }
  }
}

void route_chat(State& st, int fd, const Request& r, const JsonValue& body) {
  const std::string name = model_of(body);
  const JsonValue* s = member_of(body, "stream");
  // Streaming is the default: only an explicit false turns it off, and a value of another kind
  // counts as not given.
  const bool streamed = !(s && s->kind == Kind::Bool && !s->boolean);
  const JsonValue* tools = member_of(body, "tools");
  // The tools check comes before take_step, so a refused request does not use up a step. An empty
  // tools array counts as no tools, and a model that is not installed passes on to the script or
  // the 404.
  if (tools && tools->kind == Kind::Array && !tools->items.empty()) {
    const auto m = st.find(name);
    if (m && std::find(m->caps.begin(), m->caps.end(), "tools") == m->caps.end())
      return answer_json(fd, r, 400, error_body("registry.ollama.ai/library/" + name + " does not support tools"));
  }
  if (auto step = st.take_step("POST /api/chat", name)) {
    fill_from_tools(*step, body);
    return serve_step(fd, r, *step, name, streamed);
  }
  if (!st.find(name))
    return answer_json(fd, r, 404, error_body("model \"" + name + "\" not found, try pulling it first"));
  // The built-in reply is made as a step with one token, so it takes the same path through
  // serve_step as a scripted one, streamed or whole.
  Step ready;
  ready.tokens = std::vector<std::string>{"READY"};
  serve_step(fd, r, ready, name, streamed);
}

void route_tags(State& st, int fd, const Request& r) {
  // This route has no model, so the empty name is passed and only steps without a model of their
  // own fit. The version and blob routes do likewise.
  if (auto s = st.take_step("GET /api/tags", "")) return serve_step(fd, r, *s, "", false);
  JsonValue list = JsonValue::array();
  for (const auto& m : st.models())
    list.items.push_back(obj({{"name", str(m.name)},
                              {"model", str(m.name)},
                              {"modified_at", str(m.modified_at)},
                              {"size", JsonValue::u64(m.size)}}));
  answer_json(fd, r, 200, json_text(obj({{"models", list}})));
}

void route_create(State& st, int fd, const Request& r, const JsonValue& body) {
  const std::string name = model_of(body);
  if (auto s = st.take_step("POST /api/create", name)) {
    serve_step(fd, r, *s, name, false);
    // A scripted create checks no files, so the model is added with size 0 and no blob path.
    if (ok_status(*s) && s->install) st.add_model(Model{name, "", 0, st.create_caps, ""});
    return;
  }
  const JsonValue* files = member_of(body, "files");
  if (name.empty() || !files || files->kind != Kind::Object || files->members.empty())
    return answer_json(fd, r, 400, error_body("neither 'from' or 'files' was specified"));
  std::string first_blob;
  // Every file must refer to a blob already in the store before the model is added; the first one
  // that does not ends the request. The members are in order of file name, so first_blob belongs
  // to the first name in that order, and its size becomes the model's.
  for (const auto& [file, ref] : files->members) {
    // The 7 skips "sha256:". Any other reference leaves hex empty, which is_digest turns down
    // below, so it gets the same "not found" answer.
    const std::string hex = ref.kind == Kind::String && ref.text.starts_with("sha256:") ? ref.text.substr(7) : "";
    const fs::path blob = st.blobs / ("sha256-" + lower(hex));
    if (!is_digest(hex) || !fs::is_regular_file(blob))
      return answer_json(fd, r, 400, error_body("blob for " + file + " (" + ref.text + ") not found"));
    if (first_blob.empty()) first_blob = blob.string();
  }
  st.add_model(Model{name, "", fs::file_size(first_blob), st.create_caps, first_blob});
  answer_json(fd, r, 200, json_text(obj({{"status", str("success")}})));
}

void route_delete(State& st, int fd, const Request& r, const JsonValue& body) {
  const std::string name = model_of(body);
  if (auto s = st.take_step("DELETE /api/delete", name)) {
    serve_step(fd, r, *s, name, false);
    // After a scripted success the model is removed too. Whether it was installed does not matter,
    // as the answer has already been sent.
    if (ok_status(*s)) st.remove(name);
    return;
  }
  if (!st.remove(name)) return answer_json(fd, r, 404, not_found(name));
  answer(fd, r, 200, "", "");
}

// HEAD: does the store hold the blob. POST: the body, hashed as it comes, must have the
// digest the path names; only then is it kept.
void route_blob(State& st, int fd, const Request& r, std::string_view hex, JsonValue& rec) {
  // rec comes in not yet recorded, because the number of bytes and the digest found are known only
  // after the body has been read. The branches that end earlier record it themselves before they
  // answer.
  if (!is_digest(hex)) return answer_json(fd, r, 400, error_body("invalid digest format"));
  const std::string digest = lower(std::string(hex));
  const fs::path blob = st.blobs / ("sha256-" + digest);
  if (r.method == "HEAD") {
    st.record(rec);
    if (auto s = st.take_step("HEAD /api/blobs", "")) return serve_step(fd, r, *s, "", false);
    return answer(fd, r, fs::is_regular_file(blob) ? 200 : 404, "", "");
  }
  if (r.chunked || !r.length) {
    st.record(rec);
    return answer_json(fd, r, 411, error_body("a blob needs a Content-Length"));
  }
  if (*r.length > st.max_blob) {
    st.record(rec);
    // With the default limit of 1 GiB a refused blob is above the drain bound, so nothing is read.
    // Draining happens when the script sets a small limit: with max_blob_bytes 1024, a blob of
    // 2048 bytes is read, dropped and then refused.
    if (*r.length <= kMaxDrained) read_body(fd, r, *r.length, [](const char*, size_t) {});
    return answer_json(fd, r, 413, error_body("blob larger than this server takes"));
  }
  // A client that sent "Expect: 100-continue" holds the body back until this line arrives, so it
  // must go out before read_body. It comes after the size check, so no such client is invited to
  // send a blob that will be refused.
  if (r.expect_continue && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return;
  std::error_code ec;
  fs::create_directories(st.blobs, ec);
  // The process and thread in the name keep parallel uploads of the same blob apart, also between
  // servers that share a store. The file lies in the blobs directory itself, so the rename at the
  // end stays within one file system.
  const fs::path part = st.blobs / ("sha256-" + digest + "-partial-" + std::to_string(::getpid()) + "-" +
                                    std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  const int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return answer_json(fd, r, 500, error_body(std::string("create: ") + std::strerror(errno)));
  Sha256 h;
  bool wrote = true;
  const bool whole = read_body(fd, r, *r.length, [&](const char* p, size_t n) {
    h.add(p, n);
    // After a failed write the rest is still read and hashed, but no longer written. The client
    // can thus finish sending and then gets the 500.
    for (size_t off = 0; wrote && off < n;) {
      const ssize_t w = ::write(out, p + off, n - off);
      if (w <= 0) wrote = false;
      else off += size_t(w);
    }
  });
  ::close(out);
  const std::string got = h.hex();
  rec.members["bytes"] = JsonValue::u64(*r.length);
  rec.members["digest"] = str(got);
  st.record(rec);
  // An upload that broke off gets no answer, since the client stopped sending. Only a failed write
  // is reported.
  if (!whole || !wrote) {
    fs::remove(part, ec);
    if (whole) answer_json(fd, r, 500, error_body("could not store the blob"));
    return;
  }
  if (got != digest) {
    fs::remove(part, ec);
    return answer_json(fd, r, 400, error_body("digest mismatch, expected sha256:" + digest + ", got sha256:" + got));
  }
  // Looked at only after the digest matched, so the script cannot hide a bad upload, and an upload
  // that failed does not use up a step. The blob is not kept, whatever status the step has.
  if (auto s = st.take_step("POST /api/blobs", "")) {
    fs::remove(part, ec);
    return serve_step(fd, r, *s, "", false);
  }
  // The blob gets its final name only when complete and checked, so a HEAD or a create never finds
  // a half-written one. A blob already there under this digest is replaced.
  fs::rename(part, blob, ec);
  if (ec) return answer_json(fd, r, 500, error_body("rename: " + ec.message()));
  answer(fd, r, 201, "", "");
}

// Handles one request on its connection: parse the head, read and record the body, then pick the
// route. Answers go straight to fd. It runs on several threads at once and shares only st.
void serve(State& st, std::string received, int fd) {
  const auto req = parse_head(received);
  if (!req) {
    // answer needs a request to know whether to send a body, so a GET stands in for the one that
    // could not be parsed.
    const Request bad{"GET", "/", std::nullopt, false, false, ""};
    return answer(fd, bad, received.size() > kMaxHead ? 431 : 400, "text/plain", "bad request");
  }
  const Request& r = *req;
  JsonValue rec = obj({{"method", str(r.method)}, {"path", str(r.path)}});
  // Blobs branch off before the body is read, because they may be far larger than the JSON limit
  // and are written to disk as they arrive. The 18 is the length of "/api/blobs/sha256:".
  if (r.path.starts_with("/api/blobs/sha256:")) return route_blob(st, fd, r, r.path.substr(18), rec);

  std::string text;
  if (r.chunked) {
    st.record(rec);
    return answer_json(fd, r, 411, error_body("send a Content-Length"));
  }
  if (r.length) {
    if (*r.length > kMaxJsonBody) {
      st.record(rec);
      // Read and dropped first (up to a bound), so the client is not cut off mid-send.
      if (*r.length <= kMaxDrained) read_body(fd, r, *r.length, [](const char*, size_t) {});
      return answer_json(fd, r, 413, error_body("request body too large"));
    }
    // A client that stops in the middle of the body gets no answer and leaves no entry in the
    // record.
    if (!read_body(fd, r, *r.length, [&](const char* p, size_t n) { text.append(p, n); })) return;
  }
  rec.members["body"] = str(text.substr(0, kMaxRecordedBody));
  // Recorded before the answer is sent, so a test that has its answer finds the entry in the file.
  // Unknown paths, wrong methods and invalid JSON are recorded as well.
  st.record(rec);
  // No body counts as {}, so a request without one reaches its route with an empty model name.
  // Only text that does not parse leaves body empty.
  const std::optional<JsonValue> body = text.empty() ? std::optional<JsonValue>(JsonValue::object()) : parse_json(text);
  // Sends the 405 itself when the method is wrong, so callers just return on false. A HEAD is let
  // through where GET is, and answer then leaves out the body.
  const auto needs = [&](const char* method) {
    if (r.method == method || (std::string_view(method) == "GET" && r.method == "HEAD")) return true;
    answer(fd, r, 405, "text/plain", "405 method not allowed");
    return false;
  };
  const bool has_body_route = r.path == "/api/pull" || r.path == "/api/show" || r.path == "/api/chat" ||
                              r.path == "/api/create" || r.path == "/api/delete";
  // The routes below dereference body, so this check has to stay before them. It also comes before
  // the method check: bad JSON with a wrong method gets a 400.
  if (has_body_route && !body) return answer_json(fd, r, 400, error_body("invalid JSON body"));
  if (r.path == "/api/version") {
    if (!needs("GET")) return;
    if (auto s = st.take_step("GET /api/version", "")) return serve_step(fd, r, *s, "", false);
    return answer_json(fd, r, 200, json_text(obj({{"version", str(st.version)}})));
  }
  if (r.path == "/api/tags") return needs("GET") ? route_tags(st, fd, r) : void();
  if (r.path == "/api/pull") return needs("POST") ? route_pull(st, fd, r, *body) : void();
  if (r.path == "/api/show") return needs("POST") ? route_show(st, fd, r, *body) : void();
  if (r.path == "/api/chat") return needs("POST") ? route_chat(st, fd, r, *body) : void();
  if (r.path == "/api/create") return needs("POST") ? route_create(st, fd, r, *body) : void();
  if (r.path == "/api/delete") return needs("DELETE") ? route_delete(st, fd, r, *body) : void();
  answer(fd, r, 404, "text/plain", "404 page not found");
}

// Also true for an oversized head that has no blank line yet; otherwise a client could keep
// sending headers and never be answered.
bool head_complete(vesk_core::ByteSpan received) {
  const std::string_view s(reinterpret_cast<const char*>(received.data()), received.size());
  return s.find("\r\n\r\n") != std::string_view::npos || s.size() > kMaxHead;
}

void write_small_file(const std::string& path, const std::string& text) {
  auto w = vesk_core::write_file_atomic(path, std::string_view(text));
  if (!w.ok()) die("writing " + path + " failed");
}

}  // namespace

int main(int argc, char** argv) {
  std::string script, record, port_file, pid_file, store, sent_log;
  uint16_t port = 11434;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the argument after the option and moves i past it, so the loop does not read the value
    // as an option.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--script") script = value();
    else if (a == "--record") record = value();
    else if (a == "--port-file") port_file = value();
    else if (a == "--pid-file") pid_file = value();
    else if (a == "--store") store = value();
    else if (a == "--sent-log") sent_log = value();
    else if (a == "--port") {
      const std::string v = value();
      char* end = nullptr;
      const unsigned long p = std::strtoul(v.c_str(), &end, 10);
      // The end pointer must be at the end of the text, which rejects "80x". The range is checked
      // before the cast, as 65536 would turn into port 0.
      if (v.empty() || *end != '\0' || p > 65535) die("--port takes 0 to 65535");
      port = uint16_t(p);
    } else {
      die("unknown argument " + a);
    }
  }
  State st;
  if (!script.empty()) load_script(st, script);
  // An empty variable counts as unset, so an empty OLLAMA_MODELS falls through to HOME.
  if (store.empty()) {
    if (auto m = vesk_core::env_get("OLLAMA_MODELS"); m && !m->empty()) store = *m;
    else if (auto h = vesk_core::env_get("HOME"); h && !h->empty()) store = *h + "/.ollama/models";
    else die("no --store, OLLAMA_MODELS or HOME");
  }
  st.blobs = fs::path(store) / "blobs";
  if (!record.empty()) {
    // Appends to an existing record instead of clearing it, so a test that wants only its own
    // requests needs a fresh file. O_NOFOLLOW makes the open fail when the path is a symbolic
    // link.
    st.record_fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (st.record_fd < 0) die("record " + record + ": " + std::strerror(errno));
  }
  if (!sent_log.empty()) {
    g_sent_fd = ::open(sent_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (g_sent_fd < 0) die("sent log " + sent_log + ": " + std::strerror(errno));
  }
  auto bound = vesk_http::RawListener::bind_loopback(port);
  if (!bound.ok()) die("listen on 127.0.0.1:" + std::to_string(port) + ": " + bound.error());
  vesk_http::RawListener listener = std::move(bound).value();
  // Written only after the port is bound, so a test can wait for these files to appear. The port
  // comes from the listener because with --port 0 the system chooses it.
  if (!pid_file.empty()) write_small_file(pid_file, std::to_string(::getpid()) + "\n");
  if (!port_file.empty()) write_small_file(port_file, std::to_string(listener.port()) + "\n");
  // std::endl flushes, so a test that reads this through a pipe gets the line at once.
  std::cout << "listening on 127.0.0.1:" << listener.port() << std::endl;
  auto stop = vesk_http::RawStop::make();
  if (!stop.ok()) die("stop event: " + stop.error());
  vesk_http::RawListener::ThreadedLimits limits;
  // Streams and blob uploads run as long as the script and the client make them.
  limits.answer_time = std::chrono::hours(24);
  // Keeps main here while requests are served, so st, which the handler holds by reference, stays
  // alive. The handler returns no answer because serve has already written it to the socket.
  listener.serve_threaded(
      head_complete,
      [&st](vesk_core::Bytes received, int fd) -> std::optional<vesk_http::RawAnswer> {
        serve(st, std::string(received.begin(), received.end()), fd);
        return std::nullopt;
      },
      limits, *stop);
  return 0;
}
