// The shielded wallet's background parts against stand-in nodes on 127.0.0.1, on virtual
// clocks: the zstd fetcher, seed text and keys, the registration query and attempt, the
// keeper's states, the note listener's lines and reconnects, the wake channel, and the
// once-per-seed starts.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/json.hpp>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "ormek_shield/note_cipher.hpp"
#include "ormek_top_wallet/shield_scan.hpp"
#include "ormek_top_wallet/shield_setup.hpp"
#include "shield/shield_keep.hpp"
#include "stand_in.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_http_client/client.hpp"
#include "vesk_swarm_secret/sealing.hpp"

namespace {

namespace scan = ormek_top::shield_scan;
namespace ss = ormek_top::shield_setup;
using ormek_top::testing::Scripted;
using ormek_top::testing::Seen;
using ormek_top::testing::StandIn;
using namespace std::chrono_literals;

// The bytes count up from 0x00 to 0x1f, so each byte's value equals its index; SeedTextForms
// relies on that when it expects byte 31 to be 0x1f.
const std::string kSeedHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

vesk_http_client::Client plain_client() {
  vesk_http_client::ClientOptions o;
  o.allow_private = true;
  o.timeout = 60s;
  // The same limit as the decoded-size boundary the fetcher test probes: a body of exactly
  // kMaxBodyBytes must still get through this client.
  o.max_body = scan::kMaxBodyBytes;
  return std::move(vesk_http_client::Client::create(o).value());
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns a marker for an absent or non-text member, so a comparison fails with a readable value
// instead of throwing. A number under the key gives the marker too, which is how the fee is pinned
// as text. The value itself must be an object, since as_object throws otherwise.
std::string str(const boost::json::value& v, const char* key) {
  const auto* m = v.as_object().if_contains(key);
  return m && m->is_string() ? std::string(m->get_string()) : std::string("<missing>");
}

// A clock that never waits: each sleep moves virtual time on and is recorded; after
// `budget` sleeps the loop is told to stop.
struct VirtualLoop {
  // Guards t and slept, which the two callables made by clock() read and change.
  std::mutex mu;
  std::chrono::steady_clock::time_point t{std::chrono::hours(1000)};
  std::vector<std::chrono::milliseconds> slept;
  size_t budget = 100;
  // Both callables keep a pointer to this object, so the VirtualLoop has to outlive whatever runs
  // on the clock.
  ss::LoopClock clock() {
    return {[this] {
              std::lock_guard l(mu);
              return t;
            },
            [this](std::chrono::milliseconds d) {
              std::lock_guard l(mu);
              slept.push_back(d);
              t += d;
              // The sleep is recorded before the budget is compared, so a loop stopped by the
              // budget leaves budget + 1 entries in slept. With budget 0 the first sleep is
              // recorded and answered false; with budget 4 the fifth one is.
              return slept.size() <= budget;
            }};
  }
};

// ------------------------------------------------------------------ fetcher

TEST(ShieldFetch, CodingsStatusesAndTheDecodedSizeBoundary) {
  const std::string dir = std::string(ORMEK_TOP_ZSTD_DATA) + "/";
  const std::string coded = read_file(dir + "anchor.json.zst");
  const std::string plain = read_file(dir + "anchor.json");
  // read_file gives an empty string for a file it cannot open, so this stops the test before
  // absent data shows up as puzzling decoding failures.
  ASSERT_FALSE(coded.empty());
  StandIn node([&](const Seen& s) {
    Scripted a;
    if (s.target == "/upper") a = {200, "application/json", coded, "Content-Encoding: ZSTD\r\n"};
    if (s.target == "/two") a = {200, "application/json", coded, "Content-Encoding: zstd, identity\r\n"};
    if (s.target == "/missing") a = {404, "application/json", R"({"ok":false})", ""};
    // Half of a real frame followed by two stray bytes: decoding starts on valid data and must
    // still end in failure.
    if (s.target == "/corrupt") a = {200, "", coded.substr(0, coded.size() / 2) + "xx", "Content-Encoding: zstd\r\n"};
    if (s.target == "/at-cap") a = {200, "", read_file(dir + "at_cap_streamed.zst"), "Content-Encoding: zstd\r\n"};
    if (s.target == "/over-cap") a = {200, "", read_file(dir + "over_cap_streamed.zst"), "Content-Encoding: zstd\r\n"};
    return a;
  });
  auto client = plain_client();
  const auto fetch = scan::http_getter(client);
  auto upper = fetch(node.base() + "/upper");
  ASSERT_TRUE(upper);
  EXPECT_EQ(std::string(upper->body.begin(), upper->body.end()), plain);
  // wire_size counts the bytes as received, before decoding, whereas body holds the decoded JSON.
  EXPECT_EQ(upper->wire_size, coded.size());
  EXPECT_NE(node.seen()[0].head.find("accept-encoding: zstd"), std::string::npos) << node.seen()[0].head;
  auto two = fetch(node.base() + "/two");
  ASSERT_TRUE(two);
  // A header that lists two codings is not taken as zstd. The fetch still succeeds, but the body
  // is handed over as it came, still coded.
  EXPECT_EQ(std::string(two->body.begin(), two->body.end()), coded);
  auto missing = fetch(node.base() + "/missing");
  ASSERT_TRUE(missing);
  // A 404 is a fetched answer that carries its status, not a failed fetch; read_tags_answer
  // chooses its fallback by such a status.
  EXPECT_EQ(missing->status, 404);
  EXPECT_FALSE(fetch(node.base() + "/corrupt"));
  auto at_cap = fetch(node.base() + "/at-cap");
  ASSERT_TRUE(at_cap);
  // The limit is inclusive: exactly kMaxBodyBytes after decoding is accepted, and the over-cap
  // answer below is not.
  EXPECT_EQ(at_cap->body.size(), scan::kMaxBodyBytes);
  // Frees a body as large as the limit before the next large answer is decoded.
  at_cap.reset();
  EXPECT_FALSE(fetch(node.base() + "/over-cap"));
  // A connection that cannot be made ends as an empty result, just like a corrupt body, and not as
  // an exception.
  EXPECT_FALSE(fetch("http://127.0.0.1:1/nothing"));
}

// ------------------------------------------------------------------ seeds and keys

TEST(ShieldSeed, SeedTextForms) {
  const std::string d64 = kSeedHex;
  struct Case {
    std::string text;
    bool ok;
  };
  // White space around the text is dropped, including the non-ASCII U+3000, then one lower-case
  // "0x"; exactly 64 hex digits must remain. That refuses 63 or 66 digits, a "g" in the last
  // place, an upper-case "0X", a bare prefix and the empty text.
  const Case cases[] = {
      {"  0x" + d64 + "\n", true}, {"0X" + d64, false}, {d64.substr(1), false}, {d64 + "00", false},
      {d64.substr(0, 63) + "g", false}, {"\u3000" + d64 + "\t", true}, {"", false}, {"0x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ss::seed_bytes(c.text).has_value(), c.ok) << c.text;
  std::string upper = d64;
  // toupper is undefined for a negative char, hence the cast to uint8_t.
  for (char& ch : upper) ch = char(std::toupper(uint8_t(ch)));
  // The case of the digits is lost in decoding, so both spellings name one seed; OneScannerPerSeed
  // builds on this.
  EXPECT_EQ(ss::seed_bytes(upper)->bytes, ss::seed_bytes(d64)->bytes);
  EXPECT_EQ(ss::seed_bytes(d64)->bytes[31], 0x1f);
}

TEST(ShieldSeed, KeysAreFixedBySeedAndTheV1KeyEndsInZeros) {
  const auto v1 = ss::expected_pk_shield(kSeedHex);
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->size(), 64u);
  // 64 hex digits are 32 bytes: the v1 key fills the first 8 bytes (16 digits) and leaves the
  // other 24 bytes zero.
  EXPECT_EQ(v1->substr(16), std::string(48, '0'));
  EXPECT_EQ(ss::expected_pk_shield("0x" + kSeedHex), v1);
  // The key functions put up with the prefix and white space as seed_bytes does, so a seed copied
  // in another form still yields the same key.
  EXPECT_EQ(ss::pk_shield_v7(kSeedHex), ss::pk_shield_v7(" " + kSeedHex));
  EXPECT_NE(ss::pk_shield_v7(kSeedHex), v1);
  EXPECT_EQ(ss::pk_encrypt(kSeedHex)->size(), 64u);
  EXPECT_FALSE(ss::pk_encrypt("nope"));
}

// ------------------------------------------------------------------ registration

// A node whose answers the test scripts per route.
struct RegNode {
  // The handler takes mu for each request. A test that changes a script between requests takes it
  // too, and has to release it before the next request, or the handler could not answer.
  std::mutex mu;
  // A "v7" object with a whole-number epoch, even 0, makes pool_issues_v7 say true, so by default
  // the v7 key is the one the keeper wants on chain. Tests of the v1 generation replace this text.
  std::string anchor = R"({"ok":true,"epoch":0,"v7":{"epoch":0}})";
  std::vector<std::string> address;  // answered in turn; the last one repeats
  // Counts the address requests. With three scripted answers, requests 0 to 3 get answers 0, 1, 2
  // and 2.
  size_t address_at = 0;
  // The first ten characters of this txid turn up in the keeper's "registered" line.
  std::string registered = R"({"ok":true,"txid":"0123456789abcdef"})";
  // Declared last, so it is constructed after the mutex and strings its handler reads, and
  // destroyed before them.
  StandIn server{[this](const Seen& s) {
    std::lock_guard l(mu);
    if (s.target == "/v1/shielded/anchor") return Scripted{200, "application/json", anchor, ""};
    if (s.target.rfind("/v1/shielded/address?wallet=", 0) == 0) {
      // The empty case has to be taken first, because size() - 1 would wrap around on an empty
      // vector.
      const std::string a = address.empty() ? "{}" : address[std::min(address_at, address.size() - 1)];
      ++address_at;
      return Scripted{200, "application/json", a, ""};
    }
    if (s.target == "/v1/shielded/register") return Scripted{200, "application/json", registered, ""};
    return Scripted{404, "application/json", "{}", ""};
  }};
};

// The wording matters: the same JSON shape with another text, such as "busy", comes back from the
// query as an error and not as NotRegistered.
const std::string kNotRegistered = R"({"ok":false,"error":"wallet has not registered a shielded address"})";

// The key goes in without JSON escaping, so it must hold no quotes or backslashes.
std::string registered_with(const std::string& key) { return R"({"ok":true,"pk_shield":")" + key + "\"}"; }

TEST(ShieldRegister, QueryAnswers) {
  RegNode node;
  const std::string expected = "ab" + std::string(62, 'c');
  std::string upper = expected;
  for (char& ch : upper) ch = char(std::toupper(uint8_t(ch)));
  using K = ss::RegistrationState::Kind;
  struct Case {
    std::string answer;
    // Without a kind the query has to fail, and error is then the exact text expected.
    std::optional<K> kind;
    std::string error;
  };
  // Keys are compared without regard to case: the upper-case answer matches the lower-case
  // expected key, and "alt" matches the alternate "ALT" passed below. A node's own error text is
  // passed on, while an empty one, or an "ok" that is no boolean, reads as an unrecognized
  // response.
  const Case cases[] = {
      {registered_with(upper), K::Registered, ""},
      {registered_with("alt"), K::RegisteredAlternate, ""},
      {registered_with("other"), K::RegisteredOther, ""},
      {R"({"ok":true})", std::nullopt, "registered but no pk_shield in response"},
      {R"({"ok":"true"})", std::nullopt, "unrecognized response"},
      {kNotRegistered, K::NotRegistered, ""},
      {R"({"ok":false,"error":""})", std::nullopt, "unrecognized response"},
      {R"([1,2])", std::nullopt, "unrecognized response"},
      {R"({"ok":false,"error":"busy"})", std::nullopt, "busy"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard l(node.mu);
      node.address = {c.answer};
      node.address_at = 0;
    }
    // The two extra slashes are there for the target check after the loop, which shows that they
    // do not reach the request path.
    auto r = ss::registration_state_gen(node.server.base() + "//", "w", expected, std::string("ALT"));
    if (c.kind) {
      ASSERT_TRUE(r.ok()) << c.answer << ": " << r.error();
      EXPECT_EQ(r->kind, *c.kind) << c.answer;
    } else {
      ASSERT_FALSE(r.ok()) << c.answer;
      EXPECT_EQ(r.error(), c.error) << c.answer;
    }
  }
  EXPECT_EQ(node.server.seen().back().target, "/v1/shielded/address?wallet=w");
  auto dead = ss::registration_state("http://127.0.0.1:1", "w", expected);
  ASSERT_FALSE(dead.ok());
  // Checks the prefix alone, as the rest describes the connection failure.
  EXPECT_EQ(dead.error().rfind("request failed: ", 0), 0u) << dead.error();
}

TEST(ShieldRegister, PoolIssuesV7Flag) {
  RegNode node;
  // The flag asks for a non-negative integer epoch: the text "3", -1 and 1.5 all count as no v7.
  // The object is also found one level down, under "data".
  const std::pair<std::string, bool> cases[] = {
      {R"({"ok":true})", false},
      {R"({"v7":null})", false},
      {R"({"v7":{"epoch":"3"}})", false},
      {R"({"v7":{"epoch":-1}})", false},
      {R"({"v7":{"epoch":1.5}})", false},
      {R"({"v7":{"epoch":0}})", true},
      {R"({"data":{"v7":{"epoch":3}}})", true},
  };
  for (const auto& [anchor, flag] : cases) {
    {
      std::lock_guard l(node.mu);
      node.anchor = anchor;
    }
    auto r = ss::pool_issues_v7(node.server.base());
    ASSERT_TRUE(r.ok()) << anchor;
    EXPECT_EQ(*r, flag) << anchor;
  }
  {
    std::lock_guard l(node.mu);
    node.anchor = "<html>";
  }
  // An anchor that is no JSON is an error and not a false flag. The keeper needs the difference,
  // since false would make it register the v1 key.
  EXPECT_EQ(ss::pool_issues_v7(node.server.base()).error(), "could not read the shielded anchor");
}

// The registration body and both signed messages: the Ed25519 signature checked with
// libsodium over the message rebuilt from the body.
TEST(ShieldRegister, AttemptBodyIsSignedAndOrdered) {
  // sodium_init returns 0 the first time, 1 when it has already run and -1 on failure, so 0 and 1
  // are both fine.
  ASSERT_GE(sodium_init(), 0);
  // Replaces the proof with a fixed pair: the first text must come back as "pk_sqi", the second as
  // "sqi_pop". The replacement lasts until it is set again, so the test ends by setting nullptr.
  ss::set_proof_for_tests([](const std::array<uint8_t, 32>&, const std::string&) {
    return vesk_core::Result<std::pair<std::string, std::string>, std::string>(
        std::pair<std::string, std::string>{"5151", "6262"});
  });
  RegNode node;
  {
    std::lock_guard l(node.mu);
    // Acceptance needs no txid; the outcome then carries an empty one.
    node.registered = R"({"ok":true})";
  }
  auto r = ss::register_for_shielded_mining(node.server.base() + "/", kSeedHex);
  ASSERT_EQ(r.kind, ss::RegisterOutcome::Kind::Accepted) << r.error;
  EXPECT_EQ(r.txid, "");
  // The POST is the last request seen, because the attempt reads the anchor before it to learn
  // which generation of key to send.
  const Seen post = node.server.seen().back();
  EXPECT_EQ(post.target, "/v1/shielded/register");
  EXPECT_EQ(post.content_type, "application/json");
  const auto v = boost::json::parse(post.body).as_object();
  std::vector<std::string> keys;
  // boost::json::object iterates in insertion order, so this list shows the order in which the
  // members were written into the body, here alphabetical.
  for (const auto& kv : v) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"fee", "pk_encrypt", "pk_shield", "pk_sqi", "req_nonce", "sig", "sqi_pop",
                                            "wallet"}));
  EXPECT_EQ(str(v, "fee"), "0");
  EXPECT_EQ(str(v, "pk_shield"), *ss::pk_shield_v7(kSeedHex));  // the pool issues v7
  EXPECT_EQ(str(v, "pk_sqi"), "5151");
  EXPECT_EQ(str(v, "sqi_pop"), "6262");
  const std::string wallet(v.at("wallet").as_string());
  // The signed text joins purpose, wallet, both keys, the fee and the nonce with "|", and ends
  // with the proof's key when there is one. It is built from the body's own values, so a body that
  // differs from what was signed fails the check below.
  const std::string message = "ormek-rpc/v1|shield-register|" + wallet + "|" + std::string(v.at("pk_shield").as_string()) +
                              "|" + std::string(v.at("pk_encrypt").as_string()) + "|0|nonce=" +
                              std::to_string(v.at("req_nonce").as_int64()) + "|sqi=5151";
  const auto sig = vesk_core::hex_decode(v.at("sig").as_string()).value();
  // The wallet text is the hex of the Ed25519 public key, so the body by itself is enough to check
  // its signature.
  const auto pk = vesk_core::hex_decode(wallet).value();
  // libsodium reads 64 bytes from the pointer whatever the vector holds, so the length has to be
  // checked first.
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                        message.size(), pk.data()),
            0);

  // Without a proof: neither member, no "|sqi=" part; a refusal carries the node's text.
  ss::set_proof_for_tests([](const std::array<uint8_t, 32>&, const std::string&) {
    return vesk_core::Result<std::pair<std::string, std::string>, std::string>(vesk_core::Err(std::string("no")));
  });
  {
    std::lock_guard l(node.mu);
    node.registered = R"({"ok":false,"error":"nonce reused"})";
  }
  // The last argument chooses the generation directly: false sends the v1 key although this node's
  // anchor announces v7.
  auto refused = ss::register_for_shielded_mining_gen(node.server.base(), kSeedHex, false);
  EXPECT_EQ(refused.kind, ss::RegisterOutcome::Kind::Failed);
  EXPECT_EQ(refused.error, "nonce reused");
  const auto bare = boost::json::parse(node.server.seen().back().body).as_object();
  EXPECT_FALSE(bare.contains("pk_sqi"));
  EXPECT_FALSE(bare.contains("sqi_pop"));
  EXPECT_EQ(str(bare, "pk_shield"), *ss::expected_pk_shield(kSeedHex));
  const std::string bare_msg = "ormek-rpc/v1|shield-register|" + wallet + "|" +
                               std::string(bare.at("pk_shield").as_string()) + "|" +
                               std::string(bare.at("pk_encrypt").as_string()) + "|0|nonce=" +
                               std::to_string(bare.at("req_nonce").as_int64());
  const auto bare_sig = vesk_core::hex_decode(bare.at("sig").as_string()).value();
  EXPECT_EQ(crypto_sign_verify_detached(bare_sig.data(), reinterpret_cast<const unsigned char*>(bare_msg.data()),
                                        bare_msg.size(), pk.data()),
            0);
  // A seed text that cannot be read has a kind of its own, NoSeed, apart from the failures
  // reported by a node.
  EXPECT_EQ(ss::register_for_shielded_mining_gen(node.server.base(), "xyz", true).kind,
            ss::RegisterOutcome::Kind::NoSeed);
  ss::set_proof_for_tests(nullptr);
}

