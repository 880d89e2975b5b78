// The header ledger: paging, linkage, the stored texts, the anchor verdict, the settings.
#include "ormek_top_sync/block_sync/ledger.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ormek_top_sync::block_sync::ledger;
using sv_test::good_chain;
using sv_test::OrmekBlockHeaderV0;

const std::string kBase = "http://svc:8099";
const std::string kTipDoc = "https://tip/ormek-ledger-tip.json";

std::string as_text(const vesk_core::Bytes& b) { return std::string(b.begin(), b.end()); }

std::string page(const std::vector<OrmekBlockHeaderV0>& headers, uint64_t floor = 0, uint64_t tip = 0) {
  std::string out = "{\"floor\":" + std::to_string(floor) + ",\"tip\":" + std::to_string(tip) + ",\"headers\":[";
  for (size_t i = 0; i < headers.size(); ++i) {
    if (i) out += ',';
    out += as_text(headers[i].json_text());
  }
  return out + "]}";
}

std::string tip_doc(uint64_t height, const std::vector<std::string>& root) {
  std::string out = "{\"height\":" + std::to_string(height) + ",\"roots\":{\"wallet_state_root\":[";
  for (size_t i = 0; i < root.size(); ++i) {
    if (i) out += ',';
    out += root[i];
  }
  return out + "]}}";
}

std::vector<std::string> root_of(const OrmekBlockHeaderV0& h) {
  std::vector<std::string> out;
  for (uint8_t b : h.wallet_state_root) out.push_back(std::to_string(b));
  return out;
}

// A scripted header service: answers by URL, records what was asked.
struct Service {
  std::map<std::string, std::string> answers;
  std::vector<std::string> asked;
  GetText get() {
    return [this](const std::string& url) -> std::optional<std::string> {
      asked.push_back(url);
      auto it = answers.find(url);
      if (it == answers.end()) return std::nullopt;
      return it->second;
    };
  }
};

class Ledger : public ::testing::Test {
 protected:
  Ledger() {
    auto d = vesk_db::Database::open(dir_.path());
    EXPECT_TRUE(d.ok()) << d.error();
    db_.emplace(std::move(*d));
  }
  LedgerSyncInfo pass(Service& s, LedgerSyncInfo start = {}) {
    return sync_cycle(*db_, s.get(), kBase, kTipDoc, std::move(start));
  }
  std::optional<std::string> get(std::string_view key) {
    auto v = db_->get(vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
    EXPECT_TRUE(v.ok());
    if (!*v) return std::nullopt;
    return as_text(**v);
  }
  void put(std::string_view key, std::string_view value) {
    ASSERT_TRUE(db_->put(vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(key.data()), key.size()),
                         vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(value.data()), value.size()))
                    .ok());
  }

  sv_test::StoreDir dir_;
  std::optional<vesk_db::Database> db_;
};

TEST(LedgerText, KeysAndUrls) {
  EXPECT_EQ(header_key(0), "lh/00000000000000000000");
  EXPECT_EQ(header_key(1000), "lh/00000000000000001000");
  EXPECT_EQ(header_key(UINT64_MAX), "lh/18446744073709551615");
  EXPECT_EQ(header_key(7).size(), 23u);
  EXPECT_EQ(kTipKey, "lh/tip");
  EXPECT_EQ(page_url("http://h:8099", std::nullopt), "http://h:8099/headers?count=512");
  EXPECT_EQ(page_url("http://h:8099", 1001), "http://h:8099/headers?from=1001&count=512");
}

