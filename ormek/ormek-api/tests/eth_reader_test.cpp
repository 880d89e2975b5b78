// The EVM balance reader: chain names, call data, the checks of an endpoint's answer, the
// endpoint list, secrets kept out of texts, and whole reads against stand-in endpoints.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "eth_stub.hpp"
#include "ormek_api/eth.hpp"

namespace ormek_api::eth {
namespace {

using test::RpcStub;

// 2^128 - 1, the largest balance the reader can return.
const u128 kMax128 = ~u128(0);

// Writes a 32-byte word as 0x and 64 hex digits. The low 32 digits come from v, filled from the
// right four bits at a time, so word(5) ends in 05. The high half is passed as text because u128
// can't reach it, which lets a test build values that overflow.
std::string word(u128 v, std::string_view high = "00000000000000000000000000000000") {
  static constexpr char d[] = "0123456789abcdef";
  std::string low(32, '0');
  for (int i = 31; i >= 0; --i, v >>= 4) low[std::size_t(i)] = d[unsigned(v & 15)];
  return "0x" + std::string(high) + low;
}
// The result is pasted in as raw JSON, so a string must bring its own quotes: reply("1234") holds
// a number, reply("\"0x1\"") a string.
std::string reply(std::string_view result) { return std::string(R"({"jsonrpc":"2.0","id":1,"result":)") + std::string(result) + "}"; }

// Sets ETH_RPC_URL (or unsets it) for one test and puts the old value back.
class RpcUrlEnv {
 public:
  // A null value removes the variable, while an empty string leaves it set but empty; the reader
  // tells the two apart.
  explicit RpcUrlEnv(const char* value) {
    if (const char* v = std::getenv("ETH_RPC_URL")) saved_ = v;
    value ? (void)::setenv("ETH_RPC_URL", value, 1) : (void)::unsetenv("ETH_RPC_URL");
  }
  ~RpcUrlEnv() { saved_ ? (void)::setenv("ETH_RPC_URL", saved_->c_str(), 1) : (void)::unsetenv("ETH_RPC_URL"); }

 private:
  std::optional<std::string> saved_;
};

// Names match without regard to case and after trimming, Unicode blanks included. Empty text means
// Ethereum, but an unknown name such as "bsc" gives nothing instead of falling back to it.
TEST(EthChain, ParseTable) {
  struct Case {
    const char* text;
    std::optional<Chain> want;
  } cases[] = {
      {"", kEthereum},          {"eth", kEthereum},      {"ETH", kEthereum},         {"  Mainnet \t", kEthereum}, {"\u00a0polygon\u3000", kPolygon},
      {"ethereum", kEthereum},  {"ethereum-mainnet", kEthereum}, {"MATIC", kPolygon}, {"polygon", kPolygon},
      {" Polygon-PoS ", kPolygon}, {"bsc", std::nullopt}, {"poly", std::nullopt},     {"eth mainnet", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Chain::parse(c.text), c.want) << "'" << c.text << "'";
  EXPECT_EQ(kEthereum.name(), "ethereum");
  EXPECT_EQ(kPolygon.name(), "polygon");
  EXPECT_EQ(kEthereum.chain_id(), 1u);
  EXPECT_EQ(kPolygon.chain_id(), 137u);
}

TEST(EthCallData, AddressForms) {
  const std::string hex = "AbCdEf0123456789abcdef0123456789ABCDEF01";
  // The call data is 0x, eight fixed digits, then the address in lower case, filled up with 24
  // zeros to 64 digits: 2 + 8 + 64 = 74 characters.
  const std::string want = "0x70a08231000000000000000000000000abcdef0123456789abcdef0123456789abcdef01";
  ASSERT_EQ(want.size(), 74u);
  EXPECT_EQ(balance_call_data("0x" + hex).value(), want);
  EXPECT_EQ(balance_call_data(hex).value(), want);  // no prefix
  // Several of these have the right length, so the characters themselves must be checked: "0x0x"
  // with 38 digits is 42 characters long, just like a good address. Blanks are refused here, not
  // trimmed as in chain names.
  for (std::string bad : {"0X" + hex, " 0x" + hex, "0x" + hex + " ", "0x" + hex.substr(1), "0x" + hex + "0",
                          "0x" + hex.substr(1) + "g", std::string("0x"), std::string(), "0x0x" + hex.substr(2)}) {
    auto r = balance_call_data(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), kBadAddressText);
  }
}

TEST(EthCallData, RequestBodies) {
  auto data = balance_call_data("0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48").value();
  // The body is compared as exact text, so its members must come out without spaces and in this
  // order. The "to" contract depends on the chain, while the call data is the same for both.
  EXPECT_EQ(balance_call_body(data, kPolygon),
            R"({"id":1,"jsonrpc":"2.0","method":"eth_call","params":[{"data":")" + data +
                R"(","to":"0x3c499c542cEF5E3811e1192ce70d8cC03d5c3359"},"latest"]})");
  EXPECT_NE(balance_call_body(data, kEthereum).find(R"("to":"0xA0b86991c6218b36c1d19D4a2e9Eb0cE3606eB48")"),
            std::string::npos);
  EXPECT_EQ(chain_id_body(), R"({"id":1,"jsonrpc":"2.0","method":"eth_chainId","params":[]})");
}