// ------------------------------------------------------------------ keeper

struct KeeperRun {
  std::vector<std::string> said;
  VirtualLoop loop;
  // Runs a keeper on the calling thread until it ends by itself or a sleep is answered false, so
  // said and slept can be read without a lock afterwards. The loop goes on after the first
  // `sleeps` sleeps and stops at the one after them.
  void run(RegNode& node, size_t sleeps) {
    loop.budget = sleeps;
    auto job = ss::keeper_job(node.server.base(), kSeedHex, [this](const std::string& m) { said.push_back(m); });
    ASSERT_TRUE(job);
    ss::run_keeper(*job, loop.clock());
  }
};

// Gives each keeper test a fixed proof and takes it away again. TearDown also runs after a fatal
// failure, so the replacement does not leak into later tests.
class ShieldKeeper : public ::testing::Test {
 protected:
  void SetUp() override {
    ss::set_proof_for_tests([](const std::array<uint8_t, 32>&, const std::string&) {
      return vesk_core::Result<std::pair<std::string, std::string>, std::string>(
          std::pair<std::string, std::string>{"51", "62"});
    });
  }
  void TearDown() override { ss::set_proof_for_tests(nullptr); }
  const std::string v7 = *ss::pk_shield_v7(kSeedHex);
  const std::string v1 = *ss::expected_pk_shield(kSeedHex);
  // The keeper's messages name the wallet by the first 8 hex digits of its public key.
  const std::string w = vesk_core::hex_encode(ss::wallet_signing_key(kSeedHex)->public_key).substr(0, 8);
};

