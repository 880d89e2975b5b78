// The devnet's tax disclosure: chain logs read, a court made from the devnet's seed, one
// order granted, exported and checked against another node's roots.
#include "ormek_devnet/disclose.hpp"

#include <chrono>
#include <map>

#include "fmt/format.h"
#include "ormek_chain_log/chain_log.hpp"
#include "ormek_court/disclosure.hpp"
#include "ormek_court/lib.hpp"
#include "ormek_devnet/devnet.hpp"
#include "ormek_devnet/keys.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_devnet {

using vesk_core::Err;
namespace court = ormek_court;

namespace {

// Turns one node's chain log into a court-ordered tax disclosure and checks it against a second
// node's log. disclose reads the archived node's blocks through archive_from_log and the other
// node's event roots through roots_from_log, both built on read_range. It then seats a bench
// derived from the court seed, has it vote for one order, exports the packet and verifies it. The
// outcome lands in a Disclosure, which disclosure_report turns into text. The order matters: the
// bench and the court are made from the seed before each copy of it is wiped.
std::string hex(vesk_core::ByteSpan b) { return vesk_core::hex_encode(b); }

// The blocks of a chain log at from..to, by height; a later record at a height replaces
// an earlier one, as the node's own reading does.
vesk_core::Result<std::map<uint64_t, ormek_chain_log::block::Block>, std::string> read_range(const fs::path& data_dir,
                                                                                              uint64_t from,
                                                                                              uint64_t to) {
  std::map<uint64_t, ormek_chain_log::block::Block> out;
  // Replay starts at from and goes on past to, so later records are read and dropped here. A range
  // that holds no blocks gives an empty map, not an error.
  auto r = ormek_chain_log::chain_log::ChainLog::replay_from(data_dir, from, [&](ormek_chain_log::block::Block&& b) {
    const uint64_t h = b.height();
    if (h >= from && h <= to) out.insert_or_assign(h, std::move(b));
  });
  if (!r.ok()) return Err(fmt::format("reading the chain log in {}: {}", data_dir.string(), r.error()));
  return out;
}

// The court's three Magistrates: wallets derived from the court seed, so every run on one
// devnet seats the same bench.
std::vector<court::Hash32> magistrates(const KeySeed& seed) {
  std::vector<court::Hash32> out;
  for (uint8_t i = 1; i <= 3; ++i) {
    // The 32 seed bytes come first and the seat number fills byte 32, so seats 1, 2 and 3 hash
    // different inputs under one label. Changing the label or this layout gives an existing devnet
    // a different bench.
    std::array<uint8_t, 33> material{};
    std::copy(seed.begin(), seed.end(), material.begin());
    material[32] = i;
    out.push_back(vesk_blake3::derive_key("ormek-devnet/magistrate", vesk_core::ByteSpan(material)));
    vesk_core::secure_wipe(material);
  }
  return out;
}

}  // namespace

// Seals each block's events again and keeps the block only when the new root equals the one in its
// header. A mismatch adds a note and leaves a gap at that height, while the call still succeeds;
// only an unreadable log is an error. Results come in rising height, the map's order.
vesk_core::Result<std::vector<court::BlockEvents>, std::string> archive_from_log(const fs::path& data_dir,
                                                                                 uint64_t from, uint64_t to,
                                                                                 std::vector<std::string>& notes) {
  auto blocks = read_range(data_dir, from, to);
  if (!blocks.ok()) return Err(blocks.error());
  std::vector<court::BlockEvents> out;
  out.reserve(blocks->size());
  for (auto& [h, b] : *blocks) {
    // Only the events are moved out of the block, so its header can still be read for the
    // comparison below.
    auto sealed = court::BlockEvents::seal(h, std::move(b.events));
    if (sealed.root != b.header.event_log_root) {
      notes.push_back(fmt::format("block {}: its events do not hash to its header's event-log root — not archived", h));
      continue;
    }
    out.push_back(std::move(sealed));
  }
  return out;
}

// Takes each root straight from the block header, paired with the number of events logged for that
// block. Nothing is hashed again here, unlike in archive_from_log.
vesk_core::Result<court::EventRoots, std::string> roots_from_log(const fs::path& data_dir, uint64_t from,
                                                                 uint64_t to) {
  auto blocks = read_range(data_dir, from, to);
  if (!blocks.ok()) return Err(blocks.error());
  court::EventRoots roots;
  for (const auto& [h, b] : *blocks) roots.emplace(h, court::KnownBlock(b.header.event_log_root, b.events.size()));
  return roots;
}

