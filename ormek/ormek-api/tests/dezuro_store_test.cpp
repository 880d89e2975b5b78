// The artifact store on disk: writes and their limits, the files they leave, opening,
// damaged and missing files, and the reads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "dezuro_support.hpp"
#include "vesk_blake3/blake3.hpp"

namespace ormek_api::dezuro {
namespace {

using test::pattern;
using test::ScopedEnv;
using test::TempBase;
namespace fs = std::filesystem;

// Drives the artifact store in temporary directories and compares its answers with the files it
// leaves. Most tests write through `put`, read back through `stat`, `cat` or `recover`, and use
// `slurp` and `spill` to inspect or damage files between calls. `open_with` starts a store from a
// prepared manifest of signed entries, which reaches the limit on names without thousands of
// writes. The environment switches and the current directory belong to the whole process, so these
// tests must not run side by side in one process.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
// Overwrites the file in place. The stream is flushed and closed on return, so the next call of
// the store sees the full text.
void spill(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

// "[n,n,...]", or one number a line at `indent` spaces (the manifest's pretty form).
std::string nums(vesk_core::ByteSpan b, int indent = -1) {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    // With `indent` 6 the bytes 1 and 2 stand on lines of their own behind 8 spaces, and the
    // closing bracket stands behind 6. Without an indent the same bytes give "[1,2]".
    if (indent >= 0) s += (i ? ",\n" : "\n") + std::string(size_t(indent) + 2, ' ');
    else if (i) s += ',';
    s += std::to_string(b[i]);
  }
  // An empty span stays "[]" in both forms, with no line break inside.
  if (indent >= 0 && !b.empty()) s += "\n" + std::string(size_t(indent), ' ');
  return s + "]";
}

// Turns the hex names in the answers back into hashes for `blob_path` and `load_shards`. It reads
// 64 digits, two for each byte, so "0a" becomes 10.
Hash32 from_hex(std::string_view h) {
  Hash32 out{};
  for (size_t i = 0; i < 32; ++i) out[i] = uint8_t(std::stoi(std::string(h.substr(2 * i, 2)), nullptr, 16));
  return out;
}

// Writes a manifest file holding `entries` and opens a store on it.
std::shared_ptr<DezuroStore> open_with(const TempBase& base, const std::vector<VersionEntry>& entries,
                                       const std::string& node_id = "node-a") {
  Manifest m;
  // `emplace` keeps the first entry when two share a name.
  for (const auto& e : entries) m.entries.emplace(e.name, e);
  // A file stream does not create directories, and the manifest has to be in place before the
  // store is opened, since it is read at that point.
  fs::create_directories(base.store_dir());
  spill(base.store_dir() / "manifest.json", vesk_core::as_chars(vesk_codec::to_json(m, true)));
  return DezuroStore::open(base.path(), node_id);
}

TEST(DezuroStore, WriteThenRead) {
  TempBase base;
  auto store = DezuroStore::open(base.path(), "node-a");
  const std::string text = "hello, artifacts";
  auto out = store->put("notes/hello", vesk_core::as_bytes(text));
  ASSERT_TRUE(out.ok()) << out.error();
  const Hash32 h = vesk_blake3::hash(text);
  EXPECT_EQ(out->name, "notes/hello");
  EXPECT_EQ(out->version, "v1.0.0");
  EXPECT_EQ(out->content_hash, hex32(h));
  // The 16 bytes need one data shard, and parity adds one more.
  EXPECT_EQ(out->shards, 2u);
  EXPECT_EQ(out->bytes, text.size());
  EXPECT_FALSE(out->deduplicated);
  // The identity follows from the node id alone, so the test can derive the same producer without
  // asking the store.
  EXPECT_EQ(out->producer, hex32(NodeIdentity::from_seed(std::string_view("node-a")).id));
  EXPECT_EQ(out->sig_kind, "blake3-mac");
  EXPECT_EQ(out->manifest_entries, 1u);
  EXPECT_EQ(out->manifest_root, store->root());

  auto e = store->stat("notes/hello");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(hex32(e->sig), out->sig);
  EXPECT_EQ(hex32(e->fingerprint()), out->fingerprint);
  auto c = store->cat("notes/hello");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(test::text_of(c->content), text);
  EXPECT_EQ(c->read_via, "blob");
  EXPECT_EQ(store->store_bytes(), text.size());
  EXPECT_TRUE(fs::is_regular_file(store->blob_path(h)));
  EXPECT_EQ(store->blob_path(h), base.store_dir() / "blobs" / hex32(h));

  // The saved manifest decodes to the answered root.
  auto saved = vesk_dezuro::sov::manifest_from_json(vesk_core::as_bytes(slurp(base.store_dir() / "manifest.json")));
  ASSERT_TRUE(saved.ok());
  // Decoding the file and hashing it again shows that what was answered is also what was saved.
  EXPECT_EQ(hex32(saved->root()), out->manifest_root);
  EXPECT_FALSE(store->stat("notes/other").ok());
  EXPECT_EQ(store->stat("notes/other").error(), "no such artifact: 'notes/other'");
  // The name rules are checked before the lookup, so a malformed name is not reported as an absent
  // artifact.
  EXPECT_EQ(store->stat("Bad").error(), "name may use a-z 0-9 . _ - / only");
}

TEST(DezuroStore, SameContentIsDeduplicatedAndVersionsStep) {
  TempBase base;
  auto store = DezuroStore::open(base.path(), "node-a");
  const auto bytes = pattern(5000);
  auto first = store->put("a", bytes);
  ASSERT_TRUE(first.ok());
  // Noted before the second write, to show below that storing known content leaves the blob file
  // untouched.
  const auto blobs_before = fs::last_write_time(store->blob_path(from_hex(first->content_hash)));
  auto second = store->put("b", bytes);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->deduplicated);
  EXPECT_EQ(second->content_hash, first->content_hash);
  EXPECT_EQ(second->shard_merkle_root, first->shard_merkle_root);
  EXPECT_EQ(second->manifest_entries, 2u);
  EXPECT_EQ(fs::last_write_time(store->blob_path(from_hex(first->content_hash))), blobs_before);
  auto again = store->put("a", bytes);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->deduplicated);
  // Writing the same content under the same name still makes a new version, although no new bytes
  // are stored.
  EXPECT_EQ(again->version, "v1.0.1");
  EXPECT_EQ(store->stat("a")->ver.display(), "v1.0.1");
  // A version that is sent is taken as it is, even when it skips numbers. The next write without
  // one steps from it by number, so the patch goes from 9 to 10.
  EXPECT_EQ(store->put("a", bytes, Ver{7, 3, 9})->version, "v7.3.9");
  EXPECT_EQ(store->put("a", bytes)->version, "v7.3.10");
}

