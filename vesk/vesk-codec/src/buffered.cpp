#include "vesk_codec/buffered.hpp"

#include <cstring>

#include "vesk_codec/allowance.hpp"
#include "vesk_codec/amount.hpp"
#include "vesk_codec/json.hpp"
#include "vesk_codec/msgpack.hpp"

namespace vesk_codec {

namespace {

constexpr std::string_view kCapText = "buffered value exceeds its memory limit";
constexpr uint64_t kPayloadMax = (uint64_t(1) << 48) - 1;

inline int64_t sign_extend48(uint64_t p) { return int64_t(p << 16) >> 16; }

}  // namespace

// ---------------------------------------------------------------- BufRef

bool BufRef::boolean() const noexcept { return (doc_->words_[idx_] >> 16) != 0; }

uint64_t BufRef::as_u64() const noexcept {
  uint64_t w = doc_->words_[idx_];
  if (BufKind(w & 0xff) == BufKind::U64 && !((w >> 8) & Buffered::kInline)) return doc_->words_[idx_ + 1];
  return w >> 16;
}

int64_t BufRef::as_i64() const noexcept {
  uint64_t w = doc_->words_[idx_];
  if (BufKind(w & 0xff) == BufKind::I64 && !((w >> 8) & Buffered::kInline))
    return int64_t(doc_->words_[idx_ + 1]);
  return sign_extend48(w >> 16);
}

double BufRef::as_f64() const noexcept {
  double d;
  std::memcpy(&d, &doc_->words_[idx_ + 1], 8);
  return d;
}

uint32_t BufRef::as_char() const noexcept { return uint32_t(doc_->words_[idx_] >> 16); }

std::string_view BufRef::text() const noexcept {
  uint64_t w = doc_->words_[idx_];
  size_t len = size_t(w >> 16);
  size_t off = size_t(doc_->words_[idx_ + 1]);
  if ((w >> 8) & Buffered::kOwned) return {doc_->owned_.data() + off, len};
  return {reinterpret_cast<const char*>(doc_->base_) + off, len};
}

std::span<const uint8_t> BufRef::bytes() const noexcept {
  std::string_view t = text();
  return {reinterpret_cast<const uint8_t*>(t.data()), t.size()};
}

uint32_t BufRef::count() const noexcept { return uint32_t(doc_->words_[idx_] >> 16); }

Unexpected BufRef::unexpected() const noexcept {
  switch (kind()) {
    case BufKind::Bool: return Unexpected::boolean(boolean());
    case BufKind::U8: case BufKind::U16: case BufKind::U32: case BufKind::U64:
      return Unexpected::unsigned_(as_u64());
    case BufKind::I8: case BufKind::I16: case BufKind::I32: case BufKind::I64:
      return Unexpected::signed_(as_i64());
    case BufKind::F32: case BufKind::F64: return Unexpected::float_(as_f64());
    case BufKind::Char: {
      Unexpected u = Unexpected::of(Unexpected::Other);
      u.kind = Unexpected::Char;
      return u;
    }
    case BufKind::Str: return Unexpected::str(text());
    case BufKind::Bytes: return Unexpected::of(Unexpected::Bytes);
    case BufKind::None: case BufKind::Some: return Unexpected::of(Unexpected::Option);
    case BufKind::Unit: return Unexpected::of(Unexpected::Unit);
    case BufKind::Newtype: return Unexpected::of(Unexpected::NewtypeStruct);
    case BufKind::Seq: return Unexpected::of(Unexpected::Seq);
    case BufKind::Map: return Unexpected::of(Unexpected::Map);
  }
  return Unexpected::of(Unexpected::Other);
}

// ---------------------------------------------------------------- Buffered

Buffered::~Buffered() {
  // Owned texts may hold amounts or keys taken from the input.
  if (!owned_.empty()) wipe(owned_.data(), owned_.size());
}

bool Buffered::grow() {
  size_t c = words_.capacity();
  size_t next = c < 64 ? 64 : c * 2;
  size_t limit = cap_ / 8 + 2;
  if (next > limit) next = limit;
  if (next < words_.size() + 2) next = words_.size() + 2;
  if (!charge_values(next, sizeof(uint64_t))) return false;
  words_.reserve(next);
  return true;
}

void Buffered::reserve_for_json(size_t json_bytes) {
  // At most 8 MiB at once: a short tagged value early in a long input (or an arena made
  // for one value) should not map room for all of it; beyond that the vector doubles.
  size_t want = json_bytes / 2 + 8;
  if (want > (size_t(1) << 20)) want = size_t(1) << 20;
  size_t limit = cap_ / 8 + 2;
  if (want > limit) want = limit;
  if (want > words_.capacity() && charge_values(want, sizeof(uint64_t))) words_.reserve(want);
}

bool Buffered::push_bool(bool b) { return push_word(word(BufKind::Bool, 0, b ? 1 : 0)); }

bool Buffered::push_unsigned(BufKind k, uint64_t v) {
  if (v <= kPayloadMax) return push_word(word(k, kInline, v));
  if (!room(16)) return false;
  words_.push_back(word(k, 0, 0));
  words_.push_back(v);
  return true;
}

bool Buffered::push_signed(BufKind k, int64_t v) {
  if (sign_extend48(uint64_t(v) & kPayloadMax) == v) return push_word(word(k, kInline, uint64_t(v) & kPayloadMax));
  if (!room(16)) return false;
  words_.push_back(word(k, 0, 0));
  words_.push_back(uint64_t(v));
  return true;
}

bool Buffered::push_float(BufKind k, double v) {
  if (!room(16)) return false;
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  words_.push_back(word(k, 0, 0));
  words_.push_back(bits);
  return true;
}

bool Buffered::push_text(BufKind k, std::string_view s) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(s.data());
  bool borrowed = s.empty() || (base_ && p >= base_ && p + s.size() <= base_ + input_len_);
  if (borrowed) {
    if (!room(16)) return false;
    words_.push_back(word(k, 0, s.size()));
    words_.push_back(s.empty() ? 0 : uint64_t(p - base_));
    return true;
  }
  if (!room(16 + s.size())) return false;
  words_.push_back(word(k, kOwned, s.size()));
  words_.push_back(owned_.size());
  owned_.append(s);
  return true;
}