// A balance is taken only from an answer with version "2.0", the integer id 1 and a result of
// exactly one 32-byte word. An id of "1" or 1.0 is refused like a wrong one. An error member is
// reported even when it is null, and blanks around the JSON are accepted while other trailing text
// is not.
TEST(EthAnswer, BalanceAnswerTable) {
  // Given for a word whose high half isn't zero: the row with a 1 just above the low 32 digits
  // stands for 2^128, one more than fits.
  const std::string overflow = "balance overflows u128 or isn't hex: number too large to fit in target type";
  const std::string missing = "RPC response missing \"result\"";
  struct Case {
    std::string body;
    std::optional<u128> value;
    std::string error;  // exact, or a prefix when it ends in '*'
  } cases[] = {
      {reply("\"" + word(1'234'567) + "\""), 1'234'567, ""},
      {reply("\"" + word(kMax128) + "\""), kMax128, ""},
      {reply("\"" + word(0) + "\""), 0, ""},
      {"  " + reply("\"" + word(5) + "\"") + "\n", 5, ""},
      {reply("\"" + word(0, "00000000000000000000000000000001") + "\""), std::nullopt, overflow},
      {reply("\"0x\""), std::nullopt, std::string(kNotOneWordText)},
      {reply("\"0x0\""), std::nullopt, std::string(kNotOneWordText)},
      {reply("\"" + word(1).substr(0, 65) + "\""), std::nullopt, std::string(kNotOneWordText)},
      {reply("\"" + word(1) + "0\""), std::nullopt, std::string(kNotOneWordText)},
      {reply("\"0X" + word(1).substr(2) + "\""), std::nullopt, std::string(kNotOneWordText)},
      {reply("\"" + word(1).substr(0, 65) + "g\""), std::nullopt, std::string(kNotOneWordText)},
      {reply("1234"), std::nullopt, missing},
      {R"({"jsonrpc":"2.0","id":1})", std::nullopt, missing},
      {R"([1,2])", std::nullopt, missing},
      {R"({"jsonrpc":"2.0","id":1,"error":null})", std::nullopt, "RPC error: null"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000, "message":"execution reverted"}})", std::nullopt,
       R"(RPC error: {"code":-32000,"message":"execution reverted"})"},
      {R"({"jsonrpc":"2.0","id":2,"result":")" + word(1) + "\"}", std::nullopt, std::string(kNotOneWordText)},
      {R"({"jsonrpc":"2.0","id":"1","result":")" + word(1) + "\"}", std::nullopt, std::string(kNotOneWordText)},
      {R"({"jsonrpc":"2.0","id":1.0,"result":")" + word(1) + "\"}", std::nullopt, std::string(kNotOneWordText)},
      {R"({"jsonrpc":"1.0","id":1,"result":")" + word(1) + "\"}", std::nullopt, std::string(kNotOneWordText)},
      {R"({"id":1,"result":")" + word(1) + "\"}", std::nullopt, std::string(kNotOneWordText)},
      {"<html>bad gateway</html>", std::nullopt, "response not JSON: Failed to read JSON: *"},
      {reply("\"" + word(1) + "\"") + " x", std::nullopt, "response not JSON: Failed to read JSON: *"},
      {"", std::nullopt, "response not JSON: Failed to read JSON: *"},
  };
  for (const auto& c : cases) {
    auto r = read_balance_answer(c.body);
    if (c.value) {
      // Stops the test before a failed result would be dereferenced below.
      ASSERT_TRUE(r.ok()) << c.body << " -> " << r.error();
      EXPECT_TRUE(*r == *c.value) << c.body;
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      // For broken JSON only the start of the message is fixed, so the parser's own wording after
      // it may vary.
      if (c.error.back() == '*')
        EXPECT_EQ(r.error().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << r.error();
      else
        EXPECT_EQ(r.error(), c.error) << c.body;
    }
  }
}

