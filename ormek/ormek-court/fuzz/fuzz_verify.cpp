// libFuzzer target for packet verification: one genuine packet is sealed at start-up
// (three records with full events, one without, under a court key); each input is read as
// a list of edits to a copy of it (records, proofs, fields, events, summary, order, seal
// body, schema, key and signature texts). A copy that differs from the genuine packet in
// anything but the letter case of its signature text must be refused, the genuine one
// must pass, and nothing may crash. The verdict
// is verify_packet's: check_seal, then check_contents. SQIsign verification is slow and
// coverage-rich, so check_seal's result is remembered per seal (schema, signed bytes, key
// and signature texts) and seal edits are rare.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <vesk_sqisign/sqisign.hpp>

#include "ormek_court/export.hpp"
#include "ormek_court/verify.hpp"

using namespace ormek_court;
namespace ev = ormek_events;

namespace {

// Lets a small number name a wallet or hash: filled(10) is the subject of the order below.
Hash32 filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// The genuine packet is the yardstick for each input and must stay unchanged once make_world
// returns; inputs edit a copy.
struct World {
  vesk_sqisign::SqiKeyPair keys;
  DisclosurePacket genuine;
  EventRoots roots;
};
// Set once at start-up, before the first input, and kept until the process ends.
World* world = nullptr;
std::map<std::string, vesk_core::Result<void, DisclosureError>>* seal_cache = nullptr;

// Remembers check_seal's result under a key made of the parts it depends on; the court key is the
// same throughout and is left out. Should check_seal come to read another part of the packet, that
// part must join the key, or an old verdict would be returned for a different packet. The zero
// bytes between the parts keep "ab" + "c" apart from "a" + "bc".
vesk_core::Result<void, DisclosureError> seal_verdict(const DisclosurePacket& p) {
  std::string key = p.schema;
  key += '\0';
  key += SealBody::signing_bytes(p.seal.body);
  key += '\0' + p.seal.court_pubkey_hex + '\0' + p.seal.sig_hex;
  if (auto it = seal_cache->find(key); it != seal_cache->end()) return it->second;
  auto r = check_seal(p, world->keys.public_key);
  // Bounds the memory of a long run. Emptying the map costs only repeated checks.
  if (seal_cache->size() > 100000) seal_cache->clear();
  seal_cache->emplace(std::move(key), r);
  return r;
}

ev::Send send(uint8_t from, uint8_t to, uint8_t amount) {
  ev::Send s;
  s.from = filled(from);
  s.to = filled(to);
  s.amount = amount;
  s.token = filled(0x70);
  s.fee = 1;
  return s;
}

World* make_world() {
  auto* w = new World{vesk_sqisign::keygen_from_seed(filled(0x55)), {}, {}};
  // Wallet 10 takes part in four events: one send in block 1, the reward and the last send in
  // block 2, and the send in block 3. The others are there to be left out. Blocks of two and three
  // events give both even and odd trees.
  std::vector<BlockEvents> blocks = {
      BlockEvents::seal(1, {send(3, 3, 1), send(10, 3, 2)}),
      BlockEvents::seal(2, {send(3, 3, 3), ev::MintReward{filled(10), 2, 9}, send(3, 10, 4)}),
      BlockEvents::seal(3, {send(11, 10, 5), ev::GaugePushed{}}),
  };
  DisclosureOrder o;
  o.request.jurisdiction = {"DK", "Skat"};
  o.request.purpose = Purpose::CourtOrder;
  o.request.scope.subjects = {filled(10)};
  o.request.scope.from_height = 1;
  o.request.scope.to_height = 3;
  o.request.reason = "fuzz";
  o.request.requested_ts = 1000;
  o.request.ttl_secs = 1000;
  o.issued_height = 3;
  o.issued_ts = 1000;
  // Height 3 and time 1000 repeat issued_height and issued_ts, and the request must be complete
  // before its id is taken.
  o.id = disclosure::order_id(o.request, 3, 1000);
  o.expires_ts = 2000;
  o.panel = {filled(1), filled(2), filled(3)};
  o.votes_for = 3;
  o.minimization = disclosure::minimization_for(Purpose::CourtOrder);
  const ExportKeys k{w->keys.secret_key, w->keys.public_key, pseudonym_key_from_seed(filled(1))};
  auto p = disclosure::prepare_packet(o, blocks, {}, filled(7), k.pseudonym_key, 1500);
  if (!p.ok()) {
    std::fprintf(stderr, "export failed: %s\n", p.error().text().c_str());
    std::abort();
  }
  w->genuine = std::move(p).value();
  w->genuine.records.back().full_event.reset();  // one record rests on its proof alone
  // Dropping the full event changed a record, so the root over the records is computed again.
  // Signing comes last because the signature covers the seal body that holds this root.
  w->genuine.seal.body.packet_root = DisclosurePacket::packet_root_for(o.id, w->genuine.records);
  if (!disclosure::sign_packet(w->genuine, w->keys.secret_key, w->keys.public_key).ok()) std::abort();
  w->roots = roots_of(blocks);
  // If the untouched packet failed here, no later comparison would mean anything, so the target
  // stops before the first input.
  if (!verify_packet(w->genuine, w->roots, w->keys.public_key, 1500).ok()) {
    std::fprintf(stderr, "the genuine packet does not verify\n");
    std::abort();
  }
  return w;
}

struct Reader {
  const uint8_t* p;
  size_t n;
  // Gives zeros once the input is used up, so an edit already begun can finish, and the same input
  // leads to the same edits.
  uint8_t byte() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  uint32_t u32() { return byte() | (uint32_t(byte()) << 8) | (uint32_t(byte()) << 16) | (uint32_t(byte()) << 24); }
};

// Changes the string in either branch: an empty string or a zero mask gets a byte appended,
// otherwise one byte is XORed with a non-zero mask. For "DK" with at = 3 and x = 1, position 3 % 2
// = 1 turns K into J.
void flip(std::string& s, Reader& r) {
  const uint8_t at = r.byte(), x = r.byte();
  if (s.empty() || !x) {
    s.push_back(static_cast<char>(x));
  } else {
    s[at % s.size()] = static_cast<char>(s[at % s.size()] ^ x);
  }
}
// The | 1 keeps the mask from being zero, so the hash does change.
void flip(Hash32& h, Reader& r) { h[r.byte() % 32] ^= static_cast<uint8_t>(r.byte() | 1); }

// Makes one change to one record. Some draws leave it as it was, such as a height step of 0; the
// comparison at the end of the run accounts for that.
void edit_record(DisclosedRecord& rec, Reader& r) {
  switch (r.byte() % 12) {
    case 0: rec.height += static_cast<int8_t>(r.byte()); break;
    case 1: rec.index += static_cast<int8_t>(r.byte()); break;
    case 2: rec.tag = r.byte(); break;
    case 3: flip(rec.role, r); break;
    case 4: flip(rec.kind, r); break;
    case 5: {
      if (rec.fields.empty()) break;
      auto it = rec.fields.begin();
      std::advance(it, r.byte() % rec.fields.size());
      flip(it->second, r);
      break;
    }
    case 6: rec.redacted.emplace_back(1, static_cast<char>(r.byte())); break;
    case 7: flip(rec.leaf, r); break;
    case 8:
      if (!rec.proof.siblings.empty()) flip(rec.proof.siblings[r.byte() % rec.proof.siblings.size()], r);
      break;
    case 9:
      // Small values make it likely that index and total look plausible together, so the proof is
      // not refused on its numbers alone.
      rec.proof.index = r.u32() % 8;
      rec.proof.total = r.u32() % 8;
      break;
    case 10:
      if (r.byte() & 1) {
        rec.proof.siblings.push_back(filled(r.byte()));
      } else if (!rec.proof.siblings.empty()) {
        rec.proof.siblings.pop_back();
      }
      break;
    case 11:
      // A send gets another amount and any other event is removed. A record without an event gets
      // an invented one, which its leaf and proof do not bear out.
      if (rec.full_event) {
        if (auto* s = std::get_if<ev::Send>(&*rec.full_event)) {
          s->amount += r.byte();
        } else {
          rec.full_event.reset();
        }
      } else {
        rec.full_event = ev::OrmekEvent(send(3, 10, r.byte()));
      }
      break;
  }
}

// Four of the sixteen choices edit a record and the last four do nothing, so unchanged packets
// keep turning up as well.
void edit(DisclosurePacket& p, Reader& r) {
  auto& recs = p.records;
  switch (r.byte() % 16) {
    case 0:
    case 1:
    case 2:
    case 3:
      if (!recs.empty()) edit_record(recs[r.byte() % recs.size()], r);
      break;
    case 4:
      if (!recs.empty()) recs.erase(recs.begin() + r.byte() % recs.size());
      break;
    case 5:
      // Appending a copy of one of the vector's own elements is allowed, even when the vector has
      // to grow.
      if (!recs.empty()) recs.push_back(recs[r.byte() % recs.size()]);
      break;
    case 6:
      if (recs.size() > 1) std::swap(recs[r.byte() % recs.size()], recs[r.byte() % recs.size()]);
      break;
    case 7: {
      const uint8_t which = r.byte() % 4;
      if (which == 0) p.summary.records += r.byte();
      // The += 1 creates the entry when the kind is not there yet.
      if (which == 1) p.summary.per_kind[std::string(1, static_cast<char>('A' + r.byte() % 26))] += 1;
      if (which == 2 && !p.summary.per_token.empty()) p.summary.per_token.begin()->second.sent += r.byte();
      if (which == 3) p.summary.first_height.reset();
      break;
    }
    case 8: {
      const uint8_t which = r.byte() % 5;
      if (which == 0) flip(p.order.request.reason, r);
      if (which == 1) p.order.expires_ts += r.byte();
      if (which == 2) p.order.request.scope.kinds.insert(r.byte());
      if (which == 3) flip(p.order.id, r);
      if (which == 4) p.order.minimization.reveal_amounts = !p.order.minimization.reveal_amounts;
      break;
    }
    case 9: p.viewing_grants.push_back({std::string(64, 'a'), std::string(64, 'b')}); break;
    case 10: {  // the seal: these reach the slow signature check, so they are rarer
      // Lets one draw in eight through, so about one edit in 128 reaches the seal.
      if (r.byte() % 8) break;
      const uint8_t which = r.byte() % 6;
      if (which == 0) p.seal.body.issued_ts += r.byte();
      if (which == 1) flip(p.seal.body.packet_root, r);
      if (which == 2) p.seal.body.records += r.byte();
      if (which == 3) flip(p.seal.body.jurisdiction, r);
      if (which == 4) flip(p.seal.sig_hex, r);
      if (which == 5) flip(p.seal.court_pubkey_hex, r);
      break;
    }
    case 11: flip(p.schema, r); break;
    default: break;  // no edit
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  world = make_world();
  seal_cache = new std::map<std::string, vesk_core::Result<void, DisclosureError>>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  DisclosurePacket p = world->genuine;
  // Applies at most eight edits and stops when the bytes run out. An empty input makes none, and
  // the copy must then pass.
  for (int i = 0; i < 8 && r.n; ++i) edit(p, r);
  const DisclosurePacket& g = world->genuine;
  // Follows verify_packet's order: the contents are looked at only under a good seal, otherwise
  // the seal's error is the verdict.
  const auto seal = seal_verdict(p);
  const auto result = seal.ok() ? check_contents(p, world->roots, 1500)
                                : vesk_core::Result<PacketVerification, DisclosureError>(vesk_core::Err(seal.error()));
  // Hex decoding takes digits of either case: a signature text that differs only in case
  // carries the same signature.
  DisclosurePacket folded = p;
  // Relies on the genuine signature text being lower-case, as the folded copy is compared with it.
  // The cast is needed because tolower is undefined for negative char values.
  for (auto& c : folded.seal.sig_hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Compares the packets themselves instead of counting edits, since edits can cancel out, as when
  // two records are swapped and swapped back.
  const bool same = folded == g;
  // Catches both errors: an edited packet that passes and an unchanged one that is refused.
  if (result.ok() != same) {
    std::fprintf(stderr, "verification %s an %s packet\n", result.ok() ? "passed" : "refused",
                 same ? "unchanged" : "edited");
    if (!result.ok()) std::fprintf(stderr, "  %s\n", result.error().text().c_str());
    std::abort();
  }
  // A refusal must also give its reason in words.
  if (!result.ok() && result.error().text().empty()) std::abort();
  return 0;
}