bool Buffered::open(BufKind k, uint32_t& at) {
  if (!room(16)) return false;
  at = uint32_t(words_.size());
  words_.push_back(word(k, 0, 0));
  words_.push_back(0);
  return true;
}

void Buffered::close(uint32_t at, uint32_t count) noexcept {
  words_[at] = (words_[at] & 0xffff) | (uint64_t(count) << 16);
  words_[at + 1] = words_.size() - at;
}

bool Buffered::from_json(JsonReader& r, uint32_t& at) {
  int c = r.peek();
  at = uint32_t(words_.size());
  switch (c) {
    case -1: return r.fail_syntax("EOF while parsing a value");
    case 'n':
      if (!r.literal("null")) return false;
      return push_unit() || r.fail_here(kCapText);
    case 't':
      if (!r.literal("true")) return false;
      return push_bool(true) || r.fail_here(kCapText);
    case 'f':
      if (!r.literal("false")) return false;
      return push_bool(false) || r.fail_here(kCapText);
    case '"': {
      std::string_view s;
      if (!r.str(s)) return false;
      return push_text(BufKind::Str, s) || r.fail_here(kCapText);
    }
    case '[': {
      if (!r.enter()) return false;
      uint32_t h;
      if (!open(BufKind::Seq, h)) return r.fail_here(kCapText);
      uint32_t n = 0;
      bool first = true, more;
      for (;;) {
        if (!r.seq_next(first, more)) return false;
        if (!more) break;
        uint32_t child;
        if (!from_json(r, child)) return false;
        ++n;
      }
      r.bump();
      r.leave();
      close(h, n);
      return true;
    }
    case '{': {
      if (!r.enter()) return false;
      uint32_t h;
      if (!open(BufKind::Map, h)) return r.fail_here(kCapText);
      uint32_t n = 0;
      bool first = true, more;
      for (;;) {
        if (!r.map_next(first, more)) return false;
        if (!more) break;
        std::string_view k;
        if (!r.key(k)) return false;
        if (!push_text(BufKind::Str, k)) return r.fail_here(kCapText);
        if (!r.colon()) return false;
        uint32_t child;
        if (!from_json(r, child)) return false;
        ++n;
      }
      r.bump();
      r.leave();
      close(h, n);
      return true;
    }
    default: {
      if (c != '-' && (c < '0' || c > '9')) return r.fail_syntax("expected value");
      JsonExactNumber num;
      if (!r.exact_number(num)) return false;
      bool ok;
      if (num.kind == JsonExactNumber::U64) {
        ok = push_unsigned(BufKind::U64, num.u);
      } else if (num.kind == JsonExactNumber::I64) {
        ok = push_signed(BufKind::I64, num.i);
      } else {
        uint32_t h;
        ok = open(BufKind::Map, h) && push_text(BufKind::Str, kJsonNumberKey) &&
             push_text(BufKind::Str, num.text);
        if (ok) close(h, 1);
      }
      return ok || r.fail_here(kCapText);
    }
  }
}

