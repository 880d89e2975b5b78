// FieldPath: where a value sits inside a JSON document, from the outermost value inwards
// (block.vdf.pi[3], recipients[0], tx.kind). The JSON reader keeps one while it decodes a
// request body, and a failure freezes the innermost path it was decoding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk_codec {

struct PathSegment {
  enum Kind : uint8_t { Member, Element, Unknown };
  Kind kind = Unknown;
  std::string name;    // Member: the name exactly as it stood in the document
  uint64_t index = 0;  // Element: zero-based
  bool operator==(const PathSegment&) const = default;
};

struct FieldPath {
  std::vector<PathSegment> segments;

  // True when at least one member or element segment is present: only such a path is
  // shown in messages.
  bool printable() const noexcept;
  // Segments in order: a member prints its name, an element "[i]", an unknown one "?";
  // a "." stands between two segments except before an element.
  std::string text() const;
  bool operator==(const FieldPath&) const = default;
};

}  // namespace vesk_codec
