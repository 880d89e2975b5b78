// ormek-devnet-court-walk: a tax disclosure on a running devnet, as a tax authority and
// the wallet it asks about would see it.
//
//   ormek-devnet-court-walk --devnet DIR --api-base PORT [--nodes N] [--phase first|replay]
//
// The first phase: the coin has a fresh price (the master sets $2.00 when none is), node 0's
// reward wallet mints the stablecoin and pays a fresh wallet S, which pays another wallet
// twice; once every API node has the
// payments, `ormek-devnet disclose` (the program beside this one) discloses S's records
// from node 0's chain log: six records (each payment's Send and Receive), every one proven
// against node 1's event roots, the tax CSV the three payments. Then, by the same code in
// this process, the packet with one amount edited is refused, and an archive without one
// of the records' blocks refuses to export. S's wallet, the height and the CSV are kept in
// DIR/court-walk.txt. The replay phase (after node 0 restarts) discloses again over the
// same heights: the same records and CSV (pseudonyms aside: they are keyed per order).
//
// Every check prints a line; the exit status is 0 when all held, 1 otherwise.
#include <fmt/format.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "ormek_court/packet.hpp"
#include "ormek_devnet/disclose.hpp"
#include "walk_support.hpp"

namespace {

using namespace ormek_devnet::walk;

constexpr std::string_view kState = "court-walk.txt";

// The program's own printout of a disclose run, and its status.
struct Run {
  int status = -1;
  std::string out;
};

Run run_disclose(Walk& w, const std::string& subject, uint64_t to) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const fs::path exe = self.parent_path() / "ormek-devnet";
  const fs::path out = w.dir / "court-walk-disclose.out";
  const std::string cmd = fmt::format("'{}' --dir '{}' disclose --node 0 --subject {} --from 0 --to {} > '{}' 2>&1",
                                      exe.string(), w.dir.string(), subject, to, out.string());
  Run r;
  const int st = std::system(cmd.c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  r.out = ss.str();
  return r;
}

// The tax CSV part of the printout: from its header line to the line before the check's.
std::string csv_of(const std::string& out) {
  const size_t a = out.find("tax csv:\n");
  if (a == std::string::npos) return {};
  const size_t start = a + 9;
  size_t end = out.find("verified against", start);
  if (end == std::string::npos) end = out.find("refused against", start);
  return out.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::vector<std::vector<std::string>> rows_of(const std::string& csv) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(csv);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cells;
    std::istringstream l(line);
    for (std::string c; std::getline(l, c, ',');) cells.push_back(c);
    if (!line.empty() && line.back() == ',') cells.emplace_back();
    rows.push_back(std::move(cells));
  }
  return rows;
}

// The checks both phases make of one disclosure of S over 0..to.
void check_disclosure(Walk& w, const std::string& subject, uint64_t to, const std::vector<u128>& paid,
                      std::string* csv_out) {
  w.step(fmt::format("ormek-devnet disclose --node 0 --subject S --from 0 --to {}", to));
  const Run run = run_disclose(w, subject, to);
  w.check(run.status == 0, fmt::format("disclose exits 0 (status {}):\n{}", run.status, run.out));
  w.check(run.out.find("verified against node 1's event roots: 6 records proven (0 recomputed from full events, 6 "
                       "attested)") != std::string::npos,
          "six records, all proven against node 1's roots:\n" + run.out);
  w.check(run.out.find("\ndocket root: ") != std::string::npos, "the docket root printed");
  const std::string csv = csv_of(run.out);
  if (csv_out) *csv_out = csv;
  const auto rows = rows_of(csv);
  if (!w.check(rows.size() == 7, fmt::format("the CSV: a header and six lines:\n{}", csv))) return;
  w.check(csv.starts_with("height,index,kind,role,token,amount,fee,counterparty,leaf\n"), "the CSV header");
  // In block order: the payment to S (S the recipient), then S's two payments.
  for (size_t i = 0; i < 6; ++i) {
    const auto& r = rows[i + 1];
    if (!w.check(r.size() == 9, fmt::format("line {}: nine cells", i + 1))) continue;
    const bool send = i % 2 == 0;
    w.check(r[2] == (send ? "Send" : "Receive"), fmt::format("line {}: kind {}", i + 1, r[2]));
    w.check(r[3] == (i < 2 ? "recipient" : "sender"), fmt::format("line {}: role {}", i + 1, r[3]));
    w.check(r[4] == kUsdsToken, fmt::format("line {}: the stablecoin's token", i + 1));
    w.check(r[5] == dec(paid[i / 2]), fmt::format("line {}: amount {} (paid {})", i + 1, r[5], dec(paid[i / 2])));
    w.check(r[6] == (send ? "0" : ""), fmt::format("line {}: fee '{}'", i + 1, r[6]));
    // A tax order reveals amounts, not counterparties.
    w.check(r[7].starts_with("pseud:") && r[7].size() == 30, fmt::format("line {}: counterparty {}", i + 1, r[7]));
    w.check(r[8].size() == 64, fmt::format("line {}: the event leaf", i + 1));
  }
}

