// The record and enum engines, written once and driven by descriptors (describe.hpp), and
// the Nested codec that plugs a described type into a field. See codec.hpp for the API.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "vesk_codec/codecs.hpp"
#include "vesk_codec/describe.hpp"

namespace vesk_codec {

namespace detail {

template <class T>
struct RecordInfo {
  static constexpr auto desc = describe<T>();
  static constexpr size_t N = std::remove_cv_t<decltype(desc)>::field_count;
  static constexpr std::array<std::string_view, N> names = [] {
    std::array<std::string_view, N> a{};
    [&]<size_t... I>(std::index_sequence<I...>) { ((a[I] = std::get<I>(desc.fields).name), ...); }
    (std::make_index_sequence<N>{});
    return a;
  }();
  static constexpr std::array<Presence, N> presence = [] {
    std::array<Presence, N> a{};
    [&]<size_t... I>(std::index_sequence<I...>) { ((a[I] = std::get<I>(desc.fields).presence), ...); }
    (std::make_index_sequence<N>{});
    return a;
  }();

  static constexpr std::array<std::string_view, N> aliases = [] {
    std::array<std::string_view, N> a{};
    [&]<size_t... I>(std::index_sequence<I...>) { ((a[I] = std::get<I>(desc.fields).alias), ...); }
    (std::make_index_sequence<N>{});
    return a;
  }();
  static constexpr bool has_aliases = [] {
    for (auto a : aliases)
      if (!a.empty()) return true;
    return false;
  }();

  // Every name as written in compact JSON, `"name":`, one after another at compile time,
  // so a key costs one copy (names that would need escaping keep the general writer).
  static constexpr bool keys_plain = [] {
    for (auto n : names)
      for (char c : n)
        if (c == '"' || c == '\\' || uint8_t(c) < 0x20) return false;
    return true;
  }();
  static constexpr size_t key_text_len = [] {
    size_t n = 0;
    for (auto nm : names) n += nm.size() + 3;
    return n;
  }();
  static constexpr std::array<char, key_text_len + 1> key_text = [] {
    std::array<char, key_text_len + 1> a{};
    size_t o = 0;
    for (auto nm : names) {
      a[o++] = '"';
      for (char c : nm) a[o++] = c;
      a[o++] = '"';
      a[o++] = ':';
    }
    return a;
  }();
  static constexpr std::array<size_t, N + 1> key_offset = [] {
    std::array<size_t, N + 1> a{};
    for (size_t i = 0; i < N; ++i) a[i + 1] = a[i] + names[i].size() + 3;
    return a;
  }();
  template <size_t K>
  [[gnu::always_inline]] static void write_key(JsonWriter& w, bool first) {
    if constexpr (keys_plain)
      w.key_text(std::string_view(key_text.data() + key_offset[K], names[K].size() + 3), names[K], first);
    else
      w.key(names[K], first);
  }

  static int find(std::string_view k) noexcept {
    int i = find_name(names, k);
    if constexpr (has_aliases) {
      if (i < 0 && !k.empty()) i = find_name(aliases, k);
    }
    return i;
  }
  static constexpr bool names_unique = [] {
    for (size_t a = 0; a < N; ++a)
      for (size_t b = a + 1; b < N; ++b)
        if (names[a] == names[b]) return false;
    return true;
  }();
  // find(k), trying field `hint` first: keys mostly come in declaration order, so the
  // field after the last one read is usually the one (the same answer as find: names are
  // matched before aliases, and each name is one field's).
  static int find_from(std::string_view k, size_t hint) noexcept {
    if constexpr (names_unique) {
      if (hint < N && same_text(names[hint], k)) return int(hint);
    }
    return find(k);
  }

  // Calls f(field descriptor) for field i.
  template <class F>
  static bool with_field(size_t i, F&& f) {
    return [&]<size_t... I>(std::index_sequence<I...>) {
      bool r = false;
      (void)((i == I ? (r = f(std::get<I>(desc.fields)), true) : false) || ...);
      return r;
    }(std::make_index_sequence<N>{});
  }
  // Calls f(field descriptor, index constant) for every field in order.
  template <class F>
  static void each(F&& f) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      (f(std::get<I>(desc.fields), std::integral_constant<size_t, I>{}), ...);
    }(std::make_index_sequence<N>{});
  }
};

// Whether field K of a record is left out when it holds its default (JSON, named form).
template <class T, size_t K>
inline constexpr bool kSkippable = std::get<K>(RecordInfo<T>::desc.fields).write == WritePolicy::SkipIfDefault;
template <class T, size_t K>
inline constexpr bool kSkipAbsent = std::get<K>(RecordInfo<T>::desc.fields).write == WritePolicy::SkipIfAbsent;

template <class T>
const T& default_value() {
  static const T d{};
  return d;
}

// True when field K of `v` is to be left out of a named form.
template <class T, size_t K, class Fd>
bool skip_field(const T& v) {
  if constexpr (kSkippable<T, K>) return v.*Fd::member == default_value<T>().*Fd::member;
  else if constexpr (kSkipAbsent<T, K>) return !(v.*Fd::member).has_value();
  else return false;
}

