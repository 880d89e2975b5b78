// The model server stand-in run as a process and asked over HTTP with the project's client:
// its built-in answers and state (models, pulls, blobs, create, delete), scripted steps
// (tokens, delays, cuts, statuses), refusals, the request record; and its fake installer,
// server and nvidia-smi.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "vesk_codec/codec.hpp"
#include "vesk_codec/json_value.hpp"
#include "vesk_http_client/client.hpp"
#include "vesk_platform/process.hpp"
#include "vesk_platform/spawn.hpp"

namespace {

namespace fs = std::filesystem;
namespace hc = vesk_http_client;
using vesk_codec::JsonValue;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

JsonValue parse(std::string_view text) {
  auto v = vesk_codec::from_json<JsonValue, vesk_codec::GenericJson>(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : JsonValue{};
}

std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += "0123456789abcdef"[md[i] >> 4], out += "0123456789abcdef"[md[i] & 15];
  return out;
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "ormek-modelsrv-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Waits (generously: a loaded machine) for a file to appear with a whole line.
bool wait_for_line(const fs::path& p) {
  for (int i = 0; i < 600; ++i) {
    const std::string s = slurp(p);
    if (!s.empty() && s.back() == '\n') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The stand-in on a port of its own, with `script` as its script.
class ModelSrv {
 public:
  explicit ModelSrv(const std::string& script) {
    std::ofstream(dir_.path / "script.json") << script;
    vesk_platform::SpawnOptions quiet;
    quiet.null_stdio = true;
    auto pid = vesk_platform::spawn_program(
        {ORMEK_TOP_MODELSRV_EXE, "--script", (dir_.path / "script.json").string(), "--record", record().string(),
         "--port", "0", "--port-file", (dir_.path / "port").string(), "--store", store().string()},
        quiet);
    if (!pid.ok()) ADD_FAILURE() << pid.error();
    pid_ = pid.ok() ? *pid : -1;
    if (!wait_for_line(dir_.path / "port")) ADD_FAILURE() << "the stand-in never wrote its port";
    base_ = "http://127.0.0.1:" + std::to_string(std::stoi("0" + slurp(dir_.path / "port")));
    hc::ClientOptions o;
    o.timeout = std::chrono::seconds(60);
    o.loopback_only = true;
    o.max_body = 16 << 20;
    auto c = hc::Client::create(o);
    client_.emplace(std::move(c).value());
  }
  ~ModelSrv() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      vesk_platform::wait_program(pid_);
    }
  }
  fs::path record() const { return dir_.path / "record.jsonl"; }
  fs::path store() const { return dir_.path / "store"; }

  hc::Answer call(hc::Method m, const std::string& path, std::string_view body = {}) {
    hc::Request r;
    r.method = m;
    r.url = base_ + path;
    r.body = body;
    if (!body.empty()) r.content_type = "application/json";
    auto a = client_->fetch(r);
    if (!a.ok()) ADD_FAILURE() << path << ": " << a.error().why;
    return a.ok() ? *a : hc::Answer{};
  }
  // A streamed POST: its lines and how it ended.
  std::pair<std::vector<std::string>, hc::LinesEnd> lines(const std::string& path, std::string_view body) {
    hc::Request r;
    r.method = hc::Method::post;
    r.url = base_ + path;
    r.body = body;
    r.content_type = "application/json";
    std::vector<std::string> got;
    auto a = client_->fetch_lines(r, [&](std::string_view l) {
      got.emplace_back(l);
      return true;
    });
    if (!a.ok()) ADD_FAILURE() << path << ": " << a.error().why;
    return {got, a.ok() ? a->end : hc::LinesEnd::read_failed};
  }
  // The recorded requests as "METHOD path".
  std::vector<std::string> seen() {
    std::vector<std::string> out;
    std::istringstream in(slurp(record()));
    for (std::string l; std::getline(in, l);) {
      const JsonValue v = parse(l);
      out.push_back(v.members.at("method").text + " " + v.members.at("path").text);
    }
    return out;
  }
  hc::Client& client() { return *client_; }
  const std::string& base() const { return base_; }
  uint16_t port() const { return uint16_t(std::stoi(base_.substr(base_.rfind(':') + 1))); }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string base_;
  std::optional<hc::Client> client_;
};

const char* kState = R"({
  "version": "0.12.6-test",
  "models": [{"name": "qwen3:8b", "modified_at": "2029-05-01T00:00:00Z", "size": 5,
              "capabilities": ["completion", "tools"]},
             {"name": "llama3:latest", "modified_at": "2029-01-01T00:00:00Z"}],
  "library": {"qwen3:4b": {"size": 2097152, "capabilities": ["completion", "thinking"]}}
})";

