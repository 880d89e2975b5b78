// The payment tests' surroundings: a temporary HOME, a wallet seed, the money node pointed
// at a stand-in, a clock scaled 1000 times, and an empty job table before and after.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "pay/pay_detail.hpp"
#include "stand_in.hpp"
#include "vesk_core/hex.hpp"
#include "pay/whole_balance_pay.hpp"

namespace ormek_top::testing {

inline constexpr const char* kPaySeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

inline std::string own_address() {
  auto key = top_core::miner_keypair();
  return key ? vesk_core::hex_encode(key->public_key) : std::string();
}

class PayEnv {
 public:
  explicit PayEnv(const std::string& base = "http://127.0.0.1:9")
      : dir_(std::filesystem::temp_directory_path() /
             ("ormek-pay-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++))),
        home_("HOME", (std::filesystem::create_directories(dir_), dir_.c_str())),
        seed_("ORMEK_MINE_SEED", kPaySeedHex),
        node_("ORMEK_MINE_NODE", base.c_str()) {
    serve::pay::reset_for_tests();
    w_pay::reset_for_tests();
    serve::pay::set_time_divisor(1000);
  }
  ~PayEnv() {
    serve::pay::set_local_handler(nullptr);
    serve::pay::set_time_divisor(1);
    serve::pay::reset_for_tests();
    w_pay::set_scanner_factory(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  static std::atomic<int>& counter() {
    static std::atomic<int> n{0};
    return n;
  }
  std::filesystem::path dir_;
  ScopedEnv home_, seed_, node_;
};

// The job once it holds a terminal stage (waits generously: sanitizer builds under load).
inline std::optional<serve::pay::Job> settle(const std::string& id) {
  for (int i = 0; i < 12000; ++i) {
    auto j = serve::pay::get_job(id);
    if (j && serve::pay::is_terminal(j->stage)) return j;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return serve::pay::get_job(id);
}

}  // namespace ormek_top::testing
