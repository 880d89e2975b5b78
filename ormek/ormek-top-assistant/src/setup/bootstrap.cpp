// The AI setup run: from nothing installed to a model proven to answer on this machine.
// Nothing downloaded is started unless it matches a manifest whose signature verified,
// and it is hashed again right before it starts.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>

#include "ormek_top_assistant/setup.hpp"
#include "ormek_top_assistant/dashboard.hpp"
#include "ormek_top_assistant/runtime.hpp"
#include "ormek_top_assistant/models.hpp"
#include "vesk_core/env.hpp"
#include "vesk_platform/process.hpp"

namespace ormek_top::ai_setup {
namespace {

namespace fs = std::filesystem;
using vesk_core::Err;
using TagResult = vesk_core::Result<std::string, std::string>;

constexpr std::string_view kManifestName = "ormek-ai-latest.json";
constexpr size_t kBlock = size_t{1} << 20;
constexpr uint64_t kMiB = uint64_t{1} << 20;
// A double, because sizes in GB are shown with one decimal; kMiB is an integer, so sizes in MB are
// cut to whole numbers.
constexpr double kGiB = 1073741824.0;

std::string trimmed(std::string_view t) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && ws(t.front())) t.remove_prefix(1);
  while (!t.empty() && ws(t.back())) t.remove_suffix(1);
  return std::string(t);
}

// A model name as the model chooser accepts one: 1..128 bytes of letters, digits and
// "-._/:", no ".." and no leading "/".
bool name_ok(std::string_view n) {
  if (n.empty() || n.size() > 128 || n.front() == '/' || n.find("..") != std::string_view::npos) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '/' || c == ':';
  });
}

// Changes ASCII letters only. It lets a manifest digest written in capitals match the lower-case
// hex that sha256_of_fd produces.
std::string lower(std::string t) {
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return t;
}

std::string errno_text(int e) { return std::strerror(e); }

