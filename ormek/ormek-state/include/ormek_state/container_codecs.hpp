// MessagePack codecs of the ledger's persistent containers: each is written exactly as
// the plain sequence or ordered map it holds (sharing never shows in the bytes), and read
// into a fresh, unshared container. Repeated map keys keep the later value; repeated set
// members are kept once.
#pragma once

#include <deque>

#include "ormek_state/cow_vec.hpp"
#include "ormek_state/pmap.hpp"
#include "vesk_codec/codec.hpp"

namespace ormek_state {

template <class C>
struct CowVecCodec {
  template <class T>
  static void mp_write(vesk_codec::MpWriter& w, const CowVec<T>& v) {
    w.array(uint32_t(v.size()));
    v.for_each([&](const T& x) { C::mp_write(w, x); });
  }
  template <class T>
  static bool mp_read(vesk_codec::MpReader& r, const vesk_codec::MpHead& h, CowVec<T>& v) {
    v.clear();
    return vesk_codec::detail::mp_seq(r, h, "a sequence", SIZE_MAX, [&](size_t, const vesk_codec::MpHead& eh) {
      T x{};
      if (!C::mp_read(r, eh, x)) return false;
      v.push(std::move(x));
      return true;
    });
  }
};

template <class C>
struct DequeCodec {
  template <class T>
  static void mp_write(vesk_codec::MpWriter& w, const std::deque<T>& v) {
    w.array(uint32_t(v.size()));
    for (const T& x : v) C::mp_write(w, x);
  }
  template <class T>
  static bool mp_read(vesk_codec::MpReader& r, const vesk_codec::MpHead& h, std::deque<T>& v) {
    v.clear();
    return vesk_codec::detail::mp_seq(r, h, "a sequence", SIZE_MAX, [&](size_t, const vesk_codec::MpHead& eh) {
      v.emplace_back();
      return C::mp_read(r, eh, v.back());
    });
  }
};

template <class C>
struct PSetCodec {
  template <class T>
  static void mp_write(vesk_codec::MpWriter& w, const PSet<T>& v) {
    w.array(uint32_t(v.size()));
    v.for_each([&](const T& x) {
      C::mp_write(w, x);
      return true;
    });
  }
  template <class T>
  static bool mp_read(vesk_codec::MpReader& r, const vesk_codec::MpHead& h, PSet<T>& v) {
    v.clear();
    return vesk_codec::detail::mp_seq(r, h, "a sequence", SIZE_MAX, [&](size_t, const vesk_codec::MpHead& eh) {
      T x{};
      if (!C::mp_read(r, eh, x)) return false;
      v.insert(x);
      return true;
    });
  }
};

template <class KC, class VC>
struct PMapCodec {
  template <class K, class V>
  static void mp_write(vesk_codec::MpWriter& w, const PMap<K, V>& m) {
    w.map(uint32_t(m.size()));
    m.for_each([&](const K& k, const V& v) {
      KC::mp_write(w, k);
      VC::mp_write(w, v);
      return true;
    });
  }
  template <class K, class V>
  static bool mp_read(vesk_codec::MpReader& r, const vesk_codec::MpHead& h, PMap<K, V>& m) {
    m.clear();
    if (h.kind != vesk_codec::MpHead::Map) return vesk_codec::detail::mp_type_error(r, h, "a map");
    if (!r.enter()) return false;
    for (uint32_t i = 0; i < h.len; ++i) {
      K k{};
      V v{};
      vesk_codec::MpHead kh, vh;
      if (!r.next(kh) || !KC::mp_read(r, kh, k) || !r.next(vh) || !VC::mp_read(r, vh, v)) return false;
      m.insert_or_assign(k, std::move(v));
    }
    r.leave();
    return true;
  }
};

}  // namespace ormek_state
