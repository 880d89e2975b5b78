/*
 * Replaces the installed executable with a newer release and starts it in place of the running
 * process. A download is checked against the manifest, staged beside the install path and
 * test-run; then the current executable is copied to a rollback path, and only after that does a
 * rename put the new one in place. Relaunching is a separate step that test-runs the file again
 * and copies the rollback image back if that fails. Files are replaced by writing a complete new
 * one and renaming it over the old, so the install path does not hold a half-written executable.
 * The startup path chains these steps and returns a notice when the process carries on.
 */
#include "ormek_top_host/self_update.hpp"
#include "ormek_top_host/launch_env.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

#include "ormek_top_host/boot_health.hpp"
#include "ormek_top_host/own_node.hpp"
#include "ormek_top_host/release_settings.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_host/updater.hpp"
#include "ormek_top_base/log.hpp"
#include "ormek_top_base/text_util.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/hex.hpp"


namespace ormek_top::self_update {

namespace {

using vesk_core::Err;

// Guards g_install_override, which install_path reads and the test setter writes.
std::mutex g_override_mu;
std::string g_install_override;

std::string errno_text(int e) { return std::strerror(e); }

// "/opt/x/top" gives "/opt/x", "/top" gives "/", and a bare "top" gives ".".
std::string dir_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Keeps slashes and spaces out of the staged file's name, and bounds its length.
bool version_is_plain(const std::string& v) {
  if (v.empty() || v.size() > 64) return false;
  for (char c : v)
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  return true;
}

bool hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// stat follows symbolic links, so a link to a regular file counts, while a directory does not.
bool file_exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A rename is recorded in the directory, so the directory itself has to be synced for the new name
// to survive a power loss. Both callers go on if this fails, since the rename has already
// happened.
bool fsync_dir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Writes `bytes` to a fresh file at `path` (any old file there removed first), mode 0755,
// fsynced.
vesk_core::Result<void, std::string> write_exec_file(const std::string& path, std::string_view bytes) {
  // Unlinking first gives the new content its own inode. Writing into the old file would fail with
  // ETXTBSY if it were running. O_EXCL then refuses anything that appeared at the path in between.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err("cannot replace " + path + ": " + errno_text(errno));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return Err("cannot write " + path + ": " + errno_text(errno));
  std::string_view left = bytes;
  // write may accept part of the data, so the view shrinks by what was taken; an interrupted call
  // is repeated.
  while (!left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first because close and unlink may overwrite errno.
      const int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Err("cannot write " + path + ": " + errno_text(e));
    }
    left.remove_prefix(static_cast<size_t>(n));
  }
  // The file stays at 0700 while incomplete. fchmod sets the final mode whatever the umask, and
  // the sync puts the content on disk before a caller renames it.
  if (::fchmod(fd, 0755) != 0 || ::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Err("cannot write " + path + ": " + errno_text(e));
  }
  // Some file systems report a failed write only at close, so this too counts as a failure.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return Err("cannot write " + path + ": " + errno_text(e));
  }
  return {};
}

vesk_core::Result<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err("cannot read " + path + ": " + errno_text(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Err("cannot read " + path);
  return ss.str();
}

// 1,048,576 is 1024 squared: 13,107,200 bytes gives "12.5".
std::string mb_text(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(n) / 1048576.0);
  return buf;
}

std::string own_version() { return build::release_settings().version; }

std::string readlink_self() {
  char buf[4096];
  // readlink adds no terminator, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// The kernel separates arguments with NUL bytes. The program name is skipped and empty arguments
// are kept: "top", "--x" and "" yield "--x" and "".
std::vector<std::string> own_arguments() {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  size_t i = 0;
  bool first = true;
  while (i < all.size()) {
    size_t z = all.find('\0', i);
    if (z == std::string::npos) z = all.size();
    if (!first) out.push_back(all.substr(i, z - i));
    first = false;
    i = z + 1;
  }
  return out;
}

// Printed, and kept in the dashboard log when the log is a file (without the terminal
// dashboard the log is standard error itself).
void say_and_log(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  if (ormek_top_base::IN_TUI.load()) ormek_top_base::log_line("[update] " + std::string(text::trim(line)));
}

}  // namespace

