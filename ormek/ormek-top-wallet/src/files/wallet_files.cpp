// The wallet files in home/.vesk: installing a wallet (old files set aside, never deleted),
// the one safe write, and reading the files back.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "ormek_top_wallet/wallet_phrase.hpp"
#include "vesk_core/atomic_file.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/text.hpp"
#include "files/wallet_files_detail.hpp"

namespace ormek_top::wallet_phrase {

namespace detail {
namespace {
std::function<int(FileStep)>& fault_slot() {
  static std::function<int(FileStep)> f;
  return f;
}
std::function<int64_t()>& clock_slot() {
  static std::function<int64_t()> c;
  return c;
}
}  // namespace
void set_fault_for_tests(std::function<int(FileStep)> fault) { fault_slot() = std::move(fault); }
void set_clock_for_tests(std::function<int64_t()> clock) { clock_slot() = std::move(clock); }
}  // namespace detail

namespace {

using detail::FileStep;
using vesk_core::Err;

int injected_fault(FileStep step) {
  const auto& f = detail::fault_slot();
  return f ? f(step) : 0;
}

int64_t unix_seconds() {
  if (const auto& c = detail::clock_slot()) return c();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : s.count();
}

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

bool entry_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// A string that holds key or phrase text: wiped when released.
struct WipedText {
  std::string s;
  ~WipedText() { vesk_core::secure_wipe(s.data(), s.size()); }
};

// At most `cap` bytes of a file; none when it cannot be opened or is larger.
std::optional<std::string> read_small(const std::string& path, size_t cap) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(cap + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) {
    vesk_core::secure_wipe(text.data(), text.size());
    return std::nullopt;
  }
  const size_t got = static_cast<size_t>(in.gcount());
  if (got > cap) {
    vesk_core::secure_wipe(text.data(), text.size());
    return std::nullopt;
  }
  text.resize(got);
  return text;
}

// Exactly 64 hex digits (no prefix) after trimming: the secret they spell.
std::optional<Secret> key_of_text(std::string_view text) {
  const std::string_view t = vesk_core::trim_unicode_whitespace(text);
  if (t.size() != 64) return std::nullopt;
  Secret s;
  if (!vesk_core::hex_decode_into(t, s.bytes).ok()) return std::nullopt;
  return s;
}

// rename that never replaces an existing file (an older set-aside file is never lost).
int rename_keeping(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: installs are serialised by the lock, so a check first
  // is enough there.
  if (entry_exists(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The install lock: an exclusive flock on home/.vesk/ormek-wallet.lock, released on close.
class InstallLock {
 public:
  InstallLock() = default;
  InstallLock(const InstallLock&) = delete;
  InstallLock& operator=(const InstallLock&) = delete;
  ~InstallLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // 0, or the errno of the failure.
  int take(const std::string& path) {
    if (int e = injected_fault(FileStep::Lock)) return e;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return errno;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }

 private:
  int fd_ = -1;
};

// The files set aside by one install, so that a later failure can put them back.
struct SetAside {
  std::vector<std::pair<std::string, std::string>> moved;  // (original, aside)

  int move(FileStep step, const std::string& from, const std::string& to) {
    int e = injected_fault(step);
    if (e == 0) e = rename_keeping(from, to);
    if (e != 0) return e;
    (void)::chmod(to.c_str(), 0600);
    moved.emplace_back(from, to);
    return 0;
  }
  // Back where they were, newest first. A file that cannot go back stays aside (nothing is
  // lost; the next install finds no key and sets nothing of it aside).
  void undo() {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      if (injected_fault(FileStep::Restore) != 0) continue;
      (void)rename_keeping(it->second, it->first);
    }
    moved.clear();
  }
};

// The first Unix second at or after now for which neither set-aside name is taken.
uint64_t free_stamp(const std::string& key, const std::string& phrase) {
  uint64_t stamp = static_cast<uint64_t>(std::max<int64_t>(0, unix_seconds()));
  while (entry_exists(key + ".replaced-" + std::to_string(stamp)) ||
         entry_exists(phrase + ".replaced-" + std::to_string(stamp))) {
    ++stamp;
  }
  return stamp;
}

}  // namespace

Result<void> write_private(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".new";
  vesk_core::AtomicWrite how;
  how.mode = 0600;
  how.tmp = tmp;
  how.exclusive = true;  // a leftover temporary is removed; a planted link is never followed
  auto r = vesk_core::write_file_atomic(path, bytes, how);
  if (r.ok()) {
    (void)::chmod(path.c_str(), 0600);  // whatever the umask left
    return {};
  }
  const auto& e = r.error();
  const std::string op = e.message.substr(0, e.message.find(' '));
  const std::string text = e.errno_value != 0 ? errno_text(e.errno_value) : e.message;
  if (op == "create") return Err("cannot write " + tmp + ": " + text);
  if (op == "rename") return Err("cannot move " + tmp + " into place: " + text);
  return Err(text);
}

Result<Installed> install_secret_in(const std::string& home, const Secret& secret, std::string_view phrase) {
  const std::string dir = wallet_dir_in(home), key = key_path_in(home), phr = phrase_path_in(home);
  Installed out;
  out.wallet = address_of(secret);
  WipedText key_text{vesk_core::hex_encode(secret.bytes)};

  int e = injected_fault(FileStep::MakeDir);
  if (e == 0) {
    if (auto made = vesk_core::create_private_dir(dir); !made.ok()) e = made.error().errno_value ? made.error().errno_value : EIO;
  }
  if (e != 0) return Err("cannot create " + home + "/.vesk: " + errno_text(e));
  (void)::chmod(dir.c_str(), 0700);  // an older, wider directory is narrowed too

  InstallLock lock;
  const std::string lock_path = dir + "/" + std::string(kLockFile);
  if (int le = lock.take(lock_path)) return Err("cannot lock " + lock_path + ": " + errno_text(le));

  // What is there now. A key file that cannot be read, or holds anything but a 64-hex key,
  // is set aside all the same: a wallet file is never written over.
  const bool key_exists = entry_exists(key), phrase_exists = entry_exists(phr);
  std::optional<Secret> old_secret;
  if (key_exists) {
    if (auto text = read_small(key, 4096)) {
      old_secret = key_of_text(*text);
      vesk_core::secure_wipe(text->data(), text->size());
    }
  }
  const bool same = old_secret && *old_secret == secret;

  SetAside aside;
  if (!same && (key_exists || phrase_exists)) {
    const std::string stamp = std::to_string(free_stamp(key, phr));
    if (key_exists) {
      if (int ke = aside.move(FileStep::AsideKey, key, key + ".replaced-" + stamp)) {
        return Err("cannot keep the old key aside: " + errno_text(ke));
      }
      if (old_secret) out.previous = address_of(*old_secret);
    }
    if (phrase_exists) {
      if (int pe = aside.move(FileStep::AsidePhrase, phr, phr + ".replaced-" + stamp)) {
        aside.undo();
        return Err("cannot keep the old phrase aside: " + errno_text(pe));
      }
    }
  }

  // Until the new key is written and read back, a failure puts the old files back (the new
  // key goes first when it replaced nothing of the same wallet).
  auto fail = [&](std::string message, bool key_written) -> Result<Installed> {
    if (key_written && !same) (void)::unlink(key.c_str());
    aside.undo();
    return Err(std::move(message));
  };
  if (int we = injected_fault(FileStep::WriteKey)) return fail(errno_text(we), false);
  if (auto w = write_private(key, key_text.s); !w.ok()) return fail(w.error(), false);
  {
    int re = injected_fault(FileStep::ReadBack);
    auto back = re == 0 ? read_small(key, 4096) : std::nullopt;
    const bool equal = back && *back == key_text.s;
    if (back) vesk_core::secure_wipe(back->data(), back->size());
    if (!equal) return fail("the new key file " + key + " did not read back", true);
  }
  // The new key is the wallet now: a phrase file that cannot be written leaves it in place
  // (the old pair stays aside) and the error is reported.
  if (int we = injected_fault(FileStep::WritePhrase)) return Err(errno_text(we));
  if (auto w = write_private(phr, phrase); !w.ok()) return Err(w.error());
  return out;
}

Result<Installed> install_in(const std::string& home, std::string_view input) {
  const std::string_view t = vesk_core::trim_unicode_whitespace(input);
  auto secret = derive_secret(t);
  if (!secret.ok()) return Err(std::move(secret).error());
  return install_secret_in(home, *secret, t);
}

std::optional<std::string> stored_phrase_in(const std::string& home) {
  auto text = read_small(phrase_path_in(home), 64 * 1024);
  if (!text) return std::nullopt;
  std::string t(vesk_core::trim_unicode_whitespace(*text));
  vesk_core::secure_wipe(text->data(), text->size());
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<Secret> installed_secret_in(const std::string& home) {
  auto text = read_small(key_path_in(home), 4096);
  if (!text) return std::nullopt;
  auto secret = derive_secret(*text);
  vesk_core::secure_wipe(text->data(), text->size());
  if (!secret.ok()) return std::nullopt;
  return *secret;
}

}  // namespace ormek_top::wallet_phrase
