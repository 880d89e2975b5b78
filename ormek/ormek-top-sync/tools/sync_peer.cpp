// ormek-top-sync-peer: a test peer for the dashboard sync. Serves header ranges over the
// backfill protocol from a chain log (its frames: u32 LE length, record), as 'V' pages
// (zstd of a v1 header page), with one scripted fault for requests that reach a height:
//
//   ormek-top-sync-peer --log DIR_OR_FILE --listen /ip4/127.0.0.1/tcp/PORT
//                       [--name NAME] [--fault busy|empty|forged|slow|wedge|withheld]
//                       [--fault-from H] [--delay-ms MS] [--max N]
//                       [--snap-fault short|drip|oversized|wrongtag|brokenlink|otherroot|slow]
//
// busy: the node's 8-byte busy reply; empty: a JSON answer without blocks; forged: the
// headers with another producer (the producer gate refuses them); slow: the honest
// answer after --delay-ms; wedge: every answer holding --fault-from leaves that header out
// (the rest honest), so nothing splices onto a frontier there; withheld: no answer at all
// (the request times out). Requests whose range ends below --fault-from are answered
// honestly. At most --max headers an answer (default 1,024). Snapshot requests (codecs 3,
// 2, 4) get the log's whole skeleton as the node serves it ('P' header, 'S' pages of at
// most 100,000 records, 'F' root), or with one snapshot fault: short pages of 1,000
// records, pages of one record, an 'S' page past its size cap, pages tagged 'X', a broken
// parent link at the middle height, another root, or (slow) each reply after --delay-ms.
// Prints "listening <peer id> <address>" once started; runs until SIGINT or SIGTERM.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <zstd.h>

#include "ormek_header/pages.hpp"
#include "ormek_top_sync/block_sync/skel_vesk.hpp"
#include "ormek_record/header_only.hpp"
#include "ormek_top_sync/block_sync/verify.hpp"
#include "vesk_codec/json_value.hpp"
#include "vesk_p2p/identity.hpp"
#include "vesk_p2p/network/config.hpp"
#include "vesk_p2p/network/manager.hpp"

namespace {

using vesk_core::Bytes;
namespace net = vesk_p2p::network;
namespace v = ormek_top_sync::block_sync::verify;

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

struct Options {
  std::filesystem::path log;
  std::string listen = "/ip4/127.0.0.1/tcp/0";
  std::string name = "ormek-top-sync-peer";
  std::string fault;
  std::string snap_fault;
  uint64_t fault_from = 0;
  uint64_t delay_ms = 12'000;
  uint64_t max = 1'024;
};

bool parse_u64(const char* s, uint64_t& out) {
  try {
    size_t n = 0;
    out = std::stoull(s, &n);
    return s[n] == 0 && s[0] != '-';
  } catch (...) {
    return false;
  }
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* val = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!val) return std::nullopt;
    ++i;
    if (a == "--log") o.log = val;
    else if (a == "--listen") o.listen = val;
    else if (a == "--name") o.name = val;
    else if (a == "--fault") o.fault = val;
    else if (a == "--snap-fault") o.snap_fault = val;
    else if (a == "--fault-from") { if (!parse_u64(val, o.fault_from)) return std::nullopt; }
    else if (a == "--delay-ms") { if (!parse_u64(val, o.delay_ms)) return std::nullopt; }
    else if (a == "--max") { if (!parse_u64(val, o.max) || o.max == 0) return std::nullopt; }
    else return std::nullopt;
  }
  static const char* kFaults[] = {"", "busy", "empty", "forged", "slow", "wedge", "withheld"};
  bool known = false;
  for (auto* f : kFaults) known |= o.fault == f;
  static const char* kSnapFaults[] = {"", "short", "drip", "oversized", "wrongtag", "brokenlink", "otherroot", "slow"};
  bool snap_known = false;
  for (auto* f : kSnapFaults) snap_known |= o.snap_fault == f;
  known &= snap_known;
  if (o.log.empty() || !known) return std::nullopt;
  return o;
}

