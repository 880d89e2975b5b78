#include "header_text.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "ormek_header/header_codec.hpp"
#include "vesk_codec/amount.hpp"

namespace ormek_header::header_text {

namespace {

// Each byte's decimal digits followed by a comma, padded to four bytes, and the length
// of digits plus comma: an array element is one four-byte copy and an advance.
struct Digits {
  char c[4];
  uint8_t n;
};
constexpr auto kDigits = [] {
  std::array<Digits, 256> t{};
  for (int v = 0; v < 256; ++v) {
    Digits& d = t[size_t(v)];
    int k = 0;
    if (v >= 100) d.c[k++] = char('0' + v / 100);
    if (v >= 10) d.c[k++] = char('0' + v / 10 % 10);
    d.c[k++] = char('0' + v % 10);
    d.c[k++] = ',';
    d.n = uint8_t(k);
  }
  return t;
}();

constexpr std::array<std::string_view, 4> kSchemeNames = {"\"SqiSign5\"", "\"Dilithium5\"", "\"Ed25519Hot\"",
                                                          "\"HybridSqiEd25519\""};

// Writes into a buffer sized by `bound` beforehand; every step may overrun its own
// output by up to 3 bytes (the padded digit copies), which the bound's slack covers.
class Writer {
 public:
  explicit Writer(uint8_t* p) : p_(p) {}
  uint8_t* end() const { return p_; }