vesk_core::Result<Disclosure, std::string> disclose(const DiscloseOptions& o) {
  // Both ends are included, so equal heights are valid and mean one block.
  if (o.to_height < o.from_height)
    return Err(fmt::format("--to {} is below --from {}", o.to_height, o.from_height));
  // Without a chosen check node the next one is used: archiving node 2 checks against node 3. A
  // devnet without that next node is refused below, when its data directory is not found.
  const size_t check = o.check_node.value_or(o.node + 1);
  if (check == o.node) return Err(std::string("the check needs another node's roots than the archived node's"));
  const fs::path archived_dir = node_data_dir(o.devnet_dir / fmt::format("node-{}", o.node));
  const fs::path check_dir = node_data_dir(o.devnet_dir / fmt::format("node-{}", check));
  for (const auto& d : {archived_dir, check_dir}) {
    std::error_code ec;
    if (!fs::is_directory(d, ec)) return Err(fmt::format("{}: no such node data directory", d.string()));
  }

  Disclosure out;
  // Zero means the system clock in whole seconds; another value replaces it, so a run can be
  // repeated at a fixed time.
  out.now = o.now != 0 ? o.now
                       : uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count());
  auto blocks = archive_from_log(archived_dir, o.from_height, o.to_height, out.notes);
  if (!blocks.ok()) return Err(blocks.error());
  // Held-out heights leave the archive only. The check node's roots still cover them, so the
  // verifier knows of blocks that the export was not given.
  std::erase_if(*blocks, [&](const court::BlockEvents& b) { return o.held_out.contains(b.height); });
  auto roots = roots_from_log(check_dir, o.from_height, o.to_height);
  if (!roots.ok()) return Err(roots.error());
  out.check_roots = std::move(*roots);

  auto keys = ensure_devnet_keys(o.devnet_dir);
  if (!keys.ok()) return Err(keys.error());
  auto seed = load_key_file(keys->court_seed);
  if (!seed.ok()) return Err(seed.error());
  court::Hash32 court_seed{};
  std::copy(seed->begin(), seed->end(), court_seed.begin());
  const auto bench = magistrates(*seed);
  vesk_core::secure_wipe(*seed);
  auto c = court::SupremeCourt::from_seed(court_seed);
  vesk_core::secure_wipe(court_seed);

  // The appointments, the request, the export and the verification all use this one time, so the
  // clock moving on during the run cannot change the result.
  const uint64_t ts = out.now;
  for (const auto& m : bench)
    if (auto a = c.appoint(m, court::Rank::Magistrate, ts); !a.ok()) return Err(a.error().text());
  court::DisclosureRequest request;
  request.jurisdiction = {"devnet", "ormek-devnet disclose"};
  request.purpose = court::Purpose::Tax;
  request.scope = court::disclosure::tax_scope(o.subject, o.from_height, o.to_height);
  request.reason = "the subject's taxable records over the height range";
  request.requested_ts = ts;
  request.ttl_secs = 3600;
  std::vector<court::Vote> votes;
  for (const auto& m : bench) votes.push_back({m, true});
  auto order = c.order_disclosure(request, std::nullopt, votes, o.to_height, ts);
  if (!order.ok()) return Err(order.error().text());
  auto packet = c.export_disclosure(*order, *blocks, {}, ts, out.now);
  if (!packet.ok()) return Err(packet.error().text());
  out.packet = std::move(*packet);
  out.court_public_key.assign(c.public_key().begin(), c.public_key().end());
  out.docket_root_hex = hex(vesk_core::ByteSpan(c.docket().root()));
  // A refusal by the verifier is a result, not an error: disclose still returns the packet with
  // refused set. One of verified and refused is filled here, and disclosure_report relies on that
  // when it reads refused without testing it.
  auto v = court::verify_packet(out.packet, out.check_roots, vesk_core::ByteSpan(out.court_public_key), out.now);
  if (v.ok()) out.verified = *v;
  else out.refused = v.error();
  return out;
}

std::string disclosure_report(const Disclosure& d, size_t check_node) {
  std::string s;
  for (const auto& n : d.notes) s += fmt::format("\u26a0 {}\n", n);
  s += "packet: " + court::packet_json(d.packet) + "\n";
  s += "tax csv:\n" + court::DisclosurePacket::tax_csv(d.packet);
  if (d.verified) {
    const auto& v = *d.verified;
    s += fmt::format(
        "verified against node {}'s event roots: {} records proven ({} recomputed from full events, {} attested){}\n",
        check_node, v.records_proven, v.fields_recomputed, v.fields_attested,
        v.attested_empty ? " \u2014 an empty result, sealed" : "");
  } else {
    s += fmt::format("refused against node {}'s event roots: {}\n", check_node, d.refused->text());
  }
  s += "docket root: " + d.docket_root_hex + "\n";
  return s;
}

}  // namespace ormek_devnet
