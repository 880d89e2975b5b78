// Real processes: a tax disclosure on three nodes, node 0 the producer. The walk program
// (ormek-devnet-court-walk) has node 0's reward wallet pay a fresh wallet S in the
// stablecoin and S pay another wallet twice, then runs `ormek-devnet disclose` for S over
// node 0's chain log: S's six Send and Receive records, each proven against node 1's event
// roots, the tax CSV the three payments; an edited amount and an archive without one of
// the blocks are refused. After node 0's restart the same disclosure gives the same
// records. Every node stops with status 0 and no log shows a divergence.
// A second test drives the court's own HTTP routes on three nodes.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <fstream>

#include "ormek_devnet/keys.hpp"
#include "ormek_tx/tx_codec.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/ed25519.hpp"
#include "walk_test.hpp"

namespace ormek_devnet {
namespace {

TEST(DevnetCourt, TaxDisclosureOfAPayingWalletAcrossARestart) {
  test::walk_across_a_restart("ormek-devnet-court", ORMEK_COURT_WALK_EXE);
}

// One exchange with extra header lines; the whole answer (status line included). A packet
// is built while the client waits: on a loaded machine under the sanitizers that has taken
// longer than 10 s, so the wait is a minute.
std::string exchange(uint16_t port, const std::string& method, const std::string& target, const std::string& body = "",
                     const std::string& headers = "") {
  const int fd = test::connect_loopback(port, 60);
  if (fd < 0) return "";
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n{}", method, target,
                                port, headers);
  if (method == "POST") req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  req += "\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[8192];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, size_t(n));
  ::close(fd);
  return raw;
}
std::string body_of(const std::string& raw) {
  const size_t head = raw.find("\r\n\r\n");
  return head == std::string::npos ? "" : raw.substr(head + 4);
}
std::string str(const std::string& json, const std::string& name) {
  auto v = test::member(json, name);
  if (!v || v->size() < 2 || (*v)[0] != '"') return "";
  return v->substr(1, v->size() - 2);
}
uint64_t num(const std::string& json, const std::string& name) {
  auto v = test::member(json, name);
  return v && !v->empty() && std::isdigit(static_cast<unsigned char>((*v)[0])) ? std::stoull(*v) : 0;
}
// The hex strings of an array member.
std::vector<std::string> hexes(const std::string& json, const std::string& name) {
  std::vector<std::string> out;
  auto v = test::member(json, name);
  if (!v) return out;
  for (size_t i = v->find('"'); i != std::string::npos && i + 65 < v->size(); i = v->find('"', i + 66))
    out.push_back(v->substr(i + 1, 64));
  return out;
}

struct Key {
  vesk_sqisign::ed25519::KeyPair kp;
  static Key of(uint8_t b) {
    vesk_sqisign::ed25519::Seed s;
    s.fill(b);
    return {vesk_sqisign::ed25519::keypair_from_seed(s)};
  }
  std::string hex() const { return vesk_core::hex_encode(kp.public_key); }
  std::string sign(std::string_view m) const {
    return vesk_core::hex_encode(vesk_sqisign::ed25519::sign(
        kp, vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(m.data()), m.size())));
  }
  std::string act(std::string_view kind, std::string_view subject, uint64_t nonce) const {
    return sign(fmt::format("ormek-court/{}/v1\nwallet:{}\nsubject:{}\nnonce:{}", kind, hex(), subject, nonce));
  }
};

std::string votes(const std::vector<std::string>& ws, bool yes) {
  std::string v = "[";
  for (size_t i = 0; i < ws.size(); ++i) v += fmt::format("{}[\"{}\",{}]", i ? "," : "", ws[i], yes ? "true" : "false");
  return v + "]";
}

