// Browsers, the vesk:// scheme, launch at login and the wallet links, against stub programs: small
// shell scripts on a PATH of their own that append their name and arguments to one log, in a home
// directory of the test's own.
#include "ormek_top_serve/wallet_ui.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include "exe_run.hpp"
#include "vesk_platform/spawn.hpp"
#include "ormek_top_base/line_channel.hpp"
#include "ormek_top_views/status_feed.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "vesk_platform/spawn.hpp"

namespace ormek_top::wallet_ui {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// A file that is missing or can't be opened reads as an empty string, not an error. Several tests
// depend on this: an absent log means no stub ran, and an absent desktop entry compares equal to
// "".
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Sets environment variables for one test and puts the old values back after it.
class EnvGuard {
 public:
  // An empty optional removes the variable, which differs from setting it to an empty string; the
  // browser flag tests need both states.
  void set(const char* name, const std::optional<std::string>& value) {
    // Only the first change of a name records its value. A test that sets PATH again after SetUp
    // must not replace the value from before the test with its own.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      // Copied into a string at once, because the pointer from getenv may no longer be valid after
      // the setenv or unsetenv below.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // Runs when the fixture object is destroyed, which is after TearDown, so launches have been
  // waited for by then. Names that were not set before are removed again, not left empty.
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }

 private:
  // Maps each touched name to its earlier value; an empty optional records that the variable did
  // not exist.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Fixture that gives each test a fresh directory tree with bin for stubs, home for HOME and one
// shared log. PATH holds nothing but the stub directory, so a browser really installed on the
// machine can't change a result.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs that run at the same time apart. Tests within one process
    // share the path, which is why it is emptied first.
    root_ = fs::temp_directory_path() / ("ormek-top-desktop-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(bin());
    fs::create_directories(home());
    env_.set("PATH", bin().string());
    env_.set("HOME", home().string());
    env_.set("XDG_RUNTIME_DIR", root_.string());
    // These would otherwise leak in from the shell that runs the tests and change which browser,
    // wallet or user name is chosen.
    for (const char* n : {"ORMEK_BROWSER", "ORMEK_BROWSER_PRIVATE", "ORMEK_BROWSER_PRIVATE_FLAG", "ORMEK_MINE_SEED",
                          "ORMEK_MINE_WALLET", "VESK_WALLET_URL", "ORMEK_WALLET_URL", "ORMEK_DUDE_WALLET_URL", "USER",
                          "LOGNAME", "SSH_CONNECTION"})
      env_.set(n, std::nullopt);
  }
  void TearDown() override {
    // A launch thread may still read the environment that the next test (or env_) changes.
    wait_for_launches_for_tests();
    // Comes after the wait above, so that no launch thread is still looking for programs in a
    // directory being deleted.
    fs::remove_all(root_);
  }

  fs::path bin() const { return root_ / "bin"; }
  fs::path home() const { return root_ / "home"; }
  fs::path log() const { return root_ / "log"; }

