// Gossipsub configuration, the RPC wire format and strict signing.
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/env.hpp"
#include "vesk_p2p/gossipsub.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace vesk_p2p {

using vesk_core::Err;
using vesk_core::Result;

// ------------------------------------------------------------------ config

Result<void, std::string> GossipsubConfig::validate() const {
  // The mesh limits must be ordered from the outbound minimum up to the high mark. With minimum 2,
  // low 5, target 8 and high 12 the chain holds; raising low to 9 breaks it, because 9 <= 8 is
  // false.
  if (!(mesh_outbound_min <= mesh_n_low && mesh_n_low <= mesh_n && mesh_n <= mesh_n_high))
    return Err(std::string("The ineauality doesn't hold mesh_outbound_min <= mesh_n_low <= mesh_n <= mesh_n_high"));
  // Doubling the minimum compares it with half the target. With a target of 8 a minimum of 4
  // passes (8 > 8 is false), while 5 fails (10 > 8).
  if (mesh_outbound_min * 2 > mesh_n)
    return Err(std::string("The inequality doesn't hold mesh_outbound_min <= self.config.mesh_n / 2"));
  // The bulk limits form a separate chain that starts at 1, so a bulk low mark of zero is
  // rejected, unlike mesh_n_low, which may be zero when the outbound minimum is zero too.
  if (!(1 <= bulk_mesh_n_low && bulk_mesh_n_low <= bulk_mesh_n && bulk_mesh_n <= bulk_mesh_n_high))
    return Err(std::string("The inequality doesn't hold 1 <= bulk_mesh_n_low <= bulk_mesh_n <= bulk_mesh_n_high"));
  return {};
}

// Starts from the struct's defaults and passes each default as the fallback, so an unset variable
// leaves that field as it was. The result is not checked here: one override can break the ordering
// against the fields that kept their defaults, so validate() has to be called on it separately.
GossipsubConfig GossipsubConfig::from_env() {
  GossipsubConfig c;
  c.mesh_n_low = vesk_core::env_unsigned_or("VESK_GOSSIPSUB_MESH_N_LOW", c.mesh_n_low);
  c.mesh_n_high = vesk_core::env_unsigned_or("VESK_GOSSIPSUB_MESH_N_HIGH", c.mesh_n_high);
  c.mesh_outbound_min = vesk_core::env_unsigned_or("VESK_GOSSIPSUB_MESH_OUTBOUND_MIN", c.mesh_outbound_min);
  return c;
}

// ------------------------------------------------------------------ wire format

namespace {

// Messages are written field by field into one buffer sized in advance: a gossip
// message is encoded for every signature check and every forwarded frame, so the
// intermediate buffers of ProtoWriter would cost an allocation and a copy each time.
size_t bytes_field_size(uint32_t field, size_t n) { return uvarint_size((uint64_t(field) << 3) | 2) + uvarint_size(n) + n; }

// Writes tag, length and payload in the layout that bytes_field_size counts. The tag is the field
// number shifted left by three, with wire type 2 in the low bits: field 2 gives 18, field 5 gives
// 42. A 300-byte payload in field 2 takes 1 + 2 + 300 = 303 bytes.
void put_bytes_field(Bytes& out, uint32_t field, ByteSpan b) {
  put_uvarint(out, (uint64_t(field) << 3) | 2);
  put_uvarint(out, b.size());
  vesk_core::append(out, b);
}

// Must mirror put_message field by field. encode_message_frame writes this number as the length of
// the message before writing the message itself, so a field counted here but not written there, or
// the reverse, yields a frame the receiver cannot parse.
size_t message_size(const PubsubMessage& m, bool with_signature) {
  size_t n = bytes_field_size(2, m.data.size()) + bytes_field_size(4, m.topic.size());
  if (m.from) n += bytes_field_size(1, m.from->size());
  if (m.seqno) n += bytes_field_size(3, m.seqno->size());
  if (with_signature) {
    if (m.signature) n += bytes_field_size(5, m.signature->size());
    if (m.key) n += bytes_field_size(6, m.key->size());
  }
  return n;
}

// Fields go out in ascending order, and that order is part of what gets signed. Data and topic are
// written even when empty; the optional fields are written whenever they are present, so a present
// but empty value still costs a tag and a zero length.
void put_message(Bytes& out, const PubsubMessage& m, bool with_signature) {
  if (m.from) put_bytes_field(out, 1, *m.from);
  put_bytes_field(out, 2, m.data);
  if (m.seqno) put_bytes_field(out, 3, *m.seqno);
  put_bytes_field(out, 4, vesk_core::as_bytes(m.topic));
  if (with_signature) {
    if (m.signature) put_bytes_field(out, 5, *m.signature);
    if (m.key) put_bytes_field(out, 6, *m.key);
  }
}

}  // namespace

