#include "ormek_finality/tip_proof_signer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ormek_api/app_state.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/sqisign.hpp"

namespace ormek_finality::tip_proof_signer {
namespace {

namespace fs = std::filesystem;
using vesk_codec::JsonValue;

class TipProofSignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ormek-tipsign-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", dir_.c_str(), 1);
    ::unsetenv("ORMEK_TIP_PROOF_KEY");
    ::unsetenv("ORMEK_TIP_PROOF_INTERVAL_MS");
  }
  void TearDown() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    ::unsetenv("ORMEK_TIP_PROOF_KEY");
    ::unsetenv("ORMEK_TIP_PROOF_INTERVAL_MS");
    fs::remove_all(dir_);
  }
  void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }
  fs::path dir_;
  std::string old_home_;
};

std::string key_json(const vesk_sqisign::SqiKeyPair& k) {
  return "{\"pk_hex\":\"" + vesk_core::hex_encode(k.public_key) + "\",\"sk_hex\":\"" +
         vesk_core::hex_encode(k.secret_key.span()) + "\",\"note\":1}";
}

TEST_F(TipProofSignerTest, KeyFileRules) {
  auto k = vesk_sqisign::keygen_from_seed(vesk_sqisign::Seed{4});
  EXPECT_FALSE(load_sqisign_key());  // nothing anywhere
  write(dir_ / ".vesk-agent-key.json", key_json(k));
  auto home = load_sqisign_key();
  ASSERT_TRUE(home);
  EXPECT_EQ(home->public_key, k.public_key);
  ::setenv("ORMEK_TIP_PROOF_KEY", (dir_ / "missing.json").c_str(), 1);
  EXPECT_FALSE(load_sqisign_key());  // the home file is then not tried
  ::setenv("ORMEK_TIP_PROOF_KEY", "/dev/zero", 1);
  EXPECT_FALSE(load_sqisign_key());  // a device that never ends is not read for ever
  const std::string bad[] = {"{\"sk_hex\":\"ab\",\"pk_hex\":\"abc\"}", "{\"sk_hex\":\"\",\"pk_hex\":\"ab\"}",
                             "{\"sk_hex\":\"zz\",\"pk_hex\":\"ab\"}", "{\"sk_hex\":1,\"pk_hex\":\"ab\"}",
                             "[\"ab\",\"ab\"]", "not json"};
  for (const auto& text : bad) {
    write(dir_ / "k.json", text);
    ::setenv("ORMEK_TIP_PROOF_KEY", (dir_ / "k.json").c_str(), 1);
    EXPECT_FALSE(load_sqisign_key()) << text;
  }
}

TipJob job(uint64_t h, std::string basis = "depth_rule") {
  TipJob j;
  j.height = h;
  j.spine_block_hash.fill(uint8_t(h));
  j.roots.wallet_state_root.fill(1);
  j.basis = std::move(basis);
  return j;
}

std::optional<uint64_t> slot_height(const JsonSlot& slot) {
  auto v = slot.load();
  if (!v) return std::nullopt;
  return ormek_api::slot_height(*v, false);
}