TEST_F(ShieldKeeper, RegisteredOnceThenLostThenRegisteredAgain) {
  RegNode node;
  // Each check uses up one answer. The first three find the key, the fourth finds it gone and
  // leads to a new attempt, and the fifth answers the first settle poll. The loop stops in the
  // next sleep, so the sixth answer is not reached and no confirmation is said.
  node.address = {registered_with(v7), registered_with(v7), registered_with(v7), kNotRegistered, kNotRegistered,
                  registered_with(v7)};
  KeeperRun k;
  k.run(node, 4);
  // Three successful checks give one message: the keeper speaks when the state changes, not at
  // each check.
  ASSERT_EQ(k.said.size(), 3u) << ::testing::PrintToString(k.said);
  EXPECT_EQ(k.said[0], "\U0001F510 " + w + "\u2026 is registered for shielded mining \u2014 rewards mint as private notes");
  EXPECT_EQ(k.said[1], "\u26a0 " + w + "\u2026 is no longer registered \u2014 the chain state appears to have been "
                       "replaced. Re-registering so rewards go back to being private.");
  EXPECT_EQ(k.said[2], "\U0001F510 registered " + w + "\u2026 for shielded mining (tx 0123456789\u2026) \u2014 takes "
                       "~30 min to settle; mining continues meanwhile");
  // 600 s three times, then the settle polls of 60 s.
  EXPECT_EQ(k.loop.slept, (std::vector<std::chrono::milliseconds>{600s, 600s, 600s, 60s, 60s}));
}

