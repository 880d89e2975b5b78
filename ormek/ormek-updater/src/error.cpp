/*
 * Turns an UpdaterError into one line of text. All kinds share the fields a, b, text and text2, so
 * their meaning depends on the kind: a size limit error holds the actual size in a and the limit
 * in b, while a size mismatch holds the announced size in a and the real one in b. Code that
 * builds an error must fill them in that order.
 */
#include "ormek_updater/error.hpp"

namespace ormek_updater {

// The member's own name hides std::to_string, so the using-declaration is needed for the calls on
// a and b to compile.
std::string UpdaterError::to_string() const {
  using std::to_string;
  switch (kind) {
    case Kind::UnsupportedSchema:
      return "unsupported announcement schema_version: wanted " + to_string(a) + ", got " + to_string(b);
    case Kind::EmptyField: return "required field is empty: " + text;
    case Kind::ProofTooLarge: return "proof blob too large: " + to_string(a) + " > " + to_string(b);
    case Kind::BinaryTooLarge: return "binary too large: " + to_string(a) + " > " + to_string(b);
    case Kind::NoteTooLarge: return "note too large: " + to_string(a) + " > " + to_string(b);
    case Kind::SizeMismatch:
      return "binary size mismatch: announcement says " + to_string(a) + ", bytes have " + to_string(b);
    case Kind::HashMismatch: return "binary BLAKE3 mismatch: announcement says " + text + ", bytes hash to " + text2;
    case Kind::SignatureFalse: return "SQIsign verification failed";
    case Kind::KeyNotPinned: return "release signing key is not on the trusted allowlist: " + text;
    case Kind::SignatureError: return "SQIsign error: " + text;
    case Kind::Io: return "io error: " + text;
    case Kind::Json: return "json: " + text;
  }
  // Reached only when kind matches no case above; the bare text is then the whole message.
  return text;
}

}  // namespace ormek_updater