TEST(DezuroStore, ContentLengthLimits) {
  TempBase base;
  auto store = DezuroStore::open(base.path(), "node-a");
  auto max = store->put("max", pattern(65536));
  ASSERT_TRUE(max.ok());
  // 65536 bytes are exactly 16 data shards of 4096, plus one for parity.
  EXPECT_EQ(max->shards, 17u);
  EXPECT_EQ(store->put("over", pattern(65537)).error(), "content is 65537 bytes, limit is 65536");
  EXPECT_EQ(store->put("empty", {}).error(), "content is empty");
  EXPECT_EQ(store->put("", {}).error(), "name is empty");  // the name before the content
}

TEST(DezuroStore, FourThousandNinetySixNames) {
  TempBase base;
  const auto id = NodeIdentity::from_seed(std::string_view("node-a"));
  const Hash32 stored = vesk_blake3::hash(std::string_view("none"));
  std::vector<VersionEntry> entries;
  // These entries point at content that has no blob here. Opening checks who signed an entry, not
  // whether its content is present, so all of them are held.
  for (int i = 0; i < 4096; ++i) entries.push_back(id.author("n" + std::to_string(i), Ver{1, 0, 0}, stored, 10));
  auto store = open_with(base, entries);
  ASSERT_EQ(store->ls().size(), 4096u);
  // The limit refuses a new name only when its content is new as well, so the order of these three
  // writes matters: the write to "n7" stores the bytes that then let "fresh" in as name 4097.
  EXPECT_EQ(store->put("fresh", pattern(10, 1)).error(), "store is full (4096 entries)");
  auto existing = store->put("n7", pattern(10, 1));  // an existing name with new content
  ASSERT_TRUE(existing.ok()) << existing.error();
  auto known = store->put("fresh", pattern(10, 1));  // a new name with content already stored
  ASSERT_TRUE(known.ok()) << known.error();
  EXPECT_TRUE(known->deduplicated);
  EXPECT_EQ(known->manifest_entries, 4097u);
}

TEST(DezuroStore, BlobBytesReachTheCapAndNoFurther) {
  TempBase base;
  auto store = DezuroStore::open(base.path(), "node-a");
  // A sparse file of the rest: only its listed size counts.
  const fs::path filler = base.store_dir() / "blobs" / "filler";
  spill(filler, "");
  // The filler is not named after a hash, yet it counts towards the total. It leaves room for 10
  // bytes, so 11 are refused and 10 fit exactly.
  fs::resize_file(filler, kMaxStoreBytes - 10);
  EXPECT_EQ(store->put("one-over", pattern(11, 2)).error(), "store is full (256 MiB)");
  auto exact = store->put("exact", pattern(10, 2));
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(store->store_bytes(), kMaxStoreBytes);
  EXPECT_EQ(store->put("more", pattern(1, 3)).error(), "store is full (256 MiB)");
  EXPECT_TRUE(store->put("same", pattern(10, 2)).ok());  // stored content adds no bytes
}