  template <size_t N>
  void lit(const char (&s)[N]) {
    std::memcpy(p_, s, N - 1);
    p_ += N - 1;
  }
  void lit(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void u64(uint64_t v) { p_ += vesk_codec::format_u64(v, reinterpret_cast<char*>(p_)); }
  void bytes(const uint8_t* d, size_t n) {
    *p_++ = '[';
    for (size_t i = 0; i < n; ++i) {
      const Digits& g = kDigits[d[i]];
      std::memcpy(p_, g.c, 4);
      p_ += g.n;
    }
    if (n) --p_;  // the last comma becomes the closing bracket
    *p_++ = ']';
  }
  void bytes(const Bytes& b) { bytes(b.data(), b.size()); }
  template <size_t N>
  void bytes(const std::array<uint8_t, N>& a) {
    bytes(a.data(), N);
  }
  void opt(const std::optional<Hash32>& h) {
    if (h) bytes(*h);
    else lit("null");
  }

 private:
  uint8_t* p_;
};

// Room for every text of `h`: four characters per byte of every array plus its brackets,
// 131 per merge parent, the extensions' keys and numbers, and for the fixed members
// (about 2,400 characters at most: 13 arrays of 32 three-digit bytes, the keys, six
// numbers at their maximum) 4,096, which also covers the padded copies' overrun.
size_t bound(const OrmekBlockHeaderV0& h) {
  size_t n = 4096;
  for (const Bytes* b : {&h.nonce_sqisign.bytes, &h.vdf_proof.y, &h.vdf_proof.pi, &h.state_transition_proof.bytes,
                         &h.veskc_artifact_proof.sqisign_sig, &h.veskc_artifact_proof.sqisign_pubkey,
                         &h.producer_sig.bytes})
    n += 4 * b->size() + 4;
  n += h.merge_parents.size() * (4 * 32 + 4);
  for (const auto& e : h.extensions) n += 40 + 4 * e.data.size();
  return n;
}

uint8_t* write(const OrmekBlockHeaderV0& h, Form form, uint8_t* out) {
  Writer w(out);
  w.lit("{\"version\":");
  w.u64(h.version);
  w.lit(",\"network_id\":");
  w.bytes(h.network_id);
  w.lit(",\"height\":");
  w.u64(h.height);
  w.lit(",\"parent_hash\":");
  w.bytes(h.parent_hash);
  w.lit(",\"merge_parents\":[");
  for (size_t i = 0; i < h.merge_parents.size(); ++i) {
    if (i) w.lit(",");
    w.bytes(h.merge_parents[i]);
  }
  w.lit("],\"timestamp_ms\":");
  w.u64(h.timestamp_ms);
  w.lit(",\"nonce_sqisign\":");
  w.bytes(h.nonce_sqisign.bytes);
  w.lit(",\"vdf_input\":");
  w.bytes(h.vdf_input);
  w.lit(",\"vdf_proof\":{\"y\":");
  w.bytes(h.vdf_proof.y);
  w.lit(",\"pi\":");
  w.bytes(h.vdf_proof.pi);
  w.lit(",\"t\":");
  w.u64(h.vdf_proof.t);
  w.lit("},\"difficulty\":");
  w.u64(h.difficulty);
  w.lit(",\"wallet_state_root\":");
  w.bytes(h.wallet_state_root);
  w.lit(",\"dex_state_root\":");
  w.bytes(h.dex_state_root);
  w.lit(",\"event_log_root\":");
  w.bytes(h.event_log_root);
  w.lit(",\"contract_state_root\":");
  w.bytes(h.contract_state_root);
  w.lit(",\"state_transition_proof\":{\"bytes\":");
  w.bytes(h.state_transition_proof.bytes);
  w.lit(",\"public_inputs_hash\":");
  w.bytes(h.state_transition_proof.public_inputs_hash);
  w.lit("},\"txs_merkle_root\":");
  w.bytes(h.txs_merkle_root);
  w.lit(",\"tx_count\":");
  w.u64(h.tx_count);
  w.lit(",\"veskc_artifact_proof\":{\"artifact_blake3\":");
  w.bytes(h.veskc_artifact_proof.artifact_blake3);
  w.lit(",\"sqisign_sig\":");
  w.bytes(h.veskc_artifact_proof.sqisign_sig);
  w.lit(",\"sqisign_pubkey\":");
  w.bytes(h.veskc_artifact_proof.sqisign_pubkey);
  w.lit(",\"settle_tx\":");
  w.opt(h.veskc_artifact_proof.settle_tx);
  w.lit("},\"sig_scheme\":");
  w.lit(kSchemeNames[size_t(h.sig_scheme)]);
  w.lit(",\"producer\":");
  w.bytes(h.producer);
  w.lit(",\"producer_sig\":");
  if (form == Form::Signing) w.lit("[]");
  else w.bytes(h.producer_sig.bytes);
  // The canonical forms leave out an absent topology commitment, an absent shielded
  // pool root and an empty extension list (see canonical_json_for_hashing).
  const bool full = form == Form::Full;
  if (full || h.topology_commitment) {
    w.lit(",\"topology_commitment\":");
    w.opt(h.topology_commitment);
  }
  if (full || h.shielded_pool_root) {
    w.lit(",\"shielded_pool_root\":");
    w.opt(h.shielded_pool_root);
  }
  if (full || !h.extensions.empty()) {
    w.lit(",\"extensions\":[");
    for (size_t i = 0; i < h.extensions.size(); ++i) {
      w.lit(i ? ",{\"kind\":" : "{\"kind\":");
      w.u64(h.extensions[i].kind);
      w.lit(",\"data\":");
      w.bytes(h.extensions[i].data);
      w.lit("}");
    }
    w.lit("]");
  }
  w.lit("}");
  return w.end();
}

// Only the four scheme names exist; a value outside them (never made by a decoder) is
// written by the codec kernel, whatever it makes of it.
bool known_scheme(const OrmekBlockHeaderV0& h) { return size_t(h.sig_scheme) < kSchemeNames.size(); }

}  // namespace

ByteSpan text(const OrmekBlockHeaderV0& h, Form form) {
  thread_local std::unique_ptr<uint8_t[]> buf;
  thread_local size_t cap = 0;
  thread_local Bytes slow;
  if (!known_scheme(h)) {
    slow.clear();
    header_json::write(h, slow);
    if (form == Form::Full) return slow;
    Bytes cut = canonical_json_for_hashing(slow, !h.topology_commitment, !h.shielded_pool_root);
    if (form == Form::Signing) {
      constexpr std::string_view key = ",\"producer_sig\":[";
      auto at = std::search(cut.begin(), cut.end(), key.begin(), key.end());
      if (at != cut.end()) {
        auto open = at + std::ptrdiff_t(key.size());
        cut.erase(open, std::find(open, cut.end(), uint8_t(']')));
      }
    }
    slow = std::move(cut);
    return slow;
  }
  const size_t need = bound(h);
  if (need > cap) {
    buf = std::make_unique<uint8_t[]>(need);
    cap = need;
  }
  const uint8_t* end = write(h, form, buf.get());
  return ByteSpan(buf.get(), size_t(end - buf.get()));
}

void canonical_texts(std::span<const OrmekBlockHeaderV0> hs, ByteSpan* out) {
  thread_local std::unique_ptr<uint8_t[]> buf;
  thread_local size_t cap = 0;
  thread_local std::vector<Bytes> slow;  // texts of the codec kernel's path
  size_t need = 0;
  for (const auto& h : hs) need += known_scheme(h) ? bound(h) : 0;
  if (need > cap) {
    buf = std::make_unique<uint8_t[]>(need);
    cap = need;
  }
  slow.clear();
  uint8_t* at = buf.get();
  for (size_t i = 0; i < hs.size(); ++i) {
    if (!known_scheme(hs[i])) {
      const ByteSpan t = text(hs[i], Form::Canonical);
      slow.emplace_back(t.begin(), t.end());
      continue;
    }
    // Each text starts where its bound ends, so one's padded overrun never reaches the next.
    const uint8_t* end = write(hs[i], Form::Canonical, at);
    out[i] = ByteSpan(at, size_t(end - at));
    at += bound(hs[i]);
  }
  // The slow texts' addresses are stable once every one is in.
  for (size_t i = 0, k = 0; i < hs.size(); ++i)
    if (!known_scheme(hs[i])) out[i] = slow[k++];
}

}  // namespace ormek_header::header_text