// Unlike a balance, a chain id may have any number of digits: 0x89 is 8 * 16 + 9 = 137, with or
// without leading zeros. It must still be a string with the 0x prefix, hold at least one digit and
// fit in 64 bits.
TEST(EthAnswer, ChainIdAnswer) {
  EXPECT_EQ(read_chain_id_answer(reply("\"0x1\"")).value(), 1u);
  EXPECT_EQ(read_chain_id_answer(reply("\"0x89\"")).value(), 137u);
  EXPECT_EQ(read_chain_id_answer(reply("\"0x0000000000000000000000000000000000000089\"")).value(), 137u);
  for (std::string bad : {reply("\"0x\""), reply("\"89\""), reply("137"), reply("\"0x1ffffffffffffffff\"")})
    EXPECT_FALSE(read_chain_id_answer(bad).ok()) << bad;
}

TEST(EthAnswer, Formatting) {
  EXPECT_EQ(format_balance(0), "0.000000");
  // Amounts are printed with six decimals, padded with zeros on the left: 5 units become 0.000005.
  EXPECT_EQ(format_balance(5), "0.000005");
  EXPECT_EQ(format_balance(1'234'567), "1.234567");
  EXPECT_EQ(format_balance(kMax128), "340282366920938463463374607431768.211455");
  // balance_raw is a JSON string, so large amounts don't lose digits in readers that hold numbers
  // as doubles. Members come in alphabetical order.
  EXPECT_EQ(success_json(0, kEthereum),
            R"({"balance":"0.000000","balance_raw":"0","chain":"ethereum","decimals":6,"ok":true,"symbol":"USDC"})");
  EXPECT_EQ(success_json(1'234'567, kPolygon),
            R"({"balance":"1.234567","balance_raw":"1234567","chain":"polygon","decimals":6,"ok":true,"symbol":"USDC"})");
  EXPECT_EQ(failure_json("a \"b\""), R"({"error":"a \"b\"","ok":false})");
}

