// ormek-api-shielded-walk: the private-money road on a running devnet, as a wallet walks
// it over the node APIs. Two fresh wallets A and B register shielded addresses; node 0's
// reward wallet deposits 2 ORMEK into a note of A's; A finds the note through the tag and
// leaf routes, proves a private send to B and posts it as a proof upload; B finds its
// note, withdraws 1 ORMEK to a fresh transparent wallet T. Each step is checked on every
// API node: ids applied, T's balance, the nullifiers listed, a proof replayed with
// another recipient refused, the spend posted again refused as permanent.
//
//   ormek-api-shielded-walk --devnet DIR [--api-base PORT] [--nodes N] [--no-api K,...]
//
// DIR is the devnet's directory (node 0's reward key is read from its data directory);
// node i's API is 127.0.0.1:(PORT + i), PORT 18710 by default; --no-api names nodes that
// serve no API. Exit status 0 when every check held; a line per step on standard output.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ormek_api/json_text.hpp"
#include "ormek_api/shielded_checks.hpp"
#include "ormek_api/shielded_ort1.hpp"
#include "ormek_shield/note_cipher.hpp"
#include "ormek_shield/note_v7.hpp"
#include "ormek_shield/tree_v7.hpp"
#include "ormek_shield/wallet_v7.hpp"
#include "vesk_codec/json_value.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace {

namespace fs = std::filesystem;
namespace wv7 = ormek_shield::wallet_v7;
namespace cipher = ormek_shield::note_cipher;
using vesk_codec::JsonValue;
using vesk_core::hex_encode;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kCoin = 10'000'000'000ull;
constexpr uint64_t kDeposit = 2 * kCoin;
constexpr uint64_t kWithdraw = kCoin;
constexpr uint64_t kSendFee = 100'000;

struct Reply {
  unsigned status = 0;
  std::string body;
};

// One HTTP/1.1 exchange on 127.0.0.1 (Connection: close); status 0 when it failed.
Reply http(uint16_t port, const std::string& method, const std::string& target, const std::string& body = {}) {
  Reply out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return out;
  }
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, target, port);
  if (method == "POST") req += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  req += "\r\n" + body;
  for (size_t off = 0; off < req.size();) {
    const ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return out;
    }
    off += size_t(n);
  }
  std::string raw;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, size_t(n));
  ::close(fd);
  const size_t head = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || head == std::string::npos) return out;
  // A reply that does not parse is a failed exchange (status 0), never an exception.
  unsigned status = 0;
  if (std::from_chars(raw.data() + 9, raw.data() + std::min<size_t>(head, 12), status).ec != std::errc()) return out;
  std::string rest = raw.substr(head + 4);
  if (raw.substr(0, head).find("chunked") != std::string::npos) {
    std::string plain;
    for (size_t p = 0;;) {
      const size_t eol = rest.find("\r\n", p);
      if (eol == std::string::npos) break;
      size_t len = 0;
      if (std::from_chars(rest.data() + p, rest.data() + eol, len, 16).ec != std::errc()) return out;
      if (len == 0) break;
      plain += rest.substr(eol + 2, len);
      p = eol + 2 + len + 2;
    }
    rest = std::move(plain);
  }
  out.status = status;
  out.body = std::move(rest);
  return out;
}

JsonValue json_of(const std::string& text) {
  auto doc = vesk_codec::from_json<JsonValue, vesk_codec::GenericJson>(text);
  return doc.ok() ? *doc : JsonValue();
}
std::string text_member(const JsonValue& v, const std::string& key) {
  auto it = v.members.find(key);
  return it == v.members.end() ? std::string() : it->second.text;
}

template <class Pred>
bool poll_until(std::chrono::seconds limit, Pred pred) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return false;
}