TEST(ModelSrv, BuiltInAnswersFollowItsState) {
  ModelSrv s(kState);
  EXPECT_EQ(parse(s.call(hc::Method::get, "/api/version").body).members["version"].text, "0.12.6-test");

  auto names = [&] {
    std::vector<std::string> out;
    const JsonValue tags = parse(s.call(hc::Method::get, "/api/tags").body);
    for (const auto& m : tags.members.at("models").items)
      out.push_back(m.members.at("name").text);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"qwen3:8b", "llama3:latest"}));

  JsonValue show = parse(s.call(hc::Method::post, "/api/show", R"({"model":"QWEN3:8B"})").body);
  EXPECT_EQ(show.members["capabilities"].items.size(), 2u);
  EXPECT_EQ(s.call(hc::Method::post, "/api/show", R"({"model":"llama3"})").status, 200);  // ":latest" implied
  EXPECT_EQ(s.call(hc::Method::post, "/api/show", R"({"model":"nope:1"})").status, 404);

  // A chat, whole and streamed, answers READY; a model it lacks is a 404 "not found".
  JsonValue whole = parse(s.call(hc::Method::post, "/api/chat", R"({"model":"qwen3:8b","stream":false})").body);
  EXPECT_EQ(whole.members["message"].members["content"].text, "READY");
  auto [chat, end] = s.lines("/api/chat", R"({"model":"qwen3:8b"})");
  EXPECT_EQ(end, hc::LinesEnd::closed);
  ASSERT_EQ(chat.size(), 2u);
  EXPECT_EQ(parse(chat[0]).members["message"].members["content"].text, "READY");
  EXPECT_TRUE(parse(chat[1]).members["done"].boolean);
  const auto missing = s.call(hc::Method::post, "/api/chat", R"({"model":"qwen3:4b"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("not found"), std::string::npos);

  // A pull of a library model: progress in twentieths, then success; it is listed first.
  auto [pull, pull_end] = s.lines("/api/pull", R"({"name":"qwen3:4b","stream":true})");
  EXPECT_EQ(pull_end, hc::LinesEnd::closed);
  ASSERT_EQ(pull.size(), 25u);
  EXPECT_EQ(parse(pull[1]).members["completed"].text, "0");
  EXPECT_EQ(parse(pull[8]).members["completed"].text, "734003");  // 7/20 of 2 MiB
  EXPECT_EQ(parse(pull[21]).members["completed"].text, "2097152");
  EXPECT_EQ(parse(pull[24]).members["status"].text, "success");
  EXPECT_EQ(names(), (std::vector<std::string>{"qwen3:4b", "qwen3:8b", "llama3:latest"}));
  auto [unknown, _] = s.lines("/api/pull", R"({"name":"nope:1"})");
  EXPECT_NE(unknown.back().find("\"error\""), std::string::npos);

  EXPECT_EQ(s.call(hc::Method::del, "/api/delete", R"({"model":"qwen3:8b"})").status, 200);
  EXPECT_EQ(s.call(hc::Method::del, "/api/delete", R"({"model":"qwen3:8b"})").status, 404);
  EXPECT_EQ(names(), (std::vector<std::string>{"qwen3:4b", "llama3:latest"}));

  // Every request was recorded, in order, bodies as sent.
  const auto seen = s.seen();
  ASSERT_EQ(seen.size(), 14u);
  EXPECT_EQ(seen[0], "GET /api/version");
  EXPECT_EQ(seen[2], "POST /api/show");
  EXPECT_EQ(seen.back(), "GET /api/tags");
  std::istringstream in(slurp(s.record()));
  std::string first_show;
  for (int i = 0; i < 3; ++i) std::getline(in, first_show);
  EXPECT_EQ(parse(first_show).members["body"].text, R"({"model":"QWEN3:8B"})");
}