// The test override wins, then the configured path, then the path of the running executable. The
// last is worked out once, and self_update asks for it before its rename.
std::optional<std::string> install_path() {
  {
    std::lock_guard l(g_override_mu);
    if (!g_install_override.empty()) return g_install_override;
  }
  if (const auto& p = top_core::INSTALL_EXE()) return p->string();
  // Once the file has been swapped, /proc/self/exe names the replaced inode: remember the
  // path from the first call and drop the kernel's " (deleted)" mark.
  static const std::string first = [] {
    std::string self = readlink_self();
    constexpr std::string_view kDeleted = " (deleted)";
    if (self.size() > kDeleted.size() && self.compare(self.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
      self.resize(self.size() - kDeleted.size());
    return self;
  }();
  if (first.empty()) return std::nullopt;
  return first;
}

// An empty path switches the override off again.
void set_install_path_for_tests(std::string path) {
  std::lock_guard l(g_override_mu);
  g_install_override = std::move(path);
}

// "/opt/bin/top" with version "1.2.3" gives "/opt/bin/ormek-top-v1.2.3". relaunch_with_arguments
// looks for the same name, so both must keep using this function.
std::string staged_path(const std::string& install, const std::string& version) {
  return dir_of(install) + "/ormek-top-v" + version;
}

// Compares the first ten characters of the two source revisions, with any "full:" prefix removed.
// "full:0123456789ab" and "0123456789cd" both shorten to 0123456789 and so get the UNCHANGED
// warning: a new version that seems to come from the same source.
std::string provenance_suffix(const std::string& release_vesk_rev) {
  std::string_view r = release_vesk_rev;
  if (r.substr(0, 5) == "full:") r.remove_prefix(5);
  if (r.empty() || r == "unstamped") return " · prov: manifest unstamped";
  std::string_view own = build::release_settings().vesk_rev;
  if (own.substr(0, 5) == "full:") own.remove_prefix(5);
  // Ten characters, UTF-8 sequences kept whole.
  auto first10 = [](std::string_view s) {
    size_t end = 0, count = 0;
    while (end < s.size() && count < 10) {
      const auto c = static_cast<unsigned char>(s[end]);
      // The lead byte's high bits give the sequence length: 0xE2 >> 4 is 14, so three bytes. A
      // stray byte counts as one character, and the min below stops a truncated sequence from
      // running past the end.
      const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
      end = std::min(s.size(), end + len);
      ++count;
    }
    return std::string(s.substr(0, end));
  };
  const std::string own10 = first10(own), new10 = first10(r);
  if (own10 != new10) return " · prov " + own10 + "→" + new10;
  return " · ⚠ prov UNCHANGED " + new10;
}

// The order is the order of attempts: the active base, the configured bases, then the manifest's
// own URL. Duplicates are dropped so that a failing address is not tried twice.
std::vector<std::string> candidate_urls(const Target& target) {
  std::vector<std::string> out;
  auto add = [&](std::string u) {
    if (u.empty()) return;
    for (const auto& x : out)
      if (x == u) return;
    out.push_back(std::move(u));
  };
  const size_t slash = target.url.rfind('/');
  const std::string file = slash == std::string::npos ? target.url : target.url.substr(slash + 1);
  // A URL that ends in "/" has no file name to join to the bases, so it is tried just as it
  // stands.
  if (!file.empty()) {
    add(release::active_base() + "/" + file);
    for (const auto& b : build::release_settings().bases) add(b + "/" + file);
  }
  add(target.url);
  return out;
}

// Nothing on disk is touched until a download has passed its checks, and each failure before the
// rename leaves the installed executable as it was. Success means the file was swapped; this
// process still runs the old version until it is relaunched.
vesk_core::Result<std::string, std::string> self_update(const Release& release) {
  const auto& settings = build::release_settings();
  const Target target = release.for_self();
  if (target.url.empty()) return Err("manifest has no " + settings.platform + " build");
  // The version names a file beside the executable: digits and dots only.
  if (!version_is_plain(release.version))
    return Err("release version \"" + release.version + "\" is not digits and dots — refusing");

  std::string bytes;
  std::string last = "no download candidate";
  bool got = false;
  // The size and hash checks sit inside the loop so that a base serving a stale or damaged file is
  // passed over for the next one. A target size of 0 skips the size check, but the hash is
  // required. If no candidate passes, the last error is the one returned.
  for (const auto& url : candidate_urls(target)) {
    std::string err;
    auto b = updater::fetch_binary(url);
    const std::string want(text::trim(target.blake3_hex));
    if (!b.ok()) {
      err = b.error();
    } else if (!hex64(want)) {
      err = "manifest carries no valid BLAKE3 for this build — refusing to install unverified bytes";
    } else if (target.size_bytes != 0 && target.size_bytes != b->size()) {
      err = "size mismatch — got " + std::to_string(b->size()) + " expected " + std::to_string(target.size_bytes) +
            " bytes";
    } else {
      const auto h = vesk_blake3::hash(vesk_core::as_bytes(std::string_view(*b)));
      const std::string got_hex = vesk_core::hex_encode(h);
      // The manifest may use either letter case, so its side is lowered before the comparison.
      if (text::ascii_lower(want) != got_hex) {
        err = "BLAKE3 mismatch — refusing swap (got " + got_hex.substr(0, 12) + "…)";
      }
    }
    if (err.empty()) {
      bytes = std::move(b).value();
      got = true;
      break;
    }
    std::fprintf(stderr, "  [update] %s: %s — trying the next base\n", url.c_str(), err.c_str());
    last = std::move(err);
  }
  if (!got) return Err(std::move(last));

  const std::string suffix = provenance_suffix(release.vesk_rev);
  auto install = install_path();
  if (!install) return Err(std::string("cannot resolve install path for swap"));
  const std::string dir = dir_of(*install);
  if (::access(dir.c_str(), W_OK) != 0)
    return Err("cannot write the install directory " + dir + ": " + errno_text(errno) + " — nothing replaced");

  // Staged beside the install path, so the final rename stays on one file system.
  const std::string staged = staged_path(*install, release.version);
  // Kept for the final message, because `bytes` is emptied to release its memory before the test
  // runs and the rollback copy.
  const size_t nbytes = bytes.size();
  auto w = write_exec_file(staged, bytes);
  if (!w.ok()) return Err(std::move(w).error());
  bytes = std::string();
  auto pf = updater::preflight_binary(staged);
  if (!pf.ok()) {
    ::unlink(staged.c_str());
    return Err("the downloaded v" + release.version + " does not start (" + pf.error() + ") — nothing replaced");
  }
  // An exact match is required: a file published as 1.5.0 that reports 1.4.9 is removed, even
  // though its hash was right.
  if (pf.value() != release.version) {
    ::unlink(staged.c_str());
    return Err("the downloaded build reports v" + pf.value() + ", not v" + release.version + " — nothing replaced");
  }

  // The way back exists before the way forward is taken.
  auto prev = boot_health::prev_binary_path();
  // Stays empty only if the rollback image was both copied and seen to start; any reason stored
  // here cancels the swap.
  std::string why_no_image;
  if (!prev) {
    why_no_image = "no rollback path";
  } else {
    // A copy rather than a move, so the install path keeps a working file throughout.
    auto c = replace_with_copy(*install, *prev);
    if (!c.ok()) {
      why_no_image = c.error();
    } else if (auto p = updater::preflight_binary(*prev); !p.ok()) {
      why_no_image = "the saved image does not start (" + p.error() + ")";
    }
  }
  if (!why_no_image.empty()) {
    ormek_top_base::log_line("[update] ⚠ could not save the rollback image to " + prev.value_or("?") + ": " +
                             why_no_image);
    ::unlink(staged.c_str());
    return Err(std::string("no rollback image — not swapping"));
  }

  // The rename replaces the directory entry in one step. The running process keeps using its old
  // inode, so it is not disturbed.
  if (::rename(staged.c_str(), install->c_str()) != 0) {
    const int e = errno;
    ormek_top_base::log_line("[update] ⚠ swap failed: " + errno_text(e));
    ::unlink(staged.c_str());
    return Err("swap failed: " + errno_text(e) + " — nothing replaced");
  }
  (void)fsync_dir(dir);
  ormek_top_base::log_line("[update] swapped v" + own_version() + " -> v" + release.version);
  return "swapped v" + own_version() + " -> v" + release.version + " (" + mb_text(nbytes) +
         " MB)" + suffix + " — restart to run";
}

// The temporary file sits beside the destination because rename cannot cross file systems, and the
// process id in its name keeps two processes from sharing it. The old destination stays intact
// until the rename.
vesk_core::Result<void, std::string> replace_with_copy(const std::string& from, const std::string& to) {
  auto data = read_file(from);
  if (!data.ok()) return Err(std::move(data).error());
  const std::string tmp = to + ".tmp-" + std::to_string(::getpid());
  auto w = write_exec_file(tmp, *data);
  if (!w.ok()) return Err(std::move(w).error());
  if (::rename(tmp.c_str(), to.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Err("cannot rename into " + to + ": " + errno_text(e));
  }
  (void)fsync_dir(dir_of(to));
  return {};
}

// Tries the install path first and stops there if that works. The file that failed its check is
// overwritten only as a second choice, when it is not the install path itself. Without a rollback
// image nothing changes.
void revert_to_rollback(const std::string& target) {
  auto prev = boot_health::prev_binary_path();
  if (!prev || !file_exists(*prev)) return;
  auto install = install_path();
  if (install) {
    auto r = replace_with_copy(*prev, *install);
    if (r.ok()) {
      say_and_log("  [update] the rollback image is back in " + *install);
      return;
    }
    say_and_log("  [update] ⚠ could not put the rollback image back: " + r.error());
  }
  if (!install || target != *install) {
    auto r = replace_with_copy(*prev, target);
    if (!r.ok()) say_and_log("  [update] ⚠ could not copy the rollback image to " + target + ": " + r.error());
  }
}

bool relaunch_new_binary(const std::string& version, std::string* why) {
  return relaunch_with_arguments(version, own_arguments(), why);
}

std::vector<std::string> process_arguments() { return own_arguments(); }

// Returns only on failure, and then false, because a successful execve replaces the process. The
// node is stopped before any check, so a caller that gets false back continues with it already
// told to stop.
bool relaunch_with_arguments(const std::string& version, const std::vector<std::string>& args, std::string* why) {
  auto fail = [&](std::string w) {
    if (why) *why = std::move(w);
    return false;
  };
  own_node::stop_before_update();
  auto install = install_path();
  if (!install) return fail("cannot resolve install path");
  std::string target = *install;
  // With no file at the install path, a staged copy of the wanted version can be started directly.
  if (!file_exists(target)) {
    const std::string staged = staged_path(*install, version);
    if (file_exists(staged)) target = staged;
  }
  // Test-run again even after self_update, since the file may have changed between the swap and
  // this call.
  auto pf = updater::preflight_binary(target);
  if (!pf.ok()) {
    std::fprintf(stderr,
                 "  [update] relaunch ABORTED — new binary failed pre-flight (%s); reverting to the rollback image and "
                 "staying on the current version.\n",
                 pf.error().c_str());
    ormek_top_base::log_line("[update] relaunch ABORTED — pre-flight: " + pf.error());
    revert_to_rollback(target);
    return fail("the new binary failed pre-flight (" + pf.error() + ")");
  }
  const std::string& reported = pf.value();
  // Another version is accepted if it is newer than the running one. With 1.4.0 running and 1.5.0
  // expected, a file reporting 1.6.0 is started, while one reporting 1.4.0 is reverted.
  if (reported != version && !top_core::version_gt(reported, own_version())) {
    std::fprintf(stderr,
                 "  [update] relaunch ABORTED — new binary reports v%s, expected v%s (version mismatch); reverting to "
                 "the rollback image and staying on the current version. Restart manually once the channel is fixed.\n",
                 reported.c_str(), version.c_str());
    ormek_top_base::log_line("[update] relaunch ABORTED — reports v" + reported + ", expected v" + version);
    revert_to_rollback(target);
    return fail("the new binary reports v" + reported + ", expected v" + version);
  }
  // The new image inherits this environment plus the mark, built here rather than with
  // setenv: other threads may be reading the environment.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    // 23 is the length of the name with its "=". An inherited mark is dropped so that the new
    // environment holds exactly one.
    if (std::strncmp(*e, "ORMEK_TOP_JUST_UPDATED=", 23) == 0) continue;
    env.emplace_back(*e);
  }
  env.emplace_back("ORMEK_TOP_JUST_UPDATED=1");
  std::vector<char*> envp;
  // Pointers are taken only once `env` is complete, because growing the vector could move its
  // strings and leave them dangling. The same holds for `argv_s` below.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_s;
  // Takes the place of the program name that own_arguments left out.
  argv_s.push_back(target);
  for (const auto& a : args) argv_s.push_back(a);
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  // execve discards unwritten stdio buffers, so output still held there would be lost.
  std::fflush(nullptr);
  ::execve(target.c_str(), argv.data(), envp.data());
  // Reached only when execve failed.
  const int e = errno;
  ormek_top_base::log_line("[update] relaunch into " + target + " failed: " + errno_text(e));
  return fail(errno_text(e));
}

// Asks about the directory, not the file, because replacing by rename needs write permission
// there.
bool install_dir_writable() {
  auto install = install_path();
  return install && ::access(dir_of(*install).c_str(), W_OK) == 0;
}

// The result is a notice to show, or nothing. The opt-outs and the crash-loop stop come first, so
// none of them leads to a network request.
std::optional<std::string> maybe_auto_update(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--no-update") return std::nullopt;
  // Only the exact value "1" opts out; "true" or an empty value does not.
  if (const char* v = std::getenv("ORMEK_TOP_NO_AUTOUPDATE"); v && std::string_view(v) == "1") return std::nullopt;
  if (boot_health::auto_updates_stopped()) return std::nullopt;
  std::optional<std::string> just;
  if (launch_env::just_updated())
    just = "↑ updated to v" + own_version();
  // Never update automatically into a directory this user cannot write.
  if (!install_dir_writable()) return just;
  auto r = release::fetch_latest();
  if (!r.ok()) {
    // An invalid signature is shown to the user, while other failures, such as having no network,
    // leave just the notice of an earlier update, if there is one.
    if (r.error().find(release::kSignatureInvalid) != std::string::npos)
      return "⚠ update channel signature invalid — " + r.error();
    return just;
  }
  const Release& rel = r.value();
  if (top_core::version_gt(rel.version, own_version())) {
    auto s = self_update(rel);
    if (!s.ok()) return "auto-update skipped: " + s.error();
    std::fprintf(stdout, "  %s\n", s.value().c_str());
    std::string why;
    // A successful relaunch does not come back, so the next line can report failure without
    // testing the result.
    relaunch_new_binary(rel.version, &why);
    return "update to v" + rel.version + " not started: " + why;
  }
  // The running version is ahead of the published one, so the channel is reported as stale and
  // nothing is downgraded.
  if (top_core::version_gt(own_version(), rel.version))
    return "⚠ " + channel_msg::release_channel_stale_msg(rel.version);
  return just;
}

}  // namespace ormek_top::self_update
