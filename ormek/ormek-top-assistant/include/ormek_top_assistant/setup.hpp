// The AI setup's runtime: the channel on which setup work narrates its progress to the AI
// tab, the setup HTTP client, the local model server (found, started detached with a log
// file, watched until it answers, a model proven to run), model pulls with their disk check,
// the AI manifest's records, and the setup thread's body.
//
// Threading: every operation blocks its caller and runs on a setup or chat thread, never on
// the terminal interface's thread. Senders of the setup channel may be used from any number
// of threads; sends never block. The seams are set once at start-up (set_seams), before any
// setup thread runs; tests set them around each case. One server start runs at a time in
// this process (a lock held for the whole start).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk_core/result.hpp"
#include "vesk_http_client/client.hpp"

namespace ormek_top::ai_setup {

// ---------------------------------------------------------------- the setup channel

// One message on the setup channel. A run sends any number of lines, then exactly one
// Done (the model tag that answers on this machine) or Failed (why, and what to do).
struct SetupEvent {
  enum class Kind : uint8_t { Line, Done, Failed };
  Kind kind = Kind::Line;
  std::string text;
  bool operator==(const SetupEvent&) const = default;
};

namespace detail {
struct ChannelState;
}

// A sending end; copies are further senders. The channel is closed for the receiver once
// every sender is gone and the queue is drained.
class SetupSender {
 public:
  explicit SetupSender(std::shared_ptr<detail::ChannelState> s);
  SetupSender(const SetupSender& o);
  SetupSender& operator=(const SetupSender&) = delete;
  ~SetupSender();
  // Queues the event; false (and dropped) when the receiver is gone. Never blocks beyond a
  // short lock.
  bool send(SetupEvent event) const;

 private:
  std::shared_ptr<detail::ChannelState> s_;
};

// The one receiving end, owned by the terminal dashboard's frame loop.
class SetupReceiver {
 public:
  explicit SetupReceiver(std::shared_ptr<detail::ChannelState> s);
  SetupReceiver(SetupReceiver&&) noexcept = default;
  SetupReceiver& operator=(SetupReceiver&&) noexcept = default;
  ~SetupReceiver();
  // The next event without waiting, or none.
  std::optional<SetupEvent> try_recv();
  // The next event, waiting up to `limit`; none on time-out or once closed and drained.
  std::optional<SetupEvent> recv_for(std::chrono::milliseconds limit);
  // Every sender gone and nothing left to read.
  bool closed() const;

