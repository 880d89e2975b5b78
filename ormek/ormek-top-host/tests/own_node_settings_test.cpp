/*
 * Tests how node settings are worked out from process variables, an overlay and small files in a
 * temporary home. The fixture strips the ORMEK_ variables and points the block store into a fresh
 * directory, so the default data directory, the mode file and the node id all land there.
 * on::prepare() sits at the centre: it reads what is set, fills or clears the rest, and the tests
 * read the outcome back through the overlay. Variables and overlay are process-wide, so state left
 * by one round is visible to the next unless it is cleared.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ormek_top_host/env_overlay.hpp"
#include "ormek_top_host/own_node.hpp"
#include "vesk_core/full_disk_testing.hpp"

namespace on = ormek_top::own_node;
namespace ov = ormek_top::env_overlay;
namespace fs = std::filesystem;

extern char** environ;

namespace {

// A clean environment for the node settings: no ORMEK_* variable, a temporary home that
// holds the block store path, and an empty overlay. Keys are "configured" so no SQIsign
// key set is made.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    // Names are gathered first and removed afterwards, because unsetenv changes the environ array
    // and a removal during the walk could skip entries.
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      if (kv.rfind("ORMEK_", 0) == 0) names.push_back(kv.substr(0, kv.find('=')));
    }
    for (const auto& n : names) ::unsetenv(n.c_str());
    ov::clear_for_tests();
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/ormek-top-settings-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("ORMEK_TOP_DB", (dir_ / "ormek-top-blocks.db").c_str(), 1);
    ::setenv("ORMEK_PRODUCER_SIGNING_SEED_HEX", std::string(64, '1').c_str(), 1);
    ::setenv("ORMEK_PEERID_FILE", (dir_ / "no-peerid").c_str(), 1);
  }
  void TearDown() override {
    ov::clear_for_tests();
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The marker keeps a missing variable apart from one that is set but blank, a difference that
  // the tests of blank values rely on.
  std::string get(const char* n) { return ov::get(n).value_or("<unset>"); }
  fs::path dir_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST_F(Settings, OwnNodeSwitch) {
  struct Case {
    const char* value;
    // There are three outcomes: no value means the variable gives no choice, as when it is unset
    // or holds a lone 0xff byte, which is not UTF-8. Surrounding blanks are ignored but letter
    // case counts, so " no " switches off while "OFF" and "False" leave the node on, as does an
    // empty value.
    std::optional<bool> choice;
  } cases[] = {{nullptr, std::nullopt}, {"", true},   {"OFF", true}, {" no ", false}, {"0", false},
               {"off", false},          {"false", false}, {"False", true}, {"1", true}, {"\xff", std::nullopt}};
  for (const auto& c : cases) {
    if (c.value) ::setenv("ORMEK_TOP_NODE", c.value, 1);
    else ::unsetenv("ORMEK_TOP_NODE");
    EXPECT_EQ(on::env_choice(), c.choice) << (c.value ? c.value : "<unset>");
  }
  ::unsetenv("ORMEK_TOP_NODE");
}

TEST_F(Settings, ModeFileBesideTheDefaultDataDirectory) {
  // The expected path goes through canonical because the temporary directory may be reached by a
  // symbolic link, and the two spellings would then differ.
  EXPECT_EQ(on::default_data_dir(), fs::canonical(dir_) / "ormek-top-node-ormek-g3");
  EXPECT_EQ(on::mode_file(), fs::canonical(dir_) / "ormek-top-node-ormek-g3.mode");
  EXPECT_TRUE(on::enabled());  // no mode file
  // The trailing newline does not matter when the mode is read, but the case does: "light"
  // switches the node off and "Light" does not.
  on::write_mode("light\n");
  EXPECT_FALSE(on::enabled());
  on::write_mode("Light");
  EXPECT_TRUE(on::enabled());
  on::write_mode("light");
  EXPECT_EQ(slurp(on::mode_file()), "light");
  EXPECT_FALSE(fs::exists(fs::canonical(dir_) / "ormek-top-node-ormek-g3.mode.tmp"));
  ::setenv("ORMEK_TOP_NODE", "1", 1);
  // The mode file still says "light" here, so this shows that the variable wins over the file.
  EXPECT_TRUE(on::enabled());
  ::unsetenv("ORMEK_TOP_NODE");
}

// A choice written on a disk that takes no more bytes (a file size limit in a child stands
// in for a full disk) leaves the one that stood: a cut file would read as "full node".
TEST_F(Settings, AModeWrittenOnAFullDiskKeepsTheLastChoice) {
  on::write_mode("light");
  // The limit of 0 bytes holds in the child alone, so the parent can go on writing files. Status 0
  // shows that write_mode came back to its caller although nothing could be stored.
  ASSERT_EQ(vesk_core::testing::exit_status_under_file_size_limit(0, [] {
              on::write_mode("full");
              return 0;
            }),
            0);
  EXPECT_EQ(slurp(on::mode_file()), "light");
  EXPECT_FALSE(on::enabled());
  EXPECT_FALSE(fs::exists(fs::canonical(dir_) / "ormek-top-node-ormek-g3.mode.tmp"));
}

TEST_F(Settings, ApiBaseFromTheMoneyAddress) {
  // Only the port of the money address is used; the host is replaced by the IPv4 loopback, even
  // for "[::1]:18400", where the port follows the last colon. A blank address gives an empty base.
  struct Case {
    const char* money;
    const char* api;
  } cases[] = {{"node.example:18200", "http://127.0.0.1:18200"},
               {"18200", "http://127.0.0.1:18200"},
               {"  0.0.0.0:18300 ", "http://127.0.0.1:18300"},
               {"   ", ""},
               {"[::1]:18400", "http://127.0.0.1:18400"}};
  for (const auto& c : cases) {
    ::setenv("ORMEK_MONEY_API", c.money, 1);
    EXPECT_EQ(on::api_from_money_api(), c.api) << c.money;
  }
}

TEST_F(Settings, DefaultsFilledAndRecorded) {
  auto plan = on::prepare();
  ASSERT_TRUE(plan.ok()) << plan.error();
  const fs::path d = on::default_data_dir();
  EXPECT_TRUE(plan.value().filled);
  EXPECT_EQ(plan.value().data_dir, d);
  EXPECT_EQ(plan.value().log, d / "ormek-top-node.log");
  EXPECT_TRUE(fs::is_directory(d));
  EXPECT_EQ(get("ORMEK_DB_PATH"), d.string());
  EXPECT_EQ(get("ORMEK_SNAPSHOT_DIR"), d.string());
  EXPECT_EQ(get("ORMEK_EXPECT_NETWORK"), "ormek-g3");
  EXPECT_EQ(get("ORMEK_TIP_PROOF_KEY"), (d / "no-tip-proof-key").string());
  EXPECT_EQ(get("ORMEK_DAG_GHOSTDAG_K"), "4");
  EXPECT_EQ(get("ORMEK_GENESIS_TS"), "1792418887");
  EXPECT_EQ(get("ORMEK_BRIDGE_ADMIN_WALLET"), "<unset>");  // the node refuses a blank wallet
  // Pins the size of the table, so adding or dropping a default means changing this number too.
  EXPECT_EQ(on::defaults_table().size(), 34u);
  const std::string bench = get("ORMEK_COURT_BENCH");
  // Four commas separate five bench entries, and the honours value below has to open with the same
  // 64 characters as the first of them.
  EXPECT_EQ(std::count(bench.begin(), bench.end(), ','), 4);
  EXPECT_NE(bench.find(":chief,"), std::string::npos);
  EXPECT_EQ(get("ORMEK_COURT_HONOURS").substr(0, 64), bench.substr(0, 64));
  // The peer-id file was set by the test, so it is kept; no local node answers: no bootstrap list.
  EXPECT_EQ(get("ORMEK_BOOTSTRAP_PEERS"), "<unset>");
  const std::string p2p = get("ORMEK_P2P_PORT");
  EXPECT_EQ(get("ORMEK_WG_LISTEN_ADDR"), "/ip4/0.0.0.0/tcp/" + p2p);
  EXPECT_EQ(plan.value().api, "http://127.0.0.1:" + get("ORMEK_MONEY_API").substr(10));
  EXPECT_EQ(get("ORMEK_TOP_NODE_API"), plan.value().api);
  const std::string id = get("ORMEK_NODE_ID");
  // The length is 10 characters of "ormek-top-" plus 64 hex digits. The id is also stored in the
  // data directory, which is how a second prepare finds the same name.
  EXPECT_EQ(id.size(), 74u);
  EXPECT_EQ(slurp(d / "node-id"), id);
  const std::string filled = get("ORMEK_TOP_FILLED");
  EXPECT_NE(filled.find("ORMEK_NODE_ID,ORMEK_DB_PATH,ORMEK_SNAPSHOT_DIR,ORMEK_EXPECT_NETWORK"), std::string::npos);
  EXPECT_EQ(filled.find("ORMEK_PEERID_FILE"), std::string::npos);  // the user's, not filled
  EXPECT_EQ(filled.find("ORMEK_TOP_FILLED"), std::string::npos);
  // A second prepare clears what the first filled and fills afresh: same name, same folder.
  auto again = on::prepare();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(get("ORMEK_NODE_ID"), id);
  EXPECT_EQ(get("ORMEK_TOP_FILLED"), filled);
  EXPECT_EQ(get("ORMEK_PEERID_FILE"), (dir_ / "no-peerid").string());
}

TEST_F(Settings, NodeIdKeptOnlyWhenWellFormed) {
  const fs::path d = on::default_data_dir();
  fs::create_directories(d);
  struct Case {
    // Blanks around the id are dropped and hex digits of either case are accepted. A digit too
    // few, a letter beyond f or a second line after a valid id makes the whole content unusable.
    std::string content;
    bool kept;
  } cases[] = {{"ormek-top-" + std::string(64, 'A'), true},
               {"  ormek-top-" + std::string(64, 'b') + "\n", true},
               {"ormek-top-" + std::string(63, 'a'), false},
               {"ormek-top-" + std::string(64, 'a') + "\nmore", false},
               {"ormek-top-" + std::string(63, 'a') + "g", false}};
  for (const auto& c : cases) {
    // Starts the round without the values the previous prepare filled in, so the id comes from the
    // file written next.
    ov::clear_for_tests();
    { std::ofstream(d / "node-id", std::ios::binary) << c.content; }
    ASSERT_TRUE(on::prepare().ok());
    const std::string id = get("ORMEK_NODE_ID");
    if (c.kept) {
      // Trims the expected text the way the reader does, since the second case has blanks in front
      // and a newline behind.
      std::string t = c.content;
      t.erase(0, t.find_first_not_of(" \n"));
      t.erase(t.find_last_not_of(" \n") + 1);
      EXPECT_EQ(id, t);
    } else {
      // A malformed file is replaced, not just ignored: a new id is made and written back, so the
      // next start keeps it.
      EXPECT_NE(id, c.content);
      EXPECT_EQ(id.size(), 74u);
      EXPECT_EQ(slurp(d / "node-id"), id);
    }
  }
}

TEST_F(Settings, PeerIdFileReading) {
  const std::string id = "12D3KooWQYhTNQdmr3ArTeUHRYzFg94BKyTkoWBDWez9kSCVe2Xo";
  struct Case {
    // The text is trimmed and must then be one complete id: a cut one, one starting with "Qm", one
    // with a path behind it and two on separate lines all read as nothing. A missing file reads
    // the same way.
    std::string content;
    std::optional<std::string> read;
  } cases[] = {{id, id},
               {"  " + id + "\n", id},
               {id.substr(0, 45), std::nullopt},
               {"Qm" + id.substr(2), std::nullopt},
               {id + "/x", std::nullopt},
               {id + "\n" + id, std::nullopt},
               {"", std::nullopt}};
  const fs::path f = dir_ / "peer-id";
  for (const auto& c : cases) {
    { std::ofstream(f, std::ios::binary | std::ios::trunc) << c.content; }
    EXPECT_EQ(on::read_peer_id(f), c.read) << c.content;
  }
  EXPECT_EQ(on::read_peer_id(dir_ / "none"), std::nullopt);
}

TEST_F(Settings, UserSettingsAreLeftAlone) {
  ::setenv("ORMEK_DB_PATH", (dir_ / "mine").c_str(), 1);
  ::setenv("ORMEK_MONEY_API", "   ", 1);
  auto plan = on::prepare();
  ASSERT_TRUE(plan.ok());
  // A data path chosen by the user turns the default filling off as a whole, so ORMEK_DAG stays
  // unset as well. The blank money address gives no API base, and none is recorded.
  EXPECT_FALSE(plan.value().filled);
  EXPECT_EQ(plan.value().data_dir, dir_ / "mine");
  EXPECT_EQ(plan.value().api, "");
  EXPECT_EQ(get("ORMEK_TOP_NODE_API"), "<unset>");
  EXPECT_EQ(get("ORMEK_TOP_FILLED"), "<unset>");
  EXPECT_EQ(get("ORMEK_DAG"), "<unset>");
  ::setenv("ORMEK_MONEY_API", "127.0.0.1:18250", 1);
  ASSERT_TRUE(on::prepare().ok());
  EXPECT_EQ(get("ORMEK_TOP_NODE_API"), "http://127.0.0.1:18250");
}

TEST_F(Settings, BlankDataPathStillFillsDefaultsAndKeepsItsValue) {
  ::setenv("ORMEK_DB_PATH", "  ", 1);
  auto plan = on::prepare();
  ASSERT_TRUE(plan.ok());
  // A blank path does not count as a choice, so the defaults are filled and the default directory
  // is used, yet the variable itself is not overwritten.
  EXPECT_TRUE(plan.value().filled);
  EXPECT_EQ(plan.value().data_dir, on::default_data_dir());
  EXPECT_EQ(get("ORMEK_DB_PATH"), "  ");
}

TEST_F(Settings, RecordedFillInsCleared) {
  ::setenv("ORMEK_TOP_FILLED", ",ORMEK_DAG,,PATHX,ORMEK_,ORMEK_RATE_MIN", 1);
  ::setenv("ORMEK_DAG", "7", 1);
  ::setenv("ORMEK_RATE_MIN", "99", 1);
  ::setenv("ORMEK_RATE_MAX", "500", 1);  // not recorded: the user's
  ::setenv("PATHX", "keep", 1);
  // The recorded list has empty parts, a bare prefix and a foreign name in it. The two real
  // entries are cleared and filled again, so 7 becomes 1 and 99 becomes 8, while RATE_MAX is not
  // listed and stays 500.
  ASSERT_TRUE(on::prepare().ok());
  EXPECT_EQ(get("ORMEK_DAG"), "1");
  EXPECT_EQ(get("ORMEK_RATE_MIN"), "8");
  EXPECT_EQ(get("ORMEK_RATE_MAX"), "500");
  EXPECT_EQ(get("PATHX"), "keep");  // not a node setting: never removed
  ::unsetenv("PATHX");
}

TEST_F(Settings, GuessedFillInsKeepForeignBootstrapLists) {
  for (auto [list, kept] : {std::pair{"/dns4/seed.example/tcp/9501", true},
                           std::pair{"/ip4/10.0.0.1/tcp/9501/p2p/12D3KooW", true},
                           std::pair{"/ip4/127.0.0.1/tcp/9501/p2p/12D3KooW", false}}) {
    ov::clear_for_tests();
    ::setenv("ORMEK_TOP_NODE_API", "http://127.0.0.1:18181", 1);
    ::setenv("ORMEK_DB_PATH", (dir_ / "ormek-top-node-ormek-g3").c_str(), 1);
    ::setenv("ORMEK_BOOTSTRAP_PEERS", list, 1);
    ::setenv("ORMEK_DAG", "9", 1);
    ASSERT_TRUE(on::prepare().ok());
    EXPECT_EQ(get("ORMEK_BOOTSTRAP_PEERS") == list, kept) << list;
    EXPECT_EQ(get("ORMEK_DAG"), "1");
    EXPECT_TRUE(on::prepare().value().filled);  // the data path was cleared: defaults again
  }
}

TEST_F(Settings, MoneyPortSkipsTheRelayAndTakenPorts) {
  std::vector<int> held;
  // Occupies the five ports below the relay's 18186, so the first port that can be picked is
  // 18187.
  for (uint16_t p = 18181; p <= 18185; ++p) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(p);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      continue;  // someone else holds it: taken all the same
    }
    held.push_back(fd);
  }
  const uint16_t got = on::pick_money_port(18186);
  EXPECT_GE(got, 18187);
  EXPECT_LE(got, 18280);
  // The sockets stay open until the pick is made, because closing one would free its port.
  for (int fd : held) ::close(fd);
}
