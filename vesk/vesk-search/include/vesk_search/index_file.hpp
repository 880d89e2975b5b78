// The index file `vesk-search.idx` and the checkpoint `indexed-to-height`, both in the
// directory `search-index` of a node's data directory.
//
// Layout: one JSON object {version, generated_ms, documents, links, sap_domain_scores},
// two-space indentation, one key or element per line, ": " after keys, "[]" / "{}" when
// empty, no line break at the end. Every Document and LinkSnapshot field is written,
// optional ones as null; doubles in the shortest form that reads back, null when not
// finite. The reader takes any valid JSON of that content: keys in any order, unknown
// keys skipped; a missing required key, a key twice in one object, a wrong type or text
// after the value make the whole file unreadable.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_core/result.hpp"
#include "vesk_search/engine.hpp"
#include "vesk_search/records.hpp"

namespace vesk_search {

inline constexpr std::string_view kIndexDirName = "search-index";
inline constexpr std::string_view kIndexFileName = "vesk-search.idx";
inline constexpr std::string_view kCheckpointFileName = "indexed-to-height";

// The file's text for a snapshot.
std::string encode_index_file(const SearchSnapshot& snapshot);
std::string encode_index_file(const SharedSnapshot& snapshot);
// The snapshot a text holds, or the reader's error ("missing field `content_hash` at
// line 9 column 5", ...). Nothing is kept on error.
vesk_core::Result<SearchSnapshot, std::string> decode_index_file(std::string_view text);

// Writes the file whole through a temporary sibling, fsync and rename, creating the
// directory when missing. Error: the failing step's text.
vesk_core::Result<void, std::string> save_index_file(const std::filesystem::path& file,
                                                     const SharedSnapshot& snapshot);
// Reads and decodes a file; an unreadable file, text that is not UTF-8 and a decoding
// fault are errors.
vesk_core::Result<SearchSnapshot, std::string> load_index_file(const std::filesystem::path& file);

// The checkpoint's text for a height: decimal digits only.
std::string encode_checkpoint(uint64_t height);
// The height a checkpoint text holds: white space around it ignored, one leading "+"
// allowed; none for anything else (empty, signs, letters, overflow).
std::optional<uint64_t> decode_checkpoint(std::string_view text);

}  // namespace vesk_search
