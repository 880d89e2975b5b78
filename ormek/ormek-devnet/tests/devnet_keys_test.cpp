// The devnet's key files (made once, 0600, refusals), the signatures of `sign` and
// `sign-tx` checked by libsodium, and the settings the plan gives from the keys.
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "ormek_devnet/devnet.hpp"
#include "ormek_devnet/keys.hpp"
#include "ormek_tx/signed_tx.hpp"
#include "ormek_tx/tx_codec.hpp"
#include "ormek_tx/tx_json.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_devnet {
namespace {

// Binary mode brings every byte back unchanged. A file that can't be opened reads as an empty
// string, so this alone can't tell a missing file from an empty one.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Removing the old file first lets a case follow one that left it 0400, where opening it for
// writing would fail for an ordinary user. The unnamed stream is closed, and its text flushed, at
// the end of its statement; chmod then sets the exact mode whatever the umask. A failed ASSERT_EQ
// here leaves only this helper, not the calling test.
void put(const fs::path& p, const std::string& text, unsigned mode) {
  fs::remove(p);
  std::ofstream(p, std::ios::binary) << text;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// lstat describes the entry itself, not what a link points to. The mask drops the file type but
// keeps the setuid, setgid and sticky bits, so comparing with 0600 also fails when one of those is
// set.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Bad hex is recorded as a failure and comes back as an empty vector, so the calling test runs on
// and must cope with zero bytes.
std::vector<uint8_t> unhex(const std::string& h) {
  auto b = vesk_core::hex_decode(h);
  EXPECT_TRUE(b.ok()) << h;
  return b.ok() ? std::vector<uint8_t>(b->begin(), b->end()) : std::vector<uint8_t>{};
}

// libsodium's public key of a 32-byte seed.
std::string sodium_public(const KeySeed& seed) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  EXPECT_EQ(crypto_sign_seed_keypair(pk, sk, seed.data()), 0);
  return vesk_core::hex_encode(vesk_core::ByteSpan(pk, sizeof pk));
}

// The sizes are checked before the call because libsodium takes bare pointers and reads 64
// signature bytes and 32 key bytes through them; a shorter vector would be read past its end.
bool sodium_verifies(const std::string& sig_hex, vesk_core::ByteSpan message, const std::string& pk_hex) {
  const auto sig = unhex(sig_hex);
  const auto pk = unhex(pk_hex);
  if (sig.size() != crypto_sign_BYTES || pk.size() != crypto_sign_PUBLICKEYBYTES) return false;
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(), pk.data()) == 0;
}

