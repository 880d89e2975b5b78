// The devnet's keys on real processes: every node builds its genesis on the devnet's
// master (the warning line, the setting in each process's environment), node 0 alone
// gets the bridges' settings, and the `ormek-devnet` program's `keys`, `sign` and
// `sign-tx` give what libsodium and the node's own ingest accept.
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "exe_support.hpp"
#include "fmt/format.h"
#include "ormek_devnet/devnet.hpp"
#include "ormek_tx/signed_tx.hpp"
#include "ormek_tx/tx_codec.hpp"
#include "vesk_core/hex.hpp"

extern char** environ;

namespace ormek_devnet {
namespace {

using test::poll_until;
using test::slurp;

struct CliRun {
  int status = -1;
  std::string out, err;
};

std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, size_t(n));
  return s;
}

// Runs the devnet program with `args`; its output goes to files (no pipe to drain).
CliRun run_devnet(const fs::path& scratch, std::vector<std::string> args) {
  args.insert(args.begin(), ORMEK_DEVNET_EXE);
  const fs::path out = scratch / "cli.out", err = scratch / "cli.err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  CliRun r;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = slurp(out);
  r.err = slurp(err);
  return r;
}

// One process's environment, NAME -> value.
std::string environ_of(pid_t pid, const std::string& name) {
  const int fd = ::open(fmt::format("/proc/{}/environ", pid).c_str(), O_RDONLY);
  if (fd < 0) return "<no process>";
  const std::string all = read_all(fd);
  ::close(fd);
  const std::string key = name + "=";
  for (size_t p = 0; p < all.size();) {
    const size_t end = all.find('\0', p);
    const std::string e = all.substr(p, end == std::string::npos ? std::string::npos : end - p);
    if (e.rfind(key, 0) == 0) return e.substr(key.size());
    if (end == std::string::npos) break;
    p = end + 1;
  }
  return "<unset>";
}

std::string logs(const Devnet& net) {
  std::string all;
  for (const auto& n : net.nodes()) all += fmt::format("\n---- node {}\n{}", n.index, slurp(n.log));
  return all;
}

bool sodium_verifies(const std::string& sig_hex, vesk_core::ByteSpan message, const std::string& pk_hex) {
  auto sig = vesk_core::hex_decode(sig_hex);
  auto pk = vesk_core::hex_decode(pk_hex);
  if (!sig.ok() || !pk.ok() || sig->size() != crypto_sign_BYTES || pk->size() != crypto_sign_PUBLICKEYBYTES) return false;
  return crypto_sign_verify_detached(sig->data(), message.data(), message.size(), pk->data()) == 0;
}