// Lets a unique_ptr own the digest context, so that the early returns on a read error free it too.
struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// SHA-256 of an open file from its current position, read in 1 MiB blocks.
vesk_core::Result<std::string, std::string> sha256_of_fd(int fd) {
  std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Err(std::string("SHA-256 unavailable"));
  std::vector<unsigned char> buf(kBlock);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal can interrupt a read before any byte arrives. That is not a failure of the file,
      // so the read is simply repeated.
      if (errno == EINTR) continue;
      return Err(errno_text(errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // Each byte gives two digits, high half first: 0xa7 becomes "a" (10) and "7". The 32 bytes
    // make 64 characters.
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// Owns one descriptor and closes it on every way out of a scope. Copying is forbidden because two
// owners would close the same number twice, and the second close could hit an unrelated file. A
// negative value, from a failed open, closes nothing.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A regular file opened for reading, never through a link: its length and digest.
struct Hashed {
  uint64_t size = 0;
  std::string digest;
};
vesk_core::Result<Hashed, std::string> hash_file(const fs::path& p) {
  Fd f(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (f.fd < 0) return Err(p.string() + ": " + errno_text(errno));
  struct stat st {};
  // Asks about the open descriptor and not the path, so the type, the length and the digest all
  // belong to the same file even if the name is given to another meanwhile.
  if (::fstat(f.fd, &st) != 0) return Err(p.string() + ": " + errno_text(errno));
  // A directory can also be opened for reading, so a successful open does not yet prove that this
  // is a file.
  if (!S_ISREG(st.st_mode)) return Err(p.string() + ": not a regular file");
  auto d = sha256_of_fd(f.fd);
  if (!d) return Err(p.string() + ": " + d.error());
  return Hashed{static_cast<uint64_t>(st.st_size), std::move(d).value()};
}

std::string mismatch_text(const std::string& manifest, const std::string& got) {
  return "SHA-256 MISMATCH — refusing to run the installer\n  manifest " + manifest + "\n  download " + got +
         "\n  (download tampered, or the signed manifest is stale — nothing was executed)";
}

// Creates `dir` (0700 when new) as a directory of this user, refusing a link or another
// owner's directory in its place; with `make_private` an existing one is made 0700 too.
vesk_core::Result<void, std::string> private_dir(const fs::path& dir, bool make_private = true) {
  // mkdir creates one level only, so the parent has to exist already. EEXIST is let through
  // because the checks below then examine what is there; lstat is used so that a link is seen as a
  // link and refused.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Err("mkdir " + dir.string() + ": " + errno_text(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Err("mkdir " + dir.string() + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return Err("mkdir " + dir.string() + ": exists and is not a directory");
  if (st.st_uid != ::geteuid()) return Err("mkdir " + dir.string() + ": owned by another user");
  if (make_private && (st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return Err("mkdir " + dir.string() + ": " + errno_text(errno));
  return {};
}

std::string first_line(std::string_view t) { return std::string(t.substr(0, t.find('\n'))); }

}  // namespace

// ---- files

fs::path installer_dir() {
  const auto home = vesk_core::env_get("HOME");
  return fs::path(home ? *home : std::string()) / ".ormek-top" / "installer";
}

fs::path installer_path(const fs::path& dir, std::string_view url) {
  // Keeps only the last part of the URL's path: "/dl/setup.run?v=2" gives "setup.run". Cutting the
  // query first matters, because it may contain slashes of its own. What would not name a file
  // inside `dir`, such as an empty name or "..", is replaced by a fixed name.
  std::string_view t = url.substr(0, url.find_first_of("?#"));
  if (const auto slash = t.rfind('/'); slash != std::string_view::npos) t = t.substr(slash + 1);
  if (t.empty() || t == "." || t == ".." || t.find('\\') != std::string_view::npos) t = "ollama-installer";
  return dir / std::string(t);
}

// The result has to differ from the installer's own path, because download_verified removes the
// partial file before it starts. "setup.exe" gives "setup.part"; an installer already called
// "setup.part" would stay the same, so it becomes "setup.part.part".
fs::path partial_path(const fs::path& installer) {
  fs::path p = installer;
  p.replace_extension("part");
  if (p == installer) p += ".part";
  return p;
}

// ---- the download

vesk_core::Result<void, std::string> download_verified(vesk_http_client::Client& http, const Installer& inst,
                                                       const fs::path& path, const SetupSender& events) {
  // Fetches into the partial file, checks status, length and digest, and only then renames it to
  // `path`. A download that fails one of these checks therefore does not appear under the final
  // name, and its partial file is removed.
  if (auto d = private_dir(path.parent_path()); !d) return d;
  emit(events, fmt::format("  ⬇ downloading {} ({} MB) — verifying SHA-256 as it streams", inst.url,
                           inst.size_bytes / kMiB));
  const fs::path part = partial_path(path);
  // A partial file left by an earlier run (or anything in its place) goes first: the
  // download creates its file anew and never writes through a link.
  if (::unlink(part.c_str()) != 0 && errno != ENOENT) return Err("create " + part.string() + ": " + errno_text(errno));

  // The download runs on a thread of its own so that its progress can be told from the
  // partial file's length as it grows; the client is used on that thread only.
  vesk_http_client::Request req;
  req.url = inst.url;
  // The worker fills `got` before it sets `done`, and this thread reads `got` only after the join,
  // so the result itself needs no lock.
  std::atomic<bool> done{false};
  std::optional<vesk_core::Result<vesk_http_client::FileAnswer, vesk_http_client::Failure>> got;
  std::thread worker([&] {
    got.emplace(http.fetch_to_file(req, part.string(), inst.size_bytes));
    done.store(true);
  });
  const Seams s = seams();
  uint64_t last_step = 0;
  const auto report = [&] {
    struct stat st {};
    // The worker may not have created the file yet; there is then nothing to report.
    if (::lstat(part.c_str(), &st) != 0) return;
    const uint64_t t = std::min<uint64_t>(static_cast<uint64_t>(st.st_size), inst.size_bytes);
    // Counts in twentieths, so a line is sent at most once per 5%. With 100 of 700 MB, 100 * 20 /
    // 700 is 2, shown as 10%. The max() avoids a division by zero for a manifest size of 0.
    const uint64_t step = t * 20 / std::max<uint64_t>(inst.size_bytes, 1);
    if (step > last_step) {
      emit(events, fmt::format("  ⬇ {} / {} MB  ({}%)", t / kMiB, inst.size_bytes / kMiB, step * 5));
      last_step = step;
    }
  };
  while (!done.load()) {
    report();
    // The pause goes through the seam so that it can be replaced. The end of the download is
    // noticed up to one pause late.
    s.sleep(std::chrono::milliseconds(250));
  }
  worker.join();
  if (!*got) {
    ::unlink(part.c_str());
    const std::string& why = got->error().why;
    // The manifest's size was given to the fetch as its limit, so a body that runs over it is cut
    // off there and gets a message of its own, apart from network failures.
    if (why.starts_with(vesk_http_client::kBodyTooLong))
      return Err(std::string("installer is LARGER than the signed manifest says — refusing"));
    return Err("download failed: " + why);
  }
  // A completed fetch may still carry an error status, and its body is then an error page and not
  // the installer.
  if ((*got)->status < 200 || (*got)->status > 299) {
    ::unlink(part.c_str());
    return Err("download failed: HTTP status " + status_text((*got)->status));
  }
  // Reads the file back from disk, so the length and digest describe what was stored and not only
  // what was received.
  auto h = hash_file(part);
  if (!h) {
    ::unlink(part.c_str());
    return Err("read: " + h.error());
  }
  // The loop may have ended before it saw the last bytes. This call brings the progress to 100%,
  // and sends nothing if that step was already reported.
  if (h->size == inst.size_bytes) report();
  if (h->size != inst.size_bytes) {
    ::unlink(part.c_str());
    return Err(fmt::format("size mismatch: got {} bytes, manifest says {} — refusing", h->size, inst.size_bytes));
  }
  if (h->digest != lower(inst.sha256)) {
    ::unlink(part.c_str());
    return Err(mismatch_text(inst.sha256, h->digest));
  }
  if (::rename(part.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno before the message is built.
    const int e = errno;
    ::unlink(part.c_str());
    return Err("rename: " + errno_text(e));
  }
  emit(events, "  ✓ SHA-256 and size match the vesk-signed manifest");
  return {};
}

vesk_core::Result<void, std::string> install_server(vesk_http_client::Client& http, const Installer& inst,
                                                    const fs::path& dir, const SetupSender& events) {
  const fs::path path = installer_path(dir, inst.url);
  // Asks for the installer's size plus 1 GiB, to leave room beyond the download itself. When the
  // free space cannot be measured, the check is skipped and the installation goes on.
  if (const auto free = free_disk_bytes(path); free && *free < inst.size_bytes + (uint64_t{1} << 30)) {
    return Err(fmt::format(
        "not enough disk to download the ollama installer: {:.1f} GB free at {}, need {:.1f} GB.\n"
        "  Free some space (or set TMPDIR to a bigger disk) and press F5.",
        static_cast<double>(*free) / kGiB, dir.string(), static_cast<double>(inst.size_bytes) / kGiB));
  }
  // The dashboard's own directory is shared with its other files: only made, never re-moded.
  if (auto d = private_dir(dir.parent_path(), false); !d) return d;
  // Comes second because private_dir makes one level at a time. This directory holds what is about
  // to be executed, so its mode is forced to 0700 even when it already existed.
  if (auto d = private_dir(dir); !d) return d;

  bool cached = false;
  struct stat st {};
  // The length is compared first because it costs nothing, while hashing reads the whole file. A
  // file of another length cannot match and goes straight to a new download, which replaces it.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == inst.size_bytes) {
    emit(events, "  · installer already on disk — re-verifying its SHA-256…");
    auto h = hash_file(path);
    // A file that is there but cannot be read ends the installation; only one whose length or
    // digest is wrong is deleted and fetched again.
    if (!h) return Err(h.error());
    if (h->size == inst.size_bytes && h->digest == lower(inst.sha256)) {
      emit(events, "  ✓ installer verified (cached)");
      cached = true;
    } else {
      ::unlink(path.c_str());
    }
  }
  if (!cached) {
    if (auto d = download_verified(http, inst, path, events); !d) return d;
  }

  // Hashed once more right before it starts: what runs is what was verified.
  {
    Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (f.fd < 0) return Err("could not launch installer: " + errno_text(errno));
    auto d = sha256_of_fd(f.fd);
    struct stat now {};
    // Every failure in this check removes the file, so the next run starts with a new download. If
    // no digest could be computed, the message shows "unreadable" in its place.
    if (!d || ::fstat(f.fd, &now) != 0 || !S_ISREG(now.st_mode) ||
        static_cast<uint64_t>(now.st_size) != inst.size_bytes || *d != lower(inst.sha256)) {
      ::unlink(path.c_str());
      return Err(mismatch_text(inst.sha256, d ? *d : std::string("unreadable")));
    }
    // Permission to execute is given after the digest has matched, and through the descriptor, so
    // it reaches the file that was hashed.
    if (::fchmod(f.fd, 0700) != 0) return Err("could not launch installer: " + errno_text(errno));
  }
  emit(events, "  ▶ running the verified Ollama installer silently — this takes a minute…");
  std::vector<std::string> argv{path.string()};
  argv.insert(argv.end(), inst.args.begin(), inst.args.end());
  vesk_platform::ProcessOptions o;
  o.timeout = kInstallerLimit;
  auto r = vesk_platform::run_process(argv, o);  // the default environment: no settings, no secrets
  if (!r) return Err("could not launch installer: " + r.error());
  // Tested before the exit code so that a stopped installer is reported as such. The 30 minutes
  // are written out in the text, so a change to kInstallerLimit has to be made there too.
  if (r->timed_out)
    return Err("installer exited with " + exit_status_text(r->exit_code, r->signal) + " (stopped after 30 minutes)");
  if (r->exit_code != 0) return Err("installer exited with " + exit_status_text(r->exit_code, r->signal));
  emit(events, "  ✓ ollama installed");
  return {};
}

// ---- versions, ladder, walk

std::optional<std::string> version_warning(std::string_view running, std::string_view manifest) {
  // Compares number by number, and the first difference decides. Running 0.9.2 against 0.12.0
  // warns because 9 is less than 12, although plain text order would say the opposite. A missing
  // number counts as 0, so 0.5 equals 0.5.0.
  const auto a = version_numbers(trimmed(running));
  const auto b = version_numbers(trimmed(manifest));
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const uint64_t x = i < a.size() ? a[i] : 0;
    const uint64_t y = i < b.size() ? b[i] : 0;
    if (x == y) continue;
    if (x > y) return std::nullopt;
    return fmt::format(
        "  ⚠ your ollama ({}) predates the manifest's ({}). Newer model tags may fail to pull or load. Upgrade "
        "from {} if a model refuses to run.",
        running, manifest, kServerDownloadPage);
  }
  return std::nullopt;
}

// Collects the models in the order they should be tried: the manifest's list, then default,
// fallback and small model. A name that occurs again keeps its first place, so models a, b with
// default b and fallback c give a, b, c. Names that name_ok refuses are dropped without a message.
std::vector<std::string> manifest_ladder(const AiManifest& m) {
  std::vector<std::string> out;
  const auto add = [&](std::string_view e) {
    std::string t = trimmed(e);
    if (t.empty() || !name_ok(t) || std::find(out.begin(), out.end(), t) != out.end()) return;
    out.push_back(std::move(t));
  };
  for (const auto& e : m.models) add(e);
  add(m.default_model);
  if (m.fallback_model) add(*m.fallback_model);
  if (m.small_model) add(*m.small_model);
  return out;
}

TagResult walk_down(const std::vector<std::string>& ladder, const std::string& choice,
                    const std::vector<std::string>& installed, const SetupSender& events,
                    const std::string& first_error) {
  auto from = std::find(ladder.begin(), ladder.end(), choice);
  // Starts just below the choice, since the entries above it are the larger ones: with a, b, c and
  // choice b only c is tried. A choice that is not on the ladder starts from the top.
  from = from == ladder.end() ? ladder.begin() : from + 1;
  for (auto it = from; it != ladder.end(); ++it) {
    const std::string& c = *it;
    if (c == choice) continue;
    emit(events, "  · trying the smaller " + c);
    if (!have_model(installed, c)) {
      // Pulls only what is not installed yet. A failed pull is reported by its first line and the
      // walk goes on, so one missing tag does not end the setup.
      if (auto p = pull_model(c, events); !p) {
        const std::string line = first_line(p.error());
        emit(events, "  ⚠ " + c + ": " + (line.empty() ? std::string("pull failed") : line));
        continue;
      }
    }
    if (smoke_test(c, events)) return c;
    emit(events, "  ⚠ " + c + " did not run here either");
  }
  // Last resort: models the person already had that are not on the ladder. Ladder entries are
  // skipped here, including those above the choice, and nothing is pulled.
  for (const auto& m : installed) {
    if (m == choice || std::find(ladder.begin(), ladder.end(), m) != ladder.end()) continue;
    if (smoke_test(m, events)) {
      emit(events, "  ⚠ falling back to your existing model " + m);
      return m;
    }
  }
  // The advice is chosen from the error of the original choice, which is also what the final
  // message begins with. Later failures were already sent as events.
  const std::string low = lower(first_error);
  const bool memory = low.find("memory") != std::string::npos || low.find("space") != std::string::npos ||
                      low.find("vram") != std::string::npos || low.find("ram") != std::string::npos;
  const std::string advice =
      memory ? "This machine ran out of memory for every model tried. `ollama pull qwen3.5:0.8b` is the smallest "
               "useful one; then set ORMEK_AI_MODEL=qwen3.5:0.8b and type `setup` in the AI tab."
             : "Nothing on the ladder ran here. Try a small model by hand: `ollama pull qwen3.5:0.8b`, then "
               "ORMEK_AI_MODEL=qwen3.5:0.8b and type `setup` in the AI tab.";
  return Err(first_error + "\n  " + advice);
}

// ---- the run

TagResult bootstrap_inner(const std::string& base, const SetupSender& events) {
  // Works in three stages: get the manifest, get a server running, get a model that answers. Each
  // stage uses what is already there before it downloads anything. The returned text is the name
  // of the model to use.
  emit(events, "🧠 vesk-moe auto-setup — checking your local AI…");
  const vesk_moe::Hardware& hw = vesk_moe::detect_hardware();
  emit(events, "  · this machine: " + vesk_moe::describe_hardware(hw));

  // Filled only when the fetch, the decoding and the check have all succeeded. A failure here is a
  // warning and not the end, because a server and a model that are already present need no
  // manifest. Later stages test this value before they download anything.
  std::optional<AiManifest> manifest;
  if (auto text = ormek_top_assistant::dashboard().fetch_signed_text(base, kManifestName); !text) {
    emit(events, "  ⚠ AI manifest: " + text.error());
  } else if (auto m = decode_ai_manifest(*text); !m) {
    emit(events, fmt::format("  ⚠ AI manifest: {} malformed: {}", kManifestName, m.error()));
  } else if (auto c = check_ai_manifest(*m, kManifestName); !c) {
    emit(events, "  ⚠ AI manifest: " + c.error());
  } else {
    manifest = std::move(m).value();
  }

  const Seams s = seams();
  // The order goes from least to most intrusive: use a running server, start an installed one, and
  // install only when neither exists.
  if (vesk_moe::ollama_reachable()) {
    emit(events, "  ✓ ollama is running");
  } else if (const auto exe = ollama_binary()) {
    emit(events, "  · ollama is installed but not running");
    if (auto r = start_ollama(*exe, events); !r) return Err(r.error());
  } else if (!manifest) {
    return Err(fmt::format(
        "ollama is not installed here, and the signed AI manifest could not be verified — so there is nothing safe "
        "to install from.\n  Check this machine's network/DNS, then press F5. Or install ollama yourself from {} and "
        "press F5 (the manifest is only needed for the download, not for using an ollama you already trust).\n  "
        "Release channel tried: {}",
        kServerDownloadPage, base));
  } else if (!manifest->installers.contains(std::string(kInstallerPlatform))) {
    return Err(fmt::format(
        "the signed manifest has no ollama installer for {}, so auto-install cannot proceed.\n  Install ollama by hand "
        "from {}, then press F5.",
        kInstallerPlatform, kServerDownloadPage));
  } else {
    emit(events, fmt::format("  · ollama not found — installing v{} from the vesk-signed manifest",
                             manifest->ollama_version));
    auto http = client(10'800);
    // at() cannot throw here, because the branch above has already left when the manifest has no
    // entry for this platform.
    if (auto r = install_server(http, manifest->installers.at(std::string(kInstallerPlatform)), installer_dir(), events);
        !r)
      return Err(r.error());
    // The installer may start the server by itself, so it gets about 20 seconds to answer before
    // one is started here. Clock and pause both come from the seams and have to be replaced
    // together, or the loop would not see time pass.
    const auto began = s.now();
    bool up = vesk_moe::ollama_reachable();
    while (!up && s.now() - began < std::chrono::seconds(20)) {
      s.sleep(std::chrono::milliseconds(750));
      up = vesk_moe::ollama_reachable();
    }
    if (!up) {
      // Looked up again, because the search before the installation found nothing.
      const auto exe = ollama_binary();
      if (!exe)
        return Err(std::string(
            "the installer finished but no ollama binary turned up in any known location.\n  Open a terminal and run "
            "`ollama serve`; if that works, press F5 here."));
      if (auto r = start_ollama(*exe, events); !r) return Err(r.error());
    }
  }

  // Only informs: an older server may still run the chosen model, so the setup goes on after the
  // warning.
  if (manifest) {
    if (const auto running = vesk_moe::ollama_version()) {
      emit(events, fmt::format("  · ollama {} (the signed manifest was written against {})", *running,
                               manifest->ollama_version));
      if (!manifest->ollama_version.empty())
        if (auto w = version_warning(*running, manifest->ollama_version)) emit(events, *w);
    }
  }

  // Asked for after the server is up, because list_models returns an empty list when nobody
  // answers. The list is not refreshed after a pull; walk_down still works from this state.
  const std::vector<std::string> installed = vesk_moe::list_models();
  if (!manifest) {
    // Without a manifest nothing is pulled. An explicit choice counts only if it is installed;
    // otherwise the first installed model is taken, and with none the run fails with advice.
    if (const auto chosen = vesk_moe::explicit_model_choice(); chosen && have_model(installed, chosen->first)) {
      emit(events, "  ⚠ AI manifest unavailable; using your chosen model " + chosen->first);
      return chosen->first;
    }
    if (!installed.empty()) {
      emit(events, "  ⚠ using your existing model " + installed.front() + " (manifest unavailable, no pull attempted)");
      return installed.front();
    }
    return Err(fmt::format(
        "ollama is running but has no models, and the signed manifest is unavailable so there is no trusted tag to "
        "pull.\n  Check network access to {} and press F5 — or pull one yourself: `ollama pull qwen3:4b`, then press "
        "F5.",
        base));
  }

  const std::vector<std::string> ladder = manifest_ladder(*manifest);
  const auto [choice, reason] = vesk_moe::pick_from_ladder(ladder, hw);
  emit(events, "  · model choice: " + reason);
  if (!have_model(installed, choice)) {
    // The pull error is handed on because walk_down opens its final message with it and derives
    // its advice from its wording.
    if (auto p = pull_model(choice, events); !p) return walk_down(ladder, choice, installed, events, p.error());
    auto t = smoke_test(choice, events);
    if (t) return choice;
    emit(events, "  ⚠ " + choice + " downloaded but would not run: " + t.error());
    return walk_down(ladder, choice, installed, events, t.error());
  }
  emit(events, "  ✓ model " + choice + " already pulled");
  // A model that is on disk may still fail to load, for example for lack of memory, so it has to
  // pass the same test as a new download.
  auto t = smoke_test(choice, events);
  if (t) return choice;
  emit(events, "  ⚠ " + choice + " is present but did not run: " + t.error());
  return walk_down(ladder, choice, installed, events, t.error());
}

// Outer shell of the run: the result is turned into a closing Done event with the model's name, or
// a Failed event with the error text. Exceptions are caught here because one that escaped a
// thread's function would end the whole process.
void bootstrap(const std::string& base, const SetupSender& events) {
  std::optional<std::string> crash;
  try {
    auto r = bootstrap_inner(base, events);
    if (r)
      (void)events.send({SetupEvent::Kind::Done, std::move(r).value()});
    else
      (void)events.send({SetupEvent::Kind::Failed, r.error()});
    return;
  } catch (const std::exception& e) {
    // Copied, because the text of what() belongs to the exception and is gone after the handler,
    // while the event is sent further down. An empty text is replaced so that the message still
    // says something.
    crash = *e.what() ? std::string(e.what()) : std::string("unknown panic");
  } catch (...) {
    crash = "unknown panic";
  }
  (void)events.send({SetupEvent::Kind::Failed,
                     "auto-setup crashed internally: " + *crash +
                         "\n  This is a bug — please report it. You can still set up by hand: `ollama serve` then "
                         "`ollama pull qwen3:4b`."});
}

}  // namespace ormek_top::ai_setup