Bytes encode_message(const PubsubMessage& m, bool with_signature) {
  Bytes out;
  out.reserve(message_size(m, with_signature));
  put_message(out, m, with_signature);
  return out;
}

// Rebuilds the bytes a signature covers: the prefix followed by the message without its signature
// and key fields. The caller's buffer is cleared but keeps its capacity, so repeated calls can
// avoid allocating.
void signed_part(const PubsubMessage& m, Bytes& out) {
  // The array's size includes the terminating null character, which is not part of the signed
  // bytes.
  constexpr size_t prefix = sizeof(kPubsubSignPrefix) - 1;
  out.clear();
  out.reserve(prefix + message_size(m, false));
  out.insert(out.end(), kPubsubSignPrefix, kPubsubSignPrefix + prefix);
  put_message(out, m, false);
}

// Produces a length-prefixed RPC holding this one message in field 2. Both lengths are worked out
// before anything is written, so the message goes straight into the final buffer.
Bytes encode_message_frame(const PubsubMessage& m) {
  size_t msg = message_size(m, true);
  size_t body = bytes_field_size(2, msg);
  Bytes out;
  out.reserve(uvarint_size(body) + body);
  put_uvarint(out, body);
  put_uvarint(out, (uint64_t(2) << 3) | 2);
  put_uvarint(out, msg);
  put_message(out, m, true);
  return out;
}

// Predicts the RPC body size of a signed message that carries no key field, without building it;
// the frame's own length prefix is left out. For lengths 38, 10 and 100 of author, topic and data,
// the fields take 40 + 102 + 10 + 12 + 66 = 230 bytes, and the field wrapping adds 3, giving 233.
size_t signed_message_frame_body_size(size_t from_len, size_t topic_len, size_t data_len) {
  constexpr size_t kSeqno = 8, kSignature = 64;
  const size_t msg = bytes_field_size(1, from_len) + bytes_field_size(2, data_len) + bytes_field_size(3, kSeqno) +
                     bytes_field_size(4, topic_len) + bytes_field_size(5, kSignature);
  return bytes_field_size(2, msg);
}

Bytes encode_rpc(const PubsubRpc& rpc) {
  ProtoWriter w;
  for (auto& s : rpc.subscriptions) {
    ProtoWriter sw;
    sw.boolean(1, s.subscribe);
    sw.string(2, s.topic);
    w.bytes(1, sw.out());
  }
  for (auto& m : rpc.messages) w.bytes(2, encode_message(m));
  // The control field is left out when there is nothing to put in it, so an RPC with only messages
  // or subscriptions carries no empty control block.
  if (!rpc.ihave.empty() || !rpc.iwant.empty() || !rpc.graft.empty() || !rpc.prune.empty()) {
    ProtoWriter cw;
    for (auto& ih : rpc.ihave) {
      ProtoWriter x;
      x.string(1, ih.topic);
      for (auto& id : ih.ids) x.bytes(2, id);
      cw.bytes(1, x.out());
    }
    // The wanted ids share a single IWANT entry, whereas each IHAVE, GRAFT and PRUNE gets an entry
    // of its own because it names a topic.
    if (!rpc.iwant.empty()) {
      ProtoWriter x;
      for (auto& id : rpc.iwant) x.bytes(1, id);
      cw.bytes(2, x.out());
    }
    for (auto& g : rpc.graft) {
      ProtoWriter x;
      x.string(1, g);
      cw.bytes(3, x.out());
    }
    for (auto& p : rpc.prune) {
      ProtoWriter x;
      x.string(1, p.topic);
      if (p.backoff) x.varint(3, *p.backoff);
      cw.bytes(4, x.out());
    }
    w.bytes(3, cw.out());
  }
  return w.take();
}

Bytes encode_rpc_frame(const PubsubRpc& rpc) {
  Bytes body = encode_rpc(rpc);
  Bytes out;
  out.reserve(body.size() + kMaxVarintBytes);
  put_uvarint(out, body.size());
  vesk_core::append(out, body);
  return out;
}

