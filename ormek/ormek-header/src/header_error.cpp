/*
 * Builds header error values through named factories and renders them as text in two forms, a
 * readable sentence and a structural dump. Each factory starts from `make`, which sets the kind,
 * and stores just the details that kind needs. Both renderers switch on the kind to decide which
 * fields to read, so a factory and its two cases must agree on where a detail is kept. Fields are
 * shared between kinds, and a field has meaning only together with the kind. A new kind needs a
 * case in both switches, or it renders as an empty string.
 */
#include "ormek_header/header_error.hpp"

#include <fmt/format.h>

namespace ormek_header {

namespace {
using K = HeaderError::Kind;

// Sets nothing but the kind; fields a factory does not fill stay as default construction leaves
// them, and the renderers do not read them for that kind.
HeaderError make(K k) {
  HeaderError e;
  e.kind = k;
  return e;
}

// The elements are uint8_t, which fmt prints as decimal numbers and not as characters, so a byte
// of 65 appears as 65.
std::string net_list(const std::array<uint8_t, 8>& n) {
  return fmt::format("[{}, {}, {}, {}, {}, {}, {}, {}]", n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
}
}  // namespace

HeaderError HeaderError::wrong_version(uint16_t expected, uint16_t got) {
  auto e = make(K::WrongVersion);
  e.expected = expected;
  e.got = got;
  return e;
}
// The extension kind is stored in `expected`, which both renderers read back for this error; there
// is no `got` value here.
HeaderError HeaderError::unknown_extension(uint16_t kind) {
  auto e = make(K::UnknownExtension);
  e.expected = kind;
  return e;
}
// Network ids are eight-byte arrays, so they go to their own pair of fields and leave the numeric
// `expected` and `got` unused.
HeaderError HeaderError::wrong_network(const std::array<uint8_t, 8>& expected, const std::array<uint8_t, 8>& got) {
  auto e = make(K::WrongNetwork);
  e.net_expected = expected;
  e.net_got = got;
  return e;
}
HeaderError HeaderError::sig_length_mismatch(SigScheme scheme, size_t expected, size_t got) {
  auto e = make(K::SigLengthMismatch);
  e.scheme = scheme;
  e.expected = expected;
  e.got = got;
  return e;
}
HeaderError HeaderError::vdf_input_mismatch() { return make(K::VdfInputMismatch); }
// Carries both heights for the message: height 120 with activation 100 reads "missing at height
// 120 (required from 100)". The factory does not compare them; the caller has already decided that
// the error applies.
HeaderError HeaderError::shielded_pool_root_missing(uint64_t height, uint64_t activation) {
  auto e = make(K::ShieldedPoolRootMissing);
  e.height = height;
  e.activation = activation;
  return e;
}
HeaderError HeaderError::shielded_pool_root_premature(uint64_t height, uint64_t activation) {
  auto e = make(K::ShieldedPoolRootPremature);
  e.height = height;
  e.activation = activation;
  return e;
}
HeaderError HeaderError::nonce_length_mismatch(size_t expected, size_t got) {
  auto e = make(K::NonceLengthMismatch);
  e.expected = expected;
  e.got = got;
  return e;
}
HeaderError HeaderError::producer_sig_invalid() { return make(K::ProducerSigInvalid); }
HeaderError HeaderError::producer_pubkey_unavailable(SigScheme scheme) {
  auto e = make(K::ProducerPubkeyUnavailable);
  e.scheme = scheme;
  return e;
}

std::string HeaderError::to_string() const {
  switch (kind) {
    case K::WrongVersion: return fmt::format("wrong header version: expected {}, got {}", expected, got);
    case K::UnknownExtension:
      return fmt::format("unknown header extension kind {} \u2014 this node is older than the block (upgrade)", expected);
    case K::WrongNetwork:
      return fmt::format("wrong network id: expected {}, got {}", net_list(net_expected), net_list(net_got));
    case K::SigLengthMismatch:
      return fmt::format("sig length mismatch under {}: expected {}, got {}", sig_scheme_name(scheme), expected, got);
    case K::VdfInputMismatch: return "vdf_input != blake3(parent_hash || nonce_sqisign)";
    case K::ShieldedPoolRootMissing:
      return fmt::format("shielded_pool_root missing at height {} (required from {})", height, activation);
    case K::ShieldedPoolRootPremature:
      return fmt::format("shielded_pool_root present at height {} before activation {}", height, activation);
    case K::NonceLengthMismatch: return fmt::format("nonce_sqisign length wrong: expected {}, got {}", expected, got);
    case K::ProducerSigInvalid: return "producer signature did not verify";
    case K::ProducerPubkeyUnavailable:
      return fmt::format("producer pubkey unavailable for {} \u2014 validator registry required", sig_scheme_name(scheme));
  }
  // Reached only when `kind` holds a value without a case above; the result is then an empty
  // string.
  return {};
}

// Doubled braces are fmt's escape for a literal brace, so versions 1 and 2 give `WrongVersion {
// expected: 1, got: 2 }`.
std::string HeaderError::debug_string() const {
  switch (kind) {
    case K::WrongVersion: return fmt::format("WrongVersion {{ expected: {}, got: {} }}", expected, got);
    // Labelled `kind` in the output although the value comes from `expected`, where the factory
    // put it.
    case K::UnknownExtension: return fmt::format("UnknownExtension {{ kind: {} }}", expected);
    case K::WrongNetwork:
      return fmt::format("WrongNetwork {{ expected: {}, got: {} }}", net_list(net_expected), net_list(net_got));
    case K::SigLengthMismatch:
      return fmt::format("SigLengthMismatch {{ scheme: {}, expected: {}, got: {} }}", sig_scheme_name(scheme), expected,
                         got);
    case K::VdfInputMismatch: return "VdfInputMismatch";
    case K::ShieldedPoolRootMissing:
      return fmt::format("ShieldedPoolRootMissing {{ height: {}, activation: {} }}", height, activation);
    case K::ShieldedPoolRootPremature:
      return fmt::format("ShieldedPoolRootPremature {{ height: {}, activation: {} }}", height, activation);
    case K::NonceLengthMismatch: return fmt::format("NonceLengthMismatch {{ expected: {}, got: {} }}", expected, got);
    case K::ProducerSigInvalid: return "ProducerSigInvalid";
    case K::ProducerPubkeyUnavailable:
      return fmt::format("ProducerPubkeyUnavailable {{ scheme: {} }}", sig_scheme_name(scheme));
  }
  return {};
}

}  // namespace ormek_header