// The byte total is what listing "blobs" gives right now, whatever changed it by hand
// since the last read: each step reads the total before and after its change.
TEST(DezuroStore, StoreBytesFollowChangesMadeByHand) {
  TempBase base;
  auto store = DezuroStore::open(base.path(), "node-a");
  ASSERT_TRUE(store->put("a", pattern(100, 4)).ok());
  const fs::path blobs = base.store_dir() / "blobs";
  const fs::path blob = store->blob_path(vesk_blake3::hash(pattern(100, 4)));
  // The link lies beside the store directory, where its bytes are not counted. It is under the
  // same base because a hard link cannot cross file systems.
  const fs::path outside = base.path() / "outside-link";
  struct Step {
    const char* what;
    std::function<void()> change;
    uint64_t total;
  };
  // The steps build on each other, so each total includes what came before: 100 bytes plus 5 give
  // 105, cutting the blob to 10 and adding a file of 7 gives 17, and so on. Moving or leaving out
  // a step changes the totals after it.
  const Step steps[] = {
      {"appended to in place", [&] { std::ofstream(blob, std::ios::binary | std::ios::app) << "12345"; }, 105},
      {"truncated", [&] { fs::resize_file(blob, 10); }, 10},
      {"a file added", [&] { spill(blobs / "extra", "1234567"); }, 17},
      {"the file removed", [&] { fs::remove(blobs / "extra"); }, 10},
      // A second link lets the blob change without an event on "blobs".
      {"linked from outside", [&] { fs::create_hard_link(blob, outside); }, 10},
      {"grown through the outside link", [&] { std::ofstream(outside, std::ios::binary | std::ios::app) << "abc"; }, 13},
      {"the outside link removed", [&] { fs::remove(outside); }, 13},
      {"grown again", [&] { fs::resize_file(blob, 20); }, 20},
      {"blobs replaced", [&] {
         fs::rename(blobs, base.store_dir() / "blobs.old");
         fs::create_directory(blobs);
         spill(blobs / "x", "123");
       }, 3},
      // Only the parent moves: the watched directory itself sees no event.
      {"the store directory moved away and made anew", [&] {
         fs::rename(base.store_dir(), base.path() / "moved");
         fs::create_directories(blobs);
         spill(blobs / "y", "1234");
       }, 4},
      {"blobs removed", [&] { fs::remove_all(blobs); }, 0},
  };
  // The first read lets the store remember a total, which the change then has to make stale. The
  // second read after the change catches a total that was right once but remembered wrongly.
  for (const Step& step : steps) {
    (void)store->store_bytes();
    step.change();
    EXPECT_EQ(store->store_bytes(), step.total) << step.what;
    EXPECT_EQ(store->store_bytes(), step.total) << step.what << ", read again";
  }
}

TEST(DezuroStore, ReadOnlySwitchValues) {
  TempBase base;
  auto store = DezuroStore::open(base.path(), "node-a");
  for (const char* on : {"1", "true"}) {
    ScopedEnv env("ORMEK_DEZURO_READONLY", on);
    EXPECT_TRUE(read_only());
    // The name and the content are both empty here, so getting the read-only text proves that the
    // switch is checked first.
    EXPECT_EQ(store->put("", {}).error(), kReadOnlyText) << on;  // before the name rules
  }
  int i = 0;
  // The switch is matched exactly: other capitals or a leading blank leave it off. The list type
  // is spelled out because text and `nullptr` together give no common type to deduce.
  for (const char* off : std::initializer_list<const char*>{"TRUE", "yes", "0", "", " 1", nullptr}) {
    ScopedEnv env("ORMEK_DEZURO_READONLY", off);
    EXPECT_FALSE(read_only());
    EXPECT_TRUE(store->put("w" + std::to_string(i++), pattern(3, 9)).ok()) << (off ? off : "unset");
  }
}

TEST(DezuroStore, BaseDirectoryAndNodeIdFromTheEnvironment) {
  TempBase base;
  const fs::path cwd = fs::current_path();
  // The bases below are relative paths, so the test moves into its temporary directory to keep
  // them from being created wherever it was started.
  fs::current_path(base.path());
  {
    // A base that is set but empty still wins over the database path, and the store lands directly
    // in the current directory. The unset node id falls back to "ormek-node".
    ScopedEnv user("ORMEK_DEZURO_USER_BASE", ""), db("ORMEK_DB_PATH", "/nowhere"), id("ORMEK_NODE_ID", nullptr);
    auto s = DezuroStore::open_from_env();
    EXPECT_EQ(s->dir(), fs::path("dezuro-user"));
    EXPECT_TRUE(fs::is_directory(base.path() / "dezuro-user" / "blobs"));
    EXPECT_EQ(s->node_id(), "ormek-node");
    EXPECT_EQ(s->identity().id, NodeIdentity::from_seed(std::string_view("ormek-node")).id);
  }
  {
    // With the first variable unset the database path is used. An empty node id is kept as empty,
    // unlike an unset one.
    ScopedEnv user("ORMEK_DEZURO_USER_BASE", nullptr), db("ORMEK_DB_PATH", "db"), id("ORMEK_NODE_ID", "");
    auto s = DezuroStore::open_from_env();
    EXPECT_EQ(s->dir(), fs::path("db") / "dezuro-user");
    EXPECT_EQ(s->node_id(), "");
  }
  {
    ScopedEnv user("ORMEK_DEZURO_USER_BASE", "\xff"), db("ORMEK_DB_PATH", nullptr), id("ORMEK_NODE_ID", "n-9");
    auto s = DezuroStore::open_from_env();  // a base that is not UTF-8 counts as unset
    EXPECT_EQ(s->dir(), fs::path("./data") / "dezuro-user");
    EXPECT_EQ(s->node_id(), "n-9");
  }
  // Moves back out, so that later tests do not start in a directory that belongs to this one.
  fs::current_path(cwd);
}

