// The header's three JSON texts written directly, member by member, in the bytes the
// codec kernel's writer gives (the tests hold the two side by side): the full text, the
// canonical text whose BLAKE3 digest is the block id, and the signing bytes. One pass
// with no cuts afterwards; the digits of each byte come from a table.
#pragma once

#include "ormek_header/header.hpp"

namespace ormek_header::header_text {

enum class Form {
  Full,       // json_text(): every member, absent values as null
  Canonical,  // canonical_json(): the cuts of canonical_json_for_hashing applied
  Signing,    // signing_bytes(): the canonical text with producer_sig written as []
};

// The text in a per-thread buffer, valid until the thread's next call.
ByteSpan text(const OrmekBlockHeaderV0& h, Form form);

// The canonical texts of `hs` side by side in a per-thread buffer (`out[i]` the text of
// hs[i]), valid until the thread's next call of this function.
void canonical_texts(std::span<const OrmekBlockHeaderV0> hs, ByteSpan* out);

}  // namespace ormek_header::header_text
