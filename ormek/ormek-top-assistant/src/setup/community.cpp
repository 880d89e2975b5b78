// The community model's local build: the published upload declares one extra, last block
// that the model server cannot load, so it is pulled, proven to be the tested file,
// streamed without that block, proven again, handed to the server as a blob and
// registered under the local tag, and tool use is checked once registered.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "ormek_top_assistant/setup.hpp"
#include "ormek_top_assistant/dashboard.hpp"
#include "ormek_top_assistant/gguf_repair.hpp"
#include "ormek_top_assistant/runtime.hpp"
#include "ormek_top_assistant/models.hpp"
#include "ormek_top_base/build_info.hpp"
#include "vesk_codec/json_value.hpp"


namespace ormek_top::ai_setup {
namespace {

namespace fs = std::filesystem;
using vesk_codec::JsonValue;
using vesk_core::Err;
using VoidResult = vesk_core::Result<void, std::string>;

// In seconds, as client() expects: three hours, long enough for requests that carry a file of
// several gigabytes.
constexpr uint64_t kCommunityTimeout = 10'800;
// 2 GiB that must stay free on top of the size of the repaired copy.
constexpr uint64_t kHeadroom = uint64_t{1} << 31;
constexpr std::string_view kBlobName = "qwythos-9b-nomtp.gguf";

// The short form of a digest for messages. Anything under 12 characters, such as the empty digest
// of a blob path that did not parse, shows as "?".
std::string short12(std::string_view d) { return d.size() < 12 ? std::string("?") : std::string(d.substr(0, 12)); }

std::string trimmed(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\r')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.remove_suffix(1);
  return std::string(t);
}

std::optional<JsonValue> parse(std::string_view body) {
  auto r = vesk_codec::from_json<JsonValue, vesk_codec::GenericJson>(body);
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

std::string json_text(const JsonValue& v) {
  auto b = vesk_codec::to_json<vesk_codec::GenericJson>(v);
  return std::string(b.begin(), b.end());
}

// A missing member and one that is not a string both come back as an empty string, so callers need
// a single test.
std::string text_member(const JsonValue& v, std::string_view key) {
  const JsonValue* m = vesk_codec::member_of(v, key);
  return m && m->kind == JsonValue::Kind::String ? m->text : std::string();
}

// Takes the bare hex digest and adds the "sha256:" prefix. The API writes a colon where the blob's
// file name has a dash, which digest_of_blob_path strips.
std::string blob_url(std::string_view base, std::string_view digest) {
  return fmt::format("{}/api/blobs/sha256:{}", base, digest);
}

bool ok_status(uint16_t s) { return s >= 200 && s <= 299; }

// The answer's first 200 characters (code points, so a cut never splits one).
std::string head200(std::string_view t) {
  size_t i = 0;
  // Each round takes one lead byte and then its continuation bytes, which have the form 10xxxxxx.
  // For "é" (C3 A9), C3 is counted and A9 is skipped over, so 200 of them give 400 bytes.
  for (int n = 0; n < 200 && i < t.size(); ++n) {
    ++i;
    while (i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(t.substr(0, i));
}

// The repaired copy as an upload body, reporting each quarter handed over.
VoidResult upload_blob(vesk_http_client::Client& http, std::string_view base, std::string_view digest,
                       const gguf_repair::Plan& plan, const SetupSender& events) {
  auto reader = gguf_repair::Plan::reader(plan);
  if (!reader) return Err(reader.error());
  auto inner = std::make_shared<gguf_repair::RepairedReader>(std::move(reader).value());
  const uint64_t total = plan.total_len;
  uint64_t handed = 0;
  uint64_t last_pct = 0;
  SetupSender tx(events);
  vesk_http_client::Request req;
  req.method = vesk_http_client::Method::post;
  const std::string url = blob_url(base, digest);
  req.url = url;
  req.body_size = total;
  // The counters and the sender are captured by reference, so this callback may run only while
  // upload_blob is on the stack; fetch below is where it is used. The reader is shared, so copies
  // of the callback would continue the same stream.
  req.reader = [&, inner](std::span<char> into) -> vesk_core::Result<size_t, std::string> {
    auto n = inner->read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(into.data()), into.size()));
    if (!n) return Err(n.error());
    handed += *n;
    const uint64_t pct = handed * 100 / std::max<uint64_t>(total, 1);
    // Dividing by 25 gives the quarter, and a line goes out only when it changes: 24 to 26 reports
    // 26%, and a jump from 20 to 60 reports once. The max above avoids dividing by zero for an
    // empty body.
    if (pct / 25 > last_pct / 25) {
      last_pct = pct;
      emit(tx, fmt::format("  ⬆ {}% handed to ollama", pct));
    }
    return *n;
  };
  auto got = http.fetch(req);
  if (!got) return Err("handing the repaired file to ollama failed: " + got.error().why);
  if (!ok_status(got->status))
    return Err(fmt::format("ollama refused the repaired file ({}): {}", status_text(got->status), head200(got->body)));
  return {};
}

}  // namespace

std::string_view upload_sha256() { return ormek_top_assistant::dashboard().community_upload_sha256(); }
std::string_view repaired_sha256() { return ormek_top_assistant::dashboard().community_repaired_sha256(); }

// Accepts only "sha256-" plus 64 hex digits, 71 characters in all, after the last slash. Capitals
// are lowered, so the result can be compared directly with a lower-case digest: "/x/sha256-AB…"
// gives "ab…".
std::optional<std::string> digest_of_blob_path(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.size() != 71 || !name.starts_with("sha256-")) return std::nullopt;
  std::string out;
  for (char c : name.substr(7)) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// A request that fails and a status outside 200 to 299 both read as absent, so the caller then
// tries the upload, which reports its own error.
bool blob_exists(vesk_http_client::Client& http, std::string_view base, std::string_view digest) {
  vesk_http_client::Request req;
  req.method = vesk_http_client::Method::head;
  req.url = blob_url(base, digest);
  auto got = http.fetch(req);
  return got && ok_status(got->status);
}

// Registers a blob the server already holds under kCommunityTag. The file is named only by digest,
// so the upload has to be finished before this call.
VoidResult create_from_blob(vesk_http_client::Client& http, std::string_view base, std::string_view digest) {
  JsonValue files = JsonValue::object();
  files.members[std::string(kBlobName)] = JsonValue::string("sha256:" + std::string(digest));
  JsonValue params = JsonValue::object();
  params.members["presence_penalty"] = JsonValue::number("1.5");
  params.members["temperature"] = JsonValue::number("1");
  params.members["top_k"] = JsonValue::number("20");
  params.members["top_p"] = JsonValue::number("0.95");
  JsonValue body = JsonValue::object();
  body.members["model"] = JsonValue::string(std::string(kCommunityTag));
  body.members["files"] = std::move(files);
  body.members["parser"] = JsonValue::string("qwen3.5");
  body.members["renderer"] = JsonValue::string("qwen3.5");
  body.members["parameters"] = std::move(params);
  // Without streaming the server sends one JSON object, which parse below can take whole, instead
  // of a line for each progress step.
  body.members["stream"] = JsonValue::boolean_(false);
  const std::string text = json_text(body);
  vesk_http_client::Request req;
  req.method = vesk_http_client::Method::post;
  req.url = fmt::format("{}/api/create", base);
  req.body = text;
  req.content_type = "application/json";
  auto got = http.fetch(req);
  if (!got) return Err(fmt::format("ollama could not register {}: {}", kCommunityTag, got.error().why));
  // A body that is not JSON becomes null instead of ending here, so the last return can still show
  // the raw text with the status.
  const JsonValue answer = parse(got->body).value_or(JsonValue::null());
  // Looked at before the status, so an error message inside a 200 answer still counts as a failure
  // and is shown in the server's own words.
  if (const JsonValue* e = vesk_codec::member_of(answer, "error"); e && e->kind == JsonValue::Kind::String)
    return Err(fmt::format("ollama could not register {}: {}", kCommunityTag, e->text));
  if (ok_status(got->status) && text_member(answer, "status") == "success") return {};
  return Err(fmt::format("ollama could not register {} ({}): {}", kCommunityTag, status_text(got->status),
                         head200(got->body)));
}

// The base passed in is not used: community_build_with asks vesk_moe for it.
VoidResult community_build(const std::string&, const SetupSender& events) {
  return community_build_with(vesk_moe::community_upload_ref(), upload_sha256(), repaired_sha256(), events);
}

// Each failed check returns before create_from_blob, so the tag is only registered from a blob
// whose digest matched one of the two given here. Once the upload has passed its check, later
// failures leave it in place, and the next run can skip the download.
VoidResult community_build_with(std::string_view ref_view, std::string_view upload_digest,
                                std::string_view repaired_digest, const SetupSender& events) {
  const std::string tag(kCommunityTag);
  const std::string ref(ref_view);
  const std::string base = vesk_moe::ollama_base();
  if (!vesk_moe::ollama_is_local())
    return Err(fmt::format(
        "{} is built by repairing a download on the machine that runs ollama, and your ollama is not on this machine "
        "({}). Run ormek-top there, or choose another model.",
        tag, base));
  // A build that names no upload has nothing to pull.
  if (ref.empty()) return Err(fmt::format("{} cannot be built by this ormek-top: it names no community upload.", tag));
  auto http = client(kCommunityTimeout, true);

  auto tags = http.get(base + "/api/tags");
  std::optional<JsonValue> listed;
  // A list that cannot be read must not pass for an empty one: had_upload would be false, and a
  // copy the user already had could be deleted further down.
  if (!tags) return Err(fmt::format("could not ask ollama which models it has ({}); nothing was changed", tags.error()));
  if (!ok_status(tags->status))
    return Err(fmt::format("could not ask ollama which models it has ({}); nothing was changed",
                           status_text(tags->status)));
  listed = parse(tags->body);
  if (!listed)
    return Err(std::string("could not ask ollama which models it has (the answer is not JSON); nothing was changed"));
  const JsonValue* models = vesk_codec::member_of(*listed, "models");
  if (!models || models->kind != JsonValue::Kind::Array)
    return Err(std::string("ollama's model list had an unexpected shape; nothing was changed"));
  std::vector<std::string> names;
  for (const JsonValue& m : models->items) {
    const JsonValue* n = vesk_codec::member_of(m, "name");
    // Falls back to "model" when "name" is missing or not a string; an entry with neither is
    // skipped.
    if (!n || n->kind != JsonValue::Kind::String) n = vesk_codec::member_of(m, "model");
    if (n && n->kind == JsonValue::Kind::String) names.push_back(n->text);
  }
  // Fixed before the pull, because afterwards the upload is present either way. It decides whether
  // this run may delete the upload.
  const bool had_upload = have_model(names, ref);
  emit(events, fmt::format("  · {} is built here from the community upload {}: download → repair → register", tag, ref));
  if (had_upload) {
    emit(events, fmt::format("  ✓ the upload {} is already here", ref));
  } else {
    // The download and the repaired copy are on disk at the same time, so their sizes are added.
    // An unknown size counts as zero.
    const uint64_t need = vesk_moe::approx_model_bytes(ref).value_or(0) + vesk_moe::approx_model_bytes(tag).value_or(0);
    if (auto d = check_disk_need(fmt::format("{} (download + repair)", tag), need, events); !d) return d;
    if (auto p = pull_model(ref, events); !p) return p;
  }

  // The answer carries the model's Modelfile, whose FROM line gives the path of the stored file;
  // the repair reads that file directly.
  JsonValue show = JsonValue::object();
  show.members["model"] = JsonValue::string(ref);
  const std::string show_text = json_text(show);
  auto shown = http.post(base + "/api/show", show_text, "application/json");
  if (!shown) return Err(fmt::format("ollama show {}: {}", ref, shown.error()));
  if (!ok_status(shown->status)) return Err(fmt::format("ollama show {}: {}", ref, status_text(shown->status)));
  const auto show_json = parse(shown->body);
  if (!show_json) return Err(fmt::format("ollama show {}: the answer is not JSON", ref));
  const std::string modelfile = text_member(*show_json, "modelfile");
  std::optional<std::string> blob;
  // With "A\nFROM /x" the first round covers 0 to 1, the next starts at 2, finds no newline and
  // runs to the end, giving "/x". An empty text gets one round with an empty line, and end + 1
  // then ends the loop.
  for (size_t at = 0; at <= modelfile.size();) {
    size_t end = modelfile.find('\n', at);
    if (end == std::string::npos) end = modelfile.size();
    std::string_view line(modelfile.data() + at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // FROM has to open the line, so a commented "# FROM" does not match. The first match wins.
    if (line.starts_with("FROM ")) {
      blob = trimmed(line.substr(5));
      break;
    }
    at = end + 1;
  }
  if (!blob) return Err(fmt::format("ollama did not say where {} is stored", ref));
  struct stat st {};
  // Must be a regular file visible from this process. This also catches a FROM that names a model
  // instead of a path, and a server whose files live elsewhere, for example in a container.
  if (::stat(blob->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Err(fmt::format(
        "ollama keeps {} at {}, which this program cannot read. The repair has to run on the machine that runs ollama "
        "({}).",
        ref, *blob, base));

  // Ollama names its blobs after their SHA-256, so the digest comes from the file name without
  // reading gigabytes. A name of another form gives an empty digest.
  const std::string digest = digest_of_blob_path(*blob).value_or("");
  if (digest != upload_digest) {
    // Only a copy pulled by this run is removed; one that was there before belongs to the user and
    // stays.
    if (!had_upload) (void)delete_model(http, base, ref);
    return Err(fmt::format(
        "the upload {} is not the file this ormek-top was tested with (sha256 {}… instead of {}…). Its uploader can "
        "change it at any time, so it was not installed{}. An updated ormek-top will know the new file once it has "
        "been checked.",
        ref, short12(digest), short12(upload_digest), had_upload ? "" : " and the download was removed"));
  }
  emit(events, fmt::format("  ✓ the upload is the tested file (sha256 {}…)", short12(upload_digest)));

  auto plan = gguf_repair::Plan::inspect(*blob);
  if (!plan) return Err(plan.error());
  // Starts as the upload's own digest and changes only when a repaired copy has been handed over,
  // so create_from_blob serves both branches.
  std::string register_digest = digest;
  if (plan->nextn_predict_layers == 0) {
    emit(events, "  · the upload needs no layer repair; registering it with the chat format");
  } else {
    // Read before plan is moved into drop_mtp, because the message after the move still needs it.
    // Blocks count from zero: with 33 of them, the dropped one is blk.32.
    const uint64_t blocks = plan->block_count;
    emit(events, fmt::format("  🔧 the upload declares {} layers; the last is a multi-token-prediction helper that "
                             "ollama would read as an ordinary layer and refuse to load",
                             blocks));
    auto repaired = gguf_repair::Plan::drop_mtp(std::move(plan).value());
    if (!repaired) return Err(repaired.error());
    const uint64_t total = repaired->total_len;
    emit(events, fmt::format("  · copying it without blk.{} ({} tensors); every other byte unchanged → {:.2f} GB",
                             blocks - 1, repaired->dropped.size(), static_cast<double>(total) / 1e9));
    const fs::path dir = fs::path(*blob).parent_path();
    if (!dir.empty()) {
      // The copy lands next to the upload, so that disk is the one measured: a 5 GiB copy needs 7
      // GiB free. This matters most when the upload was already here, since the earlier disk check
      // is then skipped. If the free space cannot be read, the build goes on.
      if (const auto free = free_disk_bytes(dir); free && *free < total + kHeadroom)
        return Err(fmt::format(
            "not enough disk to repair {}: {:.1f} GB free next to ollama's models ({}), need ~{:.1f} GB plus headroom",
            tag, static_cast<double>(*free) / 1073741824.0, dir.string(), static_cast<double>(total) / 1073741824.0));
    }
    uint64_t last_percent = 0;
    // The repaired stream is hashed before anything is sent, because the blob's URL contains the
    // digest and a wrong copy should never reach the server.
    auto new_digest =
        gguf_repair::Plan::sha256_hex(*repaired, last_percent, [&](std::string line) { emit(events, std::move(line)); });
    if (!new_digest) return Err(new_digest.error());
    if (*new_digest != repaired_digest)
      return Err(fmt::format("the repaired copy is not the tested file (sha256 {}… instead of {}…); not installed",
                             short12(*new_digest), short12(repaired_digest)));
    // If an earlier run uploaded the copy but failed later, this saves sending it again.
    if (blob_exists(http, base, *new_digest)) {
      emit(events, "  ✓ ollama already holds this exact repaired file");
    } else {
      emit(events, fmt::format("  ⬆ handing the repaired copy to ollama ({:.1f} GB, sha256 {}…)",
                               static_cast<double>(total) / 1e9, short12(*new_digest)));
      if (auto u = upload_blob(http, base, *new_digest, *repaired, events); !u) return u;
    }
    register_digest = *new_digest;
  }

  if (auto c = create_from_blob(http, base, register_digest); !c) return c;
  // Done before asking, so that the check below looks at the model just registered and not at an
  // earlier answer for the same tag.
  vesk_moe::forget_caps(tag);
  const vesk_moe::Caps caps = vesk_moe::fetch_caps_at(http, base, tag);
  // Only a definite answer without tools undoes the registration; if the capabilities could not be
  // learned, the model stays. The upload is still on disk at this point, so trying again after an
  // update needs no new download.
  if (caps.kind == vesk_moe::Caps::Kind::Known && !caps.has("tools")) {
    (void)delete_model(http, base, tag);
    return Err(fmt::format(
        "ollama registered {} without the Qwen 3.5 chat format (it reports {}), so the model could not use tools. "
        "This ollama is probably too old for that format: update ollama and type `model mythos` again.",
        tag, caps.debug_text()));
  }
  // Comes last, because each earlier failure may need the upload for another try. A failed removal
  // only gives a warning, as the model itself is already registered.
  if (!had_upload) {
    if (auto d = delete_model(http, base, ref))
      emit(events, fmt::format("  · removed the unrepaired upload {} (it cannot run here)", ref));
    else
      emit(events, fmt::format("  ⚠ could not remove the unrepaired upload {}: {}", ref, d.error()));
  }
  emit(events, fmt::format("  ✓ model {} ready · tools ✓{}", tag, caps.has("thinking") ? " · thinking ✓" : ""));
  return {};
}

}  // namespace ormek_top::ai_setup