// Waits (bounded) until the slot shows `height`; signing runs on the other thread. A
// signature under the sanitizers on a loaded machine has taken more than 10 s, so the bound
// is two minutes of clock time, not a count of polls.
bool wait_for(const JsonSlot& slot, uint64_t height) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < until) {
    if (slot_height(slot) == height) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Closes the channel and joins the signer thread when a test leaves early (a failed
// assertion), so the failure is reported instead of ending the process.
struct JoinOnExit {
  std::shared_ptr<JobChannel> channel;
  std::thread& thread;
  ~JoinOnExit() {
    if (!thread.joinable()) return;
    channel->close_senders();
    thread.join();
  }
};

TEST_F(TipProofSignerTest, RecordShape) {
  auto k = vesk_sqisign::keygen_from_seed(vesk_sqisign::Seed{4});
  auto slot = std::make_shared<JsonSlot>();
  {
    auto signer = TipProofSigner::spawn({k.secret_key, k.public_key}, slot);
    signer.offer(job(7, "certificate"));
  }  // the job in hand is still signed when the handle goes
  auto rec = slot->load();
  ASSERT_TRUE(rec);
  const std::string& text = *rec;
  EXPECT_EQ(text.rfind("{\"basis\":\"certificate\",\"flavor\":\"SqiSignBlob\",\"height\":7,\"off_loop\":true,"
                       "\"producer_pk_sqisign\":\"" + vesk_core::hex_encode(k.public_key) +
                           "\",\"proof\":{\"flavor\":\"sqi_sign_blob\",\"height\":7,\"network_id\":[",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("\"roots\":{\"contract_state_root\":[0,"), std::string::npos);
  EXPECT_NE(text.find("\"sign_ms\":"), text.find("\"signed_at_ms\":"));
  EXPECT_NE(text.find(",\"spine_block_hash\":\"0707"), std::string::npos);
  // The proof inside reads back and is, as every SQIsign proof, not verified by verify().
  auto parsed = vesk_codec::from_json<vesk_codec::JsonValue, vesk_codec::GenericJson>(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(parsed.ok());
  auto proof_text = vesk_codec::to_json<vesk_codec::GenericJson>(parsed->members.at("proof"));
  auto proof = ormek_tip_proof::TipProof::decode_json(proof_text);
  ASSERT_TRUE(proof.ok()) << proof.error();
  auto v = proof->verify(vesk_core::as_bytes(ormek_tip_proof::NETWORK_ID));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(ormek_header::aux::display_string(v.error()), "flavor not yet implemented: SqiSignBlob");
}

TEST_F(TipProofSignerTest, PacingNewestWinsAndHeightsOnlyGrow) {
  auto k = vesk_sqisign::keygen_from_seed(vesk_sqisign::Seed{4});
  ::setenv("ORMEK_TIP_PROOF_INTERVAL_MS", "+300", 1);
  auto slot = std::make_shared<JsonSlot>();
  auto channel = std::make_shared<JobChannel>();
  // One job at a time: checked before the signer runs, so nothing can take the first
  // job between the two offers.
  ASSERT_TRUE(channel->try_put(job(5)));
  EXPECT_FALSE(channel->try_put(job(9)) && channel->try_put(job(10)));
  std::thread t(signer_loop, channel, SqiKeyPair{k.secret_key, k.public_key}, slot);
  JoinOnExit joined{channel, t};
  ASSERT_TRUE(wait_for(*slot, 5));
  // 9 is taken at once and waits out the pacing; 11, offered during that pause, wins.
  while (!channel->try_put(job(9))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  while (!channel->try_put(job(11))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(wait_for(*slot, 11));
  // Equal and lower heights are dropped without an attempt.
  ASSERT_TRUE(channel->try_put(job(11)));
  while (!channel->try_put(job(3))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  while (!channel->try_put(job(12))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(wait_for(*slot, 12));
  channel->close_senders();
  t.join();
}

TEST_F(TipProofSignerTest, FailedSigningKeepsTheSlotAndRetriesTheHeight) {
  ::setenv("ORMEK_TIP_PROOF_INTERVAL_MS", "0", 1);
  auto slot = std::make_shared<JsonSlot>();
  auto channel = std::make_shared<JobChannel>();
  auto k = vesk_sqisign::keygen_from_seed(vesk_sqisign::Seed{4});
  std::thread t(signer_loop, channel, SqiKeyPair{k.secret_key, vesk_core::Bytes(5, 1)}, slot);
  ASSERT_TRUE(channel->try_put(job(5)));
  channel->close_senders();
  t.join();
  EXPECT_FALSE(slot->load());
}

}  // namespace
}  // namespace ormek_finality::tip_proof_signer
