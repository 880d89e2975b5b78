/*
 * Exercises the life of a block producer's keys: creating them on disk, reading them from the
 * environment, signing headers with them, and judging those headers on apply. Two pieces of
 * process-wide state run through it, the environment variables and the keys that ensure_own_keys
 * keeps in memory, and the fixture clears both around every test. The configured_* calls read that
 * state, maybe_sign and maybe_sign_hybrid use it to fill in a header, and check_producer_on_apply
 * weighs the result against a ProducerPins list. Expected refusals are mostly compared as exact
 * text, so rewording an error message means editing the matching string here.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ormek_finality/producer_signing.hpp"
#include "vesk_core/atomic_file.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/sqisign.hpp"
#include "../../../vesk/vesk-sqisign/tests/standin_fixture.hpp"

namespace ormek_finality::producer_signing {
namespace {

namespace fs = std::filesystem;
namespace ed = vesk_sqisign::ed25519;
using ormek_header::SigScheme;

// Cleared before and after each test. A test that sets a variable absent from this list would leak
// it into the tests that follow in the same process.
const char* kVars[] = {"ORMEK_PRODUCER_SIGNING_SEED_FILE", "ORMEK_PRODUCER_SIGNING_SEED_HEX",
                       "ORMEK_PRODUCER_SQISIGN_SK_HEX", "ORMEK_PRODUCER_SQISIGN_PK_HEX", "ORMEK_PRODUCER",
                       "ORMEK_PRODUCER_NEW_KEYS", "ORMEK_TRUSTED_PRODUCER_ID_HEX"};

// Gives each test a clean environment, no remembered keys and a directory path of its own.
class Producer : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) ::unsetenv(v);
    // Unsetting variables is not enough: ensure_own_keys can hand keys to the signer through
    // memory, and those would survive into the next test.
    forget_own_keys();
    // Process id plus test name keeps parallel runs apart. The path is only named here, not
    // created: ensure_own_keys makes it on demand, and tests that write files themselves call
    // create_directories first.
    dir_ = fs::temp_directory_path() / ("ormek-producer-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed earlier run with the same process id may have left files that would be taken for an
    // existing key set.
    fs::remove_all(dir_);
  }
  void TearDown() override {
    forget_own_keys();
    fs::remove_all(dir_);
    for (const char* v : kVars) ::unsetenv(v);
  }
  // An unreadable file yields "<missing>", which is not hex, so a comparison with key text fails
  // visibly instead of matching an empty string.
  std::string read(const char* name) {
    auto b = vesk_core::read_file(dir_ / name);
    return b.ok() ? std::string(b->begin(), b->end()) : std::string("<missing>");
  }
  fs::path dir_;
};

// Builds an unsigned header. sig_scheme keeps its default, which the gate reports as SqiSign5,
// until one of the signers changes it.
ormek_header::OrmekBlockHeaderV0 header_at(uint64_t height, const Hash32& producer) {
  ormek_header::OrmekBlockHeaderV0 h;
  h.network_id = ormek_header::kNetworkG3;
  h.height = height;
  h.parent_hash.fill(3);
  h.nonce_sqisign.bytes.assign(292, 5);
  // Computed from the parent hash and the nonce, so both must be filled in before this line.
  h.vdf_input = ormek_header::vdf_input_from(h.parent_hash, h.nonce_sqisign.bytes);
  h.shielded_pool_root = Hash32{};
  h.producer = producer;
  h.producer_sig.bytes.assign(292, 0);
  return h;
}

// First call creates the set, second call finds it and must return the same identity with the
// files unchanged.
TEST_F(Producer, OwnKeysMadeOnceAndKept) {
  auto first = ensure_own_keys(dir_);
  ASSERT_TRUE(first.ok()) << first.error();
  // Two layers: the outer result says whether the call failed, the inner optional is empty when
  // keys are already configured and no files are used.
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE((*first)->created);
  EXPECT_FALSE((*first)->exported);
  for (const char* f : {SEED_FILE, SQISIGN_SK_FILE}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / f).c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for anyone else. Only the two secret files are held to this.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  EXPECT_EQ(read(PRODUCER_ID_FILE), vesk_core::hex_encode((*first)->producer_id));
  // 258 hex digits are 129 bytes, with no trailing newline in the file.
  EXPECT_EQ(read(SQISIGN_PK_FILE).size(), 258u);
  const std::string seed = read(SEED_FILE), sk = read(SQISIGN_SK_FILE), pk = read(SQISIGN_PK_FILE);

  ::setenv("ORMEK_PRODUCER", " true ", 1);
  // The flag is accepted with blanks around it. It turns on exporting, which the first call, made
  // without it, did not do.
  auto second = ensure_own_keys(dir_);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE((*second)->created);
  EXPECT_TRUE((*second)->exported);
  EXPECT_EQ((*second)->producer_id, (*first)->producer_id);
  EXPECT_EQ(read(SEED_FILE), seed);
  EXPECT_EQ(read(SQISIGN_SK_FILE), sk);
  EXPECT_EQ(read(SQISIGN_PK_FILE), pk);
  // The keys reach the signer in memory: nothing secret (nor where it lies) is left in the
  // environment for a child process to inherit.
  for (const char* v : {"ORMEK_PRODUCER_SQISIGN_SK_HEX", "ORMEK_PRODUCER_SQISIGN_PK_HEX",
                        "ORMEK_PRODUCER_SIGNING_SEED_FILE", "ORMEK_PRODUCER_SIGNING_SEED_HEX"})
    EXPECT_EQ(std::getenv(v), nullptr) << v;
  // Both SQIsign variables were just seen to be unset, so this pair can only come from what the
  // second call left in memory.
  auto sqi = configured_sqisign_keypair();
  ASSERT_TRUE(sqi);
  EXPECT_EQ(vesk_core::hex_encode(sqi->public_key), pk);
  EXPECT_EQ(vesk_core::hex_encode(sqi->secret_key.span()), sk);
  EXPECT_EQ(configured_hybrid_producer_wallet(), (*first)->producer_id);
  ASSERT_TRUE(configured_signing_key());
  // With keys in the environment, the files are not ours to touch.
  auto managed = ensure_own_keys(dir_ / "other");
  // The keys held in memory count as configured, so the call succeeds with an empty optional and
  // does not even create the directory.
  ASSERT_TRUE(managed.ok());
  EXPECT_FALSE(managed->has_value());
  EXPECT_FALSE(fs::exists(dir_ / "other"));
}

// Takes away one key file at a time and expects an error naming it, then asks for a new identity
// explicitly.
TEST_F(Producer, IncompleteSetIsAnErrorUnlessANewIdentityIsAskedFor) {
  ASSERT_TRUE(ensure_own_keys(dir_).ok());
  const std::string id = read(PRODUCER_ID_FILE);
  for (const char* missing : {SQISIGN_PK_FILE, SEED_FILE, SQISIGN_SK_FILE}) {
    // The copy is renamed back at the end of each round, so the next round starts from a full set
    // and copy_file, which refuses an existing target, finds the name free.
    fs::path saved = dir_ / "saved";
    fs::copy_file(dir_ / missing, saved);
    fs::remove(dir_ / missing);
    auto r = ensure_own_keys(dir_);
    ASSERT_FALSE(r.ok()) << missing;
    EXPECT_NE(r.error().find(std::string("incomplete (") + missing + " missing)"), std::string::npos) << r.error();
    // An unchanged id shows that the failed call did not quietly replace the identity.
    EXPECT_EQ(read(PRODUCER_ID_FILE), id);
    fs::rename(saved, dir_ / missing);
  }
  fs::remove(dir_ / SQISIGN_PK_FILE);
  ::setenv("ORMEK_PRODUCER_NEW_KEYS", "1", 1);
  auto fresh = ensure_own_keys(dir_);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_TRUE((*fresh)->created);
  EXPECT_NE(read(PRODUCER_ID_FILE), id);
  int moved = 0;
  // The public key was removed above, so three of the four files remain to be renamed.
  for (const auto& e : fs::directory_iterator(dir_)) moved += e.path().filename().string().find(".old-") != std::string::npos;
  EXPECT_EQ(moved, 3);  // seed, secret key and id moved aside, none deleted

  // The set is complete again and the test leaves ORMEK_PRODUCER_NEW_KEYS set, so a malformed seed
  // is reported even then, not replaced.
  std::ofstream(dir_ / SEED_FILE, std::ios::trunc) << "not hex";
  auto bad = ensure_own_keys(dir_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "producer-signing.seed in " + dir_.string() + " is not a key");
}

// Keys an earlier build's stand-in signer wrote: refused by name with the way out, the
// files left as they are.
TEST_F(Producer, StandinKeySetIsRefusedByName) {
  fs::create_directories(dir_);
  // Seed and id are well-formed 64-digit hex, so the refusal has to come from the SQIsign key.
  const std::pair<const char*, std::string> files[] = {
      {SEED_FILE, std::string(64, '1')},
      {SQISIGN_SK_FILE, vesk_sqisign::testing::kStandinSk},
      {SQISIGN_PK_FILE, vesk_sqisign::testing::kStandinPk},
      {PRODUCER_ID_FILE, std::string(64, '2')}};
  // The temporary stream closes at the end of the statement, so the text is on file before
  // ensure_own_keys reads it.
  for (const auto& [name, text] : files) std::ofstream(dir_ / name) << text;
  auto r = ensure_own_keys(dir_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "producer-sqisign.pk in " + dir_.string() +
                           " is a key of an earlier build's stand-in signer, not SQIsign \u2014 remove "
                           "producer-signing.seed, producer-sqisign.sk, producer-sqisign.pk and producer-id there to "
                           "make a new block-making identity");
  for (const auto& [name, text] : files) EXPECT_EQ(read(name), text) << name;
}

TEST_F(Producer, ConfiguredKeysFollowTheTextRules) {
  const std::string hex(64, 'a');
  struct Case {
    std::string text;
    bool ok;
  };
  // Surrounding blanks are trimmed; 63 and 65 digits are refused. The accented case is 62 digits
  // plus a two-byte character, 64 bytes in all, so a length check alone would let it through.
  const Case cases[] = {{hex, true},         {"  " + hex + "\n", true}, {hex.substr(1), false},
                        {hex + "a", false},  {hex.substr(2) + "\xC3\xA9", false}, {"", false}};
  for (const auto& c : cases) {
    ::setenv("ORMEK_PRODUCER_SIGNING_SEED_HEX", c.text.c_str(), 1);
    EXPECT_EQ(configured_signing_key().has_value(), c.ok) << c.text;
  }
  ::setenv("ORMEK_PRODUCER_SIGNING_SEED_HEX", hex.c_str(), 1);
  ::setenv("ORMEK_PRODUCER_SIGNING_SEED_FILE", (dir_ / "absent").c_str(), 1);
  EXPECT_TRUE(configured_signing_key());  // unreadable file: the hex value is used
  ::setenv("ORMEK_PRODUCER_SIGNING_SEED_FILE", "/dev/zero", 1);
  EXPECT_TRUE(configured_signing_key());  // nor is a device that never ends read for ever
  fs::create_directories(dir_);
  std::ofstream(dir_ / "bad-seed") << "zz";
  ::setenv("ORMEK_PRODUCER_SIGNING_SEED_FILE", (dir_ / "bad-seed").c_str(), 1);
  EXPECT_FALSE(configured_signing_key());  // a malformed file does not fall back
  ::unsetenv("ORMEK_PRODUCER_SIGNING_SEED_FILE");

  ::setenv("ORMEK_PRODUCER_SQISIGN_SK_HEX", "00", 1);
  ::setenv("ORMEK_PRODUCER_SQISIGN_PK_HEX", std::string(256, 'b').c_str(), 1);
  // 256 digits are 128 bytes, one short of a public key. That length is what denies the wallet:
  // the fallback test below uses the same "00" secret key and still gets one.
  EXPECT_FALSE(configured_sqisign_keypair());
  EXPECT_FALSE(configured_hybrid_producer_wallet());

  auto key = configured_signing_key();
  std::string upper = vesk_core::hex_encode(key->public_key);
  for (auto& c : upper) c = char(std::toupper(c));
  // Upper-case hex is accepted because the decoded bytes are compared, not the text.
  EXPECT_EQ(*reconcile_producer_wallet(upper), key->public_key);
  EXPECT_EQ(*reconcile_producer_wallet(std::nullopt), key->public_key);
  EXPECT_EQ(reconcile_producer_wallet(std::string("xyz")).error(), "ORMEK_PRODUCER_WALLET is not valid 64-hex: \"xyz\"");
  auto other = reconcile_producer_wallet(std::string(64, '1'));
  ASSERT_FALSE(other.ok());
  // rfind with position 0 returning 0 is a prefix test; the message goes on with the derived
  // wallet, which is not spelled out here.
  EXPECT_EQ(other.error().rfind("ORMEK_PRODUCER_WALLET (" + std::string(64, '1') +
                                    ") does not match the wallet derived from ORMEK_PRODUCER_SIGNING_SEED_HEX (",
                                0),
            0u);
}

TEST_F(Producer, PinsParse) {
  const std::string a(64, 'a'), b(64, 'B');
  // Blank entries are skipped, blanks around ids and heights are ignored, and a leading plus is
  // allowed. Without "@" a pin holds from height 0.
  auto pins = parse_pins(" " + a + " , ," + b + " @ +100 ");
  ASSERT_TRUE(pins.ok());
  ASSERT_EQ(pins->size(), 2u);
  EXPECT_EQ((*pins)[0].from_height, 0u);
  EXPECT_EQ((*pins)[1].from_height, 100u);
  EXPECT_EQ((*pins)[1].id[0], 0xBB);
  // 18446744073709551616 is 2^64, one more than a uint64_t holds. Each bad entry follows a good
  // one, so an empty result shows that one bad entry voids the whole list.
  for (std::string bad : {a + "@", a + "@-1", a + "@18446744073709551616", a.substr(1), a + "@1x"})
    EXPECT_TRUE(parse_trusted_producer_ids(b + "," + bad).empty()) << bad;
  ::setenv("ORMEK_TRUSTED_PRODUCER_ID_HEX", (a + ",nope").c_str(), 1);
  auto env = ProducerPins::from_env();
  ASSERT_FALSE(env.ok());
  EXPECT_NE(env.error().find("\"nope\""), std::string::npos);
}

TEST_F(Producer, SigningAndTheGate) {
  ::setenv("ORMEK_PRODUCER_SIGNING_SEED_HEX", std::string(64, '7').c_str(), 1);
  auto key = configured_signing_key();
  ASSERT_TRUE(key);
  auto sqi = vesk_sqisign::keygen_from_seed(vesk_sqisign::Seed{9});
  ::setenv("ORMEK_PRODUCER_SQISIGN_SK_HEX", vesk_core::hex_encode(sqi.secret_key.span()).c_str(), 1);
  ::setenv("ORMEK_PRODUCER_SQISIGN_PK_HEX", vesk_core::hex_encode(sqi.public_key).c_str(), 1);
  const Hash32 hybrid_id = *configured_hybrid_producer_wallet();
  EXPECT_EQ(hybrid_id, hybrid_producer_id(sqi.public_key, key->public_key));

  // An id belonging to neither key: both signers must leave such a header exactly as it was.
  Hash32 stranger;
  stranger.fill(0x44);
  auto untouched = header_at(5, stranger);
  auto before = untouched;
  maybe_sign(untouched);
  maybe_sign_hybrid(untouched);
  EXPECT_EQ(untouched, before);

  auto hot = header_at(101, key->public_key);
  maybe_sign(hot);
  EXPECT_EQ(hot.sig_scheme, SigScheme::Ed25519Hot);
  // The optional carries the error, so no value means the signature verified.
  EXPECT_FALSE(hot.verify_producer_sig().has_value());
  auto hybrid = header_at(200, hybrid_id);
  maybe_sign_hybrid(hybrid);
  ASSERT_EQ(hybrid.sig_scheme, SigScheme::HybridSqiEd25519);

  auto genesis = header_at(0, Hash32{});
  const Hash32 genesis_hash = genesis.hash();
  // The hot pin starts at 101, the very height of the hot header, so accepting it shows that the
  // starting height is included.
  ProducerPins pins({Pin{key->public_key, 101}, Pin{hybrid_id, 100}});
  auto gate = [&](const ormek_header::OrmekBlockHeaderV0& h, const ProducerPins& p) {
    auto r = check_producer_on_apply(h, p, genesis_hash);
    return r.ok() ? std::string("ok") : r.error();
  };
  // Takes the header by value, so the signed originals stay intact while each case alters a copy.
  auto with = [](auto h, auto f) {
    f(h);
    return h;
  };
  auto unsigned_at_1 = header_at(1, Hash32{});
  auto dilithium = with(hot, [](auto& h) { h.sig_scheme = SigScheme::Dilithium5; });
  auto scheme_changed = with(hot, [](auto& h) { h.sig_scheme = SigScheme::HybridSqiEd25519; });
  // The old signature no longer fits height 100, yet the expected error is about the pin: the pin
  // is judged before the signature.
  auto early = with(hot, [](auto& h) { h.height = 100; });
  auto hybrid_early = with(hybrid, [](auto& h) { h.height = 99; });
  // This producer is pinned from 101 and the header is at 200, so the pin passes and the mismatch
  // with the embedded keys is what refuses it.
  auto foreign = with(hybrid, [&](auto& h) { h.producer = key->public_key; });
  struct Case {
    const char* name;
    ormek_header::OrmekBlockHeaderV0 header;
    std::string want;
  };
  const Case cases[] = {
      {"genesis", genesis, "ok"},
      {"other block at 0", with(genesis, [](auto& h) { h.timestamp_ms = 1; }),
       "a block at height 0 must be the genesis block"},
      {"hot, pinned", hot, "ok"},
      {"hot, before its pin", early, "producer " + vesk_core::hex_encode(key->public_key) + " is not pinned at height 100"},
      {"hot, unpinned", with(hot, [&](auto& h) { h.producer = stranger; }),
       "producer " + vesk_core::hex_encode(stranger) + " is not pinned at height 101"},
      {"292 zero bytes at height 1", unsigned_at_1, "unverifiable producer scheme SqiSign5"},
      {"Dilithium5", dilithium, "unverifiable producer scheme Dilithium5"},
      {"hybrid, pinned", hybrid, "ok"},
      {"hybrid below its pin", hybrid_early, "header.producer is not a pinned trusted producer id at height 99"},
      {"bundle keys not hashing to producer", foreign, "bundle's embedded pubkeys do not hash to header.producer"},
  };
  for (const auto& c : cases) EXPECT_EQ(gate(c.header, pins), c.want) << c.name;
  EXPECT_NE(gate(scheme_changed, pins), "ok");
  EXPECT_NE(gate(with(hot, [](auto& h) { h.height = 102; }), pins), "ok");  // signature covers the height
  EXPECT_EQ(gate(hybrid, ProducerPins{}),
            "ORMEK_TRUSTED_PRODUCER_ID_HEX not configured (or malformed) \u2014 no hybrid block can be trusted");
  auto foreign_pinned = ProducerPins({Pin{key->public_key, 0}});
  EXPECT_EQ(gate(foreign, foreign_pinned), "bundle's embedded pubkeys do not hash to header.producer");
}

TEST_F(Producer, FailedHybridSigningFallsBackToTheHotKey) {
  ::setenv("ORMEK_PRODUCER_SIGNING_SEED_HEX", std::string(64, '7').c_str(), 1);
  auto key = configured_signing_key();
  // A public key of the right size with a secret key the signer refuses.
  ::setenv("ORMEK_PRODUCER_SQISIGN_SK_HEX", "00", 1);
  ::setenv("ORMEK_PRODUCER_SQISIGN_PK_HEX",
           vesk_core::hex_encode(vesk_sqisign::keygen_from_seed(vesk_sqisign::Seed{1}).public_key).c_str(), 1);
  // The hybrid id needs only the two public keys, so it is available even though the secret key is
  // unusable.
  auto h = header_at(128, *configured_hybrid_producer_wallet());
  // On failure the producer is rewritten to the hot key's id. Without that, the maybe_sign call
  // below would see a foreign id and leave the header unsigned, so the hybrid signer has to run
  // first.
  maybe_sign_hybrid(h);
  EXPECT_EQ(h.producer, key->public_key);
  maybe_sign(h);
  EXPECT_EQ(h.sig_scheme, SigScheme::Ed25519Hot);
  EXPECT_FALSE(h.verify_producer_sig().has_value());
}

}  // namespace
}  // namespace ormek_finality::producer_signing