template <class E>
struct EnumInfo {
  static constexpr auto desc = describe<E>();
  using D = std::remove_cv_t<decltype(desc)>;
  static constexpr size_t NV = D::variant_count;
  static constexpr bool is_unit_enum = D::kind == DescKind::UnitEnum;
  static constexpr std::array<std::string_view, NV> names = [] {
    if constexpr (is_unit_enum) {
      return desc.names;
    } else {
      std::array<std::string_view, NV> a{};
      [&]<size_t... I>(std::index_sequence<I...>) { ((a[I] = std::get<I>(desc.variants).name), ...); }
      (std::make_index_sequence<NV>{});
      return a;
    }
  }();
  // How messages name each variant's struct: its record's name under plain messages,
  // else its wire name.
  static constexpr std::array<std::string_view, NV> struct_names = [] {
    if constexpr (is_unit_enum) {
      return names;
    } else {
      std::array<std::string_view, NV> a = names;
      if (desc.plain_messages) {
        [&]<size_t... I>(std::index_sequence<I...>) {
          (([&] {
             using Vd = std::tuple_element_t<I, decltype(desc.variants)>;
             if constexpr (Vd::shape == VariantShape::Struct) a[I] = describe<typename Vd::alt>().name;
           }()),
           ...);
        }(std::make_index_sequence<NV>{});
      }
      return a;
    }
  }();
  static constexpr std::array<Shape, NV> shapes = [] {
    std::array<Shape, NV> a{};
    if constexpr (is_unit_enum) {
      for (auto& s : a) s = Shape::Unit;
    } else {
      [&]<size_t... I>(std::index_sequence<I...>) {
        ((a[I] = Shape(uint8_t(std::tuple_element_t<I, decltype(desc.variants)>::shape))), ...);
      }(std::make_index_sequence<NV>{});
    }
    return a;
  }();
  static EnumMeta meta() noexcept {
    EnumMeta m;
    m.name = desc.name;
    m.tag = desc.tag;
    m.internal = desc.tagging == Tagging::Internal;
    if constexpr (!is_unit_enum) {
      m.fallback = desc.fallback;
      m.plain = desc.plain_messages;
    }
    m.names = names;
    m.shapes = shapes;
    return m;
  }
  // Calls f(variant descriptor, index constant) for variant i (data enums).
  template <class F>
  static bool with_variant(size_t i, F&& f) {
    return [&]<size_t... I>(std::index_sequence<I...>) {
      bool r = false;
      (void)((i == I ? (r = f(std::get<I>(desc.variants), std::integral_constant<size_t, I>{}), true) : false) || ...);
      return r;
    }(std::make_index_sequence<NV>{});
  }
};

template <class T>
struct Engine;

// ------------------------------------------------------------------ records

template <class T>
struct RecordEngine {
  using I = RecordInfo<T>;
  static constexpr size_t N = I::N;

  static void json_write(JsonWriter& w, const T& v) {
    w.begin_object();
    bool any = false;
    I::each([&](const auto& fd, auto ic) {
      using Fd = std::decay_t<decltype(fd)>;
      if (skip_field<T, decltype(ic)::value, Fd>(v)) return;
      I::template write_key<decltype(ic)::value>(w, !any);
      any = true;
      Fd::codec::json_write(w, v.*Fd::member);
    });
    w.end_object(!any);
  }

  // The members of an object whose opening brace (and any member before, `first` false)
  // is consumed, through the closing brace. `unknown(k)` takes a member that is no field,
  // its colon included; with kTagged it also takes every member named `tag`.
  template <bool kTagged = false, class Unknown>
  static bool json_members(JsonReader& r, T& v, bool first, Unknown&& unknown, std::string_view tag = {}) {
    uint64_t seen = 0;
    bool more;
    for (;;) {
      if (!r.map_next(first, more)) return false;
      if (!more) break;
      std::string_view k;
      if (!r.key(k)) return false;
      if constexpr (kTagged) {
        if (k == tag) {
          if (!unknown(k)) return false;
          continue;
        }
      }
      int idx = I::find(k);
      if (idx < 0) {
        if (!unknown(k)) return false;
        continue;
      }
      if ((seen >> idx) & 1) return r.fail_here(duplicate_field(I::names[size_t(idx)]));
      if (!r.colon()) return false;
      r.push_member(k);
      if (!I::with_field(size_t(idx), [&](const auto& fd) {
            using Fd = std::decay_t<decltype(fd)>;
            return Fd::codec::json_read(r, v.*Fd::member);
          }))
        return false;
      r.pop_path();
      seen |= uint64_t(1) << idx;
    }
    r.bump();
    r.leave();
    for (size_t i = 0; i < N; ++i)
      if (!((seen >> i) & 1) && I::presence[i] == Presence::Required) return r.fail_here(missing_field(I::names[i]));
    return true;
  }

  // Whether every field reads straight from JSON as its buffered form would.
  static constexpr bool kReadsAsBuffered = []<size_t... K>(std::index_sequence<K...>) {
    return (vesk_codec::kReadsAsBuffered<typename std::tuple_element_t<K, std::remove_cv_t<decltype(I::desc.fields)>>::codec> &&
            ...);
  }(std::make_index_sequence<N>{});

  // The rest of an internally tagged object read straight from the text, its tag member
  // consumed. A member named as the tag fails (the caller falls back to buffering, which
  // words that failure); unknown members are checked as buffering would check them.
  static bool json_tagged_rest(JsonReader& r, T& v, std::string_view tag, Buffered& scratch) {
    return json_members<true>(
        r, v, false,
        [&](std::string_view k) {
          if (k == tag) return r.fail_here(duplicate_field(tag));
          return detail::json_checked_skip(r, scratch);
        },
        tag);
  }