// Each test works in its own directory, named by process id and test name, so tests run in
// parallel processes don't load each other's keys.
class DevnetKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init gives 0 the first time, 1 when it was already done and -1 on failure, so later
    // tests in the same process pass too.
    ASSERT_GE(sodium_init(), 0);
    root = fs::temp_directory_path() /
           ("ormek-devnet-keys-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier process with the same id would hold keys already, and the
    // tests of fresh keys would then be loading old ones.
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

// The first call makes the keys and the second must find them. The test compares modes, contents
// and public values between the two, then makes a second devnet to show that the keys aren't
// fixed.
TEST_F(DevnetKeysTest, MadeOnceOwnerOnlyAndKeptAcrossRuns) {
  auto a = ensure_devnet_keys(root);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->dir, root / "keys");
  EXPECT_EQ(mode_of(a->dir), 0700u);
  std::vector<fs::path> files;
  // The wallet files go in first, in the order of kWalletKeyNames, and the vault seed last. Later
  // loops use index i for both the file and the name, so this order must stay.
  for (auto name : kWalletKeyNames) files.push_back(wallet_key_file(root, name));
  files.push_back(a->vault_seed);
  EXPECT_EQ(a->vault_seed, root / "keys" / "bridge-vault.seed");
  std::vector<std::string> contents;
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    EXPECT_EQ(mode_of(f), 0600u);
    contents.push_back(slurp(f));
    // Exactly 64 characters, all lowercase hex, also means that the file is written with no prefix
    // and no closing newline, though the loader accepts both.
    EXPECT_EQ(contents.back().size(), 64u);
    EXPECT_EQ(contents.back().find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // Five distinct wallets and a distinct vault seed.
  for (size_t i = 0; i < contents.size(); ++i)
    for (size_t j = i + 1; j < contents.size(); ++j) EXPECT_NE(contents[i], contents[j]);

  // The public halves are libsodium's keys of the seeds in the files; the master wallet
  // is BLAKE3 of the master's public key.
  const std::string* publics[] = {&a->master_public, &a->bridge_admin, &a->bridge_relayer, &a->usds_bridge_admin,
                                  &a->usds_bridge_relayer};
  // publics must follow the order of kWalletKeyNames too. The loop ends before the vault seed, the
  // last entry of files, which has no public key in this list.
  for (size_t i = 0; i < kWalletKeyNames.size(); ++i) {
    auto seed = load_key_file(files[i]);
    ASSERT_TRUE(seed.ok()) << seed.error();
    EXPECT_EQ(*publics[i], sodium_public(*seed)) << kWalletKeyNames[i];
  }
  const auto pk = unhex(a->master_public);
  EXPECT_EQ(a->master_wallet, vesk_core::hex_encode(vesk_core::ByteSpan(ormek_tx::wallet_id(vesk_core::ByteSpan(pk)))));

  // A second run loads the same keys and rewrites nothing.
  struct stat before {};
  // Equal contents alone wouldn't show a file that was removed and made again with the same bytes.
  // The inode number usually changes then, so it is kept here for the comparison after the second
  // run.
  ASSERT_EQ(::stat(files[0].c_str(), &before), 0);
  auto b = ensure_devnet_keys(root);
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->master_wallet, a->master_wallet);
  EXPECT_EQ(b->bridge_relayer, a->bridge_relayer);
  EXPECT_EQ(b->usds_bridge_admin, a->usds_bridge_admin);
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(slurp(files[i]), contents[i]);
  struct stat after {};
  ASSERT_EQ(::stat(files[0].c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // Another devnet directory has keys of its own.
  auto other = ensure_devnet_keys(root / "other");
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_NE(other->master_wallet, a->master_wallet);
}

// Each case rewrites the same file and loads it. An accepted form must decode to the same 32 bytes
// as `hex`; a refused one must give the whole message, path included.
TEST_F(DevnetKeysTest, KeyFileFormsAndRefusals) {
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  const fs::path f = root / "k.seed";
  struct Case {
    std::string text;
    unsigned mode;
    const char* error;  // nullptr: loads as `hex`
  };
  std::string upper = hex;
  // toupper is defined only for unsigned char values and EOF, so a plain char, which may be
  // negative, is converted first.
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // One extra permission bit is enough for a refusal: 0620 lets the group write but not read, and
  // gets the same message. A lowercase 0x prefix and surrounding white space are dropped, but 0X
  // is not, and 63 or 65 digits are refused.
  const Case cases[] = {
      {hex, 0600, nullptr},
      {hex, 0400, nullptr},
      {"0x" + hex + "\n", 0600, nullptr},
      {"  " + upper + "\r\n", 0600, nullptr},
      {hex, 0640, "seed file is readable by group or others — chmod 600 it"},
      {hex, 0604, "seed file is readable by group or others — chmod 600 it"},
      {hex, 0620, "seed file is readable by group or others — chmod 600 it"},
      {hex, 0644, "seed file is readable by group or others — chmod 600 it"},
      {hex.substr(1), 0600, "must contain 64 hex characters"},
      {hex + "0", 0600, "must contain 64 hex characters"},
      {"0X" + hex, 0600, "must contain 64 hex characters"},
      {hex.substr(0, 63) + "g", 0600, "must contain 64 hex characters"},
      {"", 0600, "must contain 64 hex characters"},
      {std::string(5000, 'a'), 0600, "must contain 64 hex characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80) + " mode " + std::to_string(c.mode));
    put(f, c.text, c.mode);
    auto r = load_key_file(f);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(vesk_core::hex_encode(vesk_core::ByteSpan(*r)), hex);
    } else {
      ASSERT_FALSE(r.ok());
      // The two messages join the path differently: the one on the mode starts with 's' and
      // follows a colon, the one on the length follows a space. A new case has to fit this test of
      // the first letter.
      EXPECT_EQ(r.error(), f.string() + (c.error[0] == 's' ? ": " : " ") + c.error);
    }
  }
  // Not regular files: a symbolic link (even to a good key), a directory, nothing.
  put(f, hex, 0600);
  fs::create_symlink(f, root / "link.seed");
  EXPECT_EQ(load_key_file(root / "link.seed").error(), (root / "link.seed").string() + ": a key file must not be a symbolic link");
  EXPECT_EQ(load_key_file(root).error(), root.string() + ": not a regular file");
  EXPECT_EQ(load_key_file(root / "none").error(), (root / "none").string() + ": No such file or directory");
}

// One wallet key and the vault seed each take a turn, so both kinds of file are shown to stop the
// whole call.
TEST_F(DevnetKeysTest, ABadKeyFileFailsTheDevnetAndIsNotRewritten) {
  ASSERT_TRUE(ensure_devnet_keys(root).ok());
  for (const std::string& name : {std::string("bridge-relayer"), std::string("bridge-vault")}) {
    SCOPED_TRACE(name);
    const fs::path f = root / "keys" / (name + ".seed");
    const std::string kept = slurp(f);
    // The contents are still a good key here, so only the mode can cause the refusal. The checks
    // below show that the call leaves the mode at 0640 and doesn't tighten it itself.
    ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
    auto r = ensure_devnet_keys(root);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), f.string() + ": seed file is readable by group or others — chmod 600 it");
    EXPECT_EQ(slurp(f), kept);
    EXPECT_EQ(mode_of(f), 0640u);
    // A malformed file is refused, not replaced by a fresh key.
    put(f, "not a key", 0600);
    r = ensure_devnet_keys(root);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), f.string() + " must contain 64 hex characters");
    EXPECT_EQ(slurp(f), "not a key");
    // The good key goes back before the next name's turn; otherwise the next error could name this
    // file instead of the one under test.
    put(f, kept, 0600);
    EXPECT_TRUE(ensure_devnet_keys(root).ok());
  }
}