TEST_F(ShieldKeeper, SettleConfirmationAndTimeOut) {
  RegNode node;
  node.address = {kNotRegistered, kNotRegistered, registered_with(v7)};
  KeeperRun ok;
  ok.run(node, 2);
  ASSERT_EQ(ok.said.size(), 2u);
  // The second answer still says not registered, so the first poll confirms nothing; the third
  // carries the v7 key and ends the settling.
  EXPECT_EQ(ok.said[1], "\u2713 " + w + "\u2026 shielded registration confirmed on-chain \u2014 every reward from here "
                        "on is a private note");

  RegNode never;
  never.address = {kNotRegistered};
  never.registered = R"({"ok":true})";
  KeeperRun late;
  // 45 minutes in polls of 60 s are 45 sleeps, so a budget of 46 carries the loop past the limit
  // and into the next attempt.
  late.run(never, 46);
  ASSERT_GE(late.said.size(), 3u);
  // The answer had no txid, so the place for its first characters stays empty.
  EXPECT_NE(late.said[0].find("(tx \u2026)"), std::string::npos) << late.said[0];
  EXPECT_EQ(late.said[1], "\u26a0 " + w + "\u2026 shielded registration did not settle within 45 min \u2014 resubmitting");
  EXPECT_EQ(late.said[2].rfind("\U0001F510 registered ", 0), 0u);  // a fresh check, a fresh attempt
}