TEST(LedgerText, DbPathTable) {
  using O = std::optional<std::string>;
  struct Case {
    O ledger_db, top_db;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "/d/ormek-top-blocks.db", "/d/ormek-ledger-headers.db"},
      {"   ", "/d/ormek-top-blocks.db", "/d/ormek-ledger-headers.db"},  // blank: ignored
      {"", "/d/ormek-top-blocks.db", "/d/ormek-ledger-headers.db"},
      {" /l/db ", "/d/ormek-top-blocks.db", " /l/db "},
      {std::nullopt, "/ormek-top-blocks.db/x/ormek-top-blocks.db", "/ormek-ledger-headers.db/x/ormek-ledger-headers.db"},
      {std::nullopt, "/srv/custom-store", "/srv/custom-store-ledger-headers.db"},  // never the store itself
  };
  for (const auto& c : cases) {
    sv_test::EnvGuard a("ORMEK_LEDGER_DB", c.ledger_db), b("ORMEK_TOP_DB", c.top_db);
    EXPECT_EQ(db_path().string(), c.want);
  }
  sv_test::EnvGuard u("ORMEK_LEDGER_URL", ""), t("ORMEK_LEDGER_TIP_URL", "http://local/tip.json");
  EXPECT_TRUE(ledger_base().ends_with(":8099"));
  EXPECT_EQ(tip_url(), "http://local/tip.json");
}

TEST(LedgerText, Readers) {
  EXPECT_FALSE(read_headers_page("[1,2]"));
  EXPECT_FALSE(read_headers_page("{\"tip\":1"));
  EXPECT_FALSE(read_headers_page(""));
  auto p = read_headers_page(R"({"floor":-1,"tip":18446744073709551616,"headers":{}})");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->floor);
  EXPECT_FALSE(p->tip);
  EXPECT_FALSE(p->headers);
  p = read_headers_page(R"({"floor":3,"tip":9,"headers":[1,{}]})");
  ASSERT_TRUE(p && p->headers);
  EXPECT_EQ(p->floor, 3u);
  EXPECT_EQ(p->tip, 9u);
  EXPECT_EQ(p->headers->size(), 2u);
  EXPECT_FALSE(read_headers_page(std::string(kMaxAnswerBytes + 1, ' ')));

  auto d = read_tip_document(R"({"height":5,"roots":{"wallet_state_root":[1,"x",-2,1.5,263,null,99999999999999999999999]}})");
  ASSERT_TRUE(d && d->wallet_state_root);
  EXPECT_EQ(d->height, 5u);
  // 263 keeps its low 8 bits (7); 10^23 - 1 mod 256 is 255.
  EXPECT_EQ(*d->wallet_state_root, (std::vector<uint8_t>{1, 7, 255}));
  d = read_tip_document(R"({"height":"5","roots":[]})");
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->height);
  EXPECT_FALSE(d->wallet_state_root);
}

TEST_F(Ledger, PagesFromNothingThenFromTheStoredTip) {
  const auto chain = good_chain(1, 1000);
  Service s;
  s.answers[kBase + "/headers?count=512"] = page(chain, 1, 2000);
  s.answers[kBase + "/headers?from=1001&count=512"] = page({}, 1, 2000);
  const LedgerSyncInfo info = pass(s);
  EXPECT_EQ(s.asked, (std::vector<std::string>{kBase + "/headers?count=512", kBase + "/headers?from=1001&count=512"}));
  EXPECT_EQ(get(kTipKey), "1000");
  EXPECT_EQ(info.error, std::nullopt);
  EXPECT_EQ(info.local_tip, 1000u);
  EXPECT_EQ(info.stored, 1000u);
  EXPECT_EQ(info.floor, 1u);
  EXPECT_EQ(info.tip, 2000u);
  EXPECT_EQ(info.anchor_match, 2);  // behind the service's tip: not checked
  ASSERT_TRUE(load_header(*db_, 500));
  EXPECT_EQ(load_header(*db_, 500)->hash(), chain[499].hash());
  EXPECT_FALSE(load_header(*db_, 1001));

  // The next pass continues from the stored tip and links to the stored header.
  const auto more = good_chain(1001, 1002, chain.back().hash());
  Service t;
  t.answers[kBase + "/headers?from=1001&count=512"] = page(more, 1, 1002);
  t.answers[kBase + "/headers?from=1003&count=512"] = page({}, 1, 1002);
  t.answers[kTipDoc] = tip_doc(1002, root_of(more.back()));
  const LedgerSyncInfo next = pass(t, info);
  EXPECT_EQ(next.stored, 1002u);
  EXPECT_EQ(next.local_tip, 1002u);
  EXPECT_EQ(next.anchor_match, 1);
}