bool Buffered::from_msgpack(MpReader& r, uint32_t& at) {
  MpHead h;
  if (!r.next(h)) return false;
  return from_msgpack_head(r, h, at);
}

bool Buffered::from_msgpack_head(MpReader& r, const MpHead& h, uint32_t& at) {
  at = uint32_t(words_.size());
  bool ok = true;
  switch (h.kind) {
    case MpHead::Nil: ok = push_unit(); break;
    case MpHead::Bool: ok = push_bool(h.b); break;
    case MpHead::U8: ok = push_unsigned(BufKind::U8, h.u); break;
    case MpHead::U16: ok = push_unsigned(BufKind::U16, h.u); break;
    case MpHead::U32: ok = push_unsigned(BufKind::U32, h.u); break;
    case MpHead::U64: ok = push_unsigned(BufKind::U64, h.u); break;
    case MpHead::I8: ok = push_signed(BufKind::I8, h.i); break;
    case MpHead::I16: ok = push_signed(BufKind::I16, h.i); break;
    case MpHead::I32: ok = push_signed(BufKind::I32, h.i); break;
    case MpHead::I64: ok = push_signed(BufKind::I64, h.i); break;
    case MpHead::F32: ok = push_float(BufKind::F32, h.f); break;
    case MpHead::F64: ok = push_float(BufKind::F64, h.f); break;
    case MpHead::Str:
      ok = push_text(valid_utf8(h.data, h.len) ? BufKind::Str : BufKind::Bytes, h.text());
      break;
    case MpHead::Bin: ok = push_text(BufKind::Bytes, h.text()); break;
    case MpHead::Array:
    case MpHead::Map: {
      if (!r.enter()) return false;
      uint32_t hd;
      if (!open(h.kind == MpHead::Array ? BufKind::Seq : BufKind::Map, hd)) return r.fail(kCapText);
      uint64_t n = h.kind == MpHead::Map ? uint64_t(h.len) * 2 : h.len;
      for (uint64_t k = 0; k < n; ++k) {
        uint32_t child;
        if (!from_msgpack(r, child)) return false;
      }
      r.leave();
      close(hd, h.len);
      return true;
    }
    case MpHead::Ext: {
      if (!r.enter()) return false;
      uint32_t nt, sq;
      ok = push_newtype(nt) && open(BufKind::Seq, sq) && push_signed(BufKind::I8, h.ext_type) &&
           push_text(BufKind::Bytes, h.text());
      if (ok) close(sq, 2);
      r.leave();
      break;
    }
    case MpHead::Reserved:
      return r.fail("wrong msgpack marker Reserved");
  }
  return ok || r.fail(kCapText);
}

}  // namespace vesk_codec
