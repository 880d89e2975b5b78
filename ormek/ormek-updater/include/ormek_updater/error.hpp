// Why a release announcement, its executable or the swap was refused. to_string() is the
// text the node prints after "FAILED VERIFY: ", "hash mismatch (...): " or "apply error: ".
#pragma once

#include <cstdint>
#include <string>

namespace ormek_updater {

// The limits an announcement may claim: they bound what a download and a swap can cost.
inline constexpr uint64_t kMaxBinaryBytes = 209'715'200;  // 200 MiB
inline constexpr uint64_t kMaxProofBlobBytes = 65'536;
inline constexpr uint64_t kMaxNoteBytes = 4'096;

struct UpdaterError {
  enum class Kind {
    UnsupportedSchema,  // a = wanted (0), b = got
    EmptyField,         // text = field name
    ProofTooLarge,      // a = length, b = limit
    BinaryTooLarge,     // a = size, b = limit
    NoteTooLarge,       // a = length, b = limit
    SizeMismatch,       // a = announced, b = actual
    HashMismatch,       // text = announced hex, text2 = actual hex
    SignatureFalse,
    KeyNotPinned,       // text = announced key, lower-case hex
    SignatureError,     // text = the verifier's text
    Io,                 // text = "<operation> <path>: <system error>"
    Json,               // text = the decoder's or encoder's text
  };
  Kind kind = Kind::Io;
  uint64_t a = 0, b = 0;
  std::string text, text2;

  std::string to_string() const;
  bool operator==(const UpdaterError&) const = default;

  static UpdaterError empty_field(std::string name) { return {Kind::EmptyField, 0, 0, std::move(name), {}}; }
  static UpdaterError io(std::string what) { return {Kind::Io, 0, 0, std::move(what), {}}; }
  static UpdaterError json(std::string what) { return {Kind::Json, 0, 0, std::move(what), {}}; }
};

}  // namespace ormek_updater
