// DebugWriter: the fixed debug form of records and error enums.
//   plain:  Name { a: 1, b: [1, 2], c: "x" }   Tuple(5)   Unit   Some(3)   None
//   pretty: every field / element on its own line, indented by four spaces per level,
//           each followed by a comma:
//           Name {
//               a: 1,
//           }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vesk_codec/amount.hpp"
#include "vesk_codec/error.hpp"

namespace vesk_codec {

class DebugWriter {
 public:
  DebugWriter(std::string& out, bool pretty) noexcept : out_(out), pretty_(pretty) {}
  std::string& out() noexcept { return out_; }
  bool pretty() const noexcept { return pretty_; }

  void raw(std::string_view s) { out_ += s; }
  void u64(uint64_t v) {
    char b[20];
    out_.append(b, format_u64(v, b));
  }
  void amount(vesk_codec::u128 v) {
    char b[40];
    size_t n = format_u128(v, b);
    out_.append(b, n);
    wipe(b, sizeof b);
  }
  void samount(vesk_codec::i128 v) {
    char b[41];
    size_t n = format_i128(v, b);
    out_.append(b, n);
    wipe(b, sizeof b);
  }
  void str(std::string_view s) { append_debug_str(out_, s); }

  // Name { f: v, ... }: open(name, " {") ... item(first) raw("f: ") value ... close("}", any)
  void open(std::string_view name, std::string_view bracket) {
    out_ += name;
    out_ += bracket;
    ++level_;
  }
  // Before an item. Plain: ", " between items (struct braces also get a leading space);
  // pretty: a new line with the indentation.
  void item(bool first, bool spaced) {
    if (pretty_) {
      newline();
    } else if (!first) {
      out_ += ", ";
    } else if (spaced) {
      out_ += ' ';
    }
  }
  // After an item in pretty form.
  void item_end() {
    if (pretty_) out_ += ',';
  }
  void close(std::string_view bracket, bool any, bool spaced) {
    --level_;
    if (any) {
      if (pretty_) newline();
      else if (spaced) out_ += ' ';
    }
    out_ += bracket;
  }

 private:
  void newline() {
    out_ += '\n';
    out_.append(size_t(level_) * 4, ' ');
  }
  std::string& out_;
  bool pretty_;
  uint32_t level_ = 0;
};

}  // namespace vesk_codec