  static bool json_read(JsonReader& r, T& v, const StructName& sn) {
    int c = r.peek();
    if (c == '{') {
      if (!r.enter()) return false;
      return json_members(r, v, true, [&](std::string_view k) {
        if (!r.colon()) return false;
        r.push_member(k);
        if (!r.skip_value()) return false;
        r.pop_path();
        return true;
      });
    }
    if (c == '[') {
      if (!r.enter()) return false;
      bool first = true, more = true, ended = false;
      for (size_t i = 0; i < N; ++i) {
        if (!ended) {
          if (!r.seq_next(first, more)) return false;
          ended = !more;
        }
        if (ended) {
          if (I::presence[i] == Presence::Defaulted) continue;
          r.bump();
          r.leave();
          return r.fail_here(invalid_length(i, sn.expecting_len(N)));
        }
        r.push_element(i);
        if (!I::with_field(i, [&](const auto& fd) {
              using Fd = std::decay_t<decltype(fd)>;
              return Fd::codec::json_read(r, v.*Fd::member);
            }))
          return false;
        r.pop_path();
      }
      if (ended) {
        r.bump();
      } else if (!r.seq_end()) {
        return false;
      }
      r.leave();
      return true;
    }
    return json_type_error(r, sn.expecting());
  }

  static uint32_t written_count(const T& v, Form form) {
    if (form == Form::Positional) return uint32_t(N);
    uint32_t n = 0;
    I::each([&](const auto& fd, auto ic) {
      using Fd = std::decay_t<decltype(fd)>;
      if (skip_field<T, decltype(ic)::value, Fd>(v)) return;
      ++n;
    });
    return n;
  }
  static void mp_write_fields(MpWriter& w, const T& v) {
    const bool named = w.form() == Form::Named;
    I::each([&](const auto& fd, auto ic) {
      using Fd = std::decay_t<decltype(fd)>;
      if (named) {
        if (skip_field<T, decltype(ic)::value, Fd>(v)) return;
        w.str(fd.name);
      }
      Fd::codec::mp_write(w, v.*Fd::member);
    });
  }
  static void mp_write(MpWriter& w, const T& v) {
    uint32_t n = written_count(v, w.form());
    if (w.form() == Form::Named) w.map(n);
    else w.array(n);
    mp_write_fields(w, v);
  }

  static bool mp_field(MpReader& r, size_t i, T& v) {
    MpHead h;
    if (!r.next(h)) return false;
    return I::with_field(i, [&](const auto& fd) {
      using Fd = std::decay_t<decltype(fd)>;
      return Fd::codec::mp_read(r, h, v.*Fd::member);
    });
  }

  static bool mp_read(MpReader& r, const MpHead& h, T& v, const StructName& sn) {
    if (h.kind == MpHead::Map) {
      if (!r.enter()) return false;
      uint64_t seen = 0;
      size_t hint = 0;
      for (uint32_t k = 0; k < h.len; ++k) {
        MpHead kh;
        if (!r.next(kh)) return false;
        int idx;
        if (kh.kind == MpHead::Str || kh.kind == MpHead::Bin) {
          idx = I::find_from(kh.text(), hint);
        } else if (kh.is_unsigned()) {
          idx = kh.u < N ? int(kh.u) : -1;
        } else {
          return mp_type_error(r, kh, "field identifier");
        }
        if (idx < 0) {
          if (!r.skip_value()) return false;
          continue;
        }
        if ((seen >> idx) & 1) return r.fail(duplicate_field(I::names[size_t(idx)]));
        if (!mp_field(r, size_t(idx), v)) return false;
        seen |= uint64_t(1) << idx;
        hint = size_t(idx) + 1;
      }
      r.leave();
      for (size_t i = 0; i < N; ++i)
        if (!((seen >> i) & 1) && I::presence[i] == Presence::Required) return r.fail(missing_field(I::names[i]));
      return true;
    }
    if (h.kind == MpHead::Array) {
      if (!r.enter()) return false;
      for (size_t i = 0; i < N; ++i) {
        if (i >= h.len) {
          if (I::presence[i] == Presence::Defaulted) continue;
          return r.fail(invalid_length(i, sn.expecting_len(N)));
        }
        if (!mp_field(r, i, v)) return false;
      }
      if (h.len > N) return r.fail(mp_length_mismatch(N));
      r.leave();
      return true;
    }
    if (h.kind == MpHead::Bin) {
      // A bin in place of a positional struct: its bytes are the elements (u8 each).
      for (size_t i = 0; i < N; ++i) {
        if (i >= h.len) {
          if (I::presence[i] == Presence::Defaulted) continue;
          return r.fail(invalid_length(i, sn.expecting_len(N)));
        }
        MpHead eh;
        eh.kind = MpHead::U8;
        eh.u = h.data[i];
        eh.marker = h.data[i] < 0x80 ? h.data[i] : 0xcc;
        if (!I::with_field(i, [&](const auto& fd) {
              using Fd = std::decay_t<decltype(fd)>;
              return Fd::codec::mp_read(r, eh, v.*Fd::member);
            }))
          return false;
      }
      if (h.len > N) return r.fail(mp_length_mismatch(N));
      return true;
    }
    return mp_type_error(r, h, sn.expecting());
  }

  // Whether every field reads straight from MessagePack as its buffered form would.
  static constexpr bool kMpStraight = []<size_t... K>(std::index_sequence<K...>) {
    return (detail::MpStraight<
                typename std::tuple_element_t<K, std::remove_cv_t<decltype(I::desc.fields)>>::codec>::kOk &&
            ...);
  }(std::make_index_sequence<N>{});

  template <size_t K>
  static bool mp_straight_field(MpReader& r, const MpHead& h, T& v) {
    using Fd = std::tuple_element_t<K, std::remove_cv_t<decltype(I::desc.fields)>>;
    return detail::MpStraight<typename Fd::codec>::read(r, h, v.*Fd::member);
  }
  static bool mp_straight_field(MpReader& r, size_t i, const MpHead& h, T& v) {
    return [&]<size_t... K>(std::index_sequence<K...>) {
      bool ok = false;
      (void)((i == K ? (ok = mp_straight_field<K>(r, h, v), true) : false) || ...);
      return ok;
    }(std::make_index_sequence<N>{});
  }