  // A program that appends "name [arg] [arg]..." as one line to the log, prints `out` and exits
  // with `code`.
  fs::path stub(const std::string& name, const std::string& out = "", int code = 0) const {
    // The name, log path and output are pasted between single quotes in the script, so none of
    // them may contain a single quote. Run with the argument u, the stub xdg-open logs "xdg-open
    // [u]"; the brackets make visible where each argument starts and ends.
    const fs::path p = bin() / name;
    std::ofstream(p) << "#!/bin/sh\n{ printf '%s' '" << name << "'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; "
                     << "echo; } >> '" << log().string() << "'\nprintf '%s' '" << out << "'\nexit " << code << "\n";
    // Without the execute bit the file would not count as a program; the installed browser test
    // relies on that difference.
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  std::string logged() const { return slurp(log()); }
  // The log once a detached program has written it (the launch does not wait for it).
  std::string wait_logged(size_t lines = 1) const {
    // Polls for about ten seconds at most, 2000 rounds of 5 ms, and then returns whatever is there
    // so that the caller's comparison fails with the real text.
    for (int i = 0; i < 2000; ++i) {
      const std::string t = logged();
      // Counts newlines rather than testing for any content. A stub writes its newline last, so a
      // line that is still being written does not end the wait.
      if (static_cast<size_t>(std::count(t.begin(), t.end(), '\n')) >= lines) return t;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return logged();
  }
  // The same three paths that SetUp puts in this process, as a list to hand to a child program.
  std::vector<std::string> exe_env() const {
    return {"PATH=" + bin().string(), "HOME=" + home().string(), "XDG_RUNTIME_DIR=" + root_.string()};
  }

  fs::path root_;
  EnvGuard env_;
};

constexpr const char* kUrl = "http://localhost:9800/";

TEST_F(Desktop, PrivateLaunchFollowsSettingsDefaultBrowserAndFallbacks) {
  // One row sets up the two settings and the stub programs, then names the command line expected
  // back.
  struct Case {
    const char* name;
    // Unset and empty differ for the flag: unset gives "--private-window", while empty or white
    // space gives no flag at all.
    std::optional<std::string> browser, flag;
    std::vector<std::string> installed;          // stub programs on PATH
    // Without a value no xdg-settings stub is made, so the query for the default browser finds no
    // program.
    std::optional<std::string> default_browser;  // what xdg-settings prints
    // An empty optional means that nothing could be started. A configured browser is reported by
    // the name in the setting, an installed one by its full path, hence the "bin/" marker.
    std::optional<Argv> started;                 // "bin/" stands for the stub directory
  };
  // The order tried is the setting, then the default browser if it is a known kind, then the other
  // installed ones, then xdg-open. For example "Microsoft-EDGE.desktop" puts Edge ahead of Chrome
  // despite the capitals, while "opera.desktop" matches no known kind and leaves the built-in
  // order, where Edge comes before Brave and Firefox.
  const Case cases[] = {
      {"setting, default flag",
       "mybrowser",
       std::nullopt,
       {"mybrowser", "firefox"},
       std::nullopt,
       Argv{"mybrowser", "--private-window", kUrl}},
      {"setting trimmed, empty flag", "  mybrowser\t", "", {"mybrowser"}, std::nullopt, Argv{"mybrowser", kUrl}},
      {"white-space flag", "mybrowser", "   ", {"mybrowser"}, std::nullopt, Argv{"mybrowser", kUrl}},
      {"own flag trimmed", "mybrowser", "  -p ", {"mybrowser"}, std::nullopt, Argv{"mybrowser", "-p", kUrl}},
      {"white-space setting ignored",
       "   ",
       std::nullopt,
       {"google-chrome"},
       std::nullopt,
       Argv{"bin/google-chrome", "--incognito", kUrl}},
      {"missing program: installed ones next",
       "no-such-browser",
       std::nullopt,
       {"firefox"},
       std::nullopt,
       Argv{"bin/firefox", "-private-window", kUrl}},
      {"default edge first",
       std::nullopt,
       std::nullopt,
       {"google-chrome", "microsoft-edge"},
       "Microsoft-EDGE.desktop\n",
       Argv{"bin/microsoft-edge", "--inprivate", kUrl}},
      {"unknown default: table order",
       std::nullopt,
       std::nullopt,
       {"firefox", "brave-browser", "microsoft-edge"},
       "opera.desktop\n",
       Argv{"bin/microsoft-edge", "--inprivate", kUrl}},
      {"chromium stands for chrome",
       std::nullopt,
       std::nullopt,
       {"firefox", "chromium"},
       "chromium.desktop\n",
       Argv{"bin/chromium", "--incognito", kUrl}},
      {"google-chrome before chromium",
       std::nullopt,
       std::nullopt,
       {"chromium", "google-chrome"},
       std::nullopt,
       Argv{"bin/google-chrome", "--incognito", kUrl}},
      {"none installed: default browser, ordinary window",
       std::nullopt,
       std::nullopt,
       {"xdg-open"},
       std::nullopt,
       Argv{"xdg-open", kUrl}},
      {"nothing at all", std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stubs from the previous row would still count as installed browsers, so the directory is
    // rebuilt for each row.
    fs::remove_all(bin());
    fs::create_directories(bin());
    for (const auto& p : c.installed) stub(p);
    if (c.default_browser) stub("xdg-settings", *c.default_browser);
    env_.set("ORMEK_BROWSER", c.browser);
    env_.set("ORMEK_BROWSER_PRIVATE_FLAG", c.flag);
    std::optional<Argv> want = c.started;
    // The real directory is known only at run time. Dropping the four characters of "bin/" turns
    // "bin/firefox" into the full path of the stub.
    if (want && want->front().starts_with("bin/")) want->front() = (bin() / want->front().substr(4)).string();
    // Checks the returned command line and not the log, so there is no need to wait for the
    // started program.
    EXPECT_EQ(launch_private(kUrl), want);
  }
}

TEST_F(Desktop, InstalledBrowsersAreOnePerKindDefaultFirst) {
  // Five programs but four kinds: chromium and google-chrome are one kind, and the list expected
  // below keeps only google-chrome.
  for (const char* p : {"firefox", "brave-browser", "chromium", "google-chrome", "microsoft-edge"}) stub(p);
  // Earlier on PATH: a file that may not be run and a directory; neither is a browser.
  const fs::path early = root_ / "early";
  // A directory usually has its execute bits set, so a check of those bits alone would take it for
  // a program.
  fs::create_directories(early / "google-chrome");
  std::ofstream(early / "firefox") << "#!/bin/sh\n";
  env_.set("PATH", early.string() + ":" + bin().string());
  // The name "firefox-esr" still has to be recognised as Firefox, which moves it to the front of
  // the list.
  stub("xdg-settings", "firefox-esr.desktop");
  const auto b = [&](const char* n, std::string_view flag) { return InstalledBrowser{(bin() / n).string(), flag}; };
  EXPECT_EQ(windows_installed_browsers(),
            (std::vector<InstalledBrowser>{b("firefox", "-private-window"), b("google-chrome", "--incognito"),
                                           b("microsoft-edge", "--inprivate"), b("brave-browser", "--incognito")}));
  // Relative and empty PATH entries are never searched, even where they would name one.
  fs::remove(bin() / "firefox");
  // Two runnable files named firefox are placed where only a relative or an empty PATH entry could
  // reach them, one in rel and one in the directory about to become current.
  fs::create_directories(root_ / "rel");
  std::ofstream(root_ / "rel" / "firefox") << "#!/bin/sh\n";
  fs::permissions(root_ / "rel" / "firefox", fs::perms::owner_all);
  std::ofstream(root_ / "firefox") << "#!/bin/sh\n";
  fs::permissions(root_ / "firefox", fs::perms::owner_all);
  // The current directory belongs to the whole process and root_ is deleted in TearDown, so it has
  // to be put back at the end.
  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  // The double colon makes an empty entry, which a shell would take as the current directory.
  env_.set("PATH", "rel::" + bin().string());
  // Chrome, Edge and Brave remain, since Firefox was removed from bin above. A count of four would
  // mean that one of the two planted files was found.
  EXPECT_EQ(windows_installed_browsers().size(), 3u);
  fs::current_path(cwd);
}

TEST_F(Desktop, LaunchedProgramsGetTheirArgumentsAndNoSecrets) {
  // Creates the file with its execute bit. Writing the script again below replaces the text and
  // keeps the permissions.
  stub("mybrowser");
  env_.set("ORMEK_BROWSER", "mybrowser");
  env_.set("ORMEK_MINE_SEED", std::string(64, 'a'));
  // The program writes its view of the seed beside its arguments.
  std::ofstream(bin() / "mybrowser") << "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$1\" \"$2\" "
                                        "\"${ORMEK_MINE_SEED-unset}\" >> '"
                                     << log().string() << "'\n";
  // The space, semicolon and $(x) must arrive unchanged inside one argument, which shows that no
  // shell reads the command line on the way.
  ASSERT_TRUE(launch_private("http://localhost:9800/a b;$(x)"));
  // The script's ${ORMEK_MINE_SEED-unset} prints "unset" only if the variable is absent. Passing
  // it on empty would leave the last field blank and fail here.
  EXPECT_EQ(wait_logged(), "--private-window|http://localhost:9800/a b;$(x)|unset\n");
  // A URL that would read as an option never reaches a program.
  EXPECT_EQ(launch_private("--remote-debugging-port=1"), std::nullopt);
  // The ordinary window has the same rule as the private one: a leading dash is refused before
  // anything starts.
  EXPECT_EQ(launch_ordinary("-x"), std::nullopt);
}

TEST_F(Desktop, PrivateSwitchOnlyExactZeroMeansOrdinary) {
  stub("xdg-open");
  stub("mybrowser");
  env_.set("ORMEK_BROWSER", "mybrowser");
  // The value is compared as it stands, without trimming or reading it as a number: "00", "false"
  // and " 0" all still give a private window.
  const std::pair<const char*, const char*> cases[] = {
      {"0", "xdg-open [u]\n"},
      {"1", "mybrowser [--private-window] [u]\n"},
      {"00", "mybrowser [--private-window] [u]\n"},
      {"false", "mybrowser [--private-window] [u]\n"},
      {" 0", "mybrowser [--private-window] [u]\n"},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    // wait_logged returns as soon as one line is there, so a line left from the previous case
    // would be taken for this one's.
    fs::remove(log());
    env_.set("ORMEK_BROWSER_PRIVATE", value);
    ASSERT_TRUE(open_browser_private("u"));
    EXPECT_EQ(wait_logged(), want);
    wait_for_launches_for_tests();  // before the next case's setting
  }
}

TEST(VeskUrl, VerbsPagesCommandsAndRefusals) {
  using K = VeskAction::Kind;
  // The two helpers leave the fields that their kind doesn't use empty, because the comparison
  // below covers the whole action.
  const auto page = [](std::string p) { return VeskAction{K::LocalPage, std::move(p), {}, ""}; };
  const auto cmd = [](Argv a) { return VeskAction{K::Command, "", std::move(a), ""}; };
  const std::pair<std::string, VeskAction> cases[] = {
      {"vesk://wallet", page("/")},
      {"vesk:wallet", page("/")},
      {"vesk:///wallet", page("/")},
      {"vesk://WALLET/", page("/")},
      {"", page("/")},
      {"  vesk://vesk://vesk:dude  ", page("/")},
      {"vesk://w?x=1", page("/")},
      {"vesk://enter-ormek?x=1", page("/enter-ormek.html")},
      {"vesk://Login", page("/enter-ormek.html")},
      {"vesk://kelvo#top", page("/kelvo-engine.html")},
      {"vesk://engine/anything", page("/kelvo-engine.html")},
      {"vesk://ormek-explorer", page("/ormek-explorer.html")},
      {"vesk://$%&!", page("/.html")},
      {"VESK://wallet", page("/vesk.html")},
      {"vesk://ex\xc3\xa9pl;rm -rf ~", page("/explrm-rf.html")},
      {"vesk://..", page("/...html")},
      {"vesk://b3/ab12cd", cmd({"vesk-fleet", "get", "vesk://b3/ab12cd"})},
      {"vesk://b3", cmd({"vesk-fleet", "get", "vesk://b3/"})},
      {"vesk://b3/--all", cmd({"vesk-fleet", "get", "vesk://b3/--all"})},
      {"vesk://build/my%20app", cmd({"veskc", "build", "my20app"})},
      {"vesk://build", cmd({"veskc", "build"})},
      {"vesk://RUN/a/b.c?q#f", cmd({"veskc", "run", "a/b.c"})},
      {"vesk://serve/$(reboot);`id`", cmd({"veskc", "serve", "rebootid"})},
      {"vesk://test/%2D", cmd({"veskc", "test", "2D"})},
      {"vesk://build/--output=/etc/passwd",
       {K::Refused, "", {}, "the argument \"--output/etc/passwd\" would read as an option"}},
      {"vesk://mcp/ -x", {K::Refused, "", {}, "the argument \"-x\" would read as an option"}},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    const VeskAction got = parse_vesk_url(url);
    EXPECT_EQ(got, want);
    // Parser and checker have to agree, since the command is checked again when it comes back as
    // plain arguments after --confirm. For pages and refusals the list is empty, so the checker
    // must reject an empty list too.
    EXPECT_EQ(got.kind == K::Command, is_vesk_command(got.argv));
  }
  for (const Argv& bad : {Argv{"sh", "-c", "id"}, Argv{"veskc"}, Argv{"veskc", "rm"}, Argv{"veskc", "build", "-x"},
                          Argv{"veskc", "build", "a b"}, Argv{"veskc", "build", ""}, Argv{"veskc", "build", "a", "b"},
                          Argv{"vesk-fleet", "get", "vesk://b3/a;b"}, Argv{"vesk-fleet", "put", "vesk://b3/a"},
                          Argv{"vesk-fleet", "get", "https://x"}})
    EXPECT_FALSE(is_vesk_command(bad)) << bad[0];
}

TEST_F(Desktop, DebounceActsOncePerMomentAndNeverFollowsALink) {
  const fs::path f = root_ / "ormek-vesk-open.ts";
  // Steps share one file, so their order matters: without a text of its own, a step starts from
  // what the step before it left behind.
  struct Step {
    std::optional<std::string> before;  // file text first (nullopt: as the last step left it)
    uint64_t now;
    bool acts;
    std::string after;
  };
  // The hold lasts 1200 from the stored time. With 10000 stored, 11199 is held and 11200 acts and
  // stores itself. A stored 20000 holds at 19000 and until 21199. A held call leaves the file's
  // bytes alone, which is why " +20000\n" stays as written. The number with twenty digits is 2^64,
  // one more than 64 bits can hold, and counts as no number.
  const Step steps[] = {
      {std::nullopt, 10'000, true, "10000"},  // no file
      {std::nullopt, 10'500, false, "10000"},
      {std::nullopt, 11'199, false, "10000"},
      {std::nullopt, 11'200, true, "11200"},
      {" +20000\n", 19'000, false, " +20000\n"},  // a time in the future holds until it passes
      {" +20000\n", 21'199, false, " +20000\n"},
      {"20000", 21'200, true, "21200"},
      {"soon", 5, true, "5"},  // not a number: never holds
      {"18446744073709551616", 5, true, "5"},
      {"", 5, true, "5"},
  };
  fs::remove(f);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.now);
    if (s.before) std::ofstream(f, std::ios::trunc) << *s.before;
    EXPECT_EQ(debounce_pass(f, s.now), s.acts);
    EXPECT_EQ(slurp(f), s.after);
  }
  // A link planted at the name: neither read nor written through.
  fs::remove(f);
  std::ofstream(root_ / "target") << "keep";
  fs::create_symlink(root_ / "target", f);
  // With a link in the way the call still acts, so a planted link can't block opening either.
  EXPECT_TRUE(debounce_pass(f, 100));
  EXPECT_EQ(slurp(root_ / "target"), "keep");
  // Where it lives: the runtime directory, else the dashboard's own directory.
  EXPECT_EQ(debounce_path(), root_ / "ormek-vesk-open.ts");
  // A relative runtime directory counts as none, because its meaning would depend on the current
  // directory.
  env_.set("XDG_RUNTIME_DIR", "relative/dir");
  EXPECT_EQ(debounce_path(), home() / ".ormek-top" / "ormek-vesk-open.ts");
  EXPECT_TRUE(debounce_pass(debounce_path(), 7));
  // The directory did not exist before this test. It must be open to its owner alone, with no bits
  // for group or others.
  EXPECT_EQ(fs::status(home() / ".ormek-top").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(Desktop, ConsoleRunsTheCommandOnlyAfterYes) {
  // The unusual exit code 3 shows that the program's own result is passed through, and not just
  // success or failure.
  stub("veskc", "", 3);
  struct Case {
    Argv argv;
    const char* input;
    int code;
    const char* ran;
    const char* shown;
  };
  // White space around "yes" is trimmed but capitals are not accepted, and an empty input counts
  // as no. The line after "yes" is optional, as the second row shows. Lists that the checker
  // rejects fail even with "yes". No vesk-fleet stub exists, so the last row gets 127, the shell's
  // usual code for a command not found.
  const Case cases[] = {
      {{"veskc", "build", "my20app"}, "yes\n\n", 3, "veskc [build] [my20app]\n", "\n    veskc build my20app\n"},
      {{"veskc", "run"}, "  yes \t\n", 3, "veskc [run]\n", "\n    veskc run\n"},
      {{"veskc", "build", "x"}, "YES\n", 1, "", "not run"},
      {{"veskc", "build", "x"}, "no\n", 1, "", "not run"},
      {{"veskc", "build", "x"}, "", 1, "", "not run"},
      {{"veskc", "build", "--x"}, "yes\n", 1, "", "nothing was run"},
      {{"sh", "-c", "id"}, "yes\n", 1, "", "nothing was run"},
      {{"vesk-fleet", "get", "vesk://b3/"}, "yes\n", 127, "", "spawn vesk-fleet: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back() + " / " + c.input);
    fs::remove(log());
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    ASSERT_TRUE(in && out);
    std::fputs(c.input, in);
    // Reading would otherwise start at the end of the text just written and look like an empty
    // answer.
    std::rewind(in);
    EXPECT_EQ(run_confirmed(c.argv, in, out), c.code);
    std::fclose(in);
    // Read without waiting: run_confirmed returns the program's exit code, so the program has
    // already finished. Where nothing ran there is no log, which reads as "".
    EXPECT_EQ(logged(), c.ran);
    std::rewind(out);
    // Room for up to 8192 bytes of output, cut down on the next line to the number really read.
    std::string shown(8192, '\0');
    shown.resize(std::fread(shown.data(), 1, shown.size(), out));
    std::fclose(out);
    EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
  }
}

TEST_F(Desktop, ConsoleCommandGoesToATerminalThroughTheExecutable) {
  // The terminal stub only logs its arguments and does not run them, so veskc can't start in this
  // first half.
  stub("x-terminal-emulator");
  const auto r = testing::run_exe({"vesk-open", "vesk://build/my%20app"}, exe_env());
  EXPECT_EQ(r.code, 0) << r.err;
  // Resolved through links, because the program is expected to name itself by its real path.
  const std::string exe = fs::canonical(ORMEK_TOP_EXE).string();
  // The parsed command travels as separate arguments and not as one string, so the terminal has
  // nothing to split or interpret.
  EXPECT_EQ(wait_logged(),
            "x-terminal-emulator [-e] [" + exe + "] [vesk-open] [--confirm] [veskc] [build] [my20app]\n");
  EXPECT_TRUE(fs::is_regular_file(root_ / "ormek-vesk-open.ts"));
  // What the terminal runs: the command shown, then run after "yes".
  stub("veskc");
  // Removes the terminal's line, so that the log below holds nothing but what veskc wrote.
  fs::remove(log());
  const auto c = testing::run_exe({"vesk-open", "--confirm", "veskc", "build", "my20app"}, exe_env(), "yes\n\n");
  EXPECT_EQ(c.code, 0) << c.err;
  EXPECT_NE(c.out.find("    veskc build my20app\n"), std::string::npos) << c.out;
  EXPECT_EQ(logged(), "veskc [build] [my20app]\n");
  // The first link has just stored its time here. Without this removal the next one could fall
  // within the hold and end before it reaches the refusal.
  fs::remove(root_ / "ormek-vesk-open.ts");
  const auto refused = testing::run_exe({"vesk-open", "vesk://build/-rf"}, exe_env());
  EXPECT_NE(refused.err.find("refused"), std::string::npos) << refused.err;
}

TEST_F(Desktop, LocalPageStartsTheServerWhenItIsDownThenOpensPrivately) {
  // Takes the place of the server program: it logs "[serve]" and exits, so nothing ever answers on
  // the port. The page has to be opened all the same.
  const fs::path serve = stub("fake-ormek-top");
  stub("mybrowser");
  env_.set("ORMEK_BROWSER", "mybrowser");
  // A port nothing listens on: bound once, then closed.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, which lets the system choose a free one; getsockname then reads which it
  // was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  // The port given here is only the one tested for a running server. The opened address still
  // names 9800, as the expected text shows.
  vesk_open_local_with("/enter-ormek.html", ntohs(a.sin_port), serve.string());
  // Waits for both programs, then searches for each line separately, because either may write
  // first.
  const std::string got = wait_logged(2);
  EXPECT_NE(got.find("fake-ormek-top [serve]\n"), std::string::npos) << got;
  EXPECT_NE(got.find("mybrowser [--private-window] "
                     "[http://localhost:9800/enter-ormek.html]\n"),
            std::string::npos)
      << got;
}

TEST(DesktopEntries, WrittenExactly) {
  // The result is optional and is empty for a path that can't be written into an entry, as the
  // last two checks show.
  EXPECT_EQ(*scheme_entry_text("/opt/ormek/ormek-top"),
            "[Desktop Entry]\nType=Application\nName=Vesk "
            "Protocol\nComment=Opens vesk:// links with ormek-top\n"
            "Exec=\"/opt/ormek/ormek-top\" vesk-open "
            "%u\nTerminal=false\nNoDisplay=true\n"
            "MimeType=x-scheme-handler/vesk;\n");
  EXPECT_EQ(*autostart_entry_text("/opt/ormek/ormek-top"),
            "[Desktop Entry]\nType=Application\nName=ORMEK "
            "node\nComment=ormek-top at login\n"
            "Exec=\"/opt/ormek/"
            "ormek-top\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  // Quoting inside the argument, then the file's own backslash rule, then field codes.
  const std::string exec = *autostart_entry_text("/h/my dir/$x\"`y\\z%u");
  // The dollar sign shows the steps: quoting makes it \$, and the file's rule doubles the
  // backslash to \\$. A backslash in the path becomes two and then four, and % becomes %% so that
  // "%u" is not taken for a field code. The C++ literal doubles each backslash once more.
  EXPECT_NE(exec.find("\nExec=\"/h/my dir/\\\\$x\\\\\"\\\\`y\\\\\\\\z%%u\"\n"), std::string::npos) << exec;
  // A line break in the path would end the Exec line and let the rest of the path be read as a key
  // of its own.
  EXPECT_FALSE(scheme_entry_text("/h/a\nExec=evil"));
  // The byte 0xff never occurs in valid UTF-8, so this path can't be written into the entry.
  EXPECT_FALSE(autostart_entry_text("/h/\xff"));
}

TEST_F(Desktop, SchemeAndAutostartThroughTheExecutable) {
  // The stub logs the call and changes nothing, so no mimeapps.list comes into being in this test.
  stub("xdg-mime");
  const std::string exe = fs::canonical(ORMEK_TOP_EXE).string();
  const fs::path scheme = home() / ".local/share/applications/ormek-vesk.desktop";
  auto r = testing::run_exe({"vesk-register"}, exe_env());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "  wrote " + scheme.string() + " (vesk:// links open ormek-top) \u2014 undo: ormek-top vesk-unregister\n"
                   "  made it the default vesk:// handler in " + (home() / ".config/mimeapps.list").string() +
                   " (xdg-mime) \u2014 undo: ormek-top vesk-unregister\n  vesk:// registered. Try: vesk://wallet\n");
  EXPECT_EQ(slurp(scheme), *scheme_entry_text(exe));
  // There is no wait here, so vesk-register must have let xdg-mime finish before it exits.
  EXPECT_EQ(logged(), "xdg-mime [default] [ormek-vesk.desktop] [x-scheme-handler/vesk]\n");
  r = testing::run_exe({"vesk-unregister"}, exe_env());
  // Just one line, because there is no mimeapps.list to take an entry out of. The serve test
  // covers the case with a second line.
  EXPECT_EQ(r.out, "  vesk:// handler removed.\n");
  EXPECT_FALSE(fs::exists(scheme));

  const fs::path entry = home() / ".config/autostart/ormek-top.desktop";
  struct Step {
    Argv args;
    int code;
    // An empty text is found in any output, so "" means that this stream is not checked.
    std::string out_has, err_has;
    bool entry_after;
  };
  // Each step starts from the state the last one left. Disabling what is already off fails with
  // code 1, while enabling twice succeeds both times.
  const Step steps[] = {
      {{"autostart"}, 0, "launch at login: off", "", false},
      {{"autostart", "disable"}, 1, "", "remove " + entry.string() + ": No such file or directory", false},
      {{"autostart", "enable"}, 0, "ormek-top starts at login", "", true},
      {{"autostart", "enable"}, 0, "ormek-top starts at login", "", true},
      {{"autostart"}, 0, "launch at login: on", "", true},
      {{"autostart", "disable"}, 0, "no longer starts at login", "", false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.args.back());
    r = testing::run_exe(s.args, exe_env());
    EXPECT_EQ(r.code, s.code) << r.err;
    EXPECT_NE(r.out.find(s.out_has), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(s.err_has), std::string::npos) << r.err;
    EXPECT_EQ(fs::exists(entry), s.entry_after);
    // With the entry gone, slurp gives "", so one comparison covers both states.
    EXPECT_EQ(slurp(entry), s.entry_after ? *autostart_entry_text(exe) : "");
  }
}

TEST_F(Desktop, TrayItemMenuAndEntries) {
  using vesk_platform::tray::After;
  using Kind = vesk_platform::tray::MenuEntry::Kind;
  stub("xdg-open");
  env_.set("VESK_WALLET_URL", "http://127.0.0.1:1/elsewhere");
  // Stands for the node process that the tray watches and later kills. The full path is needed
  // because PATH holds only stubs.
  auto child = vesk_platform::spawn_program({"/bin/sleep", "60"});
  ASSERT_TRUE(child.ok()) << child.error();
  const fs::path entry = home() / ".config/autostart/ormek-top.desktop";
  fs::create_directories(entry.parent_path());
  // The text is deliberately not a valid entry: the tick depends on the file being there, not on
  // what it says.
  std::ofstream(entry) << "old";

  auto o = tray_options(*child);
  EXPECT_EQ(o.id, "ormek-top");
  EXPECT_EQ(o.tooltip, "ORMEK node \u2014 ormek-top");
  EXPECT_EQ(o.icon_name, "dialog-information");
  EXPECT_EQ(o.watched_pid, *child);
  EXPECT_EQ(o.check_every, std::chrono::milliseconds(2000));
  ASSERT_TRUE(o.notice);
  EXPECT_EQ(o.notice->title, "ORMEK node running");
  EXPECT_EQ(o.notice->body, "Right-click the tray icon for wallet, explorer, and start-at-login.");
  EXPECT_EQ(o.notice->shown_for, std::chrono::milliseconds(2500));
  struct Row {
    Kind kind;
    std::string label;
  };
  const Row rows[] = {{Kind::action, "Open Wallet"}, {Kind::action, "Open Block Explorer"}, {Kind::separator, ""},
                      {Kind::check, "Start at login"}, {Kind::separator, ""}, {Kind::action, "Quit ORMEK node"}};
  // Stops the test on a mismatch, since the code below indexes the menu by fixed positions.
  ASSERT_EQ(o.menu.size(), std::size(rows));
  for (size_t i = 0; i < o.menu.size(); ++i) {
    EXPECT_EQ(o.menu[i].kind, rows[i].kind) << i;
    EXPECT_EQ(o.menu[i].label, rows[i].label) << i;
  }
  // Ticked at start because the entry exists; the clicks write and remove it.
  EXPECT_TRUE(o.menu[3].checked);
  // The argument is the wanted state of the tick: false removes the entry, true writes it.
  EXPECT_EQ(o.menu[3].on_click(false), After::keep);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(o.menu[3].on_click(true), After::keep);
  // The entry names the running program, which is the test binary here and not ORMEK_TOP_EXE.
  EXPECT_EQ(slurp(entry), *autostart_entry_text(fs::canonical("/proc/self/exe").string()));

  // The pages are the fixed local ones, whatever VESK_WALLET_URL says.
  EXPECT_EQ(o.menu[0].on_click(false), After::keep);
  // Waiting for each line before the next click fixes the order of the log, as the launches
  // themselves don't wait.
  EXPECT_EQ(wait_logged(1), "xdg-open [http://localhost:9800/]\n");
  EXPECT_EQ(o.menu[1].on_click(false), After::keep);
  EXPECT_EQ(wait_logged(2), "xdg-open [http://localhost:9800/]\nxdg-open [http://localhost:9800/ormek-explorer.html]\n");
  o.on_activate();
  // Activating the icon opens the wallet page like the first menu item. Only the last line is
  // compared, from the final "xdg-open" on.
  EXPECT_EQ(wait_logged(3).substr(wait_logged(3).rfind("xdg-open")), "xdg-open [http://localhost:9800/]\n");

  // Quit stops the node's process by force and ends the tray.
  EXPECT_EQ(o.menu[5].on_click(false), After::end);
  // A program ended by a signal is reported as 128 plus its number, so SIGKILL gives 137. The call
  // also collects the child, which would otherwise stay behind as a zombie.
  EXPECT_EQ(vesk_platform::wait_program(*child), 128 + SIGKILL);
}

// One connection on an ephemeral loopback port: the request it got, the canned answer.
class OneAnswer {
 public:
  // The socket is already listening before the thread starts, so a client may connect as soon as
  // the constructor returns, even if accept has not been reached.
  explicit OneAnswer(std::string answer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      // Reached when the destructor shuts the socket down before any client has come.
      if (c < 0) return;
      char buf[512];
      // A request may arrive in pieces, so reading goes on to the blank line that ends the
      // headers. A client that closes early ends the loop as well.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // The order matters: shutdown wakes a thread still blocked in accept, join waits for it, and
  // only then is the descriptor closed. Joining first would hang if no client ever connected.
  ~OneAnswer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  // Filled by the thread without a lock. Read it only once the client call has returned with the
  // answer or the end of the connection.
  const std::string& request() const { return request_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

// `serve` on its fixed port 9800 (run in a network namespace of its own): without a terminal
// and without --yes it makes no wallet, even when a page and the API name the mining wallet;
// with --yes it makes one. Each thing it sets up is named with its undo, and the undo of the
// vesk:// default takes this program's entry out of mimeapps.list and nothing else.
class ServeVerb : public Desktop {};

TEST_F(ServeVerb, NamesWhatItSetsUpAndMakesNoWalletUnasked) {
  stub("xdg-mime");
  const fs::path out = root_ / "serve.out";
  const fs::path key = home() / ".vesk" / "ormek-wallet-seed";
  const fs::path mine = home() / ".vesk" / "ormek-mine-wallet";
  const fs::path mimeapps = home() / ".config" / "mimeapps.list";
  // Returns everything received until the server closes the connection. A failed connect gives an
  // empty string, which fails the caller's search for the status line.
  auto get = [](const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9800);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:9800\r\n\r\n";
      (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return got;
  };
  // One run: until its last start-up line, then a page and the API that name the mining
  // wallet, then SIGTERM. Its whole output.
  auto serve = [&](const Argv& args) {
    // Truncated for each run, so the wait below can't find the start-up line of an earlier run.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    vesk_platform::SpawnOptions opt;
    opt.output_fd = fd;  // standard input /dev/null: no terminal
    auto env = exe_env();
    // The addresses given here all point to this computer, so none of these settings leads to an
    // outside host.
    env.insert(env.end(), {"ORMEK_NODE_URL=http://127.0.0.1:9", "ORMEK_MINE_NODE=http://127.0.0.1:9",
                           "ORMEK_TOP_NO_AUTOUPDATE=1", "ORMEK_AI_AUTOSETUP=0", "ORMEK_OLLAMA=http://127.0.0.1:9"});
    opt.environment = env;
    auto pid = vesk_platform::spawn_program(args, opt);
    ::close(fd);
    EXPECT_TRUE(pid.ok());
    // Names the type in full because both return statements of the lambda must give the same one.
    if (!pid.ok()) return std::string();
    // Waits up to 60 seconds, 1200 rounds of 50 ms. If the line never comes the run goes on, and
    // the requests or the caller's checks report the failure.
    for (int i = 0; i < 1200 && slurp(out).find("vesk:// registered") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(get("/").find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_NE(get("/api/v1/mine-wallet").find("HTTP/1.1 200 OK"), std::string::npos);
    ::kill(*pid, SIGTERM);
    // Zero means that the server handles SIGTERM and exits by itself; being killed by it would
    // give 128 + 15, that is 143.
    EXPECT_EQ(vesk_platform::wait_program(*pid), 0);
    // Read only after the process has ended, so the output is complete.
    return slurp(out);
  };
  const std::string exe = fs::canonical(ORMEK_TOP_EXE).string();
  const std::string scheme_line = "  wrote " + (home() / ".local/share/applications/ormek-vesk.desktop").string() +
                                  " (vesk:// links open ormek-top) \u2014 undo: ormek-top vesk-unregister\n";
  const std::string default_line = "  made it the default vesk:// handler in " + mimeapps.string() +
                                   " (xdg-mime) \u2014 undo: ormek-top vesk-unregister\n";

  const std::string unasked = serve({exe, "serve"});
  EXPECT_NE(unasked.find("  no wallet on this computer, and none made without a terminal: run `ormek-top serve "
                         "--yes` or `ormek-top wallet new` to make one\n"),
            std::string::npos)
      << unasked;
  EXPECT_NE(unasked.find(scheme_line), std::string::npos) << unasked;
  EXPECT_NE(unasked.find(default_line), std::string::npos) << unasked;
  // Checked after both requests were answered, so neither start-up nor a page view made a key.
  EXPECT_FALSE(fs::exists(key));
  EXPECT_FALSE(fs::exists(mine));

  const std::string asked = serve({exe, "serve", "--yes"});
  EXPECT_TRUE(fs::exists(key));
  // The next lines use the file's content, so there is no point in going on without it.
  ASSERT_TRUE(fs::exists(mine));
  // The file must hold the address alone: a line break at its end would spoil the line searched
  // for next.
  const std::string wallet = slurp(mine);
  EXPECT_NE(asked.find("  made a wallet " + wallet + ": its key in " + key.string()), std::string::npos) << asked;
  EXPECT_NE(asked.find("  made it the mining wallet in " + mine.string() + " \u2014 undo: delete that file\n"),
            std::string::npos)
      << asked;
  // A wallet here now: a third run says nothing of wallets.
  const std::string again = serve({exe, "serve"});
  EXPECT_EQ(again.find("made a wallet"), std::string::npos) << again;
  EXPECT_EQ(again.find("no wallet on this computer"), std::string::npos) << again;

  // The undo: this program's entry leaves the vesk lines; every other line stays.
  fs::create_directories(mimeapps.parent_path());
  // Written by hand, since the xdg-mime stub makes no such file. It puts the entry once on its own
  // and once beside another program.
  std::ofstream(mimeapps) << "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/vesk=ormek-vesk.desktop\n"
                             "[Added Associations]\nx-scheme-handler/vesk=other.desktop;ormek-vesk.desktop;\n";
  const auto r = testing::run_exe({"vesk-unregister"}, exe_env());
  EXPECT_EQ(r.out, "  vesk:// handler removed.\n  removed it as the default vesk:// handler from " + mimeapps.string() + "\n");
  // A line left without a value disappears whole, key included, while the shared line keeps
  // "other.desktop;". The text/html line and both section headings are unchanged.
  EXPECT_EQ(slurp(mimeapps),
            "[Default Applications]\ntext/html=firefox.desktop\n[Added Associations]\nx-scheme-handler/vesk=other.desktop;\n");
  EXPECT_FALSE(fs::exists(home() / ".local/share/applications/ormek-vesk.desktop"));
}

TEST(WalletLinks, ShortLinkOnlyForARedirectToThisWallet) {
  const std::string w(64, 'b');
  // Only the first row gives the short link. The others each differ in one point: another address,
  // one extra character after it, status 200, HTTP/1.0, or no answer at all. In those cases the
  // link passed in comes back unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 302 Found\r\nLocation: /?addr=" + w + "\r\nConnection: close\r\n\r\n", "http://localhost:9800/w"},
      {"HTTP/1.1 302 Found\r\nLocation: /?addr=" + std::string(64, 'c') + "\r\n\r\n", "given"},
      {"HTTP/1.1 302 Found\r\nLocation: /?addr=" + w + "x\r\n\r\n", "given"},
      {"HTTP/1.1 200 OK\r\nLocation: /?addr=" + w + "\r\n\r\n", "given"},
      {"HTTP/1.0 302 Found\r\nLocation: /?addr=" + w + "\r\n\r\n", "given"},
      {"", "given"},
  };
  for (const auto& [answer, want] : cases) {
    // A new server for each row, because it takes a single connection.
    OneAnswer server(answer);
    EXPECT_EQ(shown_wallet_link_at(server.port(), "given", w), want) << answer;
    EXPECT_EQ(server.request(), "GET /w HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  }
  uint16_t closed;
  {
    // The inner block closes the socket at its end, which leaves a port number that was just in
    // use and now has no listener.
    OneAnswer gone("");
    closed = gone.port();
    // This server sends no bytes, so accepting the connection is enough to count as alive.
    EXPECT_TRUE(server_alive_at(closed, 300));
  }
  EXPECT_FALSE(server_alive_at(closed, 300));
  EXPECT_EQ(shown_wallet_link_at(closed, "given", w), "given");
}

TEST_F(Desktop, WalletAddressesAndSshHint) {
  EXPECT_EQ(local_wallet_url(), "http://localhost:9800/");
  // An empty value counts as unset and gives the default address.
  env_.set("VESK_WALLET_URL", "");
  EXPECT_EQ(local_wallet_url(), "http://localhost:9800/");
  env_.set("VESK_WALLET_URL", "http://127.0.0.1:9801/");
  EXPECT_EQ(local_wallet_url(), "http://127.0.0.1:9801/");
  const std::string site = std::string(top_core::kPublicSiteBase) + "/ormek-wallet-dude-embedded.html";
  EXPECT_EQ(official_wallet_url(), site);
  // Not valid UTF-8, and therefore treated as if it were unset.
  env_.set("ORMEK_WALLET_URL", "\xff");
  EXPECT_EQ(official_wallet_url(), site);
  env_.set("ORMEK_WALLET_URL", "https://w.example/");
  EXPECT_EQ(official_wallet_url(), "https://w.example/");
  env_.set("ORMEK_DUDE_WALLET_URL", "https://d.example/v?x=1");
  // A configured mining address: without one the dashboard would make a wallet (and a seed).
  env_.set("ORMEK_MINE_WALLET", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  EXPECT_EQ(headless_wallet_view_url(), "https://d.example/v?x=1?addr=" + top_core::miner_wallet());

  // Without a mining seed in the environment there is no hint, whatever link is passed.
  EXPECT_EQ(ssh_tunnel_hint("L"), std::nullopt);  // no mining seed
  env_.set("ORMEK_MINE_SEED", std::string(64, '1'));
  struct Case {
    std::optional<std::string> user, logname, ssh;
    std::string who;
  };
  const Case cases[] = {
      {"alice", "bob", "10.0.0.5 51000 10.0.0.9 22", "alice@10.0.0.9"},
      {std::nullopt, "bob", "  10.0.0.5\t51000  fe80::1 22 ", "bob@fe80::1"},
      {std::nullopt, std::nullopt, "10.0.0.5 51000", "<user>@<this-machine>"},
      {"", "bob", std::nullopt, "@<this-machine>"},
  };
  for (const auto& c : cases) {
    env_.set("USER", c.user);
    env_.set("LOGNAME", c.logname);
    env_.set("SSH_CONNECTION", c.ssh);
    // The link is repeated at the end exactly as passed, while the tunnel uses port 9800 on both
    // sides.
    EXPECT_EQ(ssh_tunnel_hint("http://localhost:9800/w"),
              "zero-prompt signing is running locally \u2014 from your OWN "
              "device: ssh -L 9800:localhost:9800 " +
                  c.who + "  then open http://localhost:9800/w");
  }
}

}  // namespace
}  // namespace ormek_top::wallet_ui