TEST_F(ShieldKeeper, OtherKeyEndsAlternateRepublishesRefusalRetries) {
  RegNode other;
  other.address = {registered_with("fedcba9876543210aaaa")};
  KeeperRun k;
  k.run(other, 100);
  ASSERT_EQ(k.said.size(), 1u);
  EXPECT_EQ(k.said[0], "\u26a0 " + w + "\u2026 publishes a DIFFERENT shield key (fedcba987654\u2026) than this seed "
                       "derives. Rewards mint into notes this seed cannot spend. Mine with the seed that registered "
                       "it, or re-register deliberately.");
  // The budget would have allowed 100 sleeps, so an empty list shows that the keeper ended by
  // itself. It posts nothing over a key that another seed registered.
  EXPECT_TRUE(k.loop.slept.empty());

  RegNode alt;
  // The anchor announces v7 while the chain holds this seed's v1 key, which is the alternate case:
  // the keeper posts again, with the v7 key.
  alt.address = {registered_with(v1), registered_with(v7)};
  KeeperRun a;
  a.run(alt, 1);
  ASSERT_GE(a.said.size(), 2u);
  EXPECT_EQ(a.said[0], "\u27f3 " + w + "\u2026 has its old-format receiving key on chain while the pool issues 256-bit "
                       "notes \u2014 republishing the 256-bit key so payments can reach it");
  std::string posted;
  for (const auto& seen : alt.server.seen())
    if (seen.method == "POST") posted = seen.body;
  EXPECT_EQ(str(boost::json::parse(posted), "pk_shield"), v7);

  RegNode refuses;
  refuses.address = {kNotRegistered};
  refuses.registered = R"({"ok":false})";
  // Without "v7" in the anchor the v1 key is the expected one, as the check of the posted body at
  // the end confirms.
  refuses.anchor = R"({"ok":true})";
  KeeperRun r;
  r.run(refuses, 0);
  // The refusal has no "error" member, so the message falls back to "unknown error". With budget 0
  // the 120 s retry pause is recorded and ends the loop.
  ASSERT_EQ(r.said.size(), 1u);
  EXPECT_EQ(r.said[0], "\u26a0 shielded registration for " + w + "\u2026 was refused: unknown error \u2014 rewards stay "
                       "transparent; retrying in 120s");
  EXPECT_EQ(r.loop.slept, (std::vector<std::chrono::milliseconds>{120s}));
  EXPECT_EQ(str(boost::json::parse(refuses.server.seen().back().body), "pk_shield"), v1);
}

