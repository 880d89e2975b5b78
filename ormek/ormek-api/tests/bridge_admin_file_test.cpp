// The bridges' admin state file: its text read back, every malformed text refused with
// its reason, the marks' rules, and the file rewritten whole with owner-only access.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ormek_api/bridge_admin_file.hpp"

namespace ormek_api::bridge_admin {
namespace {

namespace fs = std::filesystem;

Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}
std::string hex_of(uint8_t b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) s += {d[b >> 4], d[b & 15]};
  return s;
}
std::string text(const std::string& relayer, const std::string& paused, const std::string& marks,
                 const std::string& version = "1") {
  return "{\"version\":" + version + ",\"relayer\":" + relayer + ",\"paused\":" + paused + ",\"admin_nonces\":[" +
         marks + "]}";
}
std::string mark(uint8_t w, const std::string& nonce) {
  return "{\"wallet\":\"" + hex_of(w) + "\",\"nonce\":" + nonce + "}";
}

TEST(BridgeAdminFile, AStateIsWrittenAsOneLineAndReadsBack) {
  AdminState s;
  s.relayer = filled(0x0c);
  s.paused = true;
  s.raise_mark(filled(0xab), 7);
  s.raise_mark(filled(0x01), UINT64_MAX);
  const std::string t = state_text(s);
  EXPECT_EQ(t, text("\"" + hex_of(0x0c) + "\"", "true", mark(0xab, "7") + "," + mark(0x01, "18446744073709551615")) +
                   "\n");
  auto r = parse_state(t);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, s);
  auto none = parse_state(text("null", "false", ""));
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(*none, AdminState{});
  // Members in another order, blanks, an unknown member: the same state.
  auto loose = parse_state(" {\"admin_nonces\":[], \"paused\":false,\"note\":1,\"relayer\":null,\"version\":1}");
  ASSERT_TRUE(loose.ok()) << loose.error();
}

TEST(BridgeAdminFile, MalformedTextsAreRefusedWithTheirReason) {
  std::vector<std::string> many;
  for (int i = 0; i < 65; ++i) many.push_back(mark(uint8_t(i), "1"));
  std::string all_marks;
  for (const auto& m : many) all_marks += (all_marks.empty() ? "" : ",") + m;
  struct Case {
    const char* what;
    std::string text;
    std::string why;  // the refusal begins with it
  };
  const std::string r = "\"" + hex_of(0x0c) + "\"";
  const std::vector<Case> cases = {
      {"empty", "", "not a JSON object"},
      {"an array", "[1,null,false,[]]", "not a JSON object"},
      {"another version", text(r, "false", "", "2"), "unknown version 2"},
      {"upper-case relayer", text("\"" + std::string(64, 'C') + "\"", "false", ""), "\"relayer\" must be"},
      {"prefixed relayer", text("\"0x" + hex_of(0x0c) + "\"", "false", ""), "\"relayer\" must be"},
      {"short relayer", text("\"0c0c\"", "false", ""), "\"relayer\" must be"},
      {"no pause switch", "{\"version\":1,\"relayer\":null,\"admin_nonces\":[]}", "missing field `paused`"},
      {"pause as text", text(r, "\"true\"", ""), ""},
      {"negative nonce", text(r, "false", mark(1, "-1")), ""},
      {"nonce past 64 bits", text(r, "false", mark(1, "18446744073709551616")), ""},
      {"bad mark wallet", text(r, "false", "{\"wallet\":\"zz\",\"nonce\":1}"), "admin_nonces[0]: \"wallet\" must be"},
      {"a wallet twice", text(r, "false", mark(1, "1") + "," + mark(2, "1") + "," + mark(1, "2")),
       "admin_nonces[2]: the wallet is named twice"},
      {"too many marks", text(r, "false", all_marks), "more than 64 admin nonce marks"},
      {"text after the object", text(r, "false", "") + "x", ""},
      {"two objects", text(r, "false", "") + "\n" + text(r, "false", ""), ""},
      {"too large", text(r, "false", "") + std::string(kMaxFileBytes, ' '), "larger than 16384 bytes"},
  };
  for (const auto& c : cases) {
    auto p = parse_state(c.text);
    ASSERT_FALSE(p.ok()) << c.what << " was read";
    EXPECT_EQ(p.error().rfind(c.why, 0), 0u) << c.what << ": " << p.error();
  }
}

TEST(BridgeAdminFile, MarksOnlyRiseAndTheOldestGoesPastTheBound) {
  AdminState s;
  s.raise_mark(filled(1), 9);
  s.raise_mark(filled(1), 4);
  EXPECT_EQ(s.mark(filled(1)), 9u);
  EXPECT_EQ(s.mark(filled(2)), 0u);
  for (int i = 2; i <= int(kMaxAdmins); ++i) s.raise_mark(filled(uint8_t(i)), uint64_t(i));
  ASSERT_EQ(s.marks.size(), kMaxAdmins);
  s.raise_mark(filled(200), 1);
  ASSERT_EQ(s.marks.size(), kMaxAdmins);
  EXPECT_EQ(s.mark(filled(1)), 0u);  // the oldest
  EXPECT_EQ(s.mark(filled(200)), 1u);
  EXPECT_TRUE(parse_state(state_text(s)).ok());
}

TEST(BridgeAdminFile, TheFileIsRewrittenWholeForItsOwnerOnly) {
  std::string t = (fs::temp_directory_path() / "ormek-admin-file-XXXXXX").string();
  ASSERT_NE(::mkdtemp(t.data()), nullptr);
  const fs::path dir = t, path = dir / kNativeFileName;
  {
    auto f = AdminFile::open(path);
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_FALSE(f->state().has_value());
    EXPECT_EQ(f->source(), "environment");
    AdminState s;
    s.paused = true;
    s.raise_mark(filled(3), 5);
    ASSERT_TRUE(f->commit(s).ok());
    EXPECT_EQ(f->source(), "file");
    s.relayer = filled(4);
    ASSERT_TRUE(f->commit(s).ok());
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / (std::string(kNativeFileName) + ".tmp")));
  auto back = AdminFile::open(path);
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_TRUE(back->state().has_value());
  EXPECT_EQ(back->state()->relayer, filled(4));
  EXPECT_EQ(back->state()->mark(filled(3)), 5u);
  // A file that is not this state: refused, naming it; a directory in its place too.
  {
    std::ofstream o(path, std::ios::trunc);
    o << "{\"version\":1";
  }
  auto bad = AdminFile::open(path);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind(path.string() + ": ", 0), 0u) << bad.error();
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(AdminFile::open(path).error(), path.string() + ": not a regular file");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ormek_api::bridge_admin
