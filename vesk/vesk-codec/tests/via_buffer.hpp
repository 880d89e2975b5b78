// A codec for tests and fuzz targets: an internally tagged value read from MessagePack
// through its buffered form only (the general path), whatever its order; any other value
// as Nested reads it. Beside Nested, which reads a tag-first value straight from the
// input, it shows whether the two paths agree on the same bytes.
#pragma once

#include "vesk_codec/codec.hpp"

namespace codec_test {

struct ViaBuffer {
  template <class T>
  static bool mp_read(vesk_codec::MpReader& r, const vesk_codec::MpHead& h, T& v) {
    using namespace vesk_codec;
    if constexpr (detail::Engine<T>::kind != DescKind::Record) {
      if constexpr (describe<T>().tagging == Tagging::Internal) return detail::EnumEngine<T>::mp_read_buffered(r, h, v);
    }
    return Nested::mp_read(r, h, v);
  }
};

}  // namespace codec_test