// A damaged manifest opens empty and the next save writes a whole one, but the damaged
// file is first kept aside whole (the names it held are the operator's to restore), a
// second one beside the first.
TEST(DezuroStore, DamagedManifestOpensEmptyAndIsReplaced) {
  // Four kinds of damage: broken JSON, JSON without `entries`, a whole manifest with text after
  // it, and bytes that are not UTF-8.
  for (std::string_view text : {"{not json", "{\"other\":{}}", "{\"entries\":{}} x", "\xff\xfe"}) {
    TempBase base;
    fs::create_directories(base.store_dir());
    spill(base.store_dir() / "manifest.json", text);
    // The message is printed while the store opens, so capturing has to start before that.
    testing::internal::CaptureStderr();
    auto store = DezuroStore::open(base.path(), "node-a");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(store->ls().empty()) << text;
    const fs::path aside = base.store_dir() / "manifest.json.bad";
    EXPECT_EQ(err, "\u26a0 dezuro: " + (base.store_dir() / "manifest.json").string() +
                       " does not read as a manifest \u2014 kept aside as " + aside.string() + "; no names are held\n");
    auto out = store->put("a", pattern(4));
    ASSERT_TRUE(out.ok());
    auto saved = vesk_dezuro::sov::manifest_from_json(vesk_core::as_bytes(slurp(base.store_dir() / "manifest.json")));
    ASSERT_TRUE(saved.ok()) << text;
    EXPECT_EQ(hex32(saved->root()), out->manifest_root);
    // Compared only after a save, to show that writing the new manifest leaves the copy alone.
    EXPECT_EQ(slurp(aside), text);
    // Damaged again: the first copy stays, the second goes beside it.
    spill(base.store_dir() / "manifest.json", "{cut");
    testing::internal::CaptureStderr();
    EXPECT_TRUE(DezuroStore::open(base.path(), "node-a")->ls().empty());
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(slurp(aside), text);
    EXPECT_EQ(slurp(base.store_dir() / "manifest.json.bad-2"), "{cut");
  }
  // A manifest that is missing is a fresh store: nothing to keep, nothing said.
  TempBase base;
  // The capture shows that a fresh store opens in silence, so a message at open does point to a
  // damaged file.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(DezuroStore::open(base.path(), "node-a")->ls().empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(base.store_dir() / "manifest.json.bad"));
}

TEST(DezuroStore, EntriesThisNodeDidNotAuthorAreLeftOutAtOpen) {
  TempBase base;
  const auto mine = NodeIdentity::from_seed(std::string_view("node-a"));
  const auto theirs = NodeIdentity::from_seed(std::string_view("node-b"));
  const Hash32 c = vesk_blake3::hash(std::string_view("c"));
  VersionEntry forged = mine.author("forged", Ver{1, 0, 0}, c, 5);
  // One flipped bit is enough to make the signature fail.
  forged.sig[0] ^= 1;
  VersionEntry relabelled = theirs.author("theirs", Ver{1, 0, 0}, c, 5);
  relabelled.producer = mine.id;  // claims our id, signed with another key
  testing::internal::CaptureStderr();
  // "Bad" is signed correctly by this node but breaks the name rules; it is left out with the same
  // message as the entries whose signature or producer is wrong.
  auto store = open_with(base, {mine.author("kept", Ver{1, 0, 0}, c, 5), theirs.author("other", Ver{1, 0, 0}, c, 5),
                                forged, relabelled, mine.author("Bad", Ver{1, 0, 0}, c, 5)});
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(store->ls().size(), 1u);
  EXPECT_EQ(store->ls()[0].name, "kept");
  for (const char* n : {"other", "forged", "theirs", "Bad"})
    EXPECT_NE(err.find("\u26a0 dezuro: manifest entry " + std::string(n) +
                       " does not verify under this node's identity \u2014 left out\n"),
              std::string::npos)
        << err;
  // The next save drops them.
  ASSERT_TRUE(store->put("new", pattern(4)).ok());
  auto saved = vesk_dezuro::sov::manifest_from_json(vesk_core::as_bytes(slurp(base.store_dir() / "manifest.json")));
  ASSERT_TRUE(saved.ok());
  // The two are "kept" and "new". The left-out entries vanish from the file only with this save.
  EXPECT_EQ(saved->entries.size(), 2u);
}