TEST_F(ShieldKeeper, UnreadablePoolAndStateAreRetried) {
  KeeperRun k;
  k.loop.budget = 0;
  // A job is made without asking the node; an unreachable one shows up when the keeper runs, and
  // the reason given by pool_issues_v7 is quoted in parentheses.
  auto job = ss::keeper_job("http://127.0.0.1:1/", kSeedHex, [&](const std::string& m) { k.said.push_back(m); });
  ss::run_keeper(*job, k.loop.clock());
  ASSERT_EQ(k.said.size(), 1u);
  EXPECT_EQ(k.said[0], "\u2026 shielded registration: cannot read the pool generation (could not read the shielded "
                       "anchor) \u2014 retrying");
  RegNode node;
  node.address = {R"({"ok":false,"error":"down for maintenance"})"};
  KeeperRun s;
  s.run(node, 0);
  ASSERT_EQ(s.said.size(), 1u);
  EXPECT_EQ(s.said[0], "\u2026 shielded registration state unknown (down for maintenance) \u2014 retrying");
}

// One keeper per seed and node: a second start only adds its sink, which is told the
// latest news. (The keeper then sleeps 120 s and goes on in the background; its sinks own
// what they touch.)
TEST_F(ShieldKeeper, SecondStartJoinsTheRunningKeeper) {
  StandIn node([&](const Seen& s) {
    if (s.target == "/v1/shielded/anchor") return Scripted{200, "application/json", R"({"v7":{"epoch":0}})", ""};
    return Scripted{200, "application/json", R"({"ok":false,"error":"warming up"})", ""};
  });
  struct Said {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> first, second;
  };
  // Shared ownership, because the detached keeper goes on calling its sinks after this test has
  // returned.
  auto said = std::make_shared<Said>();
  auto sink = [said](bool first) {
    return [said, first](const std::string& m) {
      std::lock_guard l(said->mu);
      (first ? said->first : said->second).push_back(m);
      said->cv.notify_all();
    };
  };
  // A seed of its own keeps this keeper apart from the other tests'.
  const std::string seed = std::string(62, '7') + "01";
  auto t = ss::spawn_registration_keeper(node.base(), seed, sink(true));
  ASSERT_TRUE(t);
  // The keeper runs on in the background, so the test lets go of the thread and does not join it.
  t->detach();
  {
    std::unique_lock l(said->mu);
    // The second start may come only after the first message, or there would be no latest news to
    // hand to the new sink.
    ASSERT_TRUE(said->cv.wait_for(l, 60s, [&] { return !said->first.empty(); }));
  }
  // The extra slash still names the same node, so this joins the running keeper and returns no
  // thread. The unreadable seed in the next line returns none either, but adds no sink: second
  // receives a single message.
  EXPECT_FALSE(ss::spawn_registration_keeper(node.base() + "/", seed, sink(false)));
  EXPECT_FALSE(ss::spawn_registration_keeper(node.base(), "0x12", sink(false)));
  std::lock_guard l(said->mu);
  EXPECT_EQ(said->first, (std::vector<std::string>{"\u2026 shielded registration state unknown (warming up) \u2014 retrying"}));
  // Nothing waits here, so the second sink must have been called before its spawn returned.
  EXPECT_EQ(said->second, said->first);
}

