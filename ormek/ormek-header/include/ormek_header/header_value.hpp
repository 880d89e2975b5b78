// Headers decoded from a parsed JSON document (a `vesk_codec::JsonValue` tree): a ledger
// answer, a block message's `header` member, a backfill entry's `header`. The tree keeps
// each number's literal text, so integer fields accept exactly a run of decimal digits
// that fits the type ("invalid number" otherwise: a sign, a fraction, an exponent, too
// large); objects are walked in ascending byte order of their keys, so of several faults
// the one met first in that order is reported.
//
// Shape only: lengths, version, network id and signatures are the header's own checks
// (`precheck`). Unknown members are passed over without being looked into. A failure is
// one message (no position) and no partial record.
//
// Pure functions of the value given; the value is only read, so a caller keeps its
// document whole without copying the member first. Any number of threads at once.
#pragma once

#include "ormek_header/header.hpp"
#include "vesk_codec/error.hpp"
#include "vesk_codec/json_value.hpp"

namespace ormek_header::header_value {

template <class T>
using Result = vesk_codec::Result<T>;

Result<OrmekBlockHeaderV0> deserialize_header(const vesk_codec::JsonValue& v);
Result<WesolowskiProof> deserialize_wesolowski_proof(const vesk_codec::JsonValue& v);
Result<StarkProof> deserialize_stark_proof(const vesk_codec::JsonValue& v);
Result<ProofBundle> deserialize_proof_bundle(const vesk_codec::JsonValue& v);
Result<HeaderExtension> deserialize_header_extension(const vesk_codec::JsonValue& v);
Result<SigScheme> deserialize_sig_scheme(const vesk_codec::JsonValue& v);

// The naming of a value in "invalid type: {}, expected {}": "null", "boolean `true`",
// "number", "string \"text\"", "sequence", "map".
std::string describe_value(const vesk_codec::JsonValue& v);

}  // namespace ormek_header::header_value

namespace ormek_header::header_value {

// The header of a ledger answer to "/header?height=h": none when its member `found` is
// the boolean false (the ledger has no such header), else the whole answer decoded as a
// header (`found` of any other value, and every other non-field member, passed over);
// none when that fails, the message dropped.
std::optional<OrmekBlockHeaderV0> ledger_answer_header(const vesk_codec::JsonValue& answer);

}  // namespace ormek_header::header_value