TEST(ModelSrv, BlobsAreKeptOnlyUnderTheirDigest) {
  ModelSrv s("{}");
  const std::string weights = "GGUF" + std::string(300000, 'w');
  const std::string digest = sha256_hex(weights);
  const std::string blob = "/api/blobs/sha256:" + digest;
  EXPECT_EQ(s.call(hc::Method::head, blob).status, 404);

  // A body that is not what the digest names is refused and not kept.
  const auto wrong = s.call(hc::Method::post, blob, weights + "x");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_NE(wrong.body.find("digest mismatch"), std::string::npos);
  EXPECT_EQ(s.call(hc::Method::head, blob).status, 404);

  // The body from a reader of known length, as an upload sends it.
  size_t at = 0;
  hc::Request up;
  up.method = hc::Method::post;
  up.url = s.base() + blob;
  up.body_size = weights.size();
  up.reader = [&](std::span<char> into) -> vesk_core::Result<size_t, std::string> {
    const size_t n = std::min(into.size(), weights.size() - at);
    std::copy_n(weights.data() + at, n, into.data());
    at += n;
    return n;
  };
  auto sent = s.client().fetch(up);
  ASSERT_TRUE(sent.ok()) << sent.error().why;
  EXPECT_EQ(sent->status, 201);
  EXPECT_EQ(s.call(hc::Method::head, blob).status, 200);
  EXPECT_EQ(s.call(hc::Method::head, "/api/blobs/sha256:" + std::string(64, 'A')).status, 404);
  EXPECT_EQ(s.call(hc::Method::head, "/api/blobs/sha256:abc").status, 400);

  // A model made from the blob names it in its modelfile; an unknown blob is refused.
  const std::string create =
      R"({"model":"qwythos-9b:vesk","files":{"qwythos-9b-nomtp.gguf":"sha256:)" + digest + R"("},"stream":false})";
  EXPECT_EQ(parse(s.call(hc::Method::post, "/api/create", create).body).members["status"].text, "success");
  const std::string modelfile =
      parse(s.call(hc::Method::post, "/api/show", R"({"model":"qwythos-9b:vesk"})").body).members["modelfile"].text;
  const size_t from = modelfile.find("FROM ");
  ASSERT_NE(from, std::string::npos);
  const std::string path = modelfile.substr(from + 5, modelfile.find('\n', from) - from - 5);
  EXPECT_EQ(fs::path(path).filename(), "sha256-" + digest);
  EXPECT_EQ(slurp(path), weights);
  EXPECT_EQ(s.call(hc::Method::post, "/api/create",
                   R"({"model":"x:1","files":{"a.gguf":"sha256:)" + std::string(64, 'b') + R"("}})")
                .status,
            400);
  // The record names the uploads' sizes and the digests they really had.
  std::istringstream in(slurp(s.record()));
  std::vector<JsonValue> posts;
  for (std::string l; std::getline(in, l);)
    if (JsonValue v = parse(l); v.members["method"].text == "POST" && v.members["path"].text == blob) posts.push_back(v);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].members["digest"].text, sha256_hex(weights + "x"));
  EXPECT_EQ(posts[1].members["bytes"].text, std::to_string(weights.size()));
}

