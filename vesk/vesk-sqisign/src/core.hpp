// The error kinds and encodings shared by the wrapper and its isogeny core (private to
// vesk-sqisign).
#pragma once

#include <array>

#include "vesk_sqisign/sqisign.hpp"

namespace vesk_sqisign::core {

// The implementation's error kinds; their names appear in the wrapper's texts.
enum class ErrorKind { InvalidSignature, MalformedInput, InvalidLength, InternalError };
const char* error_kind_name(ErrorKind kind) noexcept;

using EncodedSignature = std::array<uint8_t, SIGNATURE_BYTES>;

}  // namespace vesk_sqisign::core