void usds_transfer(Walk& w, const Key& from, const std::string& to, u128 amount, const std::string& what) {
  const uint64_t n = fresh_nonce();
  const std::string text = fmt::format("ormek-rpc/v1|usds_transfer|{}|{}|{}|nonce={}", from.pub(), to, dec(amount), n);
  w.post("/v1/usds/transfer",
         body({{"from", q(from.pub())}, {"to", q(to)}, {"amount", dec(amount)}, {"sig", q(from.sign(text))},
               {"req_nonce", std::to_string(n)}}),
         what);
}

uint64_t applied_height(Walk& w, uint16_t port) {
  auto r = w.get(port, "/v1/integrity");
  const JsonValue& data = member(r.doc, "data");
  const JsonValue& h = member(data.kind == JsonValue::Kind::Object ? data : r.doc, "applied_height");
  return h.kind == JsonValue::Kind::Number ? std::stoull(h.text) : 0;
}

const std::vector<u128> kPaid = {u128(3) * 100'000'000, u128(1) * 100'000'000, u128(2) * 100'000'000};

int first_phase(Walk& w) {
  auto wallet = producer_key(w.dir);
  if (!wallet) {
    std::fprintf(stderr, "the devnet's keys are not readable in %s\n", w.dir.c_str());
    return 2;
  }
  std::mt19937_64 rng{std::random_device{}()};
  const Key s = fresh_key(rng, "S"), other = fresh_key(rng, "other");

  // Minting needs a fresh price, whichever: another walk may have set one.
  w.step("node 0's reward wallet holds coin; the coin has a fresh price");
  w.everywhere("a mined balance of at least 60 coins",
               [&](uint16_t p) { return w.balance(p, wallet->pub(), kNativeToken) >= u128(60) * kCoin; },
               std::chrono::seconds(180));
  if (!w.check(fresh_price(w) > 0, "a fresh price to mint at")) return 1;

  w.step("the reward wallet mints the stablecoin and pays S, S pays another wallet twice");
  {
    const uint64_t n = fresh_nonce();
    const u128 collateral = u128(50) * kCoin;
    const std::string text = fmt::format("ormek-rpc/v1|usds_mint|{}|{}|nonce={}", wallet->pub(), dec(collateral), n);
    w.post("/v1/usds/mint",
           body({{"from", q(wallet->pub())}, {"ormek_amount", dec(collateral)}, {"sig", q(wallet->sign(text))},
                 {"req_nonce", std::to_string(n)}}),
           "mint");
    w.everywhere("the minted stablecoin",
                 [&](uint16_t p) { return w.balance(p, wallet->pub(), kUsdsToken) >= kPaid[0]; });
  }
  usds_transfer(w, *wallet, s.pub(), kPaid[0], "the payment to S");
  w.everywhere("S holds 3 USDS", [&](uint16_t p) { return w.balance(p, s.pub(), kUsdsToken) == kPaid[0]; });
  usds_transfer(w, s, other.pub(), kPaid[1], "S's first payment");
  w.everywhere("S holds 2 USDS", [&](uint16_t p) { return w.balance(p, s.pub(), kUsdsToken) == kPaid[0] - kPaid[1]; });
  usds_transfer(w, s, other.pub(), kPaid[2], "S's second payment");
  w.everywhere("S holds nothing, the other wallet 3 USDS", [&](uint16_t p) {
    return w.balance(p, s.pub(), kUsdsToken) == 0 && w.balance(p, other.pub(), kUsdsToken) == kPaid[1] + kPaid[2];
  });
  // Both logs must hold the range: node 1's roots are the check's.
  const uint64_t to = std::min(applied_height(w, w.apis[0]), applied_height(w, w.apis[1]));
  if (!w.check(to > 0, "an applied height on nodes 0 and 1")) return 1;

  std::string csv;
  check_disclosure(w, s.pub(), to, kPaid, &csv);
  {
    std::ofstream st(w.dir / kState, std::ios::trunc);
    st << s.pub() << "\n" << to << "\n";
    st << csv;
  }

  w.step("the same disclosure in this process: an edited amount, then a block held out of the archive");
  ormek_devnet::DiscloseOptions o;
  o.devnet_dir = w.dir;
  auto subject = vesk_core::hex_decode(s.pub());
  std::copy(subject->begin(), subject->end(), o.subject.begin());
  o.from_height = 0;
  o.to_height = to;
  auto d = ormek_devnet::disclose(o);
  if (!w.check(d.ok(), "disclose: " + (d.ok() ? std::string() : d.error()))) return 1;
  if (!w.check(d->verified.has_value() && d->packet.records.size() == 6, "six records, verified")) return 1;
  auto edited = d->packet;
  edited.records[2].fields["amount"] = dec(kPaid[1] * 10);
  auto v = ormek_court::verify_packet(edited, d->check_roots, vesk_core::ByteSpan(d->court_public_key), d->now);
  w.check(!v.ok() && v.error().kind == ormek_court::DisclosureError::Kind::PacketRootMismatch,
          "the edited amount is refused: " + (v.ok() ? std::string("it passed") : v.error().text()));
  const uint64_t held = d->packet.records[2].height;
  o.held_out = {held};
  auto gap = ormek_devnet::disclose(o);
  w.check(!gap.ok() && gap.error() == fmt::format("block {}: not held once in the court's archive \u2014 the scope "
                                                  "cannot be attested",
                                                  held),
          "the archive without block " + std::to_string(held) + " refuses: " +
              (gap.ok() ? std::string("it exported") : gap.error()));
  return w.failures == 0 ? 0 : 1;
}

int replay_phase(Walk& w) {
  std::ifstream st(w.dir / kState);
  std::string subject;
  uint64_t to = 0;
  st >> subject >> to;
  st.ignore(1);
  std::stringstream rest;
  rest << st.rdbuf();
  if (!w.check(subject.size() == 64 && to > 0, "the first phase's subject and height")) return 1;
  std::string csv;
  check_disclosure(w, subject, to, kPaid, &csv);
  // Pseudonyms are keyed by the order, a new one each run; every other cell is the chain's.
  auto without_pseudonyms = [](const std::string& text) {
    auto rows = rows_of(text);
    for (auto& r : rows)
      if (r.size() == 9 && r[7].starts_with("pseud:")) r[7].clear();
    return rows;
  };
  w.check(without_pseudonyms(csv) == without_pseudonyms(rest.str()),
          "after node 0's restart the CSV is the first phase's:\n" + csv + "\nwas\n" + rest.str());
  return w.failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return ormek_devnet::walk::run_walk(argc, argv, first_phase, replay_phase); }