TEST(ModelSrv, ScriptedStepsShapeTheAnswers) {
  ModelSrv s(R"({
    "models": [{"name": "qwen3:8b"}],
    "library": {"a:1": {"size": 100}},
    "routes": {
      "POST /api/chat": [
        {"model": "qwen3:8b", "tokens": ["Hel", "lo", " there"], "thinking": ["hmm"], "delay_ms": 20, "cut_after": 3},
        {"model": "qwen3:8b", "status": 400, "body": "{\"error\":\"think value not supported\"}"},
        {"model": "qwen3:8b", "tokens": ["fine"]}],
      "POST /api/pull": {"model": "a:1", "lines": ["{\"status\":\"pulling\"}", "not json"], "install": false},
      "GET /api/tags": [{"json": {"models": "not a list"}}, {"status": 500, "cut_after_bytes": 3, "body": "abcdef"}]
    }})");
  // Cut after three lines (the thinking piece and two tokens): no end of the body.
  auto [cut, cut_end] = s.lines("/api/chat", R"({"model":"qwen3:8b"})");
  EXPECT_EQ(cut_end, hc::LinesEnd::read_failed);
  ASSERT_EQ(cut.size(), 3u);
  EXPECT_EQ(parse(cut[0]).members["message"].members["thinking"].text, "hmm");
  EXPECT_EQ(parse(cut[2]).members["message"].members["content"].text, "lo");
  const auto refused = s.call(hc::Method::post, "/api/chat", R"({"model":"qwen3:8b","think":true})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"think value not supported"})");
  // The last step repeats; a model no step names gets the built-in answer.
  for (int i = 0; i < 2; ++i) {
    const auto whole = parse(s.call(hc::Method::post, "/api/chat", R"({"model":"qwen3:8b","stream":false})").body);
    EXPECT_EQ(whole.members.at("message").members.at("content").text, "fine");
  }
  EXPECT_EQ(s.call(hc::Method::post, "/api/chat", R"({"model":"other:1"})").status, 404);

  auto [pull, pull_end] = s.lines("/api/pull", R"({"model":"a:1"})");
  EXPECT_EQ(pull, (std::vector<std::string>{R"({"status":"pulling"})", "not json"}));
  EXPECT_EQ(s.call(hc::Method::get, "/api/tags").body, R"({"models":"not a list"})");
  hc::Request tags;
  tags.url = s.base() + "/api/tags";
  EXPECT_FALSE(s.client().fetch(tags).ok());  // three bytes of six, then the connection drops
}

TEST(ModelSrv, BadRequestsAreRefused) {
  ModelSrv s(R"({"models": [{"name": "qwen3:8b"}]})");
  EXPECT_EQ(s.call(hc::Method::post, "/api/chat", "{\"model\":").status, 400);
  EXPECT_EQ(s.call(hc::Method::get, "/api/chat").status, 405);
  EXPECT_EQ(s.call(hc::Method::get, "/api/nothing").status, 404);
  EXPECT_EQ(s.call(hc::Method::post, "/api/chat", std::string((16 << 20) + 1, ' ')).status, 413);
  hc::Request chunked;
  chunked.method = hc::Method::post;
  chunked.url = s.base() + "/api/blobs/sha256:" + std::string(64, 'c');
  bool given = false;
  chunked.reader = [&](std::span<char> into) -> vesk_core::Result<size_t, std::string> {
    if (given) return size_t(0);
    given = true;
    into[0] = 'x';
    return size_t(1);
  };
  auto a = s.client().fetch(chunked);
  ASSERT_TRUE(a.ok()) << a.error().why;
  EXPECT_EQ(a->status, 411);
  // The stand-in still serves after all of that.
  EXPECT_EQ(s.call(hc::Method::get, "/api/version").status, 200);

  // A script it cannot read stops it at once with the reason.
  TempDir d;
  std::ofstream(d.path / "bad.json") << R"({"routes": {"GET /api/tags": [{"status": 99}]}})";
  auto run = vesk_platform::run_process({ORMEK_TOP_MODELSRV_EXE, "--script", (d.path / "bad.json").string(), "--store",
                                         d.path.string(), "--port", "0"});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->exit_code, 2);
  EXPECT_NE(run->err.find("status out of range"), std::string::npos) << run->err;
}

// Whether a TCP connection to `address`:`port` opens.
bool connects(in_addr address, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr = address;
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(ModelSrv, ListensOnLoopbackOnly) {
  ModelSrv s("{}");
  in_addr lo{};
  lo.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_TRUE(connects(lo, s.port()));
  // Every other IPv4 address of this machine is refused.
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  int others = 0;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const in_addr a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
    if ((ntohl(a.s_addr) >> 24) == 127) continue;
    ++others;
    EXPECT_FALSE(connects(a, s.port())) << i->ifa_name;
  }
  ::freeifaddrs(list);
  if (others == 0) GTEST_SKIP() << "no address besides loopback to try";
}