// Three nodes, each with the same seal seed, a bench of four Justices and a Magistrate
// whose keys the test holds, and an operator token: the archive grows; a case goes from
// filing to the appeal's decision over HTTP; node 0's reward wallet discloses itself (link,
// CSV, verification, a replay refused); an authority order; revocation by the subject; two
// nodes' roots agree; a follower killed with SIGKILL comes back with an empty court.
TEST(DevnetCourt, CourtRoutesOnThreeNodes) {
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  Options o = test::devnet_options("ormek-devnet-court-routes", 3, rng);
  ASSERT_TRUE(test::usable(o));
  const Key j1 = Key::of(0x31), j2 = Key::of(0x32), j3 = Key::of(0x33), j4 = Key::of(0x34), mag = Key::of(0x35),
            plaintiff = Key::of(0x36), defendant = Key::of(0x37);
  const std::string token = "devnet-court-token";
  o.extra_env.push_back({"ORMEK_COURT_SEAL_SEED", std::string(64, 'c')});
  o.extra_env.push_back({"ORMEK_COURT_BENCH", fmt::format("{}:justice,{}:justice,{}:justice,{}:justice,{}:magistrate",
                                                          j1.hex(), j2.hex(), j3.hex(), j4.hex(), mag.hex())});
  o.extra_env.push_back({"ORMEK_COURT_ADMIN_TOKEN", token});
  const fs::path dir = o.dir;
  auto net = Devnet::start(o);
  ASSERT_TRUE(net.ok()) << net.error();
  const auto& ns = net->nodes();
  auto logs = [&] {
    std::string s;
    for (const auto& n : ns) s += fmt::format("---- node {}\n{}\n", n.index, test::slurp(n.log));
    return s;
  };
  const uint16_t p0 = ns[0].api_port, p1 = ns[1].api_port;
  ASSERT_TRUE(test::poll_until(std::chrono::seconds(60), [&] {
    for (const auto& n : ns)
      if (!test::http(n.api_port, "GET", "/v1/health")) return false;
    return true;
  })) << logs();
  auto status = [&](uint16_t p) { return test::http(p, "GET", "/v1/court/status").value_or(""); };
  auto post = [&](uint16_t p, const std::string& path, const std::string& body, const std::string& headers = "") {
    return body_of(exchange(p, "POST", path, body, headers));
  };

  // The archive grows.
  ASSERT_TRUE(test::poll_until(std::chrono::seconds(90), [&] { return num(status(p0), "archive_blocks") >= 2; }))
      << status(p0) << logs();
  const uint64_t first = num(status(p0), "archive_blocks");
  ASSERT_TRUE(test::poll_until(std::chrono::seconds(90), [&] { return num(status(p0), "archive_blocks") > first; }));

  // File, hear, rule, appeal, decide.
  const std::string claim = "records shown without an order";
  std::string r = post(p0, "/v1/court/case",
                       fmt::format(R"({{"wallet":"{}","defendant":"{}","article":"ii","claim":"{}","nonce":1,"signature":"{}"}})",
                                   plaintiff.hex(), defendant.hex(), claim, plaintiff.act("file-case", "II|" + claim, 1)));
  const std::string case_id = str(r, "case");
  ASSERT_EQ(case_id.size(), 64u) << r;
  r = post(p0, "/v1/court/case/hear",
           fmt::format(R"({{"wallet":"{}","case":"{}","nonce":2,"signature":"{}"}})", mag.hex(), case_id,
                       mag.act("hear", case_id, 2)));
  const auto panel = hexes(r, "panel");
  ASSERT_EQ(panel.size(), 3u) << r;
  r = post(p0, "/v1/court/case/rule",
           fmt::format(R"({{"wallet":"{}","case":"{}","verdict":"upheld","holding":"h","votes":{},"nonce":3,"signature":"{}"}})",
                       mag.hex(), case_id, votes(panel, true), mag.act("rule", case_id + "|upheld|h", 3)));
  ASSERT_EQ(str(r, "verdict"), "Upheld") << r;
  r = post(p0, "/v1/court/case/appeal",
           fmt::format(R"({{"wallet":"{}","case":"{}","nonce":4,"signature":"{}"}})", defendant.hex(), case_id,
                       defendant.act("appeal", case_id, 4)));
  const auto en_banc = hexes(r, "en_banc");
  ASSERT_EQ(en_banc.size(), 4u) << r;
  r = post(p0, "/v1/court/case/decide_appeal",
           fmt::format(R"({{"wallet":"{}","case":"{}","holding":"reversed","votes":{},"nonce":5,"signature":"{}"}})",
                       j1.hex(), case_id, votes(en_banc, true), j1.act("decide-appeal", case_id + "|reversed", 5)));
  EXPECT_EQ(str(r, "verdict"), "Reversed") << r;
  EXPECT_EQ(str(r, "status"), "Final") << r;

  // Node 0's reward wallet discloses itself.
  std::ifstream seed_file(dir / "node-0" / "ormek-data" / "snap" / "dezuro" / "producer-signing.seed");
  std::string seed_hex;
  seed_file >> seed_hex;
  auto seed_bytes = vesk_core::hex_decode(seed_hex);
  ASSERT_TRUE(seed_bytes.ok() && seed_bytes->size() == 32) << seed_hex;
  vesk_sqisign::ed25519::Seed producer_seed{};
  std::copy(seed_bytes->begin(), seed_bytes->end(), producer_seed.begin());
  const Key producer{vesk_sqisign::ed25519::keypair_from_seed(producer_seed)};
  // The wallet mints the stablecoin once the master has priced it, so the archive holds
  // its records (block rewards carry no events; plain sends are retired).
  {
    auto master_seed = ormek_devnet::load_key_file(ormek_devnet::wallet_key_file(dir, "master"));
    ASSERT_TRUE(master_seed.ok()) << master_seed.error();
    ormek_tx::OraclePush push;
    auto mw = vesk_core::hex_decode(ormek_devnet::wallet_id_hex(*master_seed));
    std::copy(mw->begin(), mw->end(), push.authority.begin());
    push.price_usd_e8 = 200'000'000;
    const ormek_tx::OrmekTx tx(push);
    const auto json = ormek_tx::OrmekTx::encode(tx);
    auto signed_tx = ormek_devnet::sign_tx_json(*master_seed, std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
    ASSERT_TRUE(signed_tx.ok()) << signed_tx.error();
    test::http(p0, "POST", "/v1/transactions", *signed_tx);
    ASSERT_TRUE(test::poll_until(std::chrono::seconds(120), [&] {
      auto st = test::http(p0, "GET", "/v1/usds/status").value_or("");
      return st.find("\"price\":\"200000000\"") != std::string::npos;
    })) << test::http(p0, "GET", "/v1/usds/status").value_or("");
    ASSERT_TRUE(test::poll_until(std::chrono::seconds(180), [&] {
      auto bal = test::http(p0, "GET", "/v1/balance?wallet=" + producer.hex()).value_or("");
      auto v = str(bal, "balance");
      // At least 60 coins of 1e10 base units: 50 go in as collateral.
      return !v.empty() && v.size() < 20 && std::stoull(v) >= 600'000'000'000ULL;
    }));
    const std::string collateral = "500000000000";  // 50 coins
    const std::string mint_text = fmt::format("ormek-rpc/v1|usds_mint|{}|{}|nonce=1", producer.hex(), collateral);
    const std::string minted = post(p0, "/v1/usds/mint",
                                    fmt::format(R"({{"from":"{}","ormek_amount":{},"sig":"{}","req_nonce":1}})",
                                                producer.hex(), collateral, producer.sign(mint_text)));
    ASSERT_TRUE(test::poll_until(std::chrono::seconds(120), [&] {
      auto usds = test::http(p0, "GET", "/v1/balance?wallet=" + producer.hex() +
                                            "&token=d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5")
                      .value_or("");
      return !str(usds, "balance").empty() && str(usds, "balance") != "0";
    })) << minted << logs();
  }
  std::string ch = test::http(p0, "GET", "/v1/court/challenge?nonce=9&wallet=" + producer.hex()).value_or("");
  const uint64_t from = num(ch, "from_height"), to = num(ch, "to_height");
  std::string text = fmt::format("ormek-court/self-disclosure/v1\nwallet:{}\nfrom:{}\nto:{}\nnonce:9", producer.hex(),
                                 from, to);
  ASSERT_NE(ch.find(R"("challenge":"ormek-court/self-disclosure/v1\nwallet:)"), std::string::npos) << ch;
  const std::string self_body = fmt::format(R"({{"wallet":"{}","from_height":{},"to_height":{},"nonce":9,"signature":"{}"}})",
                                            producer.hex(), from, to, producer.sign(text));
  r = post(p0, "/v1/court/disclosure/self", self_body);
  const std::string root = str(r, "packet_root");
  ASSERT_EQ(root.size(), 64u) << r << logs();
  const uint64_t records = num(r, "records");
  EXPECT_GT(records, 0u) << r;
  const std::string packet = test::http(p0, "GET", "/v1/court/packet/" + root).value_or("");
  EXPECT_NE(packet.find("\"ok\":true"), std::string::npos) << packet;
  const std::string csv = body_of(exchange(p0, "GET", "/v1/court/packet/" + root + "/csv"));
  EXPECT_EQ(csv.rfind("height,index,kind,role,token,amount,fee,counterparty,leaf\n", 0), 0u) << csv;
  EXPECT_EQ(uint64_t(std::count(csv.begin(), csv.end(), '\n')), records + 1) << csv;
  const std::string verified = test::http(p0, "GET", "/v1/court/packet/" + root + "/verify").value_or("");
  EXPECT_NE(verified.find("\"valid\":true"), std::string::npos) << verified;
  EXPECT_EQ(num(verified, "records_proven"), records) << verified;
  EXPECT_NE(post(p0, "/v1/court/disclosure/self", self_body).find("already used"), std::string::npos);

  // An authority order behind the token.
  r = post(p0, "/v1/court/disclosure/order",
           fmt::format(R"({{"subject":"{}","from_height":{},"to_height":{},"purpose":"tax","country":"NO","authority":"Skatt","reason":"audit"}})",
                       producer.hex(), from, to),
           "Authorization: Bearer " + token + "\r\n");
  EXPECT_EQ(str(r, "purpose"), "Tax") << r;

  // Revocation by the subject: the link is gone.
  r = post(p0, "/v1/court/disclosure/revoke",
           fmt::format(R"({{"packet_root":"{}","reason":"mine","wallet":"{}","nonce":1,"signature":"{}"}})", root,
                       producer.hex(), producer.sign("ormek-court/revoke/v1\npacket:" + root + "\nnonce:1")));
  EXPECT_EQ(str(r, "by"), "subject") << r;
  EXPECT_NE(test::http(p0, "GET", "/v1/court/packet/" + root).value_or("").find("no such packet"), std::string::npos);

  // Two nodes' roots agree on the heights both hold.
  const std::string roots0 = test::http(p0, "GET", "/v1/court/roots").value_or("");
  const std::string roots1 = test::http(p1, "GET", "/v1/court/roots").value_or("");
  size_t common = 0;
  for (size_t at = roots0.find("{\"height\":"); at != std::string::npos; at = roots0.find("{\"height\":", at + 1)) {
    const std::string entry = roots0.substr(at, roots0.find('}', at) - at + 1);
    const std::string head = entry.substr(0, entry.find(','));
    const size_t other = roots1.find(head + ",");
    if (other == std::string::npos) continue;
    EXPECT_EQ(roots1.substr(other, entry.size()), entry);
    ++common;
  }
  EXPECT_GT(common, 0u) << roots0 << roots1;

  // A filing on node 1, then SIGKILL: it comes back with an empty court.
  const uint64_t entries_at_start = num(status(p1), "docket_entries");
  post(p1, "/v1/court/case",
       fmt::format(R"({{"wallet":"{}","article":"i","claim":"c","nonce":1,"signature":"{}"}})", plaintiff.hex(),
                   plaintiff.act("file-case", "I|c", 1)));
  EXPECT_EQ(num(status(p1), "docket_entries"), entries_at_start + 1);
  net->signal(1, SIGKILL);
  net->wait(1);
  ASSERT_TRUE(net->restart(1).ok());
  ASSERT_TRUE(test::poll_until(std::chrono::seconds(60), [&] { return !status(p1).empty(); })) << logs();
  const std::string after = status(p1);
  EXPECT_EQ(num(after, "docket_entries"), entries_at_start) << after;
  EXPECT_EQ(num(after, "packets_held"), 0u) << after;

  net->signal_all(SIGTERM);
  net->wait_all();
  std::error_code ec;
  if (!::testing::Test::HasFailure()) fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace ormek_devnet
