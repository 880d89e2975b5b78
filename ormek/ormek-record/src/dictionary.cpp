#include "ormek_record/dictionary.hpp"

// The dictionary file is embedded verbatim at build time (its path comes from CMake).
__asm__(".pushsection .rodata\n"
        ".balign 64\n"
        ".globl ormek_record_builtin_dictionary_bytes\n"
        ".type ormek_record_builtin_dictionary_bytes, @object\n"
        "ormek_record_builtin_dictionary_bytes:\n"
        ".incbin \"" ORMEK_RECORD_DICTIONARY_FILE "\"\n"
        ".size ormek_record_builtin_dictionary_bytes, . - ormek_record_builtin_dictionary_bytes\n"
        ".popsection\n");

extern "C" const uint8_t ormek_record_builtin_dictionary_bytes[];

namespace ormek_record {

vesk_core::ByteSpan builtin_dictionary() noexcept {
  return {ormek_record_builtin_dictionary_bytes, kDictionarySize};
}

}  // namespace ormek_record