// The headers of the log's records by height (the first record of a height kept); stops
// at a torn frame.
std::vector<ormek_header::OrmekBlockHeaderV0> read_log(std::filesystem::path p) {
  if (std::filesystem::is_directory(p)) p /= "chain.log";
  std::ifstream in(p, std::ios::binary);
  std::vector<ormek_header::OrmekBlockHeaderV0> out;
  while (in) {
    uint8_t len[4];
    if (!in.read(reinterpret_cast<char*>(len), 4)) break;
    const uint32_t n = uint32_t(len[0]) | uint32_t(len[1]) << 8 | uint32_t(len[2]) << 16 | uint32_t(len[3]) << 24;
    if (n > (64u << 20)) break;
    Bytes rec(n);
    if (!in.read(reinterpret_cast<char*>(rec.data()), n)) break;
    auto h = ormek_record::decode_with(rec);
    if (!h) continue;
    if (h->header.height == out.size()) out.push_back(std::move(h->header));
  }
  return out;
}

Bytes v_page(const std::vector<ormek_header::OrmekBlockHeaderV0>& hs) {
  const Bytes page = ormek_header::encode_v1_header_page(hs);
  Bytes out(1 + ZSTD_compressBound(page.size()));
  out[0] = 'V';
  const size_t n = ZSTD_compress(out.data() + 1, out.size() - 1, page.data(), page.size(), 1);
  out.resize(ZSTD_isError(n) ? 1 : 1 + n);
  return out;
}

struct Range {
  uint64_t from = 0, to = 0;
  uint64_t codec = 5;
};

namespace skel = ormek_top_sync::block_sync;

// The log's skeleton records, one per height, as the node serves them.
Bytes skeleton_of(const std::vector<ormek_header::OrmekBlockHeaderV0>& chain) {
  Bytes out;
  out.reserve(chain.size() * skel::SkelRec::WIDTH);
  for (const auto& h : chain) skel::SkelRec{h.height, h.hash(), h.parent_hash}.encode_into(out);
  return out;
}

Bytes snapshot_reply(const Range& r, const Bytes& recs, const std::string& fault) {
  const uint64_t n = recs.size() / skel::SkelRec::WIDTH;
  if (r.codec == 3) {
    skel::SnapshotHeader h{skel::kSnapshotMagic, 1, 0, n - 1, {}, n};
    std::copy(recs.end() - 64, recs.end() - 32, h.anchor_hash.begin());
    Bytes out{'P'};
    vesk_codec::write_compact(out, h);
    return out;
  }
  if (r.codec == 4) {
    skel::SnapshotTrailer t{vesk_blake3::hash(recs), {}, {}};
    if (fault == "otherroot") t.archive_root[0] ^= 1;
    Bytes out{'F'};
    vesk_codec::write_compact(out, t);
    return out;
  }
  if (fault == "oversized") return Bytes(skel::kMaxPageReply + 1, 'S');
  uint64_t to = std::min<uint64_t>({r.to, n, r.from + skel::kMaxPageRecords});
  if (fault == "short") to = std::min<uint64_t>(to, r.from + 1'000);
  if (fault == "drip") to = std::min<uint64_t>(to, r.from + 1);
  const uint64_t k = r.from < to ? to - r.from : 0;
  Bytes out{uint8_t(fault == "wrongtag" ? 'X' : 'S')};
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(k >> (8 * i)));
  out.insert(out.end(), recs.begin() + long(r.from * 72), recs.begin() + long((r.from + k) * 72));
  const uint64_t mid = n / 2;
  if (fault == "brokenlink" && r.from <= mid && mid < r.from + k) out[9 + (mid - r.from) * 72 + 40] ^= 1;
  return out;
}
std::optional<Range> read_request(const Bytes& req) {
  auto v = vesk_codec::from_json<vesk_codec::JsonValue, vesk_codec::GenericJson>(std::span<const uint8_t>(req));
  if (!v.ok() || v->kind != vesk_codec::JsonValue::Kind::Object) return std::nullopt;
  auto f = v->members.find("from");
  auto t = v->members.find("to");
  if (f == v->members.end() || t == v->members.end()) return std::nullopt;
  auto from = v::json_u64(f->second);
  auto to = v::json_u64(t->second);
  if (!from || !to || *to < *from) return std::nullopt;
  uint64_t codec = 5;
  if (auto c = v->members.find("codec"); c != v->members.end()) codec = v::json_u64(c->second).value_or(5);
  return Range{*from, *to, codec};
}

}  // namespace