TEST(EthEndpoints, ListByEnvironmentAndKeyFile) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("eth-endpoints-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(dir / name) << text;
    return dir / name;
  };
  auto key = write("key", "  k3y_AB-c\n");
  auto blank = write("blank", " \n\t");
  auto odd = write("odd", "a/b@c?d");
  // One byte more than 4096; a key file of this size is treated as if there were none.
  auto huge = write("huge", std::string(4097, 'k'));
  auto urls = [](const std::vector<Endpoint>& eps) {
    std::vector<std::string> out;
    for (const auto& e : eps) out.push_back(e.url);
    return out;
  };
  {
    RpcUrlEnv env(nullptr);
    auto eth = endpoints_for(kEthereum, std::nullopt);
    EXPECT_EQ(eth.size(), 2u);
    EXPECT_EQ(endpoints_for(kPolygon, std::nullopt).size(), 3u);
    // A key file that is absent, blank or too long leaves the list as it is without a key and
    // raises no error.
    EXPECT_EQ(endpoints_for(kPolygon, dir / "absent").size(), 3u);
    EXPECT_EQ(endpoints_for(kEthereum, blank).size(), 2u);
    EXPECT_EQ(endpoints_for(kEthereum, huge).size(), 2u);
    auto with_key = endpoints_for(kEthereum, key);
    ASSERT_EQ(with_key.size(), 3u);
    // The blanks and newline around the key in the file are trimmed, and the endpoint built from
    // it comes first.
    EXPECT_EQ(with_key[0].url, "https://eth-mainnet.g.alchemy.com/v2/k3y_AB-c");
    EXPECT_EQ(with_key[0].secret, "k3y_AB-c");
    EXPECT_FALSE(with_key[0].allow_private);
    auto key_urls = urls(with_key);
    // The key adds an endpoint and replaces none: the usual ones follow it in the same order.
    EXPECT_EQ(std::vector<std::string>(key_urls.begin() + 1, key_urls.end()), urls(eth));
    auto poly = endpoints_for(kPolygon, key);
    ASSERT_EQ(poly.size(), 4u);
    EXPECT_EQ(poly[0].url, "https://polygon-mainnet.g.alchemy.com/v2/k3y_AB-c");
    // A key's bytes stay inside the path segment.
    EXPECT_EQ(endpoints_for(kEthereum, odd)[0].url, "https://eth-mainnet.g.alchemy.com/v2/a%2Fb%40c%3Fd");
  }
  {
    RpcUrlEnv env("http://127.0.0.1:8545");
    auto eth = endpoints_for(kEthereum, key);
    // The variable replaces the whole Ethereum list, key endpoint included. As the address is
    // chosen by whoever runs the program, private peers are allowed for it, unlike for the key
    // endpoint.
    ASSERT_EQ(eth.size(), 1u);
    EXPECT_EQ(eth[0].url, "http://127.0.0.1:8545");
    EXPECT_TRUE(eth[0].allow_private);
    // The key's endpoint and the three usual ones.
    EXPECT_EQ(endpoints_for(kPolygon, key).size(), 4u);  // never for Polygon
  }
  {
    RpcUrlEnv env("http://127.0.0.1:1/\xff");  // not text: as if unset
    EXPECT_EQ(endpoints_for(kEthereum, std::nullopt).size(), 2u);
  }
  {
    RpcUrlEnv env("");
    auto eth = endpoints_for(kEthereum, key);
    ASSERT_EQ(eth.size(), 1u);
    EXPECT_EQ(eth[0].url, "");
    auto r = usdc_balance_raw_with("0x" + std::string(40, 'a'), kEthereum, eth);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("every configured RPC endpoint failed; last error: ", 0), 0u) << r.error();
  }
  std::filesystem::remove_all(dir);
}

TEST(EthSecrets, OriginsAndHiding) {
  // An origin keeps scheme, host and port, and drops user info, path, query and fragment, where
  // keys and passwords may stand. The brackets of an IPv6 host stay, and a text without a scheme
  // is cut at its first slash.
  EXPECT_EQ(url_origin("https://eth-mainnet.g.alchemy.com/v2/KEY"), "https://eth-mainnet.g.alchemy.com");
  EXPECT_EQ(url_origin("http://u:p@127.0.0.1:8545/x?k=KEY#f"), "http://127.0.0.1:8545");
  EXPECT_EQ(url_origin("http://[::1]:8545?KEY"), "http://[::1]:8545");
  EXPECT_EQ(url_origin("host:1/KEY"), "host:1");
  std::vector<Endpoint> eps{{"http://u:pw@127.0.0.1:1/v2/SECRETKEY?x=1", true, "SECRETKEY"}};
  // The secret appears as part of the full URL, in a path of its own, as user info and bare,
  // because an error text may quote any piece of the URL.
  std::string t = hide_secrets(
      "Failed http://u:pw@127.0.0.1:1/v2/SECRETKEY?x=1 then /v2/SECRETKEY?x=1 and u:pw@ and SECRETKEY", eps);
  EXPECT_EQ(t.find("SECRETKEY"), std::string::npos) << t;
  EXPECT_EQ(t.find("pw"), std::string::npos) << t;
  // The origin must survive, so that a message still tells which endpoint failed.
  EXPECT_NE(t.find("http://127.0.0.1:1"), std::string::npos) << t;
}

// --- whole reads against stand-in endpoints

const std::string kAddr = "0x00000000000000000000000000000000000000aa";

