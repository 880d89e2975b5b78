// Header records from a parsed JSON tree: one table of fields per record, walked in the
// tree's key order (keyed form) or element order (positional form).
#include "ormek_header/header_value.hpp"

#include <array>
#include <limits>
#include <string>
#include <string_view>

namespace ormek_header::header_value {

using vesk_codec::JsonValue;
using Kind = JsonValue::Kind;

namespace {

// Every reader below answers false with the message in `e`; nothing is kept on failure
// (the caller drops the record it was filling).
bool fail(std::string& e, std::string m) {
  // Replaces whatever `e` held; the constant false lets a reader set its message and return in one
  // statement.
  e = std::move(m);
  return false;
}

// Names what was found and what was wanted: a number in place of a byte list gives "invalid type:
// number, expected a sequence".
bool type_fail(std::string& e, const JsonValue& v, std::string_view expected) {
  std::string m = "invalid type: ";
  m += describe_value(v);
  m += ", expected ";
  m += expected;
  return fail(e, std::move(m));
}

bool length_fail(std::string& e, size_t count, std::string_view expected) {
  std::string m = "invalid length ";
  m += std::to_string(count);
  m += ", expected ";
  m += expected;
  return fail(e, std::move(m));
}

// A whole number written as plain decimal digits that fits `max`.
bool digits_value(const std::string& t, uint64_t max, uint64_t& out) {
  // Without this test an empty text would pass the loop untouched and count as 0.
  if (t.empty()) return false;
  uint64_t acc = 0;
  for (char ch : t) {
    // Signs, decimal points and exponents all stop here, so -1, 1.0 and 1e3 are refused even where
    // the value would be whole.
    if (ch < '0' || ch > '9') return false;
    uint64_t d = uint64_t(ch - '0');
    // Tests the limit before multiplying, so `acc` cannot wrap. With max 255 and acc 25, a next
    // digit 5 gives (255 - 5) / 10 = 25 and passes, while 6 gives 249 / 10 = 24 and is refused.
    // `max - d` cannot wrap either, since the smallest max used is 255.
    if (acc > (max - d) / 10) return false;
    acc = acc * 10 + d;
  }
  out = acc;
  return true;
}

// The limit comes from the target type, which makes the narrowing cast lossless. A value that is
// too large gets the same "invalid number" as a malformed one; `name` appears only when the value
// is not a number at all.
template <class U>
bool read_uint(const JsonValue& v, U& out, std::string_view name, std::string& e) {
  if (v.kind != Kind::Number) return type_fail(e, v, name);
  uint64_t n = 0;
  if (!digits_value(v.text, std::numeric_limits<U>::max(), n)) return fail(e, "invalid number");
  out = U(n);
  return true;
}

bool read_u8(const JsonValue& v, uint8_t& out, std::string& e) { return read_uint<uint8_t>(v, out, "u8", e); }

// The assertion keeps the two descriptions truthful: any other N would be announced as length 8.
template <size_t N>
bool read_fixed(const JsonValue& v, std::array<uint8_t, N>& out, std::string& e) {
  constexpr std::string_view desc = N == 32 ? "an array of length 32" : "an array of length 8";
  static_assert(N == 32 || N == 8);
  if (v.kind != Kind::Array) return type_fail(e, v, desc);
  size_t n = v.items.size();
  // Elements are read before the length is judged, so a bad element among the first N is reported
  // ahead of a wrong count. For N = 32, 31 good elements give "invalid length 31, expected an
  // array of length 32"; with 33, the last is never looked at and the message asks for fewer
  // elements.
  size_t k = n < N ? n : N;
  for (size_t i = 0; i < k; ++i)
    if (!read_u8(v.items[i], out[i], e)) return false;
  if (n < N) return length_fail(e, n, desc);
  if (n > N) return length_fail(e, n, "fewer elements in array");
  return true;
}

// Takes any length, including none; signature and proof sizes are not checked at this level.
bool read_bytes(const JsonValue& v, Bytes& out, std::string& e) {
  if (v.kind != Kind::Array) return type_fail(e, v, "a sequence");
  out.resize(v.items.size());
  for (size_t i = 0; i < v.items.size(); ++i)
    if (!read_u8(v.items[i], out[i], e)) return false;
  return true;
}

// Null means absent. Any other value must be a full 32-byte array, and it is read into a local
// first so that `out` is set only once the whole hash is good.
bool read_opt32(const JsonValue& v, std::optional<Hash32>& out, std::string& e) {
  if (v.kind == Kind::Null) {
    out.reset();
    return true;
  }
  Hash32 h{};
  if (!read_fixed(v, h, e)) return false;
  out = h;
  return true;
}

bool read_hash_list(const JsonValue& v, std::vector<Hash32>& out, std::string& e) {
  if (v.kind != Kind::Array) return type_fail(e, v, "a sequence");
  out.resize(v.items.size());
  for (size_t i = 0; i < v.items.size(); ++i)
    if (!read_fixed(v.items[i], out[i], e)) return false;
  return true;
}

// One field of a record: its name, whether a missing member (keyed form) or a missing
// trailing element (positional form) takes the default, and its reader. The record
// starts value-initialised, which is every default.
template <class R>
struct Field {
  std::string_view name;
  bool keyed_default;
  bool positional_default;
  // A plain function pointer: the table rows supply lambdas without captures, each of which knows
  // the member it fills.
  bool (*read)(const JsonValue&, R&, std::string&);
};

// Reads a record from an object or an array using one table. The table's order is the positional
// order and also decides which missing field is named first. Defaults are never written here: a
// field that is not read keeps what `out` already holds, so callers must pass a freshly
// value-initialised record.
template <class R, size_t N>
bool read_record(const JsonValue& v, R& out, std::string_view desc, std::string_view positional_desc,
                 const std::array<Field<R>, N>& fields, std::string& e) {
  if (v.kind == Kind::Object) {
    std::array<bool, N> seen{};
    for (const auto& [key, member] : v.members) {
      size_t i = 0;
      while (i < N && fields[i].name != key) ++i;
      if (i == N) continue;  // unknown: passed over whole
      if (!fields[i].read(member, out, e)) return false;
      seen[i] = true;
    }
    // Runs after every present member has been read, so a bad value is reported before a missing
    // field. Without both height and producer, the header error names height, which comes first in
    // the table.
    for (size_t i = 0; i < N; ++i)
      if (!seen[i] && !fields[i].keyed_default) {
        std::string m = "missing field `";
        m += fields[i].name;
        m += '`';
        return fail(e, std::move(m));
      }
    return true;
  }
  if (v.kind == Kind::Array) {
    size_t n = v.items.size();
    // Walks the table rather than the input, so that absent trailing fields are tested for a
    // default.
    for (size_t i = 0; i < N; ++i) {
      if (i < n) {
        if (!fields[i].read(v.items[i], out, e)) return false;
      } else if (!fields[i].positional_default) {
        // The count reported is the index of the first required field that is absent, which can
        // exceed the array's size. A header array of 4 elements lets merge_parents default at
        // index 4, then fails at timestamp_ms with "invalid length 5".
        return length_fail(e, i, positional_desc);
      }
    }
    if (n > N) return length_fail(e, n, "fewer elements in array");
    return true;
  }
  return type_fail(e, v, desc);
}

bool unknown_variant(std::string& e, std::string_view name) {
  std::string m = "unknown variant `";
  m += name;
  m += "`, expected one of ";
  for (size_t i = 0; i < kSigSchemeNames.size(); ++i) {
    if (i) m += ", ";
    m += '`';
    m += kSigSchemeNames[i];
    m += '`';
  }
  return fail(e, std::move(m));
}

// The position in kSigSchemeNames is used as the enumerator's value, so the names must stay in
// SigScheme's order. The match is exact, including case.
bool variant_by_name(std::string_view name, SigScheme& out, std::string& e) {
  for (size_t i = 0; i < kSigSchemeNames.size(); ++i)
    if (kSigSchemeNames[i] == name) {
      out = SigScheme(i);
      return true;
    }
  return unknown_variant(e, name);
}

// Accepts the bare name, as in "Ed25519Hot", or a map with that name as its only key and null as
// its value, as in {"Ed25519Hot": null}.
bool read_scheme(const JsonValue& v, SigScheme& out, std::string& e) {
  if (v.kind == Kind::String) return variant_by_name(v.text, out, e);
  if (v.kind == Kind::Object) {
    if (v.members.size() != 1) return fail(e, "invalid value: map, expected map with a single key");
    const auto& [key, value] = *v.members.begin();
    // The name is checked before its value, so an unknown scheme is reported as such whatever it
    // is paired with.
    if (!variant_by_name(key, out, e)) return false;
    if (value.kind != Kind::Null) return type_fail(e, value, "unit");
    return true;
  }
  return type_fail(e, v, "string or map");
}

// --- the record tables ---

#define ORMEK_FIELD(R, name, kd, pd, body)                                            \
  Field<R> {                                                                            \
    #name, kd, pd, [](const JsonValue& v, R& r, std::string& e) -> bool { body; }       \
  }

// In this and the tables below, the accepted key is the member's own name turned into text by the
// macro, so renaming a member changes the JSON that is read. Moving a row changes the positional
// form.
const std::array<Field<WesolowskiProof>, 3> kWesolowski = {
    ORMEK_FIELD(WesolowskiProof, y, false, false, return read_bytes(v, r.y, e)),
    ORMEK_FIELD(WesolowskiProof, pi, false, false, return read_bytes(v, r.pi, e)),
    ORMEK_FIELD(WesolowskiProof, t, false, false, return read_uint<uint64_t>(v, r.t, "u64", e)),
};

const std::array<Field<StarkProof>, 2> kStark = {
    ORMEK_FIELD(StarkProof, bytes, false, false, return read_bytes(v, r.bytes, e)),
    ORMEK_FIELD(StarkProof, public_inputs_hash, false, false, return read_fixed(v, r.public_inputs_hash, e)),
};

// Leaving out settle_tx is fine in an object, but an array of 3 elements fails with "invalid
// length 3, expected struct ProofBundle with 4 elements".
const std::array<Field<ProofBundle>, 4> kBundle = {
    ORMEK_FIELD(ProofBundle, artifact_blake3, false, false, return read_fixed(v, r.artifact_blake3, e)),
    ORMEK_FIELD(ProofBundle, sqisign_sig, false, false, return read_bytes(v, r.sqisign_sig, e)),
    ORMEK_FIELD(ProofBundle, sqisign_pubkey, false, false, return read_bytes(v, r.sqisign_pubkey, e)),
    // Optional by name, required by position (a null element makes it absent).
    ORMEK_FIELD(ProofBundle, settle_tx, true, false, return read_opt32(v, r.settle_tx, e)),
};

// The kind can be any number up to 65535; whether it is a known extension is not decided here.
const std::array<Field<HeaderExtension>, 2> kExtension = {
    ORMEK_FIELD(HeaderExtension, kind, false, false, return read_uint<uint16_t>(v, r.kind, "u16", e)),
    ORMEK_FIELD(HeaderExtension, data, false, false, return read_bytes(v, r.data, e)),
};

// This wrapper and those below give each record the plain reader signature that `run` and the
// table rows call. The element count in the description is fixed text and must follow the table's
// size.
bool read_wesolowski(const JsonValue& v, WesolowskiProof& out, std::string& e) {
  return read_record(v, out, "struct WesolowskiProof", "struct WesolowskiProof with 3 elements", kWesolowski, e);
}
bool read_stark(const JsonValue& v, StarkProof& out, std::string& e) {
  return read_record(v, out, "struct StarkProof", "struct StarkProof with 2 elements", kStark, e);
}
bool read_bundle(const JsonValue& v, ProofBundle& out, std::string& e) {
  return read_record(v, out, "struct ProofBundle", "struct ProofBundle with 4 elements", kBundle, e);
}
bool read_extension(const JsonValue& v, HeaderExtension& out, std::string& e) {
  return read_record(v, out, "struct HeaderExtension", "struct HeaderExtension with 2 elements", kExtension, e);
}

// Each element picks its own form, so keyed and positional extensions may be mixed in one list.
bool read_extensions(const JsonValue& v, std::vector<HeaderExtension>& out, std::string& e) {
  if (v.kind != Kind::Array) return type_fail(e, v, "a sequence");
  out.resize(v.items.size());
  for (size_t i = 0; i < v.items.size(); ++i)
    if (!read_extension(v.items[i], out[i], e)) return false;
  return true;
}

using H = OrmekBlockHeaderV0;
// Only shape and number ranges are checked, not relations between fields. The last three rows
// default in both forms, so an array of 21 elements is a complete header without them.
// nonce_sqisign and producer_sig are filled through their inner `bytes`, so in JSON they are plain
// arrays rather than objects.
const std::array<Field<H>, 24> kHeader = {
    ORMEK_FIELD(H, version, false, false, return read_uint<uint16_t>(v, r.version, "u16", e)),
    ORMEK_FIELD(H, network_id, false, false, return read_fixed(v, r.network_id, e)),
    ORMEK_FIELD(H, height, false, false, return read_uint<uint64_t>(v, r.height, "u64", e)),
    ORMEK_FIELD(H, parent_hash, false, false, return read_fixed(v, r.parent_hash, e)),
    ORMEK_FIELD(H, merge_parents, true, true, return read_hash_list(v, r.merge_parents, e)),
    ORMEK_FIELD(H, timestamp_ms, false, false, return read_uint<uint64_t>(v, r.timestamp_ms, "u64", e)),
    ORMEK_FIELD(H, nonce_sqisign, false, false, return read_bytes(v, r.nonce_sqisign.bytes, e)),
    ORMEK_FIELD(H, vdf_input, false, false, return read_fixed(v, r.vdf_input, e)),
    ORMEK_FIELD(H, vdf_proof, false, false, return read_wesolowski(v, r.vdf_proof, e)),
    ORMEK_FIELD(H, difficulty, false, false, return read_uint<uint64_t>(v, r.difficulty, "u64", e)),
    ORMEK_FIELD(H, wallet_state_root, false, false, return read_fixed(v, r.wallet_state_root, e)),
    ORMEK_FIELD(H, dex_state_root, false, false, return read_fixed(v, r.dex_state_root, e)),
    ORMEK_FIELD(H, event_log_root, false, false, return read_fixed(v, r.event_log_root, e)),
    ORMEK_FIELD(H, contract_state_root, false, false, return read_fixed(v, r.contract_state_root, e)),
    ORMEK_FIELD(H, state_transition_proof, false, false, return read_stark(v, r.state_transition_proof, e)),
    ORMEK_FIELD(H, txs_merkle_root, false, false, return read_fixed(v, r.txs_merkle_root, e)),
    ORMEK_FIELD(H, tx_count, true, true, return read_uint<uint32_t>(v, r.tx_count, "u32", e)),
    ORMEK_FIELD(H, veskc_artifact_proof, false, false, return read_bundle(v, r.veskc_artifact_proof, e)),
    ORMEK_FIELD(H, sig_scheme, false, false, return read_scheme(v, r.sig_scheme, e)),
    ORMEK_FIELD(H, producer, false, false, return read_fixed(v, r.producer, e)),
    ORMEK_FIELD(H, producer_sig, false, false, return read_bytes(v, r.producer_sig.bytes, e)),
    ORMEK_FIELD(H, topology_commitment, true, true, return read_opt32(v, r.topology_commitment, e)),
    ORMEK_FIELD(H, shielded_pool_root, true, true, return read_opt32(v, r.shielded_pool_root, e)),
    ORMEK_FIELD(H, extensions, true, true, return read_extensions(v, r.extensions, e)),
};

#undef ORMEK_FIELD

// `T{}` provides the defaults that read_record relies on for fields it does not see. On failure
// the half-filled record is dropped and only the message is returned.
template <class T>
Result<T> run(const JsonValue& v, bool (*read)(const JsonValue&, T&, std::string&)) {
  T out{};
  std::string e;
  if (!read(v, out, e)) return vesk_core::Err(vesk_codec::Error(std::move(e)));
  return out;
}

bool read_header(const JsonValue& v, H& out, std::string& e) {
  return read_record(v, out, "struct OrmekBlockHeaderV0", "struct OrmekBlockHeaderV0 with 24 elements", kHeader, e);
}

}  // namespace

// Supplies the "found" half of type errors. Booleans and strings show their content, with the
// string's text inserted unescaped, while numbers, arrays and maps are named by kind alone.
std::string describe_value(const JsonValue& v) {
  switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Number: return "number";
    case Kind::String: return "string \"" + v.text + "\"";
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

Result<OrmekBlockHeaderV0> deserialize_header(const JsonValue& v) { return run<H>(v, read_header); }
Result<WesolowskiProof> deserialize_wesolowski_proof(const JsonValue& v) { return run<WesolowskiProof>(v, read_wesolowski); }
Result<StarkProof> deserialize_stark_proof(const JsonValue& v) { return run<StarkProof>(v, read_stark); }
Result<ProofBundle> deserialize_proof_bundle(const JsonValue& v) { return run<ProofBundle>(v, read_bundle); }
Result<HeaderExtension> deserialize_header_extension(const JsonValue& v) { return run<HeaderExtension>(v, read_extension); }
Result<SigScheme> deserialize_sig_scheme(const JsonValue& v) { return run<SigScheme>(v, read_scheme); }

}  // namespace ormek_header::header_value

namespace ormek_header::header_value {

// Gives an empty result both for an explicit `{"found": false}` and for an answer that does not
// decode as a header; the decode message is dropped, so callers cannot tell the two apart.
std::optional<OrmekBlockHeaderV0> ledger_answer_header(const JsonValue& answer) {
  if (answer.kind == Kind::Object) {
    auto found = answer.members.find("found");
    // Only a boolean false ends the search here. With `found` true or of another type the answer
    // goes on to the header reader, which passes over `found` as an unknown key.
    if (found != answer.members.end() && found->second.kind == Kind::Bool && !found->second.boolean)
      return std::nullopt;
  }
  auto h = deserialize_header(answer);
  if (!h.ok()) return std::nullopt;
  return std::move(*h);
}

}  // namespace ormek_header::header_value
