/*
 * Joins path segments into text such as `items[3].name`, writing `?` for one that is neither
 * element nor member.
 */
#include "vesk_codec/path.hpp"

#include <charconv>

namespace vesk_codec {

bool FieldPath::printable() const noexcept {
  // An empty path, or one of `?` alone, is not printable.
  for (const PathSegment& s : segments)
    if (s.kind != PathSegment::Unknown) return true;
  return false;
}

std::string FieldPath::text() const {
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    const PathSegment& s = segments[i];
    if (s.kind == PathSegment::Element) {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, s.index);
      out.push_back('[');
      out.append(buf, r.ptr);
      out.push_back(']');
      continue;
    }
    // A leading member takes no dot.
    if (i != 0) out.push_back('.');
    if (s.kind == PathSegment::Member) out += s.name;
    else out.push_back('?');
  }
  return out;
}

}  // namespace vesk_codec