// Answers only the chain id request and returns nothing for others, which lets node fall through
// to its prepared reply. The id is sent as quoted hex, so 137 becomes "0x89".
std::optional<RpcStub::Reply> chain_answer(const std::string& body, uint64_t id) {
  if (body.find("eth_chainId") == std::string::npos) return std::nullopt;
  char hex[32];
  std::snprintf(hex, sizeof hex, "\"0x%llx\"", static_cast<unsigned long long>(id));
  return RpcStub::Reply{200, reply(hex)};
}
// A node of chain 1 whose eth_call answers with `call`.
RpcStub::ReplyFn node(RpcStub::Reply call, uint64_t id = 1) {
  // Captures by value, so the returned function doesn't depend on the arguments of this call
  // staying alive.
  return [call, id](const std::string& body) -> std::optional<RpcStub::Reply> {
    if (auto c = chain_answer(body, id)) return c;
    return call;
  };
}
Endpoint local(const RpcStub& s, const std::string& path = "/") { return {s.url(path), true, {}}; }
// Builds the error of a read whose last endpoint was s. Only the origin is expected in it,
// whatever path the endpoint's URL had.
std::string last_error_of(const RpcStub& s, std::string_view error) {
  return "every configured RPC endpoint failed; last error: http://127.0.0.1:" + std::to_string(s.port()) + ": " +
         std::string(error);
}

class EthRead : public ::testing::Test {
 protected:
  void SetUp() override { forget_chain_ids_for_tests(); }
};

TEST_F(EthRead, GoodNodeAnswersAndChainIsAskedOnce) {
  RpcStub s(node({200, reply("\"" + word(1'234'567) + "\"")}));
  auto r = usdc_balance_raw_with(kAddr, kEthereum, {local(s)});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r == 1'234'567);
  ASSERT_TRUE(usdc_balance_raw_with(kAddr, kEthereum, {local(s)}).ok());
  auto bodies = s.bodies();
  // Two reads make three requests: the chain id once, then one balance call for each read.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], chain_id_body());
  EXPECT_EQ(bodies[1], balance_call_body(balance_call_data(kAddr).value(), kEthereum));
  EXPECT_EQ(bodies[2], bodies[1]);
}