int main(int argc, char** argv) {
  auto opt = parse(argc, argv);
  if (!opt) {
    std::cerr << "usage: ormek-top-sync-peer --log DIR_OR_FILE [--listen ADDR] [--name NAME]\n"
                 "       [--fault busy|empty|forged|slow|wedge|withheld] [--fault-from H] [--delay-ms MS] [--max N]\n"
                 "       [--snap-fault short|drip|oversized|wrongtag|brokenlink|otherroot|slow]\n";
    return 2;
  }
  const auto chain = read_log(opt->log);
  if (chain.empty()) {
    std::cerr << "no headers in " << opt->log << "\n";
    return 1;
  }
  net::NetworkConfig cfg;
  cfg.node_id = opt->name;
  cfg.listen_addr = opt->listen;
  cfg.bootstrap_peers = {};
  cfg.topics = {"/ormek/g3/blocks", "/ormek/g3/peer-heights"};
  net::NetworkManager nm(cfg);
  boost::asio::io_context io;
  if (auto s = nm.start(io); !s.ok()) {
    std::cerr << "start: " << s.error() << "\n";
    return 1;
  }
  std::thread runner([&] { io.run(); });
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  const Bytes seed = net::node_identity_seed(cfg);
  std::cout << "listening " << vesk_p2p::peer_id_string(seed) << " " << opt->listen << " tip=" << chain.size() - 1 << std::endl;

  const Bytes skeleton = skeleton_of(chain);
  Bytes busy = {'O', 'R', 'M', 'E', 'K', 'B', '1', 0};
  const std::string empty = "{\"blocks\":[]}";
  while (!g_stop) {
    for (auto& ev : nm.drain_events()) {
      auto* req = std::get_if<net::app::BackfillRequest>(&ev);
      if (!req) continue;
      auto r = read_request(req->request);
      if (!r) {
        nm.respond(req->request_id, Bytes(empty.begin(), empty.end()));
        continue;
      }
      if (r->codec >= 2 && r->codec <= 4) {
        if (opt->snap_fault == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(opt->delay_ms));
        nm.respond(req->request_id, snapshot_reply(*r, skeleton, opt->snap_fault));
        continue;
      }
      const uint64_t top = std::min<uint64_t>({r->to, chain.size() - 1, r->from + opt->max - 1});
      const bool faulty = !opt->fault.empty() && r->to >= opt->fault_from;
      if (faulty && opt->fault == "withheld") continue;  // never answered: the asker times out
      if (faulty && opt->fault == "busy") { nm.respond(req->request_id, busy); continue; }
      if (r->from >= chain.size() || (faulty && opt->fault == "empty")) {
        nm.respond(req->request_id, Bytes(empty.begin(), empty.end()));
        continue;
      }
      std::vector<ormek_header::OrmekBlockHeaderV0> hs(chain.begin() + long(r->from), chain.begin() + long(top) + 1);
      if (faulty && opt->fault == "forged") {
        // Another producer, relinked so the run still chains: only the gate can tell.
        vesk_core::Hash32 parent = r->from ? chain[r->from - 1].hash() : vesk_core::Hash32{};
        for (auto& h : hs) {
          h.producer.fill(0xEE);
          h.parent_hash = parent;
          h.vdf_input = ormek_header::vdf_input_from(h.parent_hash, h.nonce_sqisign.bytes);
          parent = h.hash();
        }
      }
      if (faulty && opt->fault == "wedge") {
        std::erase_if(hs, [&](const ormek_header::OrmekBlockHeaderV0& h) { return h.height == opt->fault_from; });
        if (hs.empty()) {
          nm.respond(req->request_id, Bytes(empty.begin(), empty.end()));
          continue;
        }
      }
      if (faulty && opt->fault == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(opt->delay_ms));
      nm.respond(req->request_id, v_page(hs));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)nm.stop();
  io.stop();
  runner.join();
  return 0;
}