TEST(DezuroStore, ManifestFileBytes) {
  TempBase base;
  auto store = DezuroStore::open(base.path(), "node-a");
  auto out = store->put("a", vesk_core::as_bytes(std::string_view("x")));
  ASSERT_TRUE(out.ok());
  // The timestamp and the signature cannot be known in advance, so they are taken from the store
  // and put into the expected text.
  const VersionEntry e = *store->stat("a");
  const std::string want = "{\n  \"entries\": {\n    \"a\": {\n      \"name\": \"a\",\n      \"ver\": {\n"
                           "        \"major\": 1,\n        \"minor\": 0,\n        \"patch\": 0\n      },\n"
                           "      \"content\": " + nums(e.content, 6) + ",\n      \"producer\": " + nums(e.producer, 6) +
                           ",\n      \"ts\": " + std::to_string(e.ts) + ",\n      \"sig\": " + nums(e.sig, 6) +
                           "\n    }\n  }\n}";
  EXPECT_EQ(slurp(base.store_dir() / "manifest.json"), want);
  // The temporary file must be gone once the write is answered.
  EXPECT_FALSE(fs::exists(base.store_dir() / "manifest.json.tmp"));
}

TEST(DezuroStore, ShardFileBytes) {
  TempBase base;
  auto store = DezuroStore::open(base.path(), "node-a");
  // One byte more than a shard holds, so the content needs two data shards, and the third shard is
  // parity.
  const auto content = pattern(4097, 5);
  auto out = store->put("two", content);
  ASSERT_TRUE(out.ok());
  const Hash32 h = from_hex(out->content_hash);
  auto set = store->load_shards(h);
  ASSERT_TRUE(set);
  const FileBlock& b = set->block;
  EXPECT_EQ(b.k, 2u);
  EXPECT_EQ(b.n, 3u);
  EXPECT_EQ(b.len, 4097u);
  EXPECT_EQ(b.shard_size, 4096u);
  EXPECT_EQ(b.producer, store->identity().id);
  const fs::path dir = base.store_dir() / "shards" / hex32(h);
  // Unlike the manifest, the shard files are written without line breaks or blanks.
  EXPECT_EQ(slurp(dir / "block.json"),
            "{\"version\":1,\"content_root\":" + nums(h) + ",\"shard_merkle_root\":" + nums(b.shard_merkle_root) +
                ",\"k\":2,\"n\":3,\"len\":4097,\"shard_size\":4096,\"nonce\":" + nums(b.nonce) +
                ",\"producer\":" + nums(b.producer) + "}");
  std::string want = "[";
  for (const Shard& s : set->shards) {
    // The text starts as "[", so a length above 1 means that a shard is already in it and a comma
    // is due.
    if (want.size() > 1) want += ',';
    want += "{\"index\":" + std::to_string(s.index) + ",\"is_parity\":" + (s.is_parity ? "true" : "false") +
            ",\"cid\":" + nums(s.cid) + ",\"bytes\":" + nums(s.bytes) + "}";
    // Each shard carries the hash of its own bytes, which lets a damaged one be told apart from
    // its neighbours.
    EXPECT_EQ(s.cid, vesk_blake3::hash(s.bytes));
  }
  EXPECT_EQ(slurp(dir / "shards.json"), want + "]");
  EXPECT_EQ(set->shards.size(), 3u);
  EXPECT_TRUE(set->shards[2].is_parity);
  // A block that names other content is not this content's set.
  EXPECT_FALSE(store->load_shards(vesk_blake3::hash(std::string_view("other"))));
  // The same two files are copied under the directory name that belongs to `Hash32{}`. They are
  // readable and fit each other, but the block names other content, so loading has to refuse them.
  fs::create_directories(base.store_dir() / "shards" / std::string(64, '0'));
  fs::copy(dir / "block.json", base.store_dir() / "shards" / std::string(64, '0') / "block.json");
  fs::copy(dir / "shards.json", base.store_dir() / "shards" / std::string(64, '0') / "shards.json");
  EXPECT_FALSE(store->load_shards(Hash32{}));
}