TEST_F(EthRead, ReadsKeepTheirConnection) {
  RpcStub s(node({200, reply("\"" + word(3) + "\"")}), /*keep_alive=*/true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(usdc_balance_raw_with(kAddr, kEthereum, {local(s)}).ok());
  EXPECT_EQ(s.requests(), 4u);  // the chain id once, three calls
  // The connection outlives a single read, so all four requests must arrive over the same one.
  EXPECT_EQ(s.connections(), 1u);
}

TEST_F(EthRead, EachBadEndpointPassesTheReadOn) {
  // 65 << 10 is 66560 bytes, above the cap of 65536. Blanks after the JSON are valid, so the
  // length alone makes this answer fail.
  const std::string big(65 << 10, ' ');
  struct Case {
    const char* name;
    RpcStub::ReplyFn bad;
    std::string error;
  } cases[] = {
      {"non-JSON", node({200, "<html>502</html>"}), "*response not JSON: Failed to read JSON: "},
      {"id 2", node({200, R"({"jsonrpc":"2.0","id":2,"result":")" + word(7) + "\"}"}), std::string(kNotOneWordText)},
      {"empty word", node({200, reply("\"0x\"")}), std::string(kNotOneWordText)},
      {"65 KiB", node({200, reply("\"" + word(7) + "\"" + big)}),
       "request failed: answer body longer than the cap (65536 bytes)"},
      {"overflow", node({200, reply("\"" + word(0, "10000000000000000000000000000000") + "\"")}),
       "balance overflows u128 or isn't hex: number too large to fit in target type"},
      {"revert", node({200, R"({"jsonrpc":"2.0","id":1,"error":{"code":3,"message":"execution reverted"}})"}),
       R"(RPC error: {"code":3,"message":"execution reverted"})"},
      {"status 500", node({500, reply("\"" + word(7) + "\"")}), "request failed: HTTP status 500"},
      {"wrong chain", node({200, reply("\"" + word(7) + "\"")}, 137), "endpoint serves chain 137, not ethereum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_chain_ids_for_tests();
    RpcStub bad(c.bad);
    RpcStub good(node({200, reply("\"" + word(42) + "\"")}));
    // Several bad nodes offer 7 as their balance, so a result of 42 proves that the value came
    // from the second endpoint.
    auto r = usdc_balance_raw_with(kAddr, kEthereum, {local(bad), local(good)});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(*r == 42);
    // Asked alone, the bad endpoint is also the last one, so its own reason ends up in the error.
    auto alone = usdc_balance_raw_with(kAddr, kEthereum, {local(bad)});
    ASSERT_FALSE(alone.ok());
    // In this table the star stands in front and marks an error of which only the start is
    // compared.
    if (c.error[0] == '*') {
      std::string want = last_error_of(bad, c.error.substr(1));
      EXPECT_EQ(alone.error().rfind(want, 0), 0u) << alone.error();
    } else {
      EXPECT_EQ(alone.error(), last_error_of(bad, c.error));
    }
  }
}

TEST_F(EthRead, SilentEndpointTimesOutAndTheReadEndsInTime) {
  RpcStub silent([](const std::string&) { return std::nullopt; });
  RpcStub good(node({200, reply("\"" + word(9) + "\"")}));
  // The first limit is for one endpoint, the second for the whole read. With 300 ms against 20 s,
  // the silent endpoint is given up early and enough time is left for the next.
  ReadLimits short_endpoint{std::chrono::milliseconds(300), std::chrono::milliseconds(20'000)};
  auto r = usdc_balance_raw_with(kAddr, kEthereum, {local(silent), local(good)}, short_endpoint);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(*r == 9);
  auto alone = usdc_balance_raw_with(kAddr, kEthereum, {local(silent)}, short_endpoint);
  ASSERT_FALSE(alone.ok());
  // Only the start is compared, so the wording of the timeout itself isn't fixed.
  EXPECT_EQ(alone.error().rfind(last_error_of(silent, "request failed: "), 0), 0u) << alone.error();
  // The read's overall limit ends it: the endpoints after it are not tried.
  ReadLimits short_read{std::chrono::milliseconds(20'000), std::chrono::milliseconds(300)};
  RpcStub after(node({200, reply("\"" + word(9) + "\"")}));
  auto over = usdc_balance_raw_with(kAddr, kEthereum, {local(silent), local(after)}, short_read);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(after.requests(), 0u);
  silent.release();
}

TEST_F(EthRead, DeadEndpointAndSecretsHidden) {
  RpcStub s([](const std::string&) { return RpcStub::Reply{404, "{}"}; });
  std::string dead_url = "http://user:pw@127.0.0.1:1/v2/SECRETKEY?key=SECRETKEY";
  std::string stub_url = "http://user:pw@127.0.0.1:" + std::to_string(s.port()) + "/v2/SECRETKEY?key=SECRETKEY";
  // Two kinds of failure must both keep the URL private: a connection to port 1 that fails, and a
  // server that answers with status 404.
  for (const std::string& url : {dead_url, stub_url}) {
    auto r = usdc_balance_raw_with(kAddr, kEthereum, {{url, true, "SECRETKEY"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("every configured RPC endpoint failed; last error: http://127.0.0.1:", 0), 0u)
        << r.error();
    EXPECT_NE(r.error().find("request failed: "), std::string::npos) << r.error();
    // User name, password, path and key are searched for one by one, since hiding the full URL
    // alone could leave a piece behind.
    for (const char* secret : {"SECRETKEY", "pw", "/v2", "user"})
      EXPECT_EQ(r.error().find(secret), std::string::npos) << secret << " in " << r.error();
  }
}

TEST_F(EthRead, PrivatePeersOnlyWhenAllowed) {
  RpcStub s(node({200, reply("\"" + word(1) + "\"")}));
  auto r = usdc_balance_raw_with(kAddr, kEthereum, {{s.url(), false, {}}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("target resolves to a loopback"), std::string::npos) << r.error();
  EXPECT_EQ(s.requests(), 0u);
}

}  // namespace
}  // namespace ormek_api::eth