std::array<uint8_t, 32> random32(std::mt19937_64& rng) {
  std::array<uint8_t, 32> b{};
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

struct Walk {
  std::vector<uint16_t> apis;  // the API ports of the nodes that serve one
  std::mt19937_64 rng{std::random_device{}()};
  int failures = 0;
  Clock::time_point t0 = Clock::now();

  void step(const std::string& what) {
    std::printf("[%6.1fs] %s\n", std::chrono::duration<double>(Clock::now() - t0).count(), what.c_str());
    std::fflush(stdout);
  }
  bool check(bool ok, const std::string& what) {
    if (!ok) {
      ++failures;
      std::printf("  FAILED: %s\n", what.c_str());
      std::fflush(stdout);
    }
    return ok;
  }
  uint16_t api(size_t i) const { return apis[i % apis.size()]; }

  // Every API node shows the id applied.
  bool applied_everywhere(const std::string& id, std::chrono::seconds limit = std::chrono::seconds(120)) {
    return poll_until(limit, [&] {
      for (uint16_t p : apis) {
        auto r = http(p, "GET", "/v1/transactions/" + id);
        if (r.status != 200 || r.body.find("\"status\":\"applied\"") == std::string::npos) return false;
      }
      return true;
    });
  }
  bool accepted(const Reply& r, std::string& id, const std::string& what) {
    auto doc = json_of(r.body);
    id = text_member(doc, "txid");
    return check(r.status == 200 && doc.members["ok"].boolean && !id.empty(), what + ": " + r.body);
  }
};

struct Person {
  std::string name;
  vesk_sqisign::ed25519::KeyPair key;  // the wallet that registers
  wv7::AccountV7 account;
  wv7::NoteStoreV7 store;
  std::string wallet_hex() const { return hex_encode(key.public_key); }
};

std::string sign(const vesk_sqisign::ed25519::KeyPair& key, const std::string& text) {
  return hex_encode(vesk_sqisign::ed25519::sign(key, vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

uint64_t nonce_now() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string upload(const std::string& meta, const std::vector<uint8_t>& proof) {
  std::string out = "ORP1";
  const uint32_t n = uint32_t(meta.size());
  for (int i = 0; i < 4; ++i) out.push_back(char((n >> (8 * i)) & 0xFF));
  out += meta;
  out.append(reinterpret_cast<const char*>(proof.data()), proof.size());
  return out;
}

std::string json_list(const std::vector<std::string>& items, bool quoted = true) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    if (quoted) ormek_api::append_json_string(out, items[i]);
    else out += items[i];
  }
  return out + "]";
}

// The live epoch's leaves and ciphertexts, and the notes of `p` among them (found by the
// tag reply first, then trial-opened).
struct Scan {
  uint32_t epoch = 0;
  std::vector<wv7::Wire32> leaves;
  size_t found = 0;
};
std::optional<Scan> scan(Walk& w, Person& p, uint16_t port) {
  Scan s;
  auto tags = http(port, "GET", "/v1/shielded/tags");
  if (!w.check(tags.status == 200 && tags.body.rfind("ORT1", 0) == 0, "tags reply: " + tags.body.substr(0, 200)))
    return std::nullopt;
  namespace o = ormek_api::shielded::ort1;
  const std::string& b = tags.body;
  auto le = [&](size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= uint64_t(uint8_t(b[at + i])) << (8 * i);
    return v;
  };
  s.epoch = uint32_t(le(o::kEpochOffset, 4));
  const uint64_t count = le(o::kCountOffset, 4);
  if (!w.check(b.size() == o::body_bytes(count), "ORT1 length 28 + 34 x count")) return std::nullopt;
  const auto identity = p.account.enc_identity();
  std::vector<uint64_t> maybe;
  for (uint64_t i = 0; i < count; ++i) {
    const size_t at = o::kHeaderBytes + o::kRecordBytes * i;
    if (uint8_t(b[at]) != uint8_t(o::Kind::KeyAndTag) && uint8_t(b[at]) != uint8_t(o::Kind::KeyOnly)) continue;
    cipher::TagView view;
    std::memcpy(view.eph_pk.data(), b.data() + at + o::kRecordKeyOffset, 32);
    if (uint8_t(b[at]) == uint8_t(o::Kind::KeyAndTag)) view.vt = uint8_t(b[at + o::kRecordTagOffset]);
    if (cipher::may_be_ours(view, identity)) maybe.push_back(i);
  }
  auto leaves = http(port, "GET", fmt::format("/v1/shielded/leaves?epoch={}", s.epoch));
  auto doc = json_of(leaves.body);
  if (!w.check(leaves.status == 200 && doc.members["ok"].boolean, "leaves reply: " + leaves.body.substr(0, 200)))
    return std::nullopt;
  for (const auto& item : doc.members["leaves"].items) {
    auto bytes = vesk_core::hex_decode(item.text);
    wv7::Wire32 leaf{};
    if (bytes.ok() && bytes->size() == 32) std::memcpy(leaf.data(), bytes->data(), 32);
    s.leaves.push_back(leaf);
  }
  std::vector<std::string> cts;
  const auto& list = doc.members["ciphertexts"].items;
  for (uint64_t i : maybe)
    if (i < list.size() && list[i].kind == JsonValue::Kind::String) cts.push_back(list[i].text);
  p.store.scan_ciphertexts(identity, cts);
  s.found = p.store.scan_owned(p.account, s.leaves);
  return s;
}

std::optional<size_t> unspent_slot(const Person& p, uint64_t value) {
  for (size_t i = 0; i < p.store.notes.size(); ++i) {
    const auto& n = p.store.notes[i];
    if (!n.spent && n.position && n.value == value) return i;
  }
  return std::nullopt;
}

std::string register_body(Person& p) {
  const std::string ps = hex_encode(p.account.owner_pk().to_wire()), pe = p.account.pk_enc_hex();
  const uint64_t nonce = nonce_now();
  const std::string sig = sign(p.key, ormek_api::shielded::register_message(p.wallet_hex(), ps, pe, 0, nonce, {}));
  ormek_api::JsonObject o;
  o.str("wallet", p.wallet_hex()).str("pk_shield", ps).str("pk_encrypt", pe).str("fee", "0").str("sig", sig);
  o.u64("req_nonce", nonce);
  return o.done();
}

int run(const fs::path& dir, std::vector<uint16_t> apis) {
  Walk w;
  w.apis = std::move(apis);
  if (w.apis.size() < 2) {
    std::fprintf(stderr, "the walk needs at least two API nodes\n");
    return 2;
  }
  // Node 0's reward wallet: its Ed25519 seed in node 0's data directory.
  const fs::path seed_file = dir / "node-0" / "ormek-data" / "snap" / "dezuro" / "producer-signing.seed";
  std::ifstream in(seed_file);
  std::string seed_text;
  in >> seed_text;
  auto seed = vesk_core::hex_decode(seed_text);
  if (!seed.ok() || seed->size() != 32) {
    std::fprintf(stderr, "no reward key in %s\n", seed_file.c_str());
    return 2;
  }
  std::array<uint8_t, 32> seed32{};
  std::memcpy(seed32.data(), seed->data(), 32);
  const auto funder = vesk_sqisign::ed25519::keypair_from_seed(seed32);
  const std::string funder_hex = hex_encode(funder.public_key);

  Person a{"A", vesk_sqisign::ed25519::keypair_from_seed(random32(w.rng)), wv7::AccountV7(random32(w.rng)), {}};
  Person b{"B", vesk_sqisign::ed25519::keypair_from_seed(random32(w.rng)), wv7::AccountV7(random32(w.rng)), {}};
  const auto t = random32(w.rng);
  const std::string t_hex = hex_encode(t);

  // 1. Both register; the lookup shows the queued registration, then the chain's.
  std::vector<std::string> ids;
  for (Person* p : {&a, &b}) {
    std::string id;
    if (!w.accepted(http(w.api(1), "POST", "/v1/shielded/register", register_body(*p)), id, p->name + " registers"))
      return 1;
    ids.push_back(id);
    auto look = http(w.api(1), "GET", "/v1/shielded/address?wallet=" + p->wallet_hex());
    w.check(look.body.find("\"status\":\"pending\"") != std::string::npos ||
                look.body.find("\"pk_shield\"") != std::string::npos,
            p->name + "'s lookup right after: " + look.body);
  }
  w.step("A and B registered at node 1");
  for (const auto& id : ids)
    if (!w.check(w.applied_everywhere(id), "registration " + id + " applied on every API node")) return 1;
  for (Person* p : {&a, &b}) {
    for (uint16_t port : w.apis) {
      auto look = json_of(http(port, "GET", "/v1/shielded/address?wallet=" + p->wallet_hex()).body);
      w.check(look.members["ok"].boolean && !look.members.contains("status") &&
                  text_member(look, "pk_encrypt") == p->account.pk_enc_hex(),
              p->name + "'s address on chain at port " + std::to_string(port));
    }
  }
  w.step("both addresses on chain everywhere");

  // 2. Node 0's reward wallet deposits 2 ORMEK into a note of A's (at node 1).
  if (!poll_until(std::chrono::seconds(120), [&] {
        auto r = json_of(http(w.api(0), "GET", "/v1/balance?wallet=" + funder_hex).body);
        auto it = r.members.find("data");
        const JsonValue& d = it != r.members.end() ? it->second : r;
        const std::string bal = text_member(d, "balance");
        return !bal.empty() && (bal.size() > 11 || (bal.size() == 11 && bal >= std::to_string(kDeposit + 1)));
      })) {
    w.check(false, "the reward wallet holds " + std::to_string(kDeposit));
    return 1;
  }
  const wv7::Digest4 blinding = wv7::derive4(random32(w.rng), "deposit", 0);
  const auto owner = a.account.owner_pk().to_wire();
  auto cm = ormek_shield::note_v7::commitment_from_opening_wire(kDeposit, blinding.to_wire(), owner);
  if (!w.check(cm.ok() && *cm == a.account.note_with_blinding(blinding, kDeposit)->commitment().to_wire(),
               "the deposit's note opens to A's key"))
    return 1;
  const std::string cm_hex = hex_encode(*cm);
  auto sealed = wv7::seal_output_v7(kDeposit, blinding, a.account.pk_enc_hex(), "from the walk");
  if (!w.check(sealed.ok(), "sealed the deposit's note to A")) return 1;
  const uint64_t dn = nonce_now();
  ormek_api::JsonObject dep;
  dep.str("from", funder_hex).str("amount", std::to_string(kDeposit)).str("cm", cm_hex).str("fee", "0");
  dep.str("sig", sign(funder, ormek_api::shielded::deposit_message(funder_hex, kDeposit, cm_hex, 0, dn)));
  dep.u64("req_nonce", dn).str("note_ciphertext", *sealed).str("blinding", hex_encode(blinding.to_wire()));
  dep.str("pk_shield", hex_encode(owner));
  std::string dep_id;
  if (!w.accepted(http(w.api(1), "POST", "/v1/shield", dep.done()), dep_id, "the deposit")) return 1;
  if (!w.check(w.applied_everywhere(dep_id), "deposit applied on every API node")) return 1;
  w.step("deposit of 2 ORMEK into A's note applied everywhere");

  // 3. A finds the note (tags, then leaves) and sends privately to B (upload at node 2).
  auto sa = scan(w, a, w.api(2));
  if (!sa || !w.check(sa->found == 1, "A found its note")) return 1;
  auto slot = unspent_slot(a, kDeposit);
  if (!w.check(slot.has_value(), "A's note placed")) return 1;
  const uint64_t to_b = kDeposit - kSendFee - kWithdraw;  // B's change beside the 1 ORMEK note
  const std::vector<wv7::OutputRequest> send_outs{{kWithdraw, b.account.owner_pk()}, {to_b, b.account.owner_pk()}};
  auto bundle = wv7::build_spend_v7(a.account, a.store, sa->leaves, ormek_shield::note_v7::kPoolCapacity, *slot,
                                    kSendFee, send_outs);
  if (!w.check(bundle.ok(), "A proves the send: " + (bundle.ok() ? std::string() : bundle.error().message()))) return 1;
  std::vector<std::string> outs, cts;
  for (size_t i = 0; i < 2; ++i) {
    outs.push_back(hex_encode(bundle->cm_outs[i]));
    auto ct = wv7::seal_output_v7(send_outs[i].value, bundle->openings[i].blinding, b.account.pk_enc_hex(), "");
    if (!w.check(ct.ok(), "sealed an output to B")) return 1;
    cts.push_back(*ct);
  }
  ormek_api::JsonObject meta;
  meta.str("anchor", hex_encode(bundle->anchor)).str("nullifier", hex_encode(bundle->nullifier));
  meta.raw("extra_nullifiers", "[]").raw("cm_outs", json_list(outs)).str("fee", std::to_string(kSendFee));
  meta.raw("note_ciphertexts", json_list(cts));
  std::string send_id;
  if (!w.accepted(http(w.api(2), "POST", "/v1/shielded_send/bin", upload(meta.done(), bundle->proof)), send_id,
                  "A's private send"))
    return 1;
  if (!w.check(w.applied_everywhere(send_id), "send applied on every API node")) return 1;
  w.step("A's private send to B applied everywhere");

  // 4. B finds its notes and withdraws 1 ORMEK to T (upload at node 1).
  auto sb = scan(w, b, w.api(1));
  if (!sb || !w.check(sb->found == 2, "B found both notes")) return 1;
  auto bslot = unspent_slot(b, kWithdraw);
  if (!w.check(bslot.has_value(), "B's 1 ORMEK note placed")) return 1;
  const std::vector<wv7::OutputRequest> zero{{0, b.account.owner_pk()}, {0, b.account.owner_pk()}};
  auto wd = wv7::build_spend_v7(b.account, b.store, sb->leaves, ormek_shield::note_v7::kPoolCapacity, *bslot, kWithdraw,
                                zero, t);
  if (!w.check(wd.ok(), "B proves the withdrawal: " + (wd.ok() ? std::string() : wd.error().message()))) return 1;
  std::vector<std::string> wouts, wcts;
  for (size_t i = 0; i < 2; ++i) {
    wouts.push_back(hex_encode(wd->cm_outs[i]));
    auto ct = wv7::seal_output_v7(0, wd->openings[i].blinding, b.account.pk_enc_hex(), "");
    if (!w.check(ct.ok(), "sealed a change output to B")) return 1;
    wcts.push_back(*ct);
  }
  auto unshield_meta = [&](const std::string& to) {
    ormek_api::JsonObject m;
    m.str("to", to).str("amount", std::to_string(kWithdraw)).str("anchor", hex_encode(wd->anchor));
    m.str("nullifier", hex_encode(wd->nullifier)).raw("cm_outs", json_list(wouts)).str("fee", "0");
    m.raw("note_ciphertexts", json_list(wcts));
    return m.done();
  };
  // The proof names T: the same proof for another recipient is refused.
  auto other = json_of(http(w.api(1), "POST", "/v1/unshield/bin", upload(unshield_meta(hex_encode(random32(w.rng))), wd->proof)).body);
  w.check(!other.members["ok"].boolean && text_member(other, "error").rfind("proof rejected: ", 0) == 0,
          "the proof for another recipient refused: " + text_member(other, "error"));
  std::string wd_id;
  if (!w.accepted(http(w.api(1), "POST", "/v1/unshield/bin", upload(unshield_meta(t_hex), wd->proof)), wd_id,
                  "B's withdrawal"))
    return 1;
  if (!w.check(w.applied_everywhere(wd_id), "withdrawal applied on every API node")) return 1;
  w.step("B's withdrawal of 1 ORMEK to T applied everywhere");

  // 5. T holds the amount everywhere; both spends' nullifiers are listed; the spend again
  //    is refused as permanent.
  for (uint16_t port : w.apis) {
    const std::string bal = http(port, "GET", "/v1/balance?wallet=" + t_hex).body;
    w.check(bal.find("\"balance\":\"" + std::to_string(kWithdraw) + "\"") != std::string::npos,
            "T's balance at port " + std::to_string(port) + ": " + bal);
    const std::string nulls = http(port, "GET", "/v1/shielded/nullifiers").body;
    for (const auto& n : {bundle->nullifier, wd->nullifier})
      w.check(nulls.find(hex_encode(wv7::scoped_nullifier_v7(sa->epoch, n))) != std::string::npos,
              "a spent nullifier listed at port " + std::to_string(port));
  }
  auto again = json_of(http(w.api(0), "POST", "/v1/unshield/bin", upload(unshield_meta(t_hex), wd->proof)).body);
  w.check(!again.members["ok"].boolean && again.members["permanent"].boolean,
          "the withdrawal again refused as permanent: " + text_member(again, "error"));
  w.step(w.failures == 0 ? "walk done: every check held" : fmt::format("walk done: {} checks failed", w.failures));
  return w.failures == 0 ? 0 : 1;
}

// A whole decimal number from `lo` to `hi`, else nothing: a port or a count typed wrong is
// refused, never cut to another value or thrown out of main.
std::optional<uint32_t> whole_in(std::string_view text, uint32_t lo, uint32_t hi) {
  const auto v = vesk_core::parse_unsigned(text);
  if (!v || *v < lo || *v > hi) return std::nullopt;
  return uint32_t(*v);
}

// As many nodes as a devnet runs at most.
constexpr uint32_t kMostNodes = 200;

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> dir;
  std::optional<uint32_t> base = 18710;
  std::optional<uint32_t> nodes = 3;
  std::vector<size_t> no_api;
  bool bad = false;
  for (int i = 1; i < argc && !bad; ++i) {
    const std::string arg = argv[i];
    const bool has = i + 1 < argc;
    if (arg == "--devnet" && has) dir = argv[++i];
    else if (arg == "--api-base" && has) base = whole_in(argv[++i], 1, 65535);
    else if (arg == "--nodes" && has) nodes = whole_in(argv[++i], 1, kMostNodes);
    else if (arg == "--no-api" && has) {
      std::stringstream list(argv[++i]);
      for (std::string k; std::getline(list, k, ',');) {
        const auto index = whole_in(k, 0, kMostNodes - 1);
        bad = bad || !index;
        if (index) no_api.push_back(*index);
      }
    } else {
      bad = true;
    }
  }
  // Node i answers on PORT + i: every one of them a port.
  if (bad || !dir || !base || !nodes || *base + *nodes - 1 > 65535) {
    std::fprintf(stderr, "usage: %s --devnet DIR [--api-base PORT] [--nodes N] [--no-api K,...]\n", argv[0]);
    return 2;
  }
  std::vector<uint16_t> apis;
  for (size_t i = 0; i < *nodes; ++i)
    if (std::find(no_api.begin(), no_api.end(), i) == no_api.end()) apis.push_back(uint16_t(*base + i));
  return run(*dir, apis);
}