 private:
  std::shared_ptr<detail::ChannelState> s_;
};

// A new unbounded channel. `on_send`, when set, runs after every queued event on the
// sender's thread (the frame loop's wake-up); it must not block.
std::pair<SetupSender, SetupReceiver> setup_channel(std::function<void()> on_send = {});

// Sends SetupEvent::Line with `text`; a failed send is ignored.
void emit(const SetupSender& events, std::string text);

// --------------------------------------------------------------------- the client

// A blocking client with a total request time-out of `timeout_secs`, a 5 s connect time-out,
// the user agent "ormek-top/<version>", TLS 1.2 or later, the system's proxy settings,
// answers of at most 16 MiB and lines of at most 1 MiB, redirects to https only. Loopback
// peers are allowed (the model server); with `loopback_only` nothing else is. When such a
// client cannot be built, one with a 30 s time-out instead; never fails.
vesk_http_client::Client client(uint64_t timeout_secs, bool loopback_only = false);

// ---------------------------------------------------------------------- the seams

// What this module takes from its neighbours (the model server settings, the chat turn,
// the model sizes, the community build, the bootstrap). The defaults answer as if those
// were absent; the dashboard's start-up sets the real ones. `now` and `sleep` are the clock
// of the start loop, the smoke test and its ticker (tests replace them).
struct Seams {
  using History = std::vector<std::pair<std::string, std::string>>;
  std::function<std::string()> ollama_base;
  std::function<bool()> ollama_is_local;
  std::function<bool()> ollama_reachable;
  std::function<std::vector<std::string>()> list_models;
  // (model, earlier (role, content) pairs, user text, system addition) -> reply or error text
  std::function<vesk_core::Result<std::string, std::string>(const std::string&, const History&, const std::string&,
                                                            const std::string&)>
      chat;
  std::function<std::optional<uint64_t>(std::string_view)> approx_model_bytes;
  // The community model's build for its local tag: (name, events) -> success or error text.
  std::function<vesk_core::Result<void, std::string>(const std::string&, const SetupSender&)> community_build;
  // The whole setup run: (release download base, events); sends its own final event.
  std::function<void(const std::string&, const SetupSender&)> bootstrap;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
// Seams with every default filled in.
Seams default_seams();
// Replaces the seams; members left empty take their defaults.
void set_seams(Seams s);
// A copy of the current seams.
Seams seams();

// ------------------------------------------------------------ the model server runtime

// The server executable: ~/.local/bin/ollama, /usr/local/bin/ollama, /usr/bin/ollama (the
// first regular file), else the first `ollama` on PATH (absolute entries only) whose
// `--version` exits 0, as an absolute path; none otherwise.
std::optional<std::string> ollama_binary();

// Starts `exe serve` detached (its own session, stdin /dev/null, output to the server log,
// no secrets in its environment, OLLAMA_MODELS chosen as server_models_dir says) and waits
// until the server answers: success, or a several-line error text. A child that has not
// answered within 45 s is stopped. Once up the server is left running for good.
vesk_core::Result<void, std::string> start_ollama(const std::string& exe, const SetupSender& events);

// True when the server answers, starting it first (messages discarded) when it does not.
bool ensure_running();

// The server log: ormek-top-ollama-serve.log in the dashboard's private directory
// (~/.vesk, mode 0700); emptied at every start, mode 0600, never through a link.
std::filesystem::path serve_log_path();
// The last 6 non-blank lines of the server log, each cut to 200 characters behind six
// spaces, joined by line feeds; empty when the log is missing or not UTF-8.
std::string serve_log_tail();

// Whether `wanted` is among the installed names (ASCII case ignored; a wanted name without
// a tag also matches its ":latest").
bool have_model(const std::vector<std::string>& installed, std::string_view wanted);

// Proves `model` answers: one chat turn "Reply with the single word: READY" with the
// loading ticker beside it; success with a status line, or the chat's error text.
vesk_core::Result<void, std::string> smoke_test(const std::string& model, const SetupSender& events);

// The smoke test's ticker (its own thread): until `stop` is set, polls it every 250 ms and
// at every positive multiple of 15 s since its start sends "    … still loading {} ({}s)".
void loading_ticker(const std::atomic<bool>& stop, SetupSender events, std::string model);

// -- the runtime's pieces, exposed for tests

// The log tail of a log's text (serve_log_tail without the file).
std::string log_tail_of(std::string_view text);

using EnvFn = std::function<std::optional<std::string>(const char*)>;
using FreeFn = std::function<std::optional<uint64_t>(const std::filesystem::path&)>;

// The fixed extra model directory tried before "/home/ollama-models" when the home drive
// is short of space.
inline constexpr std::string_view kExtraModelsDir = "/srv/ollama-models";
inline constexpr uint64_t kServerMinFree = uint64_t{12} << 30;

// ollama_binary over `env` with `fixed` in place of /usr/local/bin/ollama, /usr/bin/ollama.
std::optional<std::string> find_server(const EnvFn& env, const std::vector<std::filesystem::path>& fixed);

// The OLLAMA_MODELS value the server is started with, or none (it inherits the
// environment). Creates the fallback directory it chooses; `fixed` are the fallbacks
// (kExtraModelsDir, then "/home/ollama-models").
std::optional<std::string> server_models_dir(const EnvFn& env, const FreeFn& free,
                                             const std::vector<std::filesystem::path>& fixed);
std::optional<std::string> server_models_dir(const EnvFn& env, const FreeFn& free);

// The server's environment from this process's ("NAME=value" each): everything but the
// dashboard's settings and secrets (ORMEK_*, VESK_*, ANTHROPIC_API_KEY), with OLLAMA_MODELS
// set to `models` when given.
std::vector<std::string> server_environment(const std::vector<std::string>& parent,
                                            const std::optional<std::string>& models);

// "exit code: N" (N in hex with 0x when its top bit is set), or "signal: N".
std::string exit_status_text(std::optional<int> exit_code, std::optional<int> signal);

// --------------------------------------------------------------------------- pulls

// Installs `name` into the server: a disk check when its size is known, then the pull's
// progress as status lines; the community model's local tag goes to its build instead.
vesk_core::Result<void, std::string> pull_model(const std::string& name, const SetupSender& events);

// Refuses when the model store's disk has less than `need` + 2 GiB free; passes when no
// free space can be told.
vesk_core::Result<void, std::string> check_disk_need(std::string_view label, uint64_t need, const SetupSender& events);

// Free bytes on the disk of `path` (its nearest existing ancestor, else the temporary
// directory), or none.
std::optional<uint64_t> free_disk_bytes(const std::filesystem::path& path);

// DELETE {base}/api/delete for `name`: success, the transport's text, or "ollama answered {}".
vesk_core::Result<void, std::string> delete_model(vesk_http_client::Client& http, std::string_view base,
                                                  std::string_view name);

// -- the pull's pieces, exposed for tests and fuzzing

// The model store directories the disk check measures, in order (duplicates dropped).
std::vector<std::filesystem::path> model_store_candidates(const EnvFn& env);

// A pull's status and progress lines, at most (a real pull of a many-layer model gives a
// few hundred); past it one line says the rest is not shown. The model server decides how
// many lines its answer has, and each becomes a line of the AI tab's conversation.
inline constexpr size_t kMaxPullLines = 2'000;
// A status is shown cut to this many characters (a real one is a few words and a digest).
inline constexpr size_t kPullStatusChars = 200;

// The pull answer's lines turned into status lines; one per pull.
class PullProgress {
 public:
  enum class Step { kMore, kSuccess, kError };
  explicit PullProgress(std::string name) : name_(std::move(name)) {}
  // Reads one answer line; status lines to send are appended to `out` (at most
  // kMaxPullLines over the pull, then one line saying so; the ready line always). kError
  // leaves the error text in `error`.
  Step feed(std::string_view line, std::vector<std::string>& out, std::string& error);