TEST(DezuroStore, MissingOrDamagedFilesFallBackAndAreRepaired) {
  TempBase base;
  auto store = DezuroStore::open(base.path(), "node-a");
  const auto content = pattern(9000, 7);
  auto out = store->put("big", content);
  ASSERT_TRUE(out.ok());
  const Hash32 h = from_hex(out->content_hash);
  const fs::path blob = store->blob_path(h), shards = base.store_dir() / "shards" / hex32(h) / "shards.json";

  // A flipped byte in the blob: the shards answer; the next write of the content repairs it.
  std::string bytes = slurp(blob);
  // The length stays the same, so only hashing the blob can reveal the change.
  bytes[100] ^= 0x40;
  spill(blob, bytes);
  auto c = store->cat("big");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->read_via, "shards");
  EXPECT_EQ(c->content, content);
  auto again = store->put("big", content);
  ASSERT_TRUE(again.ok());
  // Content counts as deduplicated only when nothing had to be written for it, and here the blob
  // was rewritten.
  EXPECT_FALSE(again->deduplicated);
  EXPECT_EQ(store->cat("big")->read_via, "blob");

  // No blob and one shard's byte flipped: parity rebuilds it.
  fs::remove(blob);
  std::string js = slurp(shards);
  // The 9 is the length of `"bytes":[`, so `at` is the first digit of the first shard's first
  // byte. Swapping it for another digit keeps the file length but makes that shard differ from its
  // `cid`.
  const size_t at = js.find("\"bytes\":[") + 9;
  js[at] = js[at] == '1' ? '2' : '1';
  spill(shards, js);
  c = store->cat("big");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->read_via, "shards");
  EXPECT_EQ(c->content, content);

  // A blob without its shard set (a torn write): the next write redoes the set.
  ASSERT_TRUE(store->put("big", content).ok());
  // Only shards.json goes and block.json stays, so half a set has to count as none.
  fs::remove(shards);
  EXPECT_EQ(store->cat("big")->read_via, "blob");  // the blob alone still serves
  EXPECT_EQ(store->recover("big").error(), "'big' has no shard set on this node");
  auto redo = store->put("big", content);
  ASSERT_TRUE(redo.ok());
  // The blob was intact, but the missing set alone makes this a full write again.
  EXPECT_FALSE(redo->deduplicated);
  EXPECT_TRUE(store->recover("big")->rehash_matches);

  // Neither: the content is gone.
  fs::remove(blob);
  fs::remove(shards);
  EXPECT_EQ(store->cat("big").error(), "'big' names content this node does not hold");
  // A damaged blob and no shards: the blob is served as it is (the route reports it unverified).
  spill(blob, "not it");
  // Serving the bytes is the last resort, after the hash did not match and no shards were there to
  // rebuild from.
  EXPECT_EQ(test::text_of(store->cat("big")->content), "not it");
}

// Every file under the store directory with its bytes, so a refusal can be shown to
// leave the directory exactly as it was.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Paths are taken relative to `dir`, and since the map is sorted by them, two snapshots
    // compare equal only if the same files hold the same bytes. File times are not part of it.
    const std::string rel = fs::relative(e.path(), dir).string();
    if (!e.is_regular_file()) out[rel] = "<dir>";
    else if (e.file_size() > (1u << 20)) out[rel] = "<" + std::to_string(e.file_size()) + " bytes>";  // the filler
    else out[rel] = slurp(e.path());
  }
  return out;
}

// A blob repaired by a later write of its content is not counted again against the
// caps: only the bytes it adds to the blob on disk count, and it takes no new name.
TEST(DezuroStore, RepairsAreNotRefusedByTheCaps) {
  TempBase base;
  auto store = DezuroStore::open(base.path(), "node-a");
  const auto content = pattern(9000, 7);
  auto first = store->put("big", content);
  ASSERT_TRUE(first.ok());
  const fs::path blob = store->blob_path(from_hex(first->content_hash));
  const fs::path filler = base.store_dir() / "blobs" / "filler";
  spill(filler, "");

  // At the cap, a flipped byte (same size) is repaired: it adds nothing.
  fs::resize_file(filler, kMaxStoreBytes - 9000);
  // The 9000 bytes of the blob and the filler together are exactly the cap, so any bytes counted
  // twice would refuse this repair.
  std::string bytes = slurp(blob);
  bytes[100] ^= 0x40;
  spill(blob, bytes);
  ASSERT_EQ(store->store_bytes(), kMaxStoreBytes);
  auto same_size = store->put("big", content);
  ASSERT_TRUE(same_size.ok()) << same_size.error();
  EXPECT_FALSE(same_size->deduplicated);
  EXPECT_EQ(slurp(blob), test::text_of(content));

  // A torn blob of 100 bytes adds 8,900 when rewritten: that reaches the cap exactly;
  // a byte less room refuses it.
  spill(blob, bytes.substr(0, 100));
  // With 100 bytes in the blob and this filler, the 8,900 missing bytes would end one byte above
  // the cap.
  fs::resize_file(filler, kMaxStoreBytes - 9000 + 1);
  EXPECT_EQ(store->put("big", content).error(), "store is full (256 MiB)");
  fs::resize_file(filler, kMaxStoreBytes - 9000);
  auto torn = store->put("big", content);
  ASSERT_TRUE(torn.ok()) << torn.error();
  EXPECT_EQ(store->store_bytes(), kMaxStoreBytes);
  EXPECT_EQ(store->cat("big")->read_via, "blob");

  // With 4,096 names held, damaged content still takes a new name.
  TempBase full;
  const auto id = NodeIdentity::from_seed(std::string_view("node-a"));
  std::vector<VersionEntry> entries;
  for (int i = 0; i < 4096; ++i)
    entries.push_back(id.author("n" + std::to_string(i), Ver{1, 0, 0}, vesk_blake3::hash(std::string_view("x")), 10));
  auto crowded = open_with(full, entries);
  // "n7" is already held, so new content is accepted for it even with 4,096 names.
  auto held = crowded->put("n7", content);
  ASSERT_TRUE(held.ok()) << held.error();
  const fs::path crowded_blob = crowded->blob_path(from_hex(held->content_hash));
  // Damaged on purpose, so that the next write is a repair under a new name and not a plain
  // deduplication.
  spill(crowded_blob, "torn");
  auto named = crowded->put("fresh", content);
  ASSERT_TRUE(named.ok()) << named.error();
  EXPECT_FALSE(named->deduplicated);
  EXPECT_EQ(named->manifest_entries, 4097u);
  EXPECT_EQ(slurp(crowded_blob), test::text_of(content));
  EXPECT_EQ(crowded->put("other", pattern(10, 1)).error(), "store is full (4096 entries)");  // new content still is
}