// A wallet key's name becomes its file under keys; other text comes back unchanged as a path. No
// keys are made in this test, so resolving doesn't depend on the file being there.
TEST_F(DevnetKeysTest, KeyNamesAndPaths) {
  EXPECT_EQ(resolve_key(root, "master"), root / "keys" / "master.seed");
  EXPECT_EQ(resolve_key(root, "usds-bridge-relayer"), root / "keys" / "usds-bridge-relayer.seed");
  EXPECT_EQ(resolve_key(root, "/x/master"), fs::path("/x/master"));
  EXPECT_EQ(resolve_key(root, "bridge-vault"), fs::path("bridge-vault"));  // the vault seed signs nothing
}

TEST_F(DevnetKeysTest, SignedTextVerifiesUnderLibsodium) {
  auto keys = ensure_devnet_keys(root);
  ASSERT_TRUE(keys.ok()) << keys.error();
  auto seed = load_key_file(resolve_key(root, "bridge-admin"));
  ASSERT_TRUE(seed.ok()) << seed.error();
  const std::string text = "ormek-rpc/v1|bridge_pause|true|nonce=1";
  const std::string sig = sign_text(*seed, text);
  // An Ed25519 signature is 64 bytes, hence 128 hex digits.
  EXPECT_EQ(sig.size(), 128u);
  EXPECT_EQ(sig.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(sodium_verifies(sig, vesk_core::as_bytes(text), keys->bridge_admin));
  // One more byte of text, or another wallet's key, must make the check fail; without these two
  // lines a helper that accepted everything would pass.
  EXPECT_FALSE(sodium_verifies(sig, vesk_core::as_bytes(text + "0"), keys->bridge_admin));
  EXPECT_FALSE(sodium_verifies(sig, vesk_core::as_bytes(text), keys->bridge_relayer));
  // The empty text and text with every byte value sign as bytes.
  std::string bytes;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop. The zero byte comes first, so code that treated the text as a C string would sign
  // nothing of it.
  for (int c = 0; c < 256; ++c) bytes.push_back(char(c));
  for (const std::string& t : {std::string(), bytes})
    EXPECT_TRUE(sodium_verifies(sign_text(*seed, t), vesk_core::as_bytes(t), keys->bridge_admin));
}

// A token deploy is encoded, signed as JSON text and read back with parse_signed, so the fields
// are compared and not the exact spelling of the output.
TEST_F(DevnetKeysTest, SignedTransactionIsTheIngestFormAndVerifiesUnderLibsodium) {
  auto keys = ensure_devnet_keys(root);
  ASSERT_TRUE(keys.ok()) << keys.error();
  auto seed = load_key_file(resolve_key(root, "master"));
  ASSERT_TRUE(seed.ok()) << seed.error();
  const auto wallet = unhex(keys->master_wallet);
  ormek_tx::TokenDeploy d;
  // The creator has to be the signing key's own wallet, or sign_tx_json refuses, as the second
  // half of the test shows.
  std::copy(wallet.begin(), wallet.end(), d.creator.begin());
  d.ticker = "DEVK";
  d.initial_supply = 1234;
  const ormek_tx::OrmekTx tx(d);
  const auto encoded = ormek_tx::OrmekTx::encode(tx);
  const std::string json(encoded.begin(), encoded.end());

  auto out = sign_tx_json(*seed, json);
  ASSERT_TRUE(out.ok()) << out.error();
  auto stx = ormek_tx::tx_json::parse_signed(vesk_core::as_bytes(*out));
  ASSERT_TRUE(stx.ok()) << stx.error().message;
  EXPECT_EQ(stx->tx, tx);
  EXPECT_EQ(stx->nonce, 0u);
  // Despite its name, from_pubkey holds the wallet id, the hash of the key; the key itself is in
  // pubkey. Swapping the two would break both lines.
  EXPECT_EQ(vesk_core::hex_encode(vesk_core::ByteSpan(stx->from_pubkey)), keys->master_wallet);
  EXPECT_EQ(vesk_core::hex_encode(vesk_core::ByteSpan(stx->pubkey)), keys->master_public);
  EXPECT_TRUE(ormek_tx::SignedTx::verify_signature(*stx).ok());
  // The signature is over the transaction id.
  const auto id = ormek_tx::OrmekTx::hash(tx);
  EXPECT_TRUE(sodium_verifies(vesk_core::hex_encode(vesk_core::ByteSpan(stx->sig)), vesk_core::ByteSpan(id),
                              keys->master_public));

  // A payer other than the key's wallet, a text that is no transaction: refused with why.
  ormek_tx::TokenDeploy other = d;
  // Flipping one bit gives a different wallet whatever key was drawn, so the refusal doesn't
  // depend on chance.
  other.creator[0] ^= 1;
  const auto enc2 = ormek_tx::OrmekTx::encode(ormek_tx::OrmekTx(other));
  auto refused = sign_tx_json(*seed, std::string(enc2.begin(), enc2.end()));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("would be refused"), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find(keys->master_wallet), std::string::npos) << refused.error();
  // The last text is the valid transaction with one character after it: reading must cover the
  // whole input, not stop at the closing brace.
  for (const std::string& bad : std::vector<std::string>{"", "{", "[1,2]", "{\"kind\":\"TokenDeploy\"}", json + "x"}) {
    auto r = sign_tx_json(*seed, bad);
    ASSERT_FALSE(r.ok()) << bad;
    // rfind from position 0 tests only the start of the message; what follows is the reader's own
    // reason and may vary.
    EXPECT_EQ(r.error().rfind("the transaction does not read: ", 0), 0u) << r.error();
  }
}