TEST(DevnetKeys, NodesRunOnTheDevnetMasterAndTheProgramSignsForThem) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937 rng(std::random_device{}());
  Options o = test::devnet_options("ormek-devnet-keys", 2, rng);
  ASSERT_TRUE(test::usable(o));
  auto net = Devnet::start(o);
  ASSERT_TRUE(net.ok()) << net.error();
  ASSERT_TRUE(net->wait_for_apis(std::chrono::seconds(60)).ok()) << logs(*net);
  ASSERT_TRUE(net->options().keys.has_value());
  const DevnetKeys keys = *net->options().keys;

  // Every node names the devnet's master; only node 0 has the bridges.
  const std::string line =
      fmt::format("\u26a0 devnet genesis: master {} \u2014 not the main network\n", keys.master_wallet);
  const std::pair<const char*, std::string> bridge[] = {
      {"ORMEK_BRIDGE_ADMIN_WALLET", keys.bridge_admin},
      {"ORMEK_BRIDGE_RELAYER_WALLET", keys.bridge_relayer},
      {"ORMEK_USDS_BRIDGE_ADMIN_WALLET", keys.usds_bridge_admin},
      {"ORMEK_USDS_BRIDGE_RELAYER_WALLET", keys.usds_bridge_relayer},
      {"ORMEK_BRIDGE_VAULT_SEED", (o.dir / "keys" / "bridge-vault.seed").string()},
      {"ORMEK_BRIDGE_VAULT_LEDGER", (o.dir / "node-0" / "bridge-vault-notes.jsonl").string()},
  };
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(slurp(net->nodes()[i].log).find(line), std::string::npos) << logs(*net);
    EXPECT_EQ(environ_of(net->pid(i), "ORMEK_DEVNET_MASTER_WALLET"), keys.master_wallet);
    for (const auto& [name, value] : bridge) EXPECT_EQ(environ_of(net->pid(i), name), i == 0 ? value : "<unset>") << name;
  }
  for (const auto& f : fs::directory_iterator(o.dir / "keys")) {
    struct stat st {};
    ASSERT_EQ(::stat(f.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f.path();
  }

  // `keys` shows the same wallets; `sign` signs a request text with a named key.
  const CliRun shown = run_devnet(o.dir, {"--dir", o.dir.string(), "keys"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find(fmt::format("master wallet {} (key {})", keys.master_wallet, keys.master_public)),
            std::string::npos)
      << shown.out;
  const std::string text = "ormek-rpc/v1|bridge_rotate_relayer|" + keys.usds_bridge_relayer + "|nonce=7";
  const CliRun sig = run_devnet(o.dir, {"--dir", o.dir.string(), "sign", "bridge-admin", text});
  ASSERT_EQ(sig.status, 0) << sig.err;
  ASSERT_EQ(sig.out.size(), 129u) << sig.out;
  EXPECT_TRUE(sodium_verifies(sig.out.substr(0, 128), vesk_core::as_bytes(text), keys.bridge_admin));
  // A key file's path works as well as its name.
  const CliRun by_path = run_devnet(o.dir, {"sign", (o.dir / "keys" / "bridge-admin.seed").string(), text});
  EXPECT_EQ(by_path.out, sig.out) << by_path.err;

  // `sign-tx` by the master: the node's ingest takes it and the chain applies it.
  ormek_tx::TokenDeploy d;
  auto wallet = vesk_core::hex_decode(keys.master_wallet);
  ASSERT_TRUE(wallet.ok());
  std::copy(wallet->begin(), wallet->end(), d.creator.begin());
  d.ticker = "MASTER";
  d.initial_supply = 77;
  const ormek_tx::OrmekTx tx(d);
  const auto json = ormek_tx::OrmekTx::encode(tx);
  const CliRun stx = run_devnet(o.dir, {"--dir", o.dir.string(), "sign-tx", "master", std::string(json.begin(), json.end())});
  ASSERT_EQ(stx.status, 0) << stx.err;
  auto answer = test::http(net->nodes()[1].api_port, "POST", "/v1/transactions", stx.out);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(test::member(*answer, "accepted"), std::optional<std::string>("true")) << *answer;
  const std::string id = vesk_core::hex_encode(vesk_core::ByteSpan(ormek_tx::OrmekTx::hash(tx)));
  for (size_t i = 0; i < 2; ++i)
    EXPECT_TRUE(poll_until(std::chrono::seconds(60),
                           [&] { return test::tx_status(net->nodes()[i].api_port, id) == "\"applied\""; }))
        << i << logs(*net);

  // Refusals: a readable key file, a name that is no key, a bad command line.
  ASSERT_EQ(::chmod((o.dir / "keys" / "master.seed").c_str(), 0644), 0);
  const CliRun open_key = run_devnet(o.dir, {"--dir", o.dir.string(), "sign", "master", "x"});
  EXPECT_EQ(open_key.status, 1);
  EXPECT_EQ(open_key.out, "");
  EXPECT_EQ(open_key.err, fmt::format("ormek-devnet: {}: seed file is readable by group or others \u2014 chmod 600 it\n",
                                      (o.dir / "keys" / "master.seed").string()));
  ASSERT_EQ(::chmod((o.dir / "keys" / "master.seed").c_str(), 0600), 0);
  const CliRun missing = run_devnet(o.dir, {"--dir", o.dir.string(), "sign", "no-such-key", "x"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no-such-key: No such file or directory"), std::string::npos) << missing.err;
  EXPECT_EQ(run_devnet(o.dir, {"--dir", o.dir.string(), "sign", "master"}).status, 64);
  const CliRun wrong_payer = run_devnet(o.dir, {"--dir", o.dir.string(), "sign-tx", "bridge-admin",
                                             std::string(json.begin(), json.end())});
  EXPECT_EQ(wrong_payer.status, 1);
  EXPECT_NE(wrong_payer.err.find("would be refused"), std::string::npos) << wrong_payer.err;

  net->signal_all(SIGINT);
  EXPECT_EQ(net->wait_all(), (std::vector<int>{0, 0})) << logs(*net);
  fs::remove_all(o.dir);
}

}  // namespace
}  // namespace ormek_devnet