// Each refusal of a write is decided before any file is written.
TEST(DezuroStore, RefusedWritesLeaveTheDirectoryUnchanged) {
  TempBase base;
  const auto id = NodeIdentity::from_seed(std::string_view("node-a"));
  // Its patch is the largest number the field can hold, so the next version cannot be formed. The
  // loop starts at 1, which makes 4096 entries together with this one.
  std::vector<VersionEntry> entries{id.author("top", Ver{2, 5, UINT32_MAX}, Hash32{}, 5)};
  for (int i = 1; i < 4096; ++i)
    entries.push_back(id.author("n" + std::to_string(i), Ver{1, 0, 0}, Hash32{}, 10));
  auto store = open_with(base, entries);
  ASSERT_TRUE(store->put("n1", pattern(20, 4)).ok());  // one stored artifact to leave alone
  const fs::path filler = base.store_dir() / "blobs" / "filler";
  spill(filler, "");
  // With the 20 bytes already stored this leaves room for 80. The cases with 3 bytes therefore
  // fit, and only the reason listed for them can refuse them, while 101 bytes do not fit.
  fs::resize_file(filler, kMaxStoreBytes - 100);
  struct Case {
    std::string name;
    size_t length;
    std::optional<Ver> ver;
    std::string error;
    bool read_only = false;
  };
  const std::vector<Case> cases = {
      {"n2", 3, std::nullopt, std::string(kReadOnlyText), true},
      {"Bad", 3, std::nullopt, "name may use a-z 0-9 . _ - / only"},
      {"n2", 0, std::nullopt, "content is empty"},
      {"n2", 65537, std::nullopt, "content is 65537 bytes, limit is 65536"},
      {"fresh", 3, std::nullopt, "store is full (4096 entries)"},
      {"n2", 101, std::nullopt, "store is full (256 MiB)"},
      {"top", 3, std::nullopt, "version v2.5.4294967295 has no next patch \u2014 send a version"},
  };
  for (const auto& c : cases) {
    const auto before = tree_of(base.store_dir());
    // The switch is set only for the case that asks for it and is undone at the end of the round,
    // so the other cases are not refused by it.
    std::optional<ScopedEnv> env;
    if (c.read_only) env.emplace("ORMEK_DEZURO_READONLY", "1");
    auto r = store->put(c.name, pattern(c.length, 5), c.ver);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(tree_of(base.store_dir()), before) << c.error;
  }
}

TEST(DezuroStore, Recover) {
  TempBase base;
  auto store = DezuroStore::open(base.path(), "node-a");
  // Exactly 4096 bytes still fill a single shard; one byte more, as in "big" below, is the
  // smallest content that can be recovered.
  ASSERT_TRUE(store->put("small", pattern(4096)).ok());
  EXPECT_EQ(store->recover("small").error(),
            "'small' is 4096 bytes \u2014 it fits in a single data shard, so there is nothing for parity to recover. "
            "Write something larger than 4096 bytes to see K-of-N recovery.");
  ASSERT_TRUE(store->put("big", pattern(4097)).ok());
  auto r = store->recover("big");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->k, 2u);
  EXPECT_EQ(r->n, 3u);
  EXPECT_EQ(r->shards_total, 3u);
  // With shard 0 withheld, the other data shard and the parity shard are the two that are needed.
  // The recovered length is that of the whole content, not of the missing shard.
  EXPECT_EQ(r->shards_used, 2u);
  EXPECT_EQ(r->withheld_index, 0u);
  EXPECT_EQ(r->bytes_recovered, 4097u);
  EXPECT_TRUE(r->rehash_matches);
  EXPECT_EQ(store->recover("never").error(), "no such artifact: 'never'");
}