 private:
  // Appends `text` while the pull's budget of lines lasts.
  void say(std::vector<std::string>& out, std::string text);

  std::string name_;
  std::optional<uint64_t> last_step_;
  std::string last_status_;
  size_t lines_ = 0;
};

// "404 Not Found": the code and its standard reason (the code alone when it has none).
std::string status_text(uint16_t status);

// ----------------------------------------------------------------------- manifests

// One installer of the local model server in the AI manifest.
struct Installer {
  std::string url;     // must begin with "https://"
  std::string sha256;  // 64 hex digits
  uint64_t size_bytes = 0;
  std::vector<std::string> args;
  bool operator==(const Installer&) const = default;
};

// The AI manifest, ormek-ai-latest.json.
struct AiManifest {
  std::string ollama_version;
  std::string default_model;
  std::optional<std::string> fallback_model;
  std::optional<std::string> small_model;
  std::vector<std::string> models;
  std::map<std::string, Installer> installers;  // by platform key
  bool operator==(const AiManifest&) const = default;
};

// Decodes the JSON text (an object, or an array of the fields in order); the error is the
// JSON reader's message with its line and column.
vesk_core::Result<AiManifest, std::string> decode_ai_manifest(std::string_view json);
vesk_core::Result<Installer, std::string> decode_installer(std::string_view json);

// The checks a decoded manifest must pass; the first refusal names `file_name`.
vesk_core::Result<void, std::string> check_ai_manifest(const AiManifest& m, std::string_view file_name);

// The numbers of a version text: every run of ASCII digits that fits in 64 bits, in order.
std::vector<uint64_t> version_numbers(std::string_view text);

// ---------------------------------------------------------------------- the bootstrap

// The platform key of this build's model server installer in the AI manifest.
inline constexpr std::string_view kInstallerPlatform = "linux-x64";
// The model server's public download page, named when nothing can be installed here.
inline constexpr std::string_view kServerDownloadPage = "https://ollama.com/download";
// The longest an installer may run before it is stopped.
inline constexpr std::chrono::minutes kInstallerLimit{30};

// The setup run: bootstrap_inner, then exactly one Done or Failed; an escaped exception
// becomes the "crashed internally" failure.
void bootstrap(const std::string& base, const SetupSender& events);
// The run's stages: greeting, signed manifest, server (found, started or installed),
// version, model picked, pulled and proven, else the walk down. The model tag or a text.
vesk_core::Result<std::string, std::string> bootstrap_inner(const std::string& base, const SetupSender& events);

// The manifest's models, default, fallback and small model in that order: trimmed, blank,
// repeated and ill-formed names left out.
std::vector<std::string> manifest_ladder(const AiManifest& m);

// After `choice` failed with `first_error`: the smaller rungs, then installed models off the
// ladder (`installed` as listed before the walk); the first that answers, or the advice.
vesk_core::Result<std::string, std::string> walk_down(const std::vector<std::string>& ladder,
                                                      const std::string& choice,
                                                      const std::vector<std::string>& installed,
                                                      const SetupSender& events, const std::string& first_error);

// The installer cache, ~/.ormek-top/installer (created 0700 by install_server).
std::filesystem::path installer_dir();
// The installer's file in `dir`: the URL's last path segment without query or fragment,
// or "ollama-installer" when that is empty, ".", ".." or holds a backslash.
std::filesystem::path installer_path(const std::filesystem::path& dir, std::string_view url);
// The download's partial file: the installer path with its extension replaced by "part".
std::filesystem::path partial_path(const std::filesystem::path& installer);

// Downloads the installer into its partial file (created anew, never through a link),
// refusing more than `size_bytes`, checks size and SHA-256, then renames it to `path`.
vesk_core::Result<void, std::string> download_verified(vesk_http_client::Client& http, const Installer& inst,
                                                       const std::filesystem::path& path, const SetupSender& events);
// Disk check, cached copy re-verified or a verified download into `dir`, then the
// installer run with the manifest's arguments (hashed once more just before it starts,
// stopped after kInstallerLimit). Nothing runs that does not match the manifest.
vesk_core::Result<void, std::string> install_server(vesk_http_client::Client& http, const Installer& inst,
                                                    const std::filesystem::path& dir, const SetupSender& events);

// The warning line when `running` predates `manifest` (version numbers compared in
// order, a missing one counting as 0); none when equal or newer.
std::optional<std::string> version_warning(std::string_view running, std::string_view manifest);

// ------------------------------------------------------------- the community build

// The community model's local tag.
inline constexpr std::string_view kCommunityTag = "qwythos-9b:vesk";

// The digests the community upload and its repaired copy were tested with (build
// settings; empty when the build names none, and then the build refuses).
std::string_view upload_sha256();
std::string_view repaired_sha256();

// The build for the local tag: pull the upload, check it is the tested file, repair,
// upload, register, verify tool use. Success or a text for the person.
vesk_core::Result<void, std::string> community_build(const std::string& name, const SetupSender& events);
// The build with its reference and digests given (tests).
vesk_core::Result<void, std::string> community_build_with(std::string_view ref, std::string_view upload_digest,
                                                          std::string_view repaired_digest, const SetupSender& events);

// The 64 hex digits (lower case) of a blob file name "sha256-<64 hex>", else none.
std::optional<std::string> digest_of_blob_path(std::string_view path);
// HEAD {base}/api/blobs/sha256:{digest}: true for a 2xx answer.
bool blob_exists(vesk_http_client::Client& http, std::string_view base, std::string_view digest);
// POST {base}/api/create registering the blob `digest` under the local tag.
vesk_core::Result<void, std::string> create_from_blob(vesk_http_client::Client& http, std::string_view base,
                                                      std::string_view digest);

// The setup thread's body: runs the bootstrap seam with the base and the sender, then ends
// (dropping both).
void setup_thread_main(std::string base, SetupSender events);

}  // namespace ormek_top::ai_setup