  // The rest of an internally tagged value read straight from MessagePack, its tag read:
  // `left` entries of a map (named) or elements of an array. Succeeds only where reading
  // the buffered body succeeds, and with the same value; refuses anything else (a key
  // named as the tag, a key buffering does not take as a field identifier, a repeated,
  // missing or surplus field, a value its codec's straight read refuses). Unknown entries
  // are passed over as strictly as buffering reads them (markers, nesting, the input's
  // end); the caller has made sure buffering cannot reach its memory cap.
  static bool mp_tagged_rest(MpReader& r, bool named, uint32_t left, T& v, std::string_view tag) {
    if (!named) {
      if (left > N) return false;
      for (size_t i = 0; i < N; ++i) {
        if (i >= left) {
          if (I::presence[i] == Presence::Defaulted) continue;
          return false;
        }
        MpHead vh;
        if (!r.next(vh) || !mp_straight_field(r, i, vh, v)) return false;
      }
      return true;
    }
    uint64_t seen = 0;
    size_t hint = 0;
    for (uint32_t k = 0; k < left; ++k) {
      MpHead kh;
      if (!r.next(kh)) return false;
      int idx;
      if (kh.kind == MpHead::Str || kh.kind == MpHead::Bin) {
        const std::string_view t = kh.text();
        if (same_text(t, tag)) return false;
        idx = I::find_from(t, hint);
      } else if (kh.kind == MpHead::U8 || kh.kind == MpHead::U64) {
        idx = kh.u < N ? int(kh.u) : -1;
      } else {
        return false;
      }
      if (idx < 0) {
        if (!r.skip_value()) return false;
        continue;
      }
      if ((seen >> idx) & 1) return false;
      MpHead vh;
      if (!r.next(vh) || !mp_straight_field(r, size_t(idx), vh, v)) return false;
      seen |= uint64_t(1) << idx;
      hint = size_t(idx) + 1;
    }
    for (size_t i = 0; i < N; ++i)
      if (!((seen >> i) & 1) && I::presence[i] == Presence::Required) return false;
    return true;
  }

  // `skip_entry`: a map entry to pass over (an enum tag); `seq_from`: elements before the
  // body (the tag of a sequence form).
  static bool buf_read(BufCtx& c, BufRef b, T& v, const StructName& sn, uint32_t skip_entry = UINT32_MAX,
                       uint32_t seq_from = 0) {
    BufKind k = b.kind();
    if (k == BufKind::Seq) {
      uint32_t total = b.count() - seq_from;
      BufRef e = b.first();
      for (uint32_t s = 0; s < seq_from; ++s) e = e.next();
      for (size_t i = 0; i < N; ++i) {
        if (i >= total) {
          if (I::presence[i] == Presence::Defaulted) continue;
          return c.fail(invalid_length(i, sn.expecting_len(N)));
        }
        if (!I::with_field(i, [&](const auto& fd) {
              using Fd = std::decay_t<decltype(fd)>;
              return Fd::codec::buf_read(c, e, v.*Fd::member);
            }))
          return false;
        e = e.next();
      }
      if (total > N) return c.fail(invalid_length(total, elements_in_sequence(N)));
      return true;
    }
    if (k == BufKind::Map) {
      uint64_t seen = 0;
      BufRef e = b.first();
      for (uint32_t j = 0, n = b.count(); j < n; ++j) {
        BufRef key = e;
        BufRef val = key.next();
        e = val.next();
        if (j == skip_entry) continue;
        int idx;
        BufKind kk = key.kind();
        if (kk == BufKind::Str || kk == BufKind::Bytes) {
          idx = I::find(key.text());
        } else if (kk == BufKind::U8 || kk == BufKind::U64) {
          idx = key.as_u64() < N ? int(key.as_u64()) : -1;
        } else {
          return buf_type_error(c, key, "field identifier");
        }
        if (idx < 0) continue;
        if ((seen >> idx) & 1) return c.fail(duplicate_field(I::names[size_t(idx)]));
        if (!I::with_field(size_t(idx), [&](const auto& fd) {
              using Fd = std::decay_t<decltype(fd)>;
              return Fd::codec::buf_read(c, val, v.*Fd::member);
            }))
          return false;
        seen |= uint64_t(1) << idx;
      }
      for (size_t i = 0; i < N; ++i)
        if (!((seen >> i) & 1) && I::presence[i] == Presence::Required) return c.fail(missing_field(I::names[i]));
      return true;
    }
    return buf_type_error(c, b, sn.expecting());
  }

  template <class S>
  static void compact_write(S& w, const T& v) {
    I::each([&](const auto& fd, auto) {
      using Fd = std::decay_t<decltype(fd)>;
      Fd::codec::compact_write(w, v.*Fd::member);
    });
  }
  static bool compact_read(CompactReader& r, T& v) {
    bool ok = true;
    I::each([&](const auto& fd, auto) {
      using Fd = std::decay_t<decltype(fd)>;
      if (ok) ok = Fd::codec::compact_read(r, v.*Fd::member);
    });
    return ok;
  }

  static void debug_fields(DebugWriter& w, const T& v, std::string_view name) {
    if constexpr (N == 0) {
      w.raw(name);
    } else {
      w.open(name, " {");
      I::each([&](const auto& fd, auto idx) {
        using Fd = std::decay_t<decltype(fd)>;
        w.item(idx.value == 0, true);
        w.raw(fd.name);
        w.raw(": ");
        Fd::codec::debug(w, v.*Fd::member);
        w.item_end();
      });
      w.close("}", true, true);
    }
  }
};

