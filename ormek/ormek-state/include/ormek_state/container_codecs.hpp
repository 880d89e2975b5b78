// MessagePack codecs of the ledger's persistent containers: each is written exactly as
// the plain sequence or ordered map it holds (sharing never shows in the bytes), and read
// into a fresh, unshared container. Repeated map keys keep the later value; repeated set
// members are kept once.
#pragma once

#include <deque>
#include <utility>
#include <vector>

#include "ormek_state/cow_vec.hpp"
#include "ormek_state/pmap.hpp"
#include "vesk_codec/codec.hpp"

namespace ormek_state {

// C is the codec of one element, passed as a type with static mp_write and mp_read, so the
// container codec fixes only the framing and the same container can be paired with different
// element forms.
template <class C>
struct CowVecCodec {
  template <class T>
  static void mp_write(vesk_codec::MpWriter& w, const CowVec<T>& v) {
    w.array(uint32_t(v.size()));
    v.for_each([&](const T& x) { C::mp_write(w, x); });
  }
  template <class T>
  static bool mp_read(vesk_codec::MpReader& r, const vesk_codec::MpHead& h, CowVec<T>& v) {
    // Clearing lets go of this holder's body only, so other copies that shared it keep their
    // items. Elements are then pushed as they are read, and a read that fails midway leaves the
    // earlier ones in v.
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
      // The element is built in place and read through back(), so when its read fails it stays in
      // v as a partly filled last element.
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
    std::vector<T> items;
    // The length is used only when the head is an array. It is a number claimed by the input, so
    // it passes through reserve_cap before any memory is reserved.
    if (h.kind == vesk_codec::MpHead::Array) items.reserve(vesk_codec::detail::reserve_cap<T>(h.len));
    if (!vesk_codec::detail::mp_seq(r, h, "a sequence", SIZE_MAX, [&](size_t, const vesk_codec::MpHead& eh) {
          T x{};
          if (!C::mp_read(r, eh, x)) return false;
          items.push_back(std::move(x));
          return true;
        }))
      return false;
    // Reached only after a complete read, so a failed one leaves v empty.
    v.assign(std::move(items));
    return true;
  }
};

template <class KC, class VC>
struct PMapCodec {
  template <class K, class V>
  static void mp_write(vesk_codec::MpWriter& w, const PMap<K, V>& m) {
    // The count is of pairs: a map of 2 entries writes 2 here, then four values in the order key,
    // value, key, value.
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
    // Entries are gathered and the tree built once (a written map is already ascending).
    std::vector<std::pair<K, V>> items;
    items.reserve(vesk_codec::detail::reserve_cap<std::pair<K, V>>(h.len));
    for (uint32_t i = 0; i < h.len; ++i) {
      // k and v refer into items and hold only until the next emplace_back, which may move the
      // storage.
      auto& [k, v] = items.emplace_back();
      vesk_codec::MpHead kh, vh;
      if (!r.next(kh) || !KC::mp_read(r, kh, k) || !r.next(vh) || !VC::mp_read(r, vh, v)) return false;
    }
    r.leave();
    // Items still holds repeated keys in input order, so m may end up with fewer than h.len
    // entries.
    m.assign(std::move(items));
    return true;
  }
};

}  // namespace ormek_state