TEST_F(Ledger, LinkageBreakStoresTheHeadersBeforeIt) {
  auto chain = good_chain(10, 12);
  chain[2] = sv_test::good_header(12, chain[0].hash());  // passes precheck, names the wrong parent
  Service s;
  s.answers[kBase + "/headers?count=512"] = page(chain);
  const LedgerSyncInfo info = pass(s);
  EXPECT_EQ(info.error, "linkage break: #12.parent != hash(#11)");
  EXPECT_EQ(get(kTipKey), "11");
  EXPECT_EQ(info.local_tip, 11u);
  EXPECT_EQ(info.stored, 2u);
  EXPECT_FALSE(get(header_key(12)));
  EXPECT_EQ(s.asked.size(), 1u);  // an error ends the paging
}

TEST_F(Ledger, BadElementsTable) {
  const auto chain = good_chain(1, 2);
  auto bad_net = chain[1];
  bad_net.network_id[0] ^= 0x55;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"headers\":[" + as_text(chain[0].json_text()) + ",5]}", "undecodable header in batch"},
      {"{\"headers\":[" + as_text(chain[0].json_text()) + ",{\"height\":2}]}", "undecodable header in batch"},
      {page({chain[0], bad_net}), "precheck failed at #2"},
  };
  for (const auto& [body, want] : cases) {
    sv_test::StoreDir d;
    auto db = vesk_db::Database::open(d.path());
    ASSERT_TRUE(db.ok());
    Service s;
    s.answers[kBase + "/headers?count=512"] = body;
    const auto info = sync_cycle(*db, s.get(), kBase, kTipDoc, {});
    EXPECT_EQ(info.error, want) << body.substr(0, 80);
    EXPECT_EQ(info.local_tip, 1u);
    EXPECT_TRUE(load_header(*db, 1));
    EXPECT_FALSE(load_header(*db, 2));
  }
}

TEST_F(Ledger, QuietEndsAndTheStoredTipText) {
  put(kTipKey, "+5");
  Service s;  // nothing answers: the pass ends without an error
  LedgerSyncInfo start;
  start.anchor_match = 1;
  start.error = "old";
  start.stored = 9;
  const auto info = pass(s, start);
  EXPECT_EQ(s.asked, (std::vector<std::string>{kBase + "/headers?from=6&count=512"}));
  EXPECT_EQ(info.error, std::nullopt);
  EXPECT_EQ(info.anchor_match, 1);  // not checked: kept
  EXPECT_EQ(info.stored, 9u);

  put(kTipKey, "five");  // not a height: asked as an empty ledger
  Service t;
  t.answers[kBase + "/headers?count=512"] = R"({"floor":1,"tip":7,"headers":[]})";
  const auto second = pass(t);
  EXPECT_EQ(t.asked.size(), 1u);
  EXPECT_EQ(second.tip, 7u);
  EXPECT_EQ(get(kTipKey), "five");  // an empty page changes nothing
}

TEST_F(Ledger, PassStopsAfterSixteenPages) {
  const auto chain = good_chain(1, 40);
  Service s;
  s.answers[kBase + "/headers?count=512"] = page({chain[0]}, 1, 100);
  for (uint64_t h = 2; h <= 40; ++h)
    s.answers[kBase + "/headers?from=" + std::to_string(h) + "&count=512"] = page({chain[h - 1]}, 1, 100);
  const auto info = pass(s);
  EXPECT_EQ(s.asked.size(), 16u);
  EXPECT_EQ(info.local_tip, 16u);
}