// ------------------------------------------------------------------ enums

template <class E>
struct EnumEngine {
  using I = EnumInfo<E>;
  static constexpr size_t NV = I::NV;
  static constexpr bool kUnit = I::is_unit_enum;

  static size_t index_of(const E& v) {
    if constexpr (kUnit) return size_t(v);
    else return static_cast<const typename I::D::base&>(v).index();
  }
  static typename I::D::base& base(E& v) {
    return static_cast<typename I::D::base&>(v);
  }
  static const typename I::D::base& base(const E& v) {
    return static_cast<const typename I::D::base&>(v);
  }

  // Sets a unit variant (or, for a data enum, default-constructs the alternative).
  static void set_default(E& v, size_t idx) {
    if constexpr (kUnit) {
      v = E(idx);
    } else {
      I::with_variant(idx, [&](const auto&, auto ic) {
        base(v).template emplace<decltype(ic)::value>();
        return true;
      });
    }
  }

  static StructName variant_name(size_t idx) { return StructName{I::desc.name, I::struct_names[idx]}; }

  // ---- JSON
  static void json_write(JsonWriter& w, const E& v) {
    size_t idx = index_of(v);
    std::string_view name = I::names[idx];
    if constexpr (kUnit) {
      if (I::desc.tagging == Tagging::Internal) {
        w.begin_object();
        w.key(I::desc.tag, true);
        w.string(name);
        w.end_object(false);
      } else {
        w.string(name);
      }
    } else {
      I::with_variant(idx, [&](const auto& vd, auto ic) {
        using Vd = std::decay_t<decltype(vd)>;
        using Alt = typename Vd::alt;
        const Alt& alt = std::get<decltype(ic)::value>(base(v));
        if (I::desc.tagging == Tagging::Internal) {
          w.begin_object();
          w.key(I::desc.tag, true);
          w.string(name);
          if constexpr (Vd::shape == VariantShape::Struct) {
            RecordInfo<Alt>::each([&](const auto& fd, auto fic) {
              using Fd = std::decay_t<decltype(fd)>;
              if (skip_field<Alt, decltype(fic)::value, Fd>(alt)) return;
              RecordInfo<Alt>::template write_key<decltype(fic)::value>(w, false);
              Fd::codec::json_write(w, alt.*Fd::member);
            });
          }
          w.end_object(false);
        } else if constexpr (Vd::shape == VariantShape::Unit) {
          w.string(name);
        } else {
          w.begin_object();
          w.key(name, true);
          if constexpr (Vd::shape == VariantShape::Struct) RecordEngine<Alt>::json_write(w, alt);
          else Vd::codec::json_write(w, alt.*Vd::member);
          w.end_object(false);
        }
        return true;
      });
    }
  }

  // Whether every variant reads straight from JSON as its buffered form would (variants
  // without fields read nothing).
  template <class Vd>
  static constexpr bool variant_reads_as_buffered() {
    if constexpr (Vd::shape == VariantShape::Struct) return RecordEngine<typename Vd::alt>::kReadsAsBuffered;
    else return true;
  }
  static constexpr bool kReadsAsBuffered = [] {
    if constexpr (kUnit) {
      return true;
    } else {
      return []<size_t... K>(std::index_sequence<K...>) {
        return (variant_reads_as_buffered<std::tuple_element_t<K, std::remove_cv_t<decltype(I::desc.variants)>>>() &&
                ...);
      }(std::make_index_sequence<NV>{});
    }
  }();

  // An internally tagged object whose first member is the tag, read without buffering:
  // the variant is known, so its fields are read straight from the text. Succeeds only
  // where buffering succeeds with the same value; where it fails, the caller rewinds and
  // buffers, so every refusal is worded and placed as the buffered read words it.
  static bool json_read_tag_first(JsonReader& r, E& v, const EnumMeta& m, Buffered& scratch) {
    if (!r.enter()) return false;
    bool first = true, more;
    std::string_view k;
    if (!r.map_next(first, more) || !more || !r.key(k) || !r.colon()) return false;
    int idx;
    r.push_member(k);
    if (!json_variant_id(r, m, idx)) return false;
    r.pop_path();
    // Members of a variant without fields are checked and dropped, as buffering drops them.
    auto drop_members = [&] {
      bool more_members;
      for (;;) {
        if (!r.map_next(first, more_members)) return false;
        if (!more_members) break;
        std::string_view key;
        if (!r.key(key)) return false;
        if (key == m.tag) return r.fail_here(duplicate_field(m.tag));
        if (!json_checked_skip(r, scratch)) return false;
      }
      r.bump();
      r.leave();
      return true;
    };
    if constexpr (kUnit) {
      if (!drop_members()) return false;
      v = E(idx);
      return true;
    } else {
      return I::with_variant(size_t(idx), [&](const auto& vd, auto ic) {
        using Vd = std::decay_t<decltype(vd)>;
        auto& alt = base(v).template emplace<decltype(ic)::value>();
        if constexpr (Vd::shape == VariantShape::Struct)
          return RecordEngine<typename Vd::alt>::json_tagged_rest(r, alt, m.tag, scratch);
        else
          return drop_members();
      });
    }
  }

