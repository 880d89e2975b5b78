// Model pulls into the local model server, their disk check, and model deletes.
#include <fmt/format.h>

#include <algorithm>

#include "setup/detail.hpp"
#include "ormek_top_assistant/setup.hpp"
#include "ormek_top_assistant/dashboard.hpp"
#include "ormek_top_base/utf8.hpp"
#include "vesk_codec/codec.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/text.hpp"

namespace ormek_top::ai_setup {

namespace {

namespace fs = std::filesystem;
using vesk_core::Err;

// Measures the disk space a model needs, streams a pull from the model server and sends delete
// requests. pull_model is the main path: it sends one model name to a separate build, checks the
// disk when the size is known, then feeds each line of the answer to a PullProgress and passes the
// resulting lines on as events. How the stream ended and the last step seen together decide the
// result. The disk check looks at the places the server may keep its models and judges by the
// fullest one.
constexpr uint64_t kGiB = uint64_t{1} << 30;
// 2 GiB that must stay free on top of the model's own size.
constexpr uint64_t kHeadroom = uint64_t{1} << 31;
// Four hours, the least time a pull is given however small the model is.
constexpr uint64_t kMinPullSecs = 14'400;
// Counted in code points, not bytes, as first_chars cuts the text.
constexpr size_t kErrorBodyChars = 300;

struct PullRequest {
  std::string name;
  // Asks for progress as a stream of lines; pull_model reads the answer line by line and depends
  // on it.
  bool stream = true;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<PullRequest>) {
  using namespace vesk_codec;
  return record<PullRequest>("PullRequest", field<&PullRequest::name, Text>("name"),
                             field<&PullRequest::stream, Bool>("stream"));
}

struct DeleteRequest {
  std::string model;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<DeleteRequest>) {
  using namespace vesk_codec;
  return record<DeleteRequest>("DeleteRequest", field<&DeleteRequest::model, Text>("model"));
}

double gb(uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kGiB); }

// Bytes that are not UTF-8 become U+FFFD, one per byte.
std::string lossy_utf8(std::string_view s) {
  // Text that is already valid is copied unchanged; the byte walk runs only for damaged text.
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 1;
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the expected length. A stray continuation byte, 0x80 to 0xBF, keeps
    // length 1, fails the test below and is replaced.
    if (c >= 0xC0) len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    // The length is compared with what is left first, so a character cut off at the end is not
    // read past the text: "\xE2\x82" alone becomes two U+FFFD.
    if (c < 0x80 || (i + len <= s.size() && valid_utf8(s.substr(i, len)))) {
      out.append(s.substr(i, c < 0x80 ? 1 : len));
      i += c < 0x80 ? 1 : len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

// ---- disk

std::vector<fs::path> model_store_candidates(const EnvFn& env) {
  // A value that is not UTF-8 is treated as unset here, while the second candidate below takes the
  // raw value.
  auto text_env = [&](const char* n) -> std::optional<std::string> {
    auto v = env(n);
    if (!v || !valid_utf8(*v)) return std::nullopt;
    return v;
  };
  fs::path first;
  // A blank OLLAMA_MODELS counts as unset; a usable one is kept untrimmed.
  if (auto m = text_env("OLLAMA_MODELS"); m && !vesk_core::trim_unicode_whitespace(*m).empty()) {
    first = *m;
  } else {
    auto home = text_env("HOME");
    if (!home) home = text_env("USERPROFILE");
    first = (home ? fs::path(*home) : fs::temp_directory_path()) / ".ollama" / "models";
  }
  auto raw_home = env("HOME");
  if (!raw_home) raw_home = env("USERPROFILE");
  const fs::path second = fs::path(raw_home.value_or("/root")) / ".ollama" / "models";
  std::vector<fs::path> out{first};
  // With no OLLAMA_MODELS both usually name the same directory, which is then measured once.
  if (second != first) out.push_back(second);
  return out;
}

// The model directory may not exist before the first pull, so this climbs to the nearest ancestor
// whose status can be read and measures there.
std::optional<uint64_t> free_disk_bytes(const fs::path& path) {
  fs::path p = path;
  for (;;) {
    std::error_code ec;
    (void)fs::symlink_status(p, ec);
    if (!ec) break;
    const fs::path parent = p.parent_path();
    // At the root, or at the end of a relative path, there is no parent left; without this test
    // the loop would not end.
    if (parent.empty() || parent == p) {
      p = fs::temp_directory_path(ec);
      break;
    }
    p = parent;
  }
  return ormek_top_assistant::dashboard().measured_free(p);
}

vesk_core::Result<void, std::string> check_disk_need(std::string_view label, uint64_t need, const SetupSender& events) {
  std::optional<std::pair<fs::path, uint64_t>> least;
  for (const auto& c : model_store_candidates([](const char* n) { return vesk_core::env_get(n); })) {
    const auto f = free_disk_bytes(c);
    // Keeps the candidate with the least free space; one that cannot be measured is passed over.
    if (f && (!least || *f < least->second)) least = std::pair{c, *f};
  }
  // With nothing measured the check passes, so an unreadable disk does not block a pull.
  if (!least) return {};
  const auto& [dir, free] = *least;
  emit(events, fmt::format("  · model store {} — {:.1f} GB free, {} needs about {:.1f} GB", dir.string(), gb(free),
                           label, gb(need)));
  // Widened to 128 bits so that a huge need plus the headroom cannot wrap. A need of 5 GiB asks
  // for 7 GiB free, and exactly 7 GiB is enough.
  if (static_cast<unsigned __int128>(free) < static_cast<unsigned __int128>(need) + kHeadroom)
    return Err(fmt::format(
        "not enough disk for {}: {:.1f} GB free at {}, need ~{:.1f} GB plus headroom.\n"
        "  Either free space there, or point ollama at a bigger disk: set OLLAMA_MODELS=/path/with/room, restart "
        "ollama, press F5.\n"
        "  Or choose a smaller model: ORMEK_AI_MODEL=qwen3:0.6b then press F5.",
        label, gb(free), dir.string(), gb(need)));
  return {};
}

// ---- pull and delete

vesk_core::Result<void, std::string> pull_model(const std::string& name, const SetupSender& events) {
  const Seams s = seams();
  // Compared in lower case, and before the disk check, so this name reaches neither that check nor
  // the pull below.
  if (detail::ascii_lower(name) == "qwythos-9b:vesk") return s.community_build(name, events);
  const auto size = s.approx_model_bytes(name);
  // An unknown size skips the disk check and leaves the minimum time.
  if (size)
    if (auto disk = check_disk_need(name, *size, events); !disk) return disk;
  emit(events, "  ⬇ pulling model " + name + " (this is a multi-GB download; progress below)");
  // Allows one second per million bytes: 20,000,000,000 bytes give 20,000 s, while anything below
  // 14.4 billion gets the four-hour minimum.
  const uint64_t secs = size ? std::max(kMinPullSecs, *size / 1'000'000) : kMinPullSecs;
  vesk_http_client::Client http = client(secs, s.ollama_is_local());
  const std::string body = vesk_codec::to_json_string(PullRequest{name, true});

  PullProgress progress(name);
  std::vector<std::string> lines;
  std::string stream_error;
  PullProgress::Step last = PullProgress::Step::kMore;
  // Runs once per line and captures locals by reference, so it must not outlive this call.
  // Returning false on an error or success ends the reading.
  const vesk_http_client::LineFn on_line = [&](std::string_view line) {
    lines.clear();
    last = progress.feed(line, lines, stream_error);
    for (auto& l : lines) emit(events, std::move(l));
    return last == PullProgress::Step::kMore;
  };
  auto got = http.fetch_lines({.method = vesk_http_client::Method::post,
                               .url = s.ollama_base() + "/api/pull",
                               .body = body,
                               .content_type = "application/json"},
                              on_line);
  if (!got) return Err("pull request failed: " + got.error().why);
  const vesk_http_client::LinesAnswer& a = got.value();
  using vesk_http_client::LinesEnd;
  // The answer's lines were not read, so `last` says nothing; the status and the start of the
  // error body make the message.
  if (a.end == LinesEnd::not_read) {
    const std::string text = lossy_utf8(a.error_body);
    const std::string_view shown = detail::first_chars(vesk_core::trim_unicode_whitespace(text), kErrorBodyChars);
    return Err("ollama pull " + status_text(a.status) + ": " + std::string(shown));
  }
  if (last == PullProgress::Step::kError) return Err("ollama pull error: " + stream_error);
  // Tested before the read failures, so a connection that breaks after the success line still
  // counts as a finished pull.
  if (last == PullProgress::Step::kSuccess) return {};
  if (a.end == LinesEnd::read_failed) return Err("pull stream: " + a.why);
  if (a.end == LinesEnd::line_too_long) return Err(std::string("pull stream: a line longer than 1 MiB"));
  // The stream ended in order but without a success line; the server's own list of models then
  // decides.
  if (have_model(s.list_models(), name)) {
    emit(events, "  ✓ model " + name + " ready");
    return {};
  }
  return Err(std::string("pull stream ended before ollama reported success"));
}

// Failures carry no model name: the caller gets the transport's reason or the status text. Any
// status from 200 to 299 is a success.
vesk_core::Result<void, std::string> delete_model(vesk_http_client::Client& http, std::string_view base,
                                                  std::string_view name) {
  const std::string body = vesk_codec::to_json_string(DeleteRequest{std::string(name)});
  auto got = http.fetch({.method = vesk_http_client::Method::del,
                         .url = std::string(base) + "/api/delete",
                         .body = body,
                         .content_type = "application/json"});
  if (!got) return Err(got.error().why);
  if (got.value().status < 200 || got.value().status > 299)
    return Err("ollama answered " + status_text(got.value().status));
  return {};
}

}  // namespace ormek_top::ai_setup
