// The private-spend builder and submitter of the whole-balance payment: which notes the
// wallet holds, which notes one proof spends (or must first combine), the proof, its
// upload to the money node and the watch for its nullifier. Every operation blocks on the
// caller's thread; nothing here logs.
//
// Process-wide state (each made on first use): the payment path's own note scanner behind
// one mutex (held for a whole `coins` call), and the leaves cache behind another (held for
// one lookup or insert). HTTP goes through the caller's session.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "ormek_shield/wallet_v7.hpp"
#include "ormek_top_wallet/shield_scan.hpp"

namespace ormek_top {
class HttpSession;
}

namespace ormek_top::w_pay {

using Seed = std::array<uint8_t, 32>;
using ormek_shield::wallet_v7::Digest4;
using ormek_shield::wallet_v7::OwnedNoteV7;
// (generation, unspent v7 notes), in the scanner's order.
using Coins = std::vector<std::pair<uint32_t, std::vector<OwnedNoteV7>>>;
using PlanInput = std::vector<std::pair<uint32_t, std::vector<uint64_t>>>;

struct Direct {
  uint32_t generation = 0;
  std::vector<size_t> positions;  // 1, 2 or 4; largest value first
  bool operator==(const Direct&) const = default;
};
struct Combine {
  uint32_t generation = 0;
  std::vector<size_t> positions;  // 2 or 4
  bool operator==(const Combine&) const = default;
};
struct Short {
  unsigned __int128 reachable = 0;
  unsigned __int128 total = 0;
  bool operator==(const Short&) const = default;
};
using SpendPlan = std::variant<Direct, Combine, Short>;

struct PayOutput {
  std::string enc_key_hex;
  uint64_t value = 0;
  Digest4 owner;
  std::string memo;
};

struct Built {
  std::vector<uint8_t> proof;
  std::string scoped_nullifier;  // 64 lower-case hex
  std::string request;           // compact JSON object, members in name order (with "proof")
  std::vector<uint8_t> frame;    // the "ORP1" upload body (the request without "proof", then the proof)
};

struct Accepted { std::string txid; };
struct Refused { std::string reason; };
struct NetworkError { std::string error; };
using SubmitOutcome = std::variant<Accepted, Refused, NetworkError>;

enum class SpentCheck { Spent, NotSeen, NoAnswer };

// ------------------------------------------------------------------ the scanner seam

// What the payment path needs of a note scanner. The fetcher takes a URL and gives the
// answer (status, body), or none when the request failed.
using Fetcher = std::function<std::optional<shield_scan::Fetched>(const std::string& url)>;
class CoinScanner {
 public:
  virtual ~CoinScanner() = default;
  virtual void set_base(std::string_view base) = 0;
  virtual bool cycle(const Fetcher& fetch) = 0;  // one scan pass: succeeded or not
  virtual Coins spendable_v7() const = 0;
};
// Makes the payment path's scanner (base URL, seed): the dashboard's `ShieldedScanner`
// unless tests set another; an empty factory makes `coins` give nothing.
using ScannerFactory = std::function<std::unique_ptr<CoinScanner>(std::string_view base, const Seed& seed)>;
void set_scanner_factory(ScannerFactory factory);

// ------------------------------------------------------------------ operations

// A 120-second session for the calling thread.
HttpSession& client();
// "data.v7.epoch" (or "v7.epoch" without "data") of the anchor answer as a whole number.
std::optional<uint64_t> live_v7_epoch(HttpSession& http, std::string_view base);
std::optional<uint64_t> read_live_epoch(std::string_view body);
// At most three scan passes, 0.8 s apart.
std::optional<Coins> coins(HttpSession& http, const Seed& seed, std::string_view base);
unsigned __int128 reachable(const std::vector<uint64_t>& values, uint64_t fee);
SpendPlan plan(const PlanInput& coins, uint64_t target, uint64_t fee);
// The proof over generation `gen`'s leaves; the cache is used only when `use_cache`.
std::variant<Built, std::string> build(HttpSession& http, std::string_view base, const Seed& seed, uint32_t gen,
                                       bool use_cache, const std::vector<OwnedNoteV7>& notes, uint64_t fee,
                                       const std::array<PayOutput, 2>& outputs);
// The leaves answer checked for `gen`: (leaves, capacity) or the error text.
std::variant<std::pair<std::vector<std::array<uint8_t, 32>>, uint64_t>, std::string> read_leaves_answer(
    std::string_view body, uint32_t gen);
SubmitOutcome submit(HttpSession& http, std::string_view base, const Built& built);
// Polls until the nullifier is listed or `limit` (divided by the pay clock's scale) passed.
// A txid that is not 64 hex characters skips the long poll.
SpentCheck wait_spent(HttpSession& http, std::string_view base, std::string_view txid, std::string_view nullifier,
                      std::chrono::milliseconds limit);
// 10^10 base units are one coin: "0.00001", "2.5", "3".
std::string ormek(unsigned __int128 amount);

// Test support: empties the scanner slot and the leaves cache, and gives back the
// dashboard's scanner factory.
void reset_for_tests();

}  // namespace ormek_top::w_pay