  static bool json_read(JsonReader& r, E& v) {
    const EnumMeta m = I::meta();
    int idx;
    if (I::desc.tagging == Tagging::Internal) {
      Buffered local(r.input());
      Buffered& arena = r.arena ? *r.arena : local;
      size_t rest = r.input().size() - r.offset();
      if constexpr (kReadsAsBuffered) {
        // The usual order puts the tag first. The direct read may only succeed where
        // buffering would, so it is tried only where buffering cannot reach the cap.
        if (r.object_starts_with_key(m.tag) && Buffered::json_cost_bound(rest) <= arena.cap()) {
          const JsonReader::Mark at = r.mark();
          if (json_read_tag_first(r, v, m, arena)) return true;
          r.rewind(at);
        }
      }
      arena.clear();
      arena.reserve_for_json(rest);
      BufRef body;
      if (!json_tag_search(r, m, arena, idx, body)) return false;
      BufCtx c{Source::Json};
      if (!buf_body(c, body, size_t(idx), v, UINT32_MAX, 0))
        return r.unplaced_variant_fields() ? r.fail_unplaced(std::move(c.err)) : r.fail_here(std::move(c.err));
      return true;
    }
    bool has_body;
    if (!json_external_begin(r, m, idx, has_body)) return false;
    if (!has_body) {
      set_default(v, size_t(idx));
      return true;
    }
    bool ok;
    r.push_member(I::names[size_t(idx)]);
    if constexpr (kUnit) {
      ok = json_unit_value(r);
      if (ok) v = E(idx);
    } else {
      ok = I::with_variant(size_t(idx), [&](const auto& vd, auto ic) {
        using Vd = std::decay_t<decltype(vd)>;
        auto& alt = base(v).template emplace<decltype(ic)::value>();
        if constexpr (Vd::shape == VariantShape::Struct) return RecordEngine<typename Vd::alt>::json_read(r, alt, variant_name(size_t(idx)));
        else if constexpr (Vd::shape == VariantShape::Newtype) return Vd::codec::json_read(r, alt.*Vd::member);
        else return json_unit_value(r);
      });
    }
    if (!ok) return false;
    r.pop_path();
    return json_external_end(r);
  }
  static bool json_unit_value(JsonReader& r) {
    if (r.peek() == 'n') return r.literal("null");
    return json_type_error(r, "unit");
  }

  // ---- MessagePack
  static void mp_write(MpWriter& w, const E& v) {
    size_t idx = index_of(v);
    std::string_view name = I::names[idx];
    const bool named = w.form() == Form::Named;
    if constexpr (kUnit) {
      if (I::desc.tagging == Tagging::Internal) {
        if (named) {
          w.map(1);
          w.str(I::desc.tag);
        } else {
          w.array(1);
        }
      }
      w.str(name);
    } else {
      I::with_variant(idx, [&](const auto& vd, auto ic) {
        using Vd = std::decay_t<decltype(vd)>;
        using Alt = typename Vd::alt;
        const Alt& alt = std::get<decltype(ic)::value>(base(v));
        if (I::desc.tagging == Tagging::Internal) {
          uint32_t n = 1;
          if constexpr (Vd::shape == VariantShape::Struct) n += RecordEngine<Alt>::written_count(alt, w.form());
          if (named) {
            w.map(n);
            w.str(I::desc.tag);
          } else {
            w.array(n);
          }
          w.str(name);
          if constexpr (Vd::shape == VariantShape::Struct) RecordEngine<Alt>::mp_write_fields(w, alt);
        } else if constexpr (Vd::shape == VariantShape::Unit) {
          w.str(name);
        } else {
          w.map(1);
          w.str(name);
          if constexpr (Vd::shape == VariantShape::Struct) RecordEngine<Alt>::mp_write(w, alt);
          else Vd::codec::mp_write(w, alt.*Vd::member);
        }
        return true;
      });
    }
  }

  // Whether a variant reads straight from MessagePack as its buffered form would
  // (variants without fields read nothing), and whether any does.
  template <class Vd>
  static constexpr bool variant_mp_straight() {
    if constexpr (Vd::shape == VariantShape::Struct) return RecordEngine<typename Vd::alt>::kMpStraight;
    else return true;
  }
  static constexpr bool kAnyMpStraight = [] {
    if constexpr (kUnit) {
      return true;
    } else {
      return []<size_t... K>(std::index_sequence<K...>) {
        return (variant_mp_straight<std::tuple_element_t<K, std::remove_cv_t<decltype(I::desc.variants)>>>() ||
                ...);
      }(std::make_index_sequence<NV>{});
    }
  }();

  // An internally tagged map whose first key is the tag, or array (the variant first),
  // read without buffering: the variant is known, so its fields are read straight from
  // the input. Succeeds only where buffering succeeds with the same value; where it fails
  // or refuses (a variant whose fields do not all read straight included), the caller
  // rewinds and buffers, so every failure is worded as the buffered read words it.
  static bool mp_read_tag_first(MpReader& r, const MpHead& h, const EnumMeta& m, E& v) {
    const bool named = h.kind == MpHead::Map;
    if (!r.enter()) return false;
    if (named) {
      MpHead kh;
      if (!r.next(kh) || !(kh.kind == MpHead::Str || kh.kind == MpHead::Bin) || !same_text(kh.text(), m.tag)) return false;
    }
    MpHead vh;
    int idx;
    if (!r.next(vh) || !mp_variant_id(r, vh, m, idx)) return false;
    const uint32_t left = h.len - 1;
    // The body of a variant without fields: map entries are dropped (buffering reads and
    // drops them), a sequence must end here.
    auto drop = [&] {
      if (!named) return left == 0;
      for (uint32_t k = 0; k < left; ++k) {
        MpHead kh;
        if (!r.next(kh)) return false;
        if ((kh.kind == MpHead::Str || kh.kind == MpHead::Bin) && same_text(kh.text(), m.tag)) return false;
        if (!r.skip_rest(kh) || !r.skip_value()) return false;
      }
      return true;
    };
    bool ok;
    if constexpr (kUnit) {
      ok = drop();
      if (ok) v = E(idx);
    } else {
      ok = I::with_variant(size_t(idx), [&](const auto& vd, auto ic) {
        using Vd = std::decay_t<decltype(vd)>;
        if constexpr (Vd::shape == VariantShape::Struct) {
          using Alt = typename Vd::alt;
          if constexpr (RecordEngine<Alt>::kMpStraight) {
            auto& alt = base(v).template emplace<decltype(ic)::value>();
            return RecordEngine<Alt>::mp_tagged_rest(r, named, left, alt, m.tag);
          } else {
            return false;
          }
        } else {
          base(v).template emplace<decltype(ic)::value>();
          return drop();
        }
      });
    }
    if (!ok) return false;
    r.leave();
    return true;
  }