// ------------------------------------------------------------------ note listener

struct Identity {
  // Derived from the same seed that the listener tests pass to run_note_listener, so the tags made
  // here are the ones the listener computes.
  vesk_swarm_secret::SecretIdentity id = ormek_shield::note_cipher::enc_identity_from_seed(ss::seed_bytes(kSeedHex)->bytes);
  std::string eph_hex(uint8_t fill) const { return vesk_core::hex_encode(std::vector<uint8_t>(32, fill)); }
  // The view tag that belongs to the key eph_hex gives for the same fill byte; use both with one
  // value.
  uint8_t tag(uint8_t fill) const {
    vesk_swarm_secret::Key32 k{};
    k.fill(fill);
    return vesk_swarm_secret::view_tag(id, k);
  }
};

TEST(ShieldListener, EventLines) {
  const Identity me;
  const std::string eph = me.eph_hex(7);
  // Flipping the lowest bit gives a tag that is certain to differ and still fits a byte.
  const std::string good = std::to_string(me.tag(7)), bad = std::to_string(uint8_t(me.tag(7) ^ 1));
  // A note line is held back when it has a readable key and a byte-sized tag that does not match.
  // A note without a key, with a short key, or with a tag of 300 or "12" wakes the scanner, since
  // it cannot be ruled out. Broken JSON, other kinds and lines without "data:" do not wake.
  const std::pair<std::string, bool> cases[] = {
      {"data:   ", false},
      {"data:", false},
      {R"(data: {"kind":"note"})", true},
      {R"(data:{"kind":"note","eph_pk":")" + eph + R"(","vt":300})", true},
      {R"(data:{"kind":"note","eph_pk":")" + eph + R"(","vt":"12"})", true},
      {R"(data:{"kind":"note","eph_pk":")" + eph + R"(","vt":)" + bad + "}", false},
      {R"(data:{"kind":"note","eph_pk":")" + eph + R"(","vt":)" + good + "}", true},
      {R"(data:{"kind":"note","eph_pk":"abc","vt":1})", true},
      {R"(data: {"kind":"tx"})", false},
      {R"(data: {"kind":"note"} x)", false},
      {R"(data: {"kind":"note"}  )", true},
      {R"(event: note)", false},
      {R"(: keep-alive)", false},
      {R"(data: [1])", false},
      {R"(data: {"kind":"note")", false},
  };
  for (const auto& [line, wakes] : cases) EXPECT_EQ(ss::note_line_wakes(line, me.id), wakes) << line;
}

TEST(ShieldListener, StreamWakesPerMatchingNoteAndReconnects) {
  const Identity me;
  // Of the five lines, the first note has no key and the last one's tag matches, so two wake. The
  // comment, the failing tag and the "tx" event do not. One line ends in "\r\n" to show that the
  // carriage return does no harm.
  const std::string body = ": hello\n"
                           "data: {\"kind\":\"note\"}\r\n"
                           "data: {\"kind\":\"note\",\"eph_pk\":\"" + me.eph_hex(3) + "\",\"vt\":" +
                           std::to_string(uint8_t(me.tag(3) ^ 1)) + "}\n"
                           "data: {\"kind\":\"tx\"}\n"
                           "data: {\"kind\":\"note\",\"eph_pk\":\"" + me.eph_hex(4) + "\",\"vt\":" +
                           std::to_string(me.tag(4)) + "}\n";
  StandIn node([&](const Seen&) { return Scripted{200, "text/event-stream", body, ""}; });
  auto ch = std::make_shared<ss::WakeChannel>();
  VirtualLoop loop;
  loop.budget = 1;  // one stream, one pause, then stop
  ss::ListenerSeams seams{loop.clock(), [&] { return node.base() + "//"; }};
  // The WakeEnd is handed to the run, so the sending side is gone once the run returns; the last
  // wait below depends on that.
  ss::run_note_listener(ss::seed_bytes(kSeedHex)->bytes, ss::WakeEnd(ch, true), seams);
  ASSERT_EQ(node.seen().size(), 2u);
  EXPECT_EQ(node.seen()[0].target, "/v1/events?kinds=note");
  EXPECT_NE(node.seen()[0].head.find("Accept: text/event-stream"), std::string::npos);
  // Both pauses are 2 s: after a stream that connected, the wait does not grow as it does for an
  // unreachable node.
  EXPECT_EQ(loop.slept, (std::vector<std::chrono::milliseconds>{2s, 2s}));
  // Two streams, two waking lines each; queued wakes make one early cycle.
  EXPECT_EQ(ch->wait(0ms), ss::WakeChannel::Waited::Woken);
  // The listener has ended: the scanner side is told at once.
  EXPECT_EQ(ch->wait(10s), ss::WakeChannel::Waited::SenderGone);
}

