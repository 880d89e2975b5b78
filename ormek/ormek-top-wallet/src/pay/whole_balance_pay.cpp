// The whole-balance payment's spend operations: coins, plan, build, submit, wait.
#include "pay/whole_balance_pay.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <thread>

#include "ormek_top_base/http.hpp"
#include "ormek_top_base/json_util.hpp"
#include "ormek_top_wallet/mine_local_api.hpp"
#include "pay/pay_detail.hpp"
#include "ormek_top_wallet/shield_scan.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_top::w_pay {

namespace json = boost::json;
namespace v7w = ormek_shield::wallet_v7;
using Wire32 = std::array<uint8_t, 32>;

namespace {

// The dashboard's note scanner behind the payment path's seam.
class ShieldedCoinScanner final : public CoinScanner {
 public:
  ShieldedCoinScanner(std::string_view base, const Seed& seed) : scanner_(base, seed) {}
  void set_base(std::string_view base) override { scanner_.set_base(base); }
  // The scanner's own result is reduced to whether the cycle succeeded; the coins are read
  // separately through spendable_v7.
  bool cycle(const Fetcher& fetch) override { return scanner_.cycle(fetch).has_value(); }
  Coins spendable_v7() const override { return scanner_.spendable_v7(); }

 private:
  shield_scan::ShieldedScanner scanner_;
};

std::unique_ptr<CoinScanner> shielded_scanner(std::string_view base, const Seed& seed) {
  return std::make_unique<ShieldedCoinScanner>(base, seed);
}

// `mu` guards the other members, and drop expects the caller to hold it. `seed` has a meaning only
// while `scanner` is set, which is why coins tests the scanner before comparing seeds.
struct ScannerSlot {
  std::mutex mu;
  ScannerFactory factory = shielded_scanner;
  std::unique_ptr<CoinScanner> scanner;
  Seed seed{};  // the seed `scanner` was made for: another wallet's payment gets its own scan
  void drop() {
    scanner.reset();
    vesk_core::secure_wipe(seed);
  }
};
// The whole-balance workers are detached and may scan while the process exits: the slot and
// the cache they use are never destroyed.
ScannerSlot& scanner_slot() {
  static ScannerSlot& s = *new ScannerSlot;
  return s;
}

// Leaves and capacity by pool generation. Entries do not expire and are not replaced, so a caller
// that allows the cache keeps getting the first copy read for that generation.
struct LeavesCache {
  std::mutex mu;
  std::map<uint32_t, std::pair<std::vector<Wire32>, uint64_t>> entries;
};
LeavesCache& cache() {
  static LeavesCache& c = *new LeavesCache;
  return c;
}

std::string strip(std::string_view base) {
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string hex(const Wire32& w) { return vesk_core::hex_encode(w); }

// Positions by value, largest first; equal values keep the smaller position first.
std::vector<size_t> by_value(const std::vector<uint64_t>& values) {
  std::vector<size_t> order(values.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The sort is stable and starts from ascending positions, which gives the tie rule: {5, 9, 5}
  // yields {1, 0, 2}.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return values[a] > values[b]; });
  return order;
}

// The sum is 128 bits wide because a few large 64-bit values could overflow 64 bits. `positions`
// must hold at least n entries.
unsigned __int128 sum_of(const std::vector<uint64_t>& values, const std::vector<size_t>& positions, size_t n) {
  unsigned __int128 s = 0;
  for (size_t i = 0; i < n; ++i) s += values[positions[i]];
  return s;
}

}  // namespace

// The existing scanner is dropped so that the next call to coins uses the new factory. coins holds
// the same lock for its whole scan, so this call waits for a running one to finish.
void set_scanner_factory(ScannerFactory factory) {
  auto& s = scanner_slot();
  std::lock_guard l(s.mu);
  s.factory = std::move(factory);
  s.drop();
}

void reset_for_tests() {
  {
    auto& s = scanner_slot();
    std::lock_guard l(s.mu);
    s.drop();
    s.factory = shielded_scanner;
  }
  auto& c = cache();
  std::lock_guard l(c.mu);
  c.entries.clear();
}

// One session per thread, so workers do not share a connection object and need no lock around it.
HttpSession& client() {
  thread_local HttpSession session(std::chrono::seconds(120), top_user_agent());
  return session;
}

std::optional<uint64_t> read_live_epoch(std::string_view body) {
  auto parsed = jsonu::parse(body);
  if (!parsed.value) return std::nullopt;
  const auto& d = jsonu::data_or_self(*parsed.value);
  const auto* v7 = jsonu::member(d, "v7");
  return v7 ? jsonu::as_u64(jsonu::member(*v7, "epoch")) : std::nullopt;
}

std::optional<uint64_t> live_v7_epoch(HttpSession& http, std::string_view base) {
  auto r = http.get(strip(base) + "/v1/shielded/anchor");
  if (!r.ok()) return std::nullopt;
  return read_live_epoch(r->body);
}

// Returns the spendable coins after one successful scan cycle, or none when no cycle succeeds; an
// empty list therefore means the scan worked and found nothing. The lock is held throughout,
// pauses included, so concurrent payments scan one after another.
std::optional<Coins> coins(HttpSession& http, const Seed& seed, std::string_view base) {
  auto& slot = scanner_slot();
  std::lock_guard l(slot.mu);
  // A scanner made for one seed must not serve another wallet's payment.
  if (slot.scanner && slot.seed != seed) slot.drop();
  if (!slot.scanner) {
    if (!slot.factory) return std::nullopt;
    slot.scanner = slot.factory(strip(base), seed);
    if (!slot.scanner) return std::nullopt;
    slot.seed = seed;
  }
  // A kept scanner may have been made for another node address, so the base is set on each call.
  slot.scanner->set_base(strip(base));
  // The lambda holds `http` by reference and is valid only during this call. A failed request
  // gives none, but an HTTP error status is passed on for the scanner to judge.
  const Fetcher fetch = [&http](const std::string& url) -> std::optional<shield_scan::Fetched> {
    auto r = http.get(url);
    if (!r.ok()) return std::nullopt;
    shield_scan::Fetched f;
    f.wire_size = r->body.size();
    f.status = r->status;
    f.body.assign(r->body.begin(), r->body.end());
    return f;
  };
  for (int pass = 0; pass < 3; ++pass) {
    if (slot.scanner->cycle(fetch)) return slot.scanner->spendable_v7();
    serve::pay::pay_sleep(std::chrono::milliseconds(800));
  }
  return std::nullopt;
}

// The most that the coins of one generation can come to after the fees charged for combining them.
// With 1, 2 or 4 coins nothing is taken off. With 3 coins one fee is, and with 5 coins m is (5 - 4
// + 2) / 3 + 1 = 2.
unsigned __int128 reachable(const std::vector<uint64_t>& values, uint64_t fee) {
  const size_t n = values.size();
  unsigned __int128 s = 0;
  for (uint64_t v : values) s += v;
  const uint64_t m = (n == 0 || n == 1 || n == 2 || n == 4) ? 0 : n == 3 ? 1 : (n - 4 + 2) / 3 + 1;
  const unsigned __int128 cost = (unsigned __int128)fee * m;
  // The subtraction is unsigned, so fees larger than the sum must give 0 instead of wrapping to a
  // huge amount.
  return cost > s ? 0 : s - cost;
}

// Chooses between paying now (Direct), merging coins first (Combine) and giving up (Short). A plan
// takes coins from a single generation, and their number is 1, 2 or 4, the sizes that build can
// prove. The positions returned index that generation's own value list.
SpendPlan plan(const PlanInput& coins, uint64_t target, uint64_t fee) {
  std::optional<Direct> best;
  for (const auto& [gen, values] : coins) {
    const auto order = by_value(values);
    std::vector<size_t> pick;
    // `order` is largest first, so walking it backwards finds the smallest single coin that is
    // enough. For a target of 10 and {4, 12, 30} that is 12, which leaves the 30 whole.
    for (size_t i = order.size(); i-- > 0;)
      if (values[order[i]] >= target) {
        pick = {order[i]};
        break;
      }
    // If no single coin is enough, the two largest are tried, then the four largest. If those fall
    // short, no other choice of the same size can reach the target.
    if (pick.empty() && order.size() >= 2 && sum_of(values, order, 2) >= target) pick.assign(order.begin(), order.begin() + 2);
    if (pick.empty() && order.size() >= 4 && sum_of(values, order, 4) >= target) pick.assign(order.begin(), order.begin() + 4);
    if (pick.empty()) continue;
    // Fewer coins win; on a tie the higher generation is spent.
    if (!best || pick.size() < best->positions.size() ||
        (pick.size() == best->positions.size() && gen > best->generation))
      best = Direct{gen, std::move(pick)};
  }
  if (best) return *best;

  unsigned __int128 total = 0;
  std::optional<std::pair<uint32_t, unsigned __int128>> kept;
  const std::vector<uint64_t>* kept_values = nullptr;
  unsigned __int128 most = 0;
  for (const auto& [gen, values] : coins) {
    for (uint64_t v : values) total += v;
    const unsigned __int128 r = reachable(values, fee);
    most = std::max(most, r);
    // A lone coin still counts toward `most` above, but there is nothing to combine it with.
    if (values.size() < 2) continue;
    if (!kept || r > kept->second || (r == kept->second && gen >= kept->first)) {
      kept = std::pair{gen, r};
      kept_values = &values;
    }
  }
  // For example, {4, 4, 4} with target 10 and fee 1 has no direct pick: two coins give 8 and there
  // is no fourth. reachable gives 12 - 1 = 11, so the first two are combined.
  if (kept && kept->second >= target) {
    const auto order = by_value(*kept_values);
    const size_t n = kept_values->size() >= 4 ? 4 : 2;
    return Combine{kept->first, std::vector<size_t>(order.begin(), order.begin() + n)};
  }
  // `most` is the best that one generation can reach, while `total` adds up all generations, so
  // the total can cover the target although no plan exists.
  return Short{most, total};
}

std::variant<std::pair<std::vector<Wire32>, uint64_t>, std::string> read_leaves_answer(std::string_view body,
                                                                                         uint32_t gen) {
  // A full epoch's answer holds 32,768 strings: they are parsed into one arena released at
  // return (one allocation per block, not one per string).
  json::monotonic_resource arena;
  json::error_code ec;
  const json::value v = json::parse(body, ec, &arena);
  if (ec) return "could not read the coin pool (generation " + std::to_string(gen) + "): " + ec.message();
  // An answer without an epoch is accepted; one that names a different generation is refused,
  // because its leaves belong to another pool.
  if (auto e = jsonu::as_u64(jsonu::member(v, "epoch")); e && *e != gen)
    return "the node answered for a different pool generation than " + std::to_string(gen);
  const uint64_t capacity = jsonu::as_u64(jsonu::member(v, "capacity")).value_or(0);
  const auto* list = jsonu::member(v, "leaves");
  if (!list || !list->is_array()) return std::string("the pool answer has no leaves");
  std::vector<Wire32> leaves;
  leaves.reserve(list->get_array().size());
  for (const auto& l : list->get_array()) {
    if (!l.is_string()) return std::string("bad leaf in the pool answer");
    const std::string_view s = l.get_string();
    auto bytes = vesk_core::hex_decode_array<32>(s);
    // The bytes are copied into `leaves`, so nothing returned points into the arena. One bad leaf
    // rejects the whole answer, since skipping it would shift the position of those after it.
    if (s.size() != 64 || !bytes.ok()) return std::string("bad leaf in the pool answer");
    leaves.push_back(bytes.value());
  }
  if (capacity == 0) return std::string("the pool answer has no capacity");
  return std::pair{std::move(leaves), capacity};
}

// Turns the chosen notes into a proof and two sealed outputs, packed in both upload forms that
// submit can send. All of `notes` are spent, and there must be 1, 2 or 4 of them. A failure comes
// back as text, and nothing has been sent to the node as a payment by then.
std::variant<Built, std::string> build(HttpSession& http, std::string_view base, const Seed& seed, uint32_t gen,
                                       bool use_cache, const std::vector<OwnedNoteV7>& notes, uint64_t fee,
                                       const std::array<PayOutput, 2>& outputs) {
  std::optional<std::pair<std::vector<Wire32>, uint64_t>> pool;
  if (use_cache) {
    auto& c = cache();
    std::lock_guard l(c.mu);
    // The pool is copied out under the lock, so building the proof does not hold up other threads.
    if (auto it = c.entries.find(gen); it != c.entries.end()) pool = it->second;
  }
  if (!pool) {
    auto r = http.get(strip(base) + "/v1/shielded/leaves?epoch=" + std::to_string(gen) + "&ciphertexts=0");
    const std::string prefix = "could not read the coin pool (generation " + std::to_string(gen) + "): ";
    if (!r.ok()) return prefix + r.error();
    if (r->status < 200 || r->status > 299) return prefix + "HTTP status " + std::to_string(r->status);
    auto read = read_leaves_answer(r->body, gen);
    if (auto* e = std::get_if<std::string>(&read)) return *e;
    pool = std::move(std::get<0>(read));
    if (use_cache) {
      auto& c = cache();
      std::lock_guard l(c.mu);
      // The lock is not held during the request, so two threads may fetch the same generation;
      // emplace keeps the entry that arrived first.
      c.entries.emplace(gen, *pool);
    }
  }

  v7w::AccountV7 account(seed);
  v7w::NoteStoreV7 store;
  store.notes = notes;
  const v7w::OutputRequest requests[2] = {{outputs[0].value, outputs[0].owner}, {outputs[1].value, outputs[1].owner}};
  // Only a starting value: each supported case below overwrites it, and other note counts return.
  v7w::BuildResult<v7w::SpendBundleV7> built = vesk_core::Err(v7w::SpendBuildErrorV7{});
  switch (notes.size()) {
    case 1: built = v7w::build_spend_v7(account, store, pool->first, pool->second, 0, fee, requests); break;
    case 2: built = v7w::build_spend_2_v7(account, store, pool->first, pool->second, {0, 1}, fee, requests); break;
    case 4: {
      const size_t slots[4] = {0, 1, 2, 3};
      built = v7w::build_spend_k_v7(account, store, pool->first, pool->second, slots, fee, requests);
      break;
    }
    default: return "internal: a proof cannot spend " + std::to_string(notes.size()) + " coins";
  }
  if (!built.ok()) return "could not build the private proof: " + built.error().message();
  // The code below indexes the first two openings and commitments, so their number is checked
  // first.
  if (built->openings.size() < 2 || built->cm_outs.size() < 2)
    return std::string("could not build the private proof: expected 2 outputs");

  json::array sealed;
  for (size_t i = 0; i < 2; ++i) {
    // The value and blinding come from the finished proof, while the key and memo come from the
    // request at the same index. The two lists must stay in the same order as `requests`.
    auto s = v7w::seal_output_v7(built->openings[i].value, built->openings[i].blinding, outputs[i].enc_key_hex,
                                 outputs[i].memo);
    if (!s.ok()) return "could not seal output " + std::to_string(i) + ": " + s.error().message();
    sealed.emplace_back(s.value());
  }
  json::object meta;
  meta["anchor"] = hex(built->anchor);
  meta["cm_outs"] = json::array{json::string(hex(built->cm_outs[0])), json::string(hex(built->cm_outs[1]))};
  json::array extra;
  for (const auto& n : built->extra_nullifiers) extra.emplace_back(hex(n));
  meta["extra_nullifiers"] = std::move(extra);
  meta["fee"] = std::to_string(fee);
  meta["note_ciphertexts"] = std::move(sealed);
  meta["nullifier"] = hex(built->nullifier);
  Built out;
  // Both forms carry the same metadata: the frame takes the proof as raw bytes, the JSON request
  // as hex. Both must be made before the proof is moved into `out` below.
  out.frame = mine_local_api::proof_upload_frame(meta, built->proof);
  json::object full = meta;
  full["proof"] = vesk_core::hex_encode(built->proof);
  out.request = serve::pay::sorted_json(full);
  out.proof = std::move(built->proof);
  out.scoped_nullifier = hex(v7w::scoped_nullifier_v7(gen, built->nullifier));
  return out;
}

// Tries the binary upload first and falls back to JSON. NetworkError means that no readable answer
// came, which does not prove that the node did not take the payment; Refused means that the node
// answered without accepting.
SubmitOutcome submit(HttpSession& http, std::string_view base, const Built& built) {
  const std::string b = strip(base);
  const std::string json_url = b + "/v1/shielded_send";
  auto r = http.post(b + "/v1/shielded_send/bin", "application/octet-stream",
                     std::string_view(reinterpret_cast<const char*>(built.frame.data()), built.frame.size()));
  if (!r.ok()) return NetworkError{"network error while sending: " + r.error()};
  // These statuses are taken to mean that the node has no binary route.
  if (r->status == 404 || r->status == 405) {
    r = http.post(json_url, "application/json", built.request);
    if (!r.ok()) return NetworkError{"network error while sending: " + r.error()};
  }
  auto reply = jsonu::parse(r->body);
  if (!reply.value) return NetworkError{"unreadable answer from the node: " + reply.error};
  const auto* ok = jsonu::member(*reply.value, "ok");
  if (ok && ok->is_bool() && !ok->get_bool()) {
    const auto err = jsonu::as_string(jsonu::member(*reply.value, "error"));
    // The complaint is about the upload form and not about the payment, so the same payment is
    // sent once more as JSON.
    if (err && (err->starts_with("binary upload") || err->find("metadata") != std::string::npos)) {
      auto again = http.post(json_url, "application/json", built.request);
      if (!again.ok()) return NetworkError{"network error while sending: " + again.error()};
      auto parsed = jsonu::parse(again->body);
      if (!parsed.value) return NetworkError{"network error while sending: " + parsed.error};
      reply = std::move(parsed);
      // `ok` pointed into the reply that was just replaced, so it has to be looked up again.
      ok = jsonu::member(*reply.value, "ok");
    }
  }
  if (ok && ok->is_bool() && ok->get_bool()) {
    // A missing txid does not undo the acceptance; it is passed on as an empty string.
    std::string txid = jsonu::as_string(jsonu::member(*reply.value, "txid")).value_or("");
    auto parsed = jsonu::parse(built.request);
    if (parsed.value) mine_local_api::spawn_network_safety_net(b, txid, "/v1/shielded_send", *parsed.value);
    return Accepted{std::move(txid)};
  }
  return Refused{jsonu::as_string(jsonu::member(*reply.value, "error")).value_or("refused without a reason")};
}

// Polls the node's nullifier list until the wanted one shows up or the time is over. The clock is
// read only between passes, so a slow request can run past the limit. With a limit of zero no
// request is made and the result is NoAnswer.
SpentCheck wait_spent(HttpSession& http, std::string_view base, std::string_view txid, std::string_view nullifier,
                      std::chrono::milliseconds limit) {
  std::string want(nullifier);
  for (char& c : want)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  const std::string b = strip(base);
  // Only a transaction id of the node's own form goes into a path.
  const bool long_poll = is_hex64(txid);
  const auto start = std::chrono::steady_clock::now();
  const auto d = serve::pay::scaled(limit);
  bool answered = false;
  while (std::chrono::steady_clock::now() - start < d) {
    // The answer is ignored: this call only waits for the transaction, and the nullifier list
    // decides. The client's 20 seconds outlast the 15 asked of the node, leaving time for the
    // reply to arrive.
    if (long_poll)
      (void)http.get(b + "/v1/transactions/" + std::string(txid) + "/wait?timeout_ms=15000",
                     std::chrono::seconds(20));
    if (auto r = http.get(b + "/v1/shielded/nullifiers"); r.ok()) {
      auto seen = serve::pay::read_nullifier_reply(r->body, want);
      if (seen.ok()) {
        // One readable list is enough to make the final result NotSeen instead of NoAnswer, even
        // if later requests fail.
        answered = true;
        if (*seen) return SpentCheck::Spent;
      }
    }
    serve::pay::pay_sleep(std::chrono::seconds(2));
  }
  return answered ? SpentCheck::NotSeen : SpentCheck::NoAnswer;
}

// Writes an amount in units of 10^10 without trailing zeros: 12,500,000,000 becomes "1.25" and 1
// becomes "0.0000000001".
std::string ormek(unsigned __int128 amount) {
  const unsigned __int128 unit = 10'000'000'000ULL;
  const unsigned __int128 q = amount / unit;
  const uint64_t r = uint64_t(amount % unit);
  std::string out = serve::pay::u128_text(q);
  if (r == 0) return out;
  std::string frac = std::to_string(r);
  // The remainder is below 10^10 and so has at most 10 digits, which keeps the padding count from
  // going negative. For 10,050,000,000 the remainder "50000000" is padded to "0050000000" and the
  // result is "1.005"; without padding it would read 1.5.
  frac.insert(0, 10 - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return out + "." + frac;
}

}  // namespace ormek_top::w_pay