TEST_F(Ledger, StoredTextIsCompactSortedWithNumbersAsReceived) {
  const auto chain = good_chain(1, 1);
  std::string j = as_text(chain[0].json_text());
  ASSERT_EQ(j.back(), '}');
  j.pop_back();
  j = "{ \"zz_extra\" : 1.50 , \"aa_extra\": [ 1e2 ]," + j.substr(1) + "}";
  Service s;
  s.answers[kBase + "/headers?count=512"] = "{\"headers\":[" + j + "]}";
  ASSERT_EQ(pass(s).error, std::nullopt);
  const auto text = get(header_key(1));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\"aa_extra\":[1e2],")) << *text;
  EXPECT_TRUE(text->ends_with(",\"zz_extra\":1.50}")) << *text;
  EXPECT_EQ(text->find(' '), std::string::npos);
  EXPECT_EQ(load_header(*db_, 1)->hash(), chain[0].hash());
}

TEST_F(Ledger, AnchorVerdictTable) {
  const auto chain = good_chain(1, 3);
  auto root = root_of(chain[2]);
  auto other = root;
  other[0] = std::to_string((std::stoi(other[0]) + 1) % 256);
  auto short_root = root;
  short_root.pop_back();
  auto padded = root;
  padded.push_back("\"x\"");  // skipped
  const std::vector<std::pair<std::optional<std::string>, uint8_t>> cases = {
      {tip_doc(3, root), 1},
      {tip_doc(3, padded), 1},
      {tip_doc(3, other), 0},
      {tip_doc(3, short_root), 0},   // 31 bytes
      {tip_doc(99, root), 2},        // no stored header there
      {R"({"height":3})", 2},        // no roots
      {std::nullopt, 2},             // no document
      {"not json", 2},
  };
  for (const auto& [doc, want] : cases) {
    sv_test::StoreDir d;
    auto db = vesk_db::Database::open(d.path());
    ASSERT_TRUE(db.ok());
    Service s;
    s.answers[kBase + "/headers?count=512"] = page(chain, 1, 3);
    if (doc) s.answers[kTipDoc] = *doc;
    LedgerSyncInfo start;
    start.anchor_match = 7;
    EXPECT_EQ(sync_cycle(*db, s.get(), kBase, kTipDoc, start).anchor_match, want) << doc.value_or("none");
  }
}

TEST(LedgerSlot, PublishAndLatest) {
  LedgerSyncInfo info;
  info.tip = 42;
  info.error = "x";
  publish(info);
  EXPECT_EQ(latest(), info);
}

// The ledger's thread is never joined: a process may exit while it waits on the header
// service. Here a child exits while its first request is under way and stays in its exit
// handlers until the answer comes: the request must still be open then (a client destroyed
// at exit closes it, under the thread's feet) and end on whole objects.
TEST(LedgerThread, ARequestUnderWayAtExitEndsOnWholeObjects) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  const sv_test::StoreDir dir;  // the child's ledger database
  int asked[2];
  ASSERT_EQ(::pipe(asked), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(listener);
    ::close(asked[1]);
    // Registered first, so it runs after every static destructor of the process.
    std::atexit([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(3000));
      // Then no leak check: forked from a process whose other threads (earlier tests' pools)
      // did not come along, so what only their stacks and thread-locals held reads as leaked.
      std::_Exit(0);
    });
    ::setenv("ORMEK_LEDGER_URL", base.c_str(), 1);
    ::setenv("ORMEK_LEDGER_TIP_URL", (base + "/tip").c_str(), 1);
    ::setenv("ORMEK_LEDGER_DB", dir.path().c_str(), 1);
    ensure_running();
    char b = 0;
    (void)!::read(asked[0], &b, 1);  // the service has the request
    std::exit(0);
  }
  ::close(asked[0]);
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the ledger never asked";
  const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::read(conn, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, size_t(n));
  }
  EXPECT_NE(head.find("GET /headers"), std::string::npos) << head;
  ASSERT_EQ(::write(asked[1], "x", 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the child is in its exit handlers
  // The request is still open: nothing of the ledger's was torn down at exit.
  pollfd c{conn, POLLIN | POLLRDHUP, 0};
  EXPECT_EQ(::poll(&c, 1, 0), 0) << "the request was closed while the process exited (events " << c.revents << ")";
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  EXPECT_EQ(::write(conn, answer.data(), answer.size()), ssize_t(answer.size()));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(conn);
  ::close(listener);
  ::close(asked[1]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

}  // namespace
