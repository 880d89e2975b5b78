// pure::inflate: a zstd frame decoder that needs no zstd library (frame and block
// headers, raw/RLE/compressed blocks, Huffman literals, FSE sequences, repeat offsets,
// dictionaries with entropy tables and content, XXH64 content checksum). Input comes from
// peers and files, so every malformed payload gives none, never a crash or a hang, and
// the output is capped (64 MiB by default).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "vesk_core/bytes.hpp"

namespace ormek_record::pure {

inline constexpr size_t kMaxOutput = size_t{64} << 20;

namespace detail {
struct DictionaryTables;
}

// A parsed zstd dictionary (magic, id, Huffman and FSE tables, three repeat offsets,
// content). It borrows the content: the bytes given to parse() must outlive it and every
// copy of it. Copies share the immutable tables; safe to use from many threads at once.
class Dictionary {
 public:
  // None when the bytes are not a well-formed zstd dictionary.
  static std::optional<Dictionary> parse(vesk_core::ByteSpan bytes);
  uint32_t id() const noexcept;
  const detail::DictionaryTables& tables() const noexcept { return *t_; }

 private:
  std::shared_ptr<const detail::DictionaryTables> t_;
};

// The built-in v2 dictionary, parsed once per process.
const Dictionary& builtin_dictionary() noexcept;

// Decodes the first zstd frame of `payload` (skippable frames before it are skipped,
// bytes after it are ignored; skippable frames alone decode to nothing). A frame that
// names a dictionary id needs `dictionary` with that id; a frame naming none decodes
// without one. None for any malformed frame, a missing or different dictionary, or an
// output above `max_output`. Thread-safe.
std::optional<vesk_core::Bytes> inflate(vesk_core::ByteSpan payload, const Dictionary* dictionary,
                                        size_t max_output = kMaxOutput);

// The same with the dictionary as raw bytes: a dictionary that does not parse gives none.
std::optional<vesk_core::Bytes> inflate(vesk_core::ByteSpan payload,
                                        std::optional<vesk_core::ByteSpan> dictionary = std::nullopt,
                                        size_t max_output = kMaxOutput);

}  // namespace ormek_record::pure