  // An internally tagged value read through its buffered form, whatever its order: the
  // general path, which the straight read stands in for.
  static bool mp_read_buffered(MpReader& r, const MpHead& h, E& v, Buffered& arena) {
    const EnumMeta m = I::meta();
    int idx;
    arena.clear();
    BufRef body;
    if (!mp_tag_search(r, h, m, arena, idx, body)) return false;
    BufCtx c{Source::Msgpack};
    if (!buf_body(c, body, size_t(idx), v, UINT32_MAX, 0)) return r.fail(std::move(c.err));
    return true;
  }
  static bool mp_read_buffered(MpReader& r, const MpHead& h, E& v) {
    Buffered local(r.input());
    return mp_read_buffered(r, h, v, r.arena ? *r.arena : local);
  }

  static bool mp_read(MpReader& r, const MpHead& h, E& v) {
    const EnumMeta m = I::meta();
    int idx;
    if (I::desc.tagging == Tagging::Internal) {
      Buffered local(r.input());
      Buffered& arena = r.arena ? *r.arena : local;
      if constexpr (kAnyMpStraight) {
        // Tried only where buffering the rest of the input cannot reach the arena's cap,
        // since the straight read would not meet that limit.
        if ((h.kind == MpHead::Map || h.kind == MpHead::Array) && h.len > 0 &&
            Buffered::msgpack_cost_bound(r.remaining()) <= arena.cap()) {
          const MpReader::Mark at = r.mark();
          if (mp_read_tag_first(r, h, m, v)) return true;
          r.rewind(at);
        }
      }
      return mp_read_buffered(r, h, v, arena);
    }
    bool has_body;
    if (!mp_external_begin(r, h, m, idx, has_body)) return false;
    if (!has_body) {
      set_default(v, size_t(idx));
      return true;
    }
    MpHead bh;
    if (!r.next(bh)) return false;
    bool ok;
    if constexpr (kUnit) {
      ok = bh.kind == MpHead::Nil || mp_type_error(r, bh, "unit");
      if (ok) v = E(idx);
    } else {
      ok = I::with_variant(size_t(idx), [&](const auto& vd, auto ic) {
        using Vd = std::decay_t<decltype(vd)>;
        auto& alt = base(v).template emplace<decltype(ic)::value>();
        if constexpr (Vd::shape == VariantShape::Struct)
          return RecordEngine<typename Vd::alt>::mp_read(r, bh, alt, variant_name(size_t(idx)));
        else if constexpr (Vd::shape == VariantShape::Newtype) return Vd::codec::mp_read(r, bh, alt.*Vd::member);
        else return bh.kind == MpHead::Nil || mp_type_error(r, bh, "unit");
      });
    }
    if (!ok) return false;
    r.leave();
    return true;
  }

  // ---- buffered
  // Reads the body of variant idx (internally tagged form) from a buffered value.
  static bool buf_body(BufCtx& c, BufRef body, size_t idx, E& v, uint32_t skip_entry, uint32_t seq_from) {
    if constexpr (kUnit) {
      if (!buf_unit_body(c, body, I::meta(), int(idx), skip_entry, seq_from)) return false;
      v = E(idx);
      return true;
    } else {
      return I::with_variant(idx, [&](const auto& vd, auto ic) {
        using Vd = std::decay_t<decltype(vd)>;
        auto& alt = base(v).template emplace<decltype(ic)::value>();
        (void)alt;
        if constexpr (Vd::shape == VariantShape::Struct)
          return RecordEngine<typename Vd::alt>::buf_read(c, body, alt, variant_name(idx), skip_entry, seq_from);
        else
          return buf_unit_body(c, body, I::meta(), int(idx), skip_entry, seq_from);
      });
    }
  }

  static bool buf_read(BufCtx& c, BufRef b, E& v) {
    const EnumMeta m = I::meta();
    int idx;
    if (I::desc.tagging == Tagging::Internal) {
      uint32_t skip, from;
      if (!buf_tag_search(c, b, m, idx, skip, from)) return false;
      return buf_body(c, b, size_t(idx), v, skip, from);
    }
    BufRef body;
    bool has_body;
    if (!buf_external_begin(c, b, m, idx, body, has_body)) return false;
    if (!has_body) {
      set_default(v, size_t(idx));
      return true;
    }
    if constexpr (kUnit) {
      if (body.kind() != BufKind::Unit) return buf_type_error(c, body, "unit");
      v = E(idx);
      return true;
    } else {
      return I::with_variant(size_t(idx), [&](const auto& vd, auto ic) {
        using Vd = std::decay_t<decltype(vd)>;
        auto& alt = base(v).template emplace<decltype(ic)::value>();
        if constexpr (Vd::shape == VariantShape::Struct)
          return RecordEngine<typename Vd::alt>::buf_read(c, body, alt, variant_name(size_t(idx)));
        else if constexpr (Vd::shape == VariantShape::Newtype) return Vd::codec::buf_read(c, body, alt.*Vd::member);
        else return body.kind() == BufKind::Unit || buf_type_error(c, body, "unit");
      });
    }
  }