TEST(ModelSrv, FakeInstallerServerAndNvidiaSmi) {
  TempDir d;
  const fs::path bin = d.path / "bin";
  std::ofstream(d.path / "script.json") << R"({"version": "0.12.6"})";
  const std::string installer = std::string(ORMEK_TOP_MODELSRV_DIR) + "/install-ollama";
  auto run = vesk_platform::run_process({installer, "--bin-dir", bin.string(), "--modelsrv", ORMEK_TOP_MODELSRV_EXE,
                                         "--script", (d.path / "script.json").string(), "--port", "0"});
  ASSERT_TRUE(run.ok());
  ASSERT_EQ(run->exit_code, 0) << run->err;
  auto version = vesk_platform::run_process({(bin / "ollama").string(), "--version"});
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(version->exit_code, 0);
  EXPECT_EQ(version->out, "ollama version is 0.12.6\n");
  // `serve` is the stand-in itself (it prints where it listens, then serves until stopped).
  std::string printed;
  vesk_platform::ProcessOptions first_line;
  first_line.environment = std::vector<std::string>{"HOME=" + d.path.string(), "PATH=/usr/bin:/bin"};
  first_line.on_stdout = [&](std::string_view piece) {
    printed += piece;
    return printed.find('\n') == std::string::npos;  // stopped at its first line
  };
  auto serve = vesk_platform::run_process({(bin / "ollama").string(), "serve"}, first_line);
  ASSERT_TRUE(serve.ok());
  EXPECT_TRUE(printed.starts_with("listening on 127.0.0.1:")) << printed;

  // A server that fails at once, and an install that fails.
  run = vesk_platform::run_process({installer, "--bin-dir", bin.string(), "--modelsrv", ORMEK_TOP_MODELSRV_EXE,
                                    "--script", "/none", "--serve-exit", "1"});
  ASSERT_TRUE(run.ok() && run->exit_code == 0);
  auto failing = vesk_platform::run_process({(bin / "ollama").string(), "serve"});
  ASSERT_TRUE(failing.ok());
  EXPECT_EQ(failing->exit_code, 1);
  EXPECT_NE(failing->err.find("address already in use"), std::string::npos);
  run = vesk_platform::run_process({installer, "--exit", "3"});
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->exit_code, 3);

  // nvidia-smi: its defaults, then the answers in files beside its copy.
  fs::copy_file(std::string(ORMEK_TOP_MODELSRV_DIR) + "/nvidia-smi", bin / "nvidia-smi");
  const std::vector<std::string> mem{(bin / "nvidia-smi").string(), "--query-gpu=memory.total,name",
                                     "--format=csv,noheader,nounits"};
  const std::vector<std::string> load{(bin / "nvidia-smi").string(), "--query-gpu=utilization.gpu,memory.used,memory.total",
                                      "--format=csv,noheader,nounits"};
  EXPECT_EQ(vesk_platform::run_process(mem)->out, "8192, NVIDIA GeForce RTX 4060\n");
  EXPECT_EQ(vesk_platform::run_process(load)->out, "37, 2048, 8192\n");
  std::ofstream(bin / "nvidia-smi-gpu.csv") << "24564, NVIDIA GeForce RTX 4090\n8192, NVIDIA T1000\n";
  std::ofstream(bin / "nvidia-smi-load.csv") << "[N/A], 100, 24564\n";
  EXPECT_EQ(vesk_platform::run_process(mem)->out, "24564, NVIDIA GeForce RTX 4090\n8192, NVIDIA T1000\n");
  EXPECT_EQ(vesk_platform::run_process(load)->out, "[N/A], 100, 24564\n");
  std::ofstream(bin / "nvidia-smi-exit") << "9\n";
  EXPECT_EQ(vesk_platform::run_process(mem)->exit_code, 9);
}

}  // namespace
