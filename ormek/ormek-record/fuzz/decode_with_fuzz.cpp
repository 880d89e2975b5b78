// decode_with on any bytes, and on any MessagePack body behind a real frame. Besides
// crashes, hangs and unbounded memory it checks that a body framed as version 1 (libzstd,
// no dictionary) and version 2 (the built-in dictionary) gives exactly what the body
// decodes to by itself, and that a decoded header written back decodes to itself.
#include <zstd.h>

#include <cstdint>
#include <cstdlib>

#include "ormek_record/compress.hpp"
#include "ormek_record/header_only.hpp"
#include "ormek_record/record.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

vesk_core::Bytes named_block(const ormek_header::OrmekBlockHeaderV0& h) {
  vesk_core::Bytes out;
  vesk_codec::Sink s(out);
  vesk_codec::MpWriter w(s, vesk_codec::Form::Named);
  w.map(1);
  w.str("header");
  vesk_codec::Nested::mp_write(w, h);
  s.finish();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  vesk_core::ByteSpan in(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    // The bytes as a record: framed, JSON or anything.
    auto d = ormek_record::decode_with(in);
    if (d) {
      auto again = ormek_record::decode_header_only_msgpack(named_block(d->header));
      check(again.ok() && again->header == d->header);
    }
    return 0;
  }
  // The bytes as a MessagePack body, framed both ways.
  auto direct = ormek_record::decode_header_only_msgpack(in);
  vesk_core::Bytes z(ZSTD_compressBound(in.size()));
  size_t n = ZSTD_compress(z.data(), z.size(), in.data(), in.size(), 1);
  check(!ZSTD_isError(n));
  z.resize(n);
  auto v1 = ormek_record::decode_with(ormek_record::frame(1, 7, z));
  check(v1.has_value() == direct.ok());
  if (v1) check(v1->header == direct->header);
  auto c2 = ormek_record::c::v2_compress(in);
  if (c2.ok()) {
    auto v2 = ormek_record::decode_with(ormek_record::frame(2, 7, *c2));
    check(v2.has_value() == direct.ok());
    if (v2) check(v2->header == direct->header);
  }
  if (direct.ok()) {
    auto again = ormek_record::decode_header_only_msgpack(named_block(direct->header));
    check(again.ok() && again->header == direct->header);
  }
  return 0;
}