namespace {

// The message's fields as views of the input, the last occurrence of each winning.
struct MessageFields {
  // These views point into the buffer being decoded and own nothing, so they must not outlive it.
  // message_of makes the owned copies.
  MessageHead head;
  std::optional<ByteSpan> data, signature, key;
};

// Walks the message without copying payloads. Unknown fields and fields of another wire type are
// passed over, not treated as errors. On a false return f may already hold some fields and should
// be discarded.
bool scan_message(ByteSpan in, MessageFields& f) {
  ProtoReader r(in);
  while (r.next()) {
    if (!r.is_bytes()) continue;
    switch (r.field()) {
      case 1: f.head.from = r.as_bytes(); break;
      case 2: f.data = r.as_bytes(); break;
      case 3: f.head.seqno = r.as_bytes(); break;
      case 4: f.head.topic = vesk_core::as_chars(r.as_bytes()); break;
      case 5: f.signature = r.as_bytes(); break;
      case 6: f.key = r.as_bytes(); break;
      default: break;
    }
  }
  return r.ok();
}

std::optional<Bytes> copy_of(const std::optional<ByteSpan>& s) {
  if (!s) return std::nullopt;
  return Bytes(s->begin(), s->end());
}

PubsubMessage message_of(const MessageFields& f) {
  PubsubMessage m;
  m.from = copy_of(f.head.from);
  if (f.data) m.data.assign(f.data->begin(), f.data->end());
  m.seqno = copy_of(f.head.seqno);
  m.topic = std::string(f.head.topic);
  m.signature = copy_of(f.signature);
  m.key = copy_of(f.key);
  return m;
}

}  // namespace

Result<PubsubRpc, std::string> decode_rpc(ByteSpan bytes) { return decode_rpc(bytes, {}); }

// Decodes one RPC body, without the frame's length prefix. The predicate sees the message head
// before any field is copied, so a message it turns down costs only the scan. Malformed nested
// data fails the whole RPC, including for a message that would have been skipped, and nothing
// decoded so far is returned.
Result<PubsubRpc, std::string> decode_rpc(ByteSpan bytes, const std::function<bool(const MessageHead&)>& skip) {
  PubsubRpc rpc;
  ProtoReader r(bytes);
  while (r.next()) {
    if (!r.is_bytes()) continue;
    if (r.field() == 1) {
      PubsubRpc::Sub s;
      ProtoReader x(r.as_bytes());
      while (x.next()) {
        if (x.field() == 1 && x.is_varint()) s.subscribe = x.as_varint() != 0;
        if (x.field() == 2 && x.is_bytes()) s.topic = x.as_string();
      }
      if (!x.ok()) return Err(std::string("malformed subscription"));
      rpc.subscriptions.push_back(std::move(s));
    } else if (r.field() == 2) {
      MessageFields f;
      if (!scan_message(r.as_bytes(), f)) return Err(std::string("malformed message"));
      // The head reports the encoded size of the message, without its tag and length. It has to be
      // set before skip runs, since the predicate may look at it.
      f.head.bytes = r.as_bytes().size();
      if (!skip || !skip(f.head)) rpc.messages.push_back(message_of(f));
    } else if (r.field() == 3) {
      ProtoReader c(r.as_bytes());
      while (c.next()) {
        if (!c.is_bytes()) continue;
        ProtoReader x(c.as_bytes());
        if (c.field() == 1) {
          PubsubRpc::IHave ih;
          while (x.next()) {
            if (x.field() == 1 && x.is_bytes()) ih.topic = x.as_string();
            if (x.field() == 2 && x.is_bytes()) ih.ids.emplace_back(x.as_bytes().begin(), x.as_bytes().end());
          }
          rpc.ihave.push_back(std::move(ih));
        } else if (c.field() == 2) {
          while (x.next())
            if (x.field() == 1 && x.is_bytes()) rpc.iwant.emplace_back(x.as_bytes().begin(), x.as_bytes().end());
        } else if (c.field() == 3) {
          std::string t;
          while (x.next())
            if (x.field() == 1 && x.is_bytes()) t = x.as_string();
          rpc.graft.push_back(std::move(t));
        } else if (c.field() == 4) {
          PubsubRpc::Prune p;
          while (x.next()) {
            if (x.field() == 1 && x.is_bytes()) p.topic = x.as_string();
            if (x.field() == 3 && x.is_varint()) p.backoff = x.as_varint();
          }
          rpc.prune.push_back(std::move(p));
        }
        if (!x.ok()) return Err(std::string("malformed control message"));
      }
      if (!c.ok()) return Err(std::string("malformed control message"));
    }
  }
  if (!r.ok()) return Err(std::string("malformed rpc"));
  return rpc;
}

