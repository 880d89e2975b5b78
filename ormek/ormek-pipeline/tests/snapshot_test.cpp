/*
 * Checks how a chain tip becomes a signed snapshot on disk and comes back. Most tests take the
 * same path: seeded blocks become a tip, capture turns the tip into a snapshot, save_state writes
 * it beside its key pair, and load_state reads it back or refuses it. The file holds a 32-byte
 * BLAKE3 digest of the body, the signature and the public key, each after a two-byte length, and
 * then the body. The tests damage, swap or remove these files in temporary directories and expect
 * diagnose_state to name the failed check. The last tests cover the choice of directory and the
 * two commands.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ormek_chain_log/chain_log.hpp"
#include "ormek_pipeline/snapshot.hpp"
#include "ormek_pipeline/snapshot_cli.hpp"
#include "chain_log_support.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/sqisign.hpp"
#include "../../../vesk/vesk-sqisign/tests/standin_fixture.hpp"

using namespace ormek_pipeline;
using namespace ormek_chain_log::testing;
using namespace ormek_pipeline::snapshot;
using vesk_core::Bytes;

namespace {

// Applies n seeded blocks starting at height first, so tip_of(5, 4) holds heights 5 to 8 and
// tip_of(10, 3) holds 10 to 12. The expected heights and window sizes in the tests follow from
// these two arguments.
ormek_pipeline::block::ChainTip tip_of(uint64_t first, size_t n) {
  ormek_pipeline::block::ChainTip tip;
  for (auto& b : seeded_chain(first, n)) {
    // The hash is taken before the call because the block is moved into the tip; hashing inside
    // the argument list could read a block that is already moved from.
    auto h = b.hash();
    tip.push_applied(std::move(b), h);
  }
  return tip;
}

// A signed snapshot file around any body, with the given key pair.
Bytes signed_file(const Bytes& body, const vesk_sqisign::SqiKeyPair& kp) {
  // The signature covers the digest and not the body itself, so a changed body already fails the
  // digest comparison, before any question of who signed it.
  auto digest = vesk_blake3::hash(body);
  auto sig = *vesk_sqisign::sign(digest, kp.secret_key.span(), kp.public_key);
  Bytes f(digest.begin(), digest.end());
  // Both lengths are written high byte first. A 292-byte signature gives 0x01 0x24 and a 129-byte
  // public key gives 0x00 0x81, so the body starts at 32 + 2 + 292 + 2 + 129 = 457, the offset the
  // tests use.
  f.push_back(uint8_t(sig.size() >> 8));
  f.push_back(uint8_t(sig.size()));
  f.insert(f.end(), sig.begin(), sig.end());
  f.push_back(uint8_t(kp.public_key.size() >> 8));
  f.push_back(uint8_t(kp.public_key.size()));
  f.insert(f.end(), kp.public_key.begin(), kp.public_key.end());
  f.insert(f.end(), body.begin(), body.end());
  return f;
}
// A failed ASSERT_TRUE returns from this helper alone: the test is marked as failed, but the
// calling test goes on with its next statement.
void put(const fs::path& p, const Bytes& b) { ASSERT_TRUE(vesk_core::write_file_atomic(p, vesk_core::ByteSpan(b)).ok()); }
// The result is dereferenced directly, so callers must name a file that exists and can be read.
Bytes get(const fs::path& p) { return *vesk_core::read_file(p); }

// Runs f against a temporary stream and returns what it wrote, which lets the command tests check
// their printed text. Calls can be nested to catch two streams of one command at once.
std::string capture_file(const std::function<void(std::FILE*)>& f) {
  std::FILE* t = std::tmpfile();
  f(t);
  std::fflush(t);
  // A stream that was written must be repositioned or flushed before it is read; rewinding also
  // moves back to the start, without which the loop would find nothing.
  std::rewind(t);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, t)) > 0) s.append(buf, n);
  std::fclose(t);
  return s;
}

}  // namespace

TEST(Snapshot, SaveCreatesKeysOnceAndRoundTrips) {
  TempDir d("snapsave");
  // Neither level of this path exists yet, so the save has to create both, and the mode check
  // further down looks at both.
  const fs::path dir = d / "a" / "dezuro";
  auto tip = tip_of(5, 4);
  auto snap = capture(tip);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->snapshot_height, 8u);
  EXPECT_EQ(snap->base_height, 5u);
  // On success the result is the length of the snapshot file, not the length of the body or of the
  // key files.
  auto len = save_state(*snap, dir);
  ASSERT_TRUE(len.ok()) << len.error().message;
  EXPECT_EQ(*len, fs::file_size(dir / kFileName));
  EXPECT_EQ(fs::file_size(dir / kSecretKeyName), 705u);
  EXPECT_EQ(fs::file_size(dir / kPublicKeyName), 129u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / kSecretKeyName).c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const fs::path& made : {d / "a", dir}) {  // directories holding keys: owner only
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  Bytes file = get(dir / kFileName);
  // 0x95 is the MessagePack head of an array with five elements, and the 0x02 after it is the
  // version as a one-byte integer. Finding them at 457 and 458 pins the lengths of everything in
  // front of the body.
  EXPECT_EQ(file[457], 0x95);  // positional body: [version, H, base, blocks, state]
  EXPECT_EQ(file[458], 0x02);
  // The equality also shows that nothing follows the body.
  EXPECT_EQ(file.size(), encode_body(*snap).size() + 457);
  const Bytes sk = get(dir / kSecretKeyName);
  ASSERT_TRUE(save_state(*snap, dir).ok());
  // The second save must reuse the secret key it finds. A new key would change these bytes.
  EXPECT_EQ(get(dir / kSecretKeyName), sk);
  auto loaded = load_state(dir);
  ASSERT_TRUE(loaded);
  // The blocks are compared here because restore takes the loaded snapshot by move a few lines
  // below.
  EXPECT_EQ(loaded->blocks, snap->blocks);
  EXPECT_EQ(diagnose_state(dir), "no check fails (it loads)");
  auto back = restore(std::move(*loaded));
  EXPECT_EQ(back.base_height, 5u);
  EXPECT_EQ(back.tip_hash, tip.tip_hash);
  EXPECT_EQ(back.tip_height(), 8u);
  // A tip without blocks has no window to describe, so capture gives no snapshot instead of an
  // empty one.
  EXPECT_FALSE(capture(ormek_pipeline::block::ChainTip{}).has_value());
}

TEST(Snapshot, SecretKeyIsNeverReplaced) {
  TempDir d("snapkeys");
  auto snap = *capture(tip_of(0, 2));
  ASSERT_TRUE(save_state(snap, d.path).ok());
  const Bytes sk = get(d / kSecretKeyName);
  const Bytes pk = get(d / kPublicKeyName);
  // A pair torn by a crash between its two files: the public key is rebuilt from the secret
  // key (which ends with it), the save goes on with the same key.
  for (bool absent : {false, true}) {
    // The first pass leaves an empty public key file and the second leaves none; both must count
    // as a missing key and lead to the same rebuild.
    if (absent) fs::remove(d / kPublicKeyName);
    else put(d / kPublicKeyName, {});
    auto torn = save_state(snap, d.path);
    ASSERT_TRUE(torn.ok()) << torn.error().message;
    EXPECT_EQ(get(d / kPublicKeyName), pk);
    EXPECT_EQ(get(d / kSecretKeyName), sk);
    // Loading proves more than the byte comparison: the rebuilt public key also matches the
    // signature of the snapshot just saved.
    ASSERT_TRUE(load_state(d.path));
  }
  // A lone public key (a crash before the secret key of a fresh pair): a new pair.
  fs::remove(d / kSecretKeyName);
  ASSERT_TRUE(save_state(snap, d.path).ok());
  EXPECT_EQ(fs::file_size(d / kSecretKeyName), 705u);
  // With the secret key gone the old public key has no use, so a different one must take its
  // place.
  EXPECT_NE(get(d / kPublicKeyName), pk);
  const Bytes sk2 = get(d / kSecretKeyName);
  // Kept to show that the failing saves below leave the last good snapshot as it was.
  const Bytes bin = get(d / kFileName);
  // A secret key that is not a whole key cannot give its public key: refused, kept.
  put(d / kSecretKeyName, Bytes(40, 2));
  // The public key is emptied so that the save has to derive it from the 40 bytes, which are too
  // few to hold a 129-byte public key at their end.
  put(d / kPublicKeyName, {});
  auto r = save_state(snap, d.path);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("refusing to replace the snapshot signing key"), std::string::npos);
  EXPECT_EQ(get(d / kSecretKeyName), Bytes(40, 2));
  EXPECT_EQ(get(d / kFileName), bin);
  (void)sk2;
  // Non-empty keys of the wrong length: every save fails in the signer.
  put(d / kPublicKeyName, Bytes(12, 1));
  // With both files non-empty there is no rebuild to attempt, so the wrong lengths surface in the
  // signing step. The prefix of the message tells this failure from the refusal above.
  put(d / kSecretKeyName, Bytes(40, 2));
  auto w = save_state(snap, d.path);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message.rfind("sqisign sign: ", 0), 0u) << w.error().message;
  EXPECT_EQ(get(d / kFileName), bin);
}

// A secret key that is there but cannot be read (a directory in its place, which refuses
// root too) fails the save by name and leaves the pinned public key, so the snapshots the
// key signs load again once it can be read.
TEST(Snapshot, UnreadableSecretKeyKeepsThePinnedKey) {
  TempDir d("snapunread");
  auto snap = *capture(tip_of(0, 2));
  ASSERT_TRUE(save_state(snap, d.path).ok());
  const Bytes pk = get(d / kPublicKeyName);
  const Bytes bin = get(d / kFileName);
  // The real key is moved aside and not deleted, so the end of the test can put the same key back.
  fs::rename(d / kSecretKeyName, d / "kept.sk");
  fs::create_directory(d / kSecretKeyName);
  auto r = save_state(snap, d.path);
  ASSERT_FALSE(r.ok());
  // The message must contain the full path, so that an operator knows which file to look at.
  EXPECT_NE(r.error().message.find((d / kSecretKeyName).string()), std::string::npos) << r.error().message;
  EXPECT_EQ(get(d / kPublicKeyName), pk);
  EXPECT_EQ(get(d / kFileName), bin);
  // fs::remove deletes a directory only when it is empty, so this step also relies on the failed
  // save having put nothing inside.
  fs::remove(d / kSecretKeyName);
  fs::rename(d / "kept.sk", d / kSecretKeyName);
  ASSERT_TRUE(save_state(snap, d.path).ok());
  EXPECT_TRUE(load_state(d.path));
}

// Files an earlier build's stand-in signer wrote: a snapshot it signed does not load and
// says what to remove; its keys sign no new snapshot, and nothing is replaced.
TEST(Snapshot, StandinFilesAreRefusedByName) {
  TempDir d("snapstandin");
  const Bytes pk = *vesk_core::hex_decode(vesk_sqisign::testing::kStandinPk);
  const Bytes sk = *vesk_core::hex_decode(vesk_sqisign::testing::kStandinSk);
  const Bytes sig = *vesk_core::hex_decode(vesk_sqisign::testing::kStandinSig);
  auto snap = *capture(tip_of(0, 2));
  const Bytes body = encode_body(snap);
  const auto digest = vesk_blake3::hash(body);
  // The frame is built by hand because the signature comes from the fixture, while signed_file
  // would make a fresh one. The digest does match the body, so the checksum is not what refuses
  // this file.
  Bytes file(digest.begin(), digest.end());
  file.push_back(uint8_t(sig.size() >> 8));
  file.push_back(uint8_t(sig.size()));
  file.insert(file.end(), sig.begin(), sig.end());
  file.push_back(uint8_t(pk.size() >> 8));
  file.push_back(uint8_t(pk.size()));
  file.insert(file.end(), pk.begin(), pk.end());
  file.insert(file.end(), body.begin(), body.end());
  put(d / kFileName, file);
  put(d / kPublicKeyName, pk);
  put(d / kSecretKeyName, sk);
  EXPECT_FALSE(load_state(d.path));
  EXPECT_EQ(diagnose_state(d.path),
            "signed by an earlier build's stand-in signer, not SQIsign: remove state-snapshot.bin (the state is rebuilt "
            "by replay) and the key files snapshot-sqisign.sk and snapshot-sqisign.pk (a new key is made at the next "
            "save)");
  auto w = save_state(snap, d.path);
  ASSERT_FALSE(w.ok());
  // The whole message is compared, so its wording and both paths are part of what this test fixes.
  EXPECT_EQ(w.error().message, (d / kSecretKeyName).string() +
                                   " is a key of an earlier build's stand-in signer, not SQIsign \xE2\x80\x94 remove "
                                   "it and " +
                                   (d / kPublicKeyName).string() + " to make a new snapshot signing key");
  // The refused save must leave both the snapshot and the secret key byte for byte as they were
  // put there.
  EXPECT_EQ(get(d / kFileName), file);
  EXPECT_EQ(get(d / kSecretKeyName), sk);
}

TEST(Snapshot, DamagedFilesTable) {
  TempDir d("snapdamage");
  auto snap = *capture(tip_of(10, 3));
  ASSERT_TRUE(save_state(snap, d.path).ok());
  const Bytes good = get(d / kFileName);
  const Bytes pk = get(d / kPublicKeyName);
  // A second, unrelated pair: what it signs verifies under the key inside the file but differs
  // from the pinned one.
  const auto other = vesk_sqisign::keygen();
  const Bytes body = encode_body(snap);
  // Encodes a copy of the good snapshot after f has changed one part of it. The copy keeps the
  // cases independent of each other.
  auto variant = [&](auto f) {
    StateSnapshot s = snap;
    f(s);
    return encode_body(s);
  };
  // The map form with the five names.
  Bytes map_body;
  {
    vesk_codec::Sink sink(map_body);
    // The writer stays positional, so the nested state and blocks have their usual form and only
    // the outer level becomes a map. Its keys come in reverse field order, so the reader has to go
    // by name and not by place.
    vesk_codec::MpWriter w(sink, vesk_codec::Form::Positional);
    w.map(5);
    w.str("state");
    vesk_codec::Nested::mp_write(w, snap.state);
    w.str("blocks");
    vesk_codec::List<vesk_codec::Nested>::mp_write(w, snap.blocks);
    w.str("base_height");
    w.uint(snap.base_height);
    w.str("snapshot_height");
    w.uint(snap.snapshot_height);
    w.str("version");
    w.uint(2);
  }
  // A changed body needs a valid digest and signature, or the earlier checks would refuse it
  // before the version, window or decoding is looked at.
  auto mine = [&](const Bytes& b) {
    // Re-signed with the pinned key: read it back from the key files.
    vesk_sqisign::SqiKeyPair kp{vesk_sqisign::SecretBytes(get(d / kSecretKeyName)), pk};
    return signed_file(b, kp);
  };
  Bytes flipped = good;
  // The third byte from the end lies in the body, so the digest stored at the front no longer
  // matches.
  flipped[good.size() - 3] ^= 0x01;
  // One row per kind of damage. pinned says whether the right public key file is in place, and
  // diagnosis is the start of the expected text, so the decode error may end in any detail. The
  // cuts follow the layout: 35 bytes is one short of a digest and two lengths, byte 100 lies in
  // the signature (34 to 325) and byte 400 in the key (328 to 456). A window fits when H - base +
  // 1 equals the block count: 12 - 10 + 1 = 3 fits, while base 11 would need two blocks.
  struct Case {
    const char* name;
    Bytes file;
    bool pinned;
    bool loads;
    std::string diagnosis;
  } cases[] = {
      {"35 bytes", Bytes(good.begin(), good.begin() + 35), true, false, "too short: 35 bytes"},
      {"cut in signature", Bytes(good.begin(), good.begin() + 100), true, false,
       "truncated inside the signature (100 bytes, signature 292)"},
      {"cut in key", Bytes(good.begin(), good.begin() + 400), true, false, "truncated inside the signer key (400 bytes)"},
      {"flipped body byte", flipped, true, false,
       "checksum mismatch (" + std::to_string(good.size() - 457) + " payload bytes \xE2\x80\x94 torn or damaged)"},
      {"other signer, pinned differs", signed_file(body, other), true, false,
       "signer key mismatch: snapshot-sqisign.pk is not the key this snapshot was signed with"},
      {"other signer, no pinned key", signed_file(body, other), false, false,
       "the signer key file snapshot-sqisign.pk is missing or empty"},
      {"good, no pinned key", good, false, false, "the signer key file snapshot-sqisign.pk is missing or empty"},
      {"version 1", mine(variant([](StateSnapshot& s) { s.version = 1; })), true, false, "version 1 (this build reads 2)"},
      {"first height is not base", mine(variant([](StateSnapshot& s) { s.base_height = 11; })), true, false,
       "window inconsistent (H=12, base 11, 3 blocks)"},
      {"base above height", mine(variant([](StateSnapshot& s) { s.base_height = 13; })), true, false,
       "window inconsistent (H=12, base 13, 3 blocks)"},
      {"count differs", mine(variant([](StateSnapshot& s) { s.blocks.erase(s.blocks.begin() + 1); })), true, false,
       "window inconsistent (H=12, base 10, 2 blocks)"},
      {"empty window", mine(variant([](StateSnapshot& s) { s.blocks.clear(); })), true, false,
       "window inconsistent (H=12, base 10, 0 blocks)"},
      {"map body", mine(map_body), true, true, "no check fails (it loads)"},
      {"body not msgpack", mine(Bytes{0xc1}), true, false, "decode error: "},
  };
  for (auto& c : cases) {
    put(d / kFileName, c.file);
    // The key file is set anew for each row because an earlier row may have removed it.
    if (c.pinned) put(d / kPublicKeyName, pk);
    else fs::remove(d / kPublicKeyName);
    EXPECT_EQ(load_state(d.path).has_value(), c.loads) << c.name;
    // Finding the text at position 0 makes this a test for a prefix.
    EXPECT_EQ(diagnose_state(d.path).rfind(c.diagnosis, 0), 0u) << c.name << ": " << diagnose_state(d.path);
  }
  fs::remove(d / kFileName);
  EXPECT_EQ(diagnose_state(d.path), "missing: no state-snapshot.bin");
}

TEST(Snapshot, DirectoryFromEnvironment) {
  {
    ScopedEnv e("ORMEK_SNAPSHOT_DIR", "/tmp/some/where");
    // The configured directory is a parent: snapshot_dir appends its own last component.
    EXPECT_EQ(snapshot_dir(), fs::path("/tmp/some/where/dezuro"));
  }
  {
    ScopedEnv e("ORMEK_SNAPSHOT_DIR", "");
    // An empty variable still counts as set. It gives a relative path and does not fall back to
    // HOME.
    EXPECT_EQ(snapshot_dir(), fs::path("dezuro"));
  }
  // Unset or not UTF-8: the tree of the network configuration's data directory.
  struct HomeCase {
    const char* snapshot_dir;
    const char* home;
    fs::path want;
  };
  // The bytes 0xff and 0xfe never occur in UTF-8, so such a value is treated like an unset one.
  // HOME counts only when it is a valid absolute path; the four other forms lead to /var/lib.
  const HomeCase cases[] = {
      {"/tmp/\xff\xfe", "/home/op", "/home/op/ormek-data/snap/dezuro"},
      {nullptr, "/home/op", "/home/op/ormek-data/snap/dezuro"},
      {nullptr, nullptr, "/var/lib/ormek-data/snap/dezuro"},
      {nullptr, "/home/\xff", "/var/lib/ormek-data/snap/dezuro"},
      {nullptr, "relative/home", "/var/lib/ormek-data/snap/dezuro"},
      {nullptr, "", "/var/lib/ormek-data/snap/dezuro"},
  };
  for (const auto& c : cases) {
    ScopedEnv s("ORMEK_SNAPSHOT_DIR", c.snapshot_dir);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(snapshot_dir(), c.want) << (c.home ? c.home : "(unset)");
  }
}

TEST(SnapshotCommands, InfoAndCreate) {
  TempDir d("snapcli");
  // A missing snapshot is a normal answer for the info command, so it still exits with 0.
  std::string info = capture_file([&](std::FILE* f) { EXPECT_EQ(ormek_pipeline::snapshot_cli::run_snapshot_info(d.path, f), 0); });
  EXPECT_EQ(info, "snapshot file: " + (d / kFileName).string() +
                      "\nstatus:        MISSING (boot will full-replay; create via `ormek-node snapshot-create`)\n");
  // Applies blocks in height order but refuses height 3, which stops the replay at a known place.
  // Later blocks are refused too, because next_height then stays at 3.
  ormek_pipeline::block::ApplyFn accept = [](ormek_pipeline::block::ChainTip& t, Block&& b) -> std::optional<std::string> {
    if (b.height() == 3 || b.height() != t.next_height()) return std::string("refused");
    auto h = b.hash();
    t.push_applied(std::move(b), h);
    return std::nullopt;
  };
  // Without a log there is nothing to replay, and create, unlike info, reports that as exit code
  // 1.
  std::string err = capture_file([&](std::FILE* e) { EXPECT_EQ(ormek_pipeline::snapshot_cli::run_snapshot_create(d.path, accept, stdout, e), 1); });
  EXPECT_NE(err.find("ormek-node: no blocks in " + (d / "chain.log").string() + " \xE2\x80\x94 nothing to snapshot"),
            std::string::npos)
      << err;
  // A log with a torn last record: every complete record is replayed.
  auto chain = seeded_chain(0, 6);
  std::vector<Bytes> recs;
  for (auto& b : chain) recs.push_back(record_of(b));
  write_raw_log(d.path, recs);
  // Removing nine bytes cuts into the record of height 5 and leaves heights 0 to 4 complete.
  fs::resize_file(d / "chain.log", fs::file_size(d / "chain.log") - 9);
  std::string out;
  err = capture_file([&](std::FILE* e) {
    // The inner capture takes the normal output and the outer one the warnings. The exit code is 0
    // although blocks were refused, since a state up to height 2 could still be saved.
    out = capture_file([&](std::FILE* o) { EXPECT_EQ(ormek_pipeline::snapshot_cli::run_snapshot_create(d.path, accept, o, e), 0); });
  });
  // Five complete records are read; heights 0, 1 and 2 are applied, so three blocks give H=2.
  EXPECT_NE(err.find("replay read 5 blocks but applied only 3 \xE2\x80\x94 snapshot captures state at H=2"), std::string::npos) << err;
  EXPECT_NE(out.find("   snapshot_height: 2\n"), std::string::npos) << out;
  info = capture_file([&](std::FILE* f) { ormek_pipeline::snapshot_cli::run_snapshot_info(d.path, f); });
  EXPECT_NE(info.find("checksum:      OK (BLAKE3 verified)\nversion:       2\nheight:        2\nwindow:        [0..=2] (3 blocks)"),
            std::string::npos)
      << info;
  // Damage in the middle: exit 1, nothing written.
  recs[2] = Bytes{0xB5, 2, 2, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3};
  // Whole records follow the damaged one, so it cannot pass for a torn end. The error counts
  // records from zero, which makes recs[2] record #2.
  write_raw_log(d.path, recs);
  // This is the snapshot the successful create wrote, so the comparison at the end shows that a
  // failed replay does not touch it.
  const Bytes before = get(d / kFileName);
  err = capture_file([&](std::FILE* e) { EXPECT_EQ(ormek_pipeline::snapshot_cli::run_snapshot_create(d.path, accept, stdout, e), 1); });
  EXPECT_NE(err.find("ormek-node: chain.log replay: chain.log record #2 at offset"), std::string::npos) << err;
  EXPECT_EQ(get(d / kFileName), before);
}