TEST(ShieldListener, UnreachableNodeBacksOffToSixtySeconds) {
  auto ch = std::make_shared<ss::WakeChannel>();
  VirtualLoop loop;
  loop.budget = 7;
  ss::ListenerSeams seams{loop.clock(), [] { return std::string("http://127.0.0.1:1"); }};
  ss::run_note_listener(ss::seed_bytes(kSeedHex)->bytes, ss::WakeEnd(ch, true), seams);
  // The pause doubles from 2 s to 32 s, and the next step, 64 s, is cut to 60 s. Budget 7 gives
  // eight entries.
  EXPECT_EQ(loop.slept, (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
}

TEST(ShieldListener, NodeChangeIsNoticedAtTheFirstLineFifteenSecondsLater) {
  std::vector<std::string> asked;
  std::mutex mu;
  StandIn node([&](const Seen&) {
    return Scripted{200, "text/event-stream", "data: {\"kind\":\"note\"}\ndata: {\"kind\":\"note\"}\n", ""};
  });
  auto ch = std::make_shared<ss::WakeChannel>();
  VirtualLoop loop;
  loop.budget = 0;
  int reads = 0;
  ss::ListenerSeams seams;
  // Takes only the sleep from the virtual loop. Its own now() moves only when something sleeps, so
  // no time would pass between the lines of one stream.
  seams.clock.sleep = loop.clock().sleep;
  // Each clock reading is 10 s after the last: the first line is checked 10 s after the
  // connection (no re-read), the second 20 s after (re-read, another node: dropped).
  seams.clock.now = [&] {
    std::lock_guard l(mu);
    loop.t += 10s;
    return loop.t;
  };
  seams.read_url = [&] {
    ++reads;
    // The first read gives the node to connect to; later reads name another node, which makes the
    // listener drop the stream.
    return reads == 1 ? node.base() : std::string("http://127.0.0.1:2");
  };
  ss::run_note_listener(ss::seed_bytes(kSeedHex)->bytes, ss::WakeEnd(ch, true), seams);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(loop.slept, (std::vector<std::chrono::milliseconds>{2s}));
  EXPECT_EQ(ch->wait(0ms), ss::WakeChannel::Waited::Woken);  // the first line woke it
}

TEST(ShieldWake, QueuedWakesCollapseAndAGoneReceiverEndsTheSender) {
  ss::WakeChannel ch;
  EXPECT_EQ(ch.wait(1ms), ss::WakeChannel::Waited::TimedOut);
  // Sending does not block or fail when wakes are already queued: ten of them end as one Woken,
  // and the next wait times out.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(ch.send());
  EXPECT_EQ(ch.wait(10s), ss::WakeChannel::Waited::Woken);
  EXPECT_EQ(ch.wait(1ms), ss::WakeChannel::Waited::TimedOut);
  ch.receiver_gone();
  // A false return tells the sender that nobody is left to wake.
  EXPECT_FALSE(ch.send());
}

// ------------------------------------------------------------------ starts and LATEST

TEST(ShieldStart, OneScannerPerSeed) {
  // Claims outlast the test, so this seed has to differ from the seeds of the other tests in the
  // process.
  const std::string seed = std::string(62, 'a') + "0b";
  std::string upper = seed;
  for (char& ch : upper) ch = char(std::toupper(uint8_t(ch)));
  EXPECT_TRUE(ss::claim_scanner_seed(ss::seed_bytes(seed)->bytes));
  EXPECT_FALSE(ss::claim_scanner_seed(ss::seed_bytes(seed)->bytes));
  // The claim goes by the decoded bytes: the upper-case text with a prefix is the same seed and is
  // refused as well.
  EXPECT_FALSE(ss::claim_scanner_seed(ss::seed_bytes("0x" + upper)->bytes));
  // A seed already claimed starts nothing, whatever node is named; 63 digits start none.
  EXPECT_FALSE(ss::spawn_shielded_scanner("http://127.0.0.1:3", seed));
  EXPECT_FALSE(ss::spawn_shielded_scanner("http://127.0.0.1:1", seed.substr(1)));
}

TEST(ShieldStart, LatestIsTheMiningSeedsOwn) {
  const std::string mine = std::string(62, 'c') + "0d", other = std::string(62, 'e') + "0f";
  // latest_shielded looks up the seed named by this variable, so it has to be set before the first
  // call.
  ormek_top::testing::ScopedEnv env("ORMEK_MINE_SEED", mine.c_str());
  EXPECT_FALSE(ss::latest_shielded());
  ss::ShieldedSnapshot a, b;
  a.shielded = 5;
  b.shielded = 9;
  ss::publish_snapshot(ss::seed_bytes(other)->bytes, b);
  // A snapshot of another seed is stored but does not become the latest: the answer stays empty
  // until the mining seed publishes its own.
  EXPECT_FALSE(ss::latest_shielded());
  ss::publish_snapshot(ss::seed_bytes(mine)->bytes, a);
  ASSERT_TRUE(ss::latest_shielded());
  EXPECT_EQ(uint64_t(ss::latest_shielded()->shielded), 5u);
}

}  // namespace