  // ---- compact: variant index as u32 (external) or the tag text (internal), then the body
  template <class S>
  static void compact_write(S& w, const E& v) {
    size_t idx = index_of(v);
    if (I::desc.tagging == Tagging::Internal) w.str(I::names[idx]);
    else w.u32(uint32_t(idx));
    if constexpr (!kUnit) {
      I::with_variant(idx, [&](const auto& vd, auto ic) {
        using Vd = std::decay_t<decltype(vd)>;
        const auto& alt = std::get<decltype(ic)::value>(base(v));
        if constexpr (Vd::shape == VariantShape::Struct) RecordEngine<typename Vd::alt>::compact_write(w, alt);
        else if constexpr (Vd::shape == VariantShape::Newtype) Vd::codec::compact_write(w, alt.*Vd::member);
        return true;
      });
    }
  }
  static bool compact_read(CompactReader& r, E& v) {
    size_t idx;
    if (I::desc.tagging == Tagging::Internal) {
      std::string_view s;
      if (!r.str(s)) return false;
      int k = find_name(I::names, s);
      if (k < 0) {
        if constexpr (!kUnit) {
          if (I::desc.fallback >= 0) k = I::desc.fallback;
        }
        if (k < 0) return r.fail(unknown_variant(s, I::names));
      }
      idx = size_t(k);
    } else {
      uint32_t k;
      if (!r.u32(k)) return false;
      if (k >= NV) return r.fail(invalid_value(Unexpected::unsigned_(k), variant_index_text(NV), Source::Compact));
      idx = k;
    }
    if constexpr (kUnit) {
      v = E(idx);
      return true;
    } else {
      return I::with_variant(idx, [&](const auto& vd, auto ic) {
        using Vd = std::decay_t<decltype(vd)>;
        auto& alt = base(v).template emplace<decltype(ic)::value>();
        (void)alt;
        if constexpr (Vd::shape == VariantShape::Struct) return RecordEngine<typename Vd::alt>::compact_read(r, alt);
        else if constexpr (Vd::shape == VariantShape::Newtype) return Vd::codec::compact_read(r, alt.*Vd::member);
        else return true;
      });
    }
  }

  static void debug(DebugWriter& w, const E& v) {
    size_t idx = index_of(v);
    if constexpr (kUnit) {
      w.raw(I::names[idx]);
    } else {
      I::with_variant(idx, [&](const auto& vd, auto ic) {
        using Vd = std::decay_t<decltype(vd)>;
        const auto& alt = std::get<decltype(ic)::value>(base(v));
        if constexpr (Vd::shape == VariantShape::Struct) {
          RecordEngine<typename Vd::alt>::debug_fields(w, alt, vd.name);
        } else if constexpr (Vd::shape == VariantShape::Newtype) {
          w.open(vd.name, "(");
          w.item(true, false);
          Vd::codec::debug(w, alt.*Vd::member);
          w.item_end();
          w.close(")", true, false);
        } else {
          w.raw(vd.name);
        }
        return true;
      });
    }
  }
};

template <class T>
struct Engine {
  static constexpr DescKind kind = std::remove_cv_t<decltype(describe<T>())>::kind;
  using Impl = std::conditional_t<kind == DescKind::Record, RecordEngine<T>, EnumEngine<T>>;
};

}  // namespace detail

// The codec of a field whose type is itself described (record, data enum, unit enum).
struct Nested {
  template <class T>
  static void json_write(JsonWriter& w, const T& v) {
    detail::Engine<T>::Impl::json_write(w, v);
  }
  template <class T>
  static bool json_read(JsonReader& r, T& v) {
    using Impl = typename detail::Engine<T>::Impl;
    if constexpr (detail::Engine<T>::kind == DescKind::Record)
      return Impl::json_read(r, v, StructName{{}, describe<T>().name});
    else
      return Impl::json_read(r, v);
  }
  template <class T>
  static void mp_write(MpWriter& w, const T& v) {
    detail::Engine<T>::Impl::mp_write(w, v);
  }
  template <class T>
  static bool mp_read(MpReader& r, const MpHead& h, T& v) {
    using Impl = typename detail::Engine<T>::Impl;
    if constexpr (detail::Engine<T>::kind == DescKind::Record)
      return Impl::mp_read(r, h, v, StructName{{}, describe<T>().name});
    else
      return Impl::mp_read(r, h, v);
  }
  template <class T>
  static bool buf_read(BufCtx& c, BufRef b, T& v) {
    using Impl = typename detail::Engine<T>::Impl;
    if constexpr (detail::Engine<T>::kind == DescKind::Record)
      return Impl::buf_read(c, b, v, StructName{{}, describe<T>().name});
    else
      return Impl::buf_read(c, b, v);
  }
  template <class S, class T>
  static void compact_write(S& w, const T& v) {
    detail::Engine<T>::Impl::compact_write(w, v);
  }
  template <class T>
  static bool compact_read(CompactReader& r, T& v) {
    return detail::Engine<T>::Impl::compact_read(r, v);
  }
  template <class T>
  static void debug(DebugWriter& w, const T& v) {
    using Impl = typename detail::Engine<T>::Impl;
    if constexpr (detail::Engine<T>::kind == DescKind::Record)
      Impl::debug_fields(w, v, describe<T>().name);
    else
      Impl::debug(w, v);
  }
};

}  // namespace vesk_codec