// Derives the id from topic and content alone, so the same data on the same topic gets the same id
// whoever sent it. The result is the letter c followed by 40 hex digits for the first 20 bytes of
// the BLAKE3 hash.
std::string content_message_id(std::string_view topic, ByteSpan data) {
  vesk_blake3::Hasher h;
  h.update(vesk_core::as_bytes(topic));
  // The zero byte marks where the topic ends. Without it, topic "ab" with data "c" would hash the
  // same bytes as topic "a" with data "bc".
  const uint8_t zero = 0;
  h.update(ByteSpan(&zero, 1));
  h.update(data);
  const auto d = h.finalize();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id(41, 'c');
  for (size_t i = 0; i < 20; ++i) {
    // Byte i fills positions 1 + 2i and 2 + 2i, high half first, leaving position 0 as the c. A
    // first byte of 0x3f writes 3 at position 1 and f at position 2.
    id[1 + 2 * i] = kDigits[d[i] >> 4];
    id[2 + 2 * i] = kDigits[d[i] & 15];
  }
  return id;
}

std::string default_message_id(const PubsubMessage& m) {
  // Only an author that can be a peer id is encoded: base58 costs the square of its
  // input, and a longer one belongs to no valid message anyway.
  std::string id = m.from && m.from->size() <= kMaxPeerIdBytes ? base58_encode(*m.from) : std::string();
  uint64_t seq = 0;
  if (m.seqno && m.seqno->size() == 8) seq = vesk_core::load_be64(m.seqno->data());
  return id + std::to_string(seq);
}

// Returns the author once the signature matches. Presence and length checks come first, so a
// malformed message is turned away before the id is parsed or any signature work is done.
// busy_author picks the verifier meant for a key that is used repeatedly.
Result<PeerId, std::string> verify_signed_message(const PubsubMessage& m, bool busy_author) {
  if (!m.from) return Err(std::string("missing author"));
  if (m.from->size() > kMaxPeerIdBytes) return Err(std::string("bad author: longer than a peer id"));
  if (!m.seqno || m.seqno->size() != 8) return Err(std::string("missing or malformed sequence number"));
  if (!m.signature || m.signature->size() != 64) return Err(std::string("missing signature"));
  auto author = PeerId::from_bytes(*m.from);
  if (!author) return Err("bad author: " + author.error());
  Bytes key_bytes;
  if (m.key) {
    // The key field lies outside the signed bytes, so it is tied to the message by deriving a peer
    // id from it and comparing that with the author. Without a key field, the key has to be
    // embedded in the author id itself.
    if (PeerId::from_public_key(*m.key) != *author) return Err(std::string("key does not match author"));
    key_bytes = *m.key;
  } else if (auto k = author->embedded_public_key()) {
    key_bytes = *k;
  } else {
    return Err(std::string("no public key for author"));
  }
  auto pk = decode_public_key(key_bytes);
  if (!pk || pk->type != KeyType::Ed25519) return Err(std::string("unsupported author key"));
  // One buffer per thread: the signed part is rebuilt for every received message.
  thread_local Bytes signed_bytes;
  signed_part(m, signed_bytes);
  vesk_sqisign::ed25519::PublicKey pub;
  std::copy(pk->data.begin(), pk->data.end(), pub.begin());
  vesk_sqisign::ed25519::Signature sig;
  std::copy(m.signature->begin(), m.signature->end(), sig.begin());
  bool ok = busy_author ? vesk_sqisign::ed25519::verify_strict_repeated_key(pub, signed_bytes, sig)
                        : vesk_sqisign::ed25519::verify_strict(pub, signed_bytes, sig);
  // A rare large message does not leave its buffer behind on every thread.
  if (signed_bytes.capacity() > (64u << 10)) Bytes().swap(signed_bytes);
  if (!ok) return Err(std::string("invalid signature"));
  return *author;
}

}  // namespace vesk_p2p