// Gives the first entry of that name. The "<unset>" mark keeps a name that is absent apart from
// one that is set to an empty value.
std::string env_of(const NodePlan& n, const std::string& key) {
  for (const auto& [k, v] : n.env)
    if (k == key) return v;
  return "<unset>";
}

TEST_F(DevnetKeysTest, EveryNodeGetsTheMasterNodeZeroTheBridges) {
  auto keys = ensure_devnet_keys(root);
  ASSERT_TRUE(keys.ok()) << keys.error();
  Options o;
  o.dir = root;
  o.extra_env = {{"ORMEK_PRODUCE_GRACE_MS", "1000"}};
  o.keys = *keys;
  auto p = plan(o, std::string(64, 'a'));
  ASSERT_TRUE(p.ok()) << p.error();
  // The node count isn't set above, so 3 is the default of Options.
  ASSERT_EQ(p->size(), 3u);
  const char* bridge[] = {"ORMEK_BRIDGE_ADMIN_WALLET", "ORMEK_BRIDGE_RELAYER_WALLET", "ORMEK_USDS_BRIDGE_ADMIN_WALLET",
                          "ORMEK_USDS_BRIDGE_RELAYER_WALLET", "ORMEK_BRIDGE_VAULT_SEED", "ORMEK_BRIDGE_VAULT_LEDGER"};
  // Same order as `bridge`, index for index. Nodes other than the producer must lack these names
  // altogether; an empty value would fail the comparison with "<unset>".
  const std::string want[] = {keys->bridge_admin, keys->bridge_relayer, keys->usds_bridge_admin,
                              keys->usds_bridge_relayer, keys->vault_seed.string(),
                              (root / "node-0" / "bridge-vault-notes.jsonl").string()};
  for (const auto& n : *p) {
    SCOPED_TRACE(n.index);
    EXPECT_EQ(env_of(n, "ORMEK_DEVNET_MASTER_WALLET"), keys->master_wallet);
    for (size_t k = 0; k < std::size(bridge); ++k)
      EXPECT_EQ(env_of(n, bridge[k]), n.producer ? want[k] : "<unset>") << bridge[k];
    EXPECT_EQ(n.env.back(), (std::pair<std::string, std::string>{"ORMEK_PRODUCE_GRACE_MS", "1000"}));
  }
  // Node 0 is the producer, which would have both settings if keys were given, so their absence
  // there shows that the plan makes up no wallets.
  o.keys.reset();
  auto bare = plan(o, std::string(64, 'a'));
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_EQ(env_of((*bare)[0], "ORMEK_DEVNET_MASTER_WALLET"), "<unset>");
  EXPECT_EQ(env_of((*bare)[0], "ORMEK_BRIDGE_ADMIN_WALLET"), "<unset>");
}

}  // namespace
}  // namespace ormek_devnet