TEST(DezuroStore, ListingOrderAndEmptyRoot) {
  TempBase base;
  // An empty manifest has the hash of the empty text as its root, not an empty string.
  EXPECT_EQ(DezuroStore::open(base.path(), "x")->root(), hex32(vesk_blake3::hash(std::string_view(""))));
  const auto id = NodeIdentity::from_seed(std::string_view("node-a"));
  const Hash32 c{};
  TempBase base2;
  auto store = open_with(base2, {id.author("b", Ver{1, 0, 0}, c, 5), id.author("a", Ver{1, 0, 0}, c, 5),
                                 id.author("z", Ver{1, 0, 0}, c, 9), id.author("a0", Ver{1, 0, 0}, c, 5),
                                 id.author("a/b", Ver{1, 0, 0}, c, 5)});
  std::vector<std::string> names;
  for (const auto& e : store->ls()) names.push_back(e.name);
  // The largest size comes first, so "z" with 9 bytes leads. Equal sizes are sorted by the bytes
  // of the name: "a" comes before the longer names, and "/" comes before "0".
  EXPECT_EQ(names, (std::vector<std::string>{"z", "a", "a/b", "a0", "b"}));
}

TEST(DezuroStore, PatchOverflowAndPoisonedLock) {
  TempBase base;
  const auto id = NodeIdentity::from_seed(std::string_view("node-a"));
  auto store = open_with(base, {id.author("top", Ver{2, 5, UINT32_MAX}, Hash32{}, 5)});
  EXPECT_EQ(store->put("top", pattern(3)).error(), "version v2.5.4294967295 has no next patch \u2014 send a version");
  EXPECT_FALSE(fs::exists(store->blob_path(vesk_blake3::hash(pattern(3)))));  // refused before any file
  // Sending a version avoids the step that overflowed, so the same name can be written again.
  EXPECT_EQ(store->put("top", pattern(3), Ver{2, 6, 0})->version, "v2.6.0");

  store->poison_for_test();
  // `ls` and `root` have no way to report an error, so they answer empty. The empty root differs
  // from that of an empty manifest, which is a hash.
  EXPECT_TRUE(store->ls().empty());
  EXPECT_EQ(store->root(), "");
  EXPECT_EQ(store->stat("top").error(), "manifest lock poisoned");
  EXPECT_EQ(store->cat("top").error(), "manifest lock poisoned");
  EXPECT_EQ(store->put("top", pattern(4)).error(), "manifest lock poisoned");
}

TEST(DezuroStore, AnOlderSaveNeverReplacesANewerOne) {
  TempBase base;
  auto store = DezuroStore::open(base.path(), "node-a");
  const auto id = store->identity();
  Manifest older, newer;
  older.put(id.author("a", Ver{1, 0, 0}, Hash32{}, 1));
  newer = older;
  newer.put(id.author("b", Ver{1, 0, 0}, Hash32{}, 1));
  EXPECT_FALSE(store->save_manifest(newer, 2));
  // The result is false both for a save that was written and for one that was skipped, so the file
  // has to be read to tell which manifest won.
  EXPECT_FALSE(store->save_manifest(older, 1));  // skipped
  auto saved = vesk_dezuro::sov::manifest_from_json(vesk_core::as_bytes(slurp(base.store_dir() / "manifest.json")));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->root(), newer.root());
}

TEST(DezuroStore, ConcurrentWritesKeepTheCapsAndTheNewestManifest) {
  TempBase base;
  const auto id = NodeIdentity::from_seed(std::string_view("node-a"));
  std::vector<VersionEntry> entries;
  // Leaves six free names for the twelve threads. Each thread brings its own name and its own
  // content, so none can get past the limit through deduplication.
  for (int i = 0; i < 4090; ++i) entries.push_back(id.author("n" + std::to_string(i), Ver{1, 0, 0}, Hash32{}, 10));
  auto store = open_with(base, entries);
  std::vector<std::thread> threads;
  std::atomic<int> accepted{0};
  for (int t = 0; t < 12; ++t)
    threads.emplace_back([&, t] { accepted += store->put("t" + std::to_string(t), pattern(64, 100 + uint32_t(t))).ok(); });
  for (auto& th : threads) th.join();
  // Exactly six can only come out if the check of the limit and the taking of the name happen as
  // one step; otherwise several threads could see the same free place.
  EXPECT_EQ(accepted.load(), 6);
  EXPECT_EQ(store->ls().size(), 4096u);
  auto saved = vesk_dezuro::sov::manifest_from_json(vesk_core::as_bytes(slurp(base.store_dir() / "manifest.json")));
  ASSERT_TRUE(saved.ok());
  // Whichever thread saves last, the file must hold the state that is in memory, including all six
  // new names.
  EXPECT_EQ(hex32(saved->root()), store->root());
}

}  // namespace
}  // namespace ormek_api::dezuro
