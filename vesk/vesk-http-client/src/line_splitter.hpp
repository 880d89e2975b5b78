// Splits a byte stream, fed in pieces of any size, into lines: a line ends at a line feed,
// and one carriage return right before that line feed is dropped. A line whose text passes
// the cap is never delivered and ends the split, so at most cap + 1 bytes are ever held
// (the +1 is a carriage return that may still turn out to end the line).
//
// Not thread-safe; one per stream. Used by Client::get_lines and its fuzz target.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace vesk_http_client::detail {

class LineSplitter {
 public:
  enum class Step {
    more,      // keep feeding
    stop,      // the line callback returned false
    too_long,  // a line passed the cap
  };

  explicit LineSplitter(std::size_t max_line) : max_line_(std::min(max_line, std::size_t(-2))) {}

  // Delivers every line that `bytes` completes to on_line(std::string_view) -> bool, in
  // order, and holds the unfinished rest. Once a call returned stop or too_long, later calls
  // return the same and deliver nothing.
  template <class OnLine>
  Step feed(std::string_view bytes, OnLine&& on_line) {
    while (state_ == Step::more && !bytes.empty()) {
      const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
      if (!lf) {
        if (!hold(bytes)) return state_ = Step::too_long;
        break;
      }
      const std::size_t n = static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data());
      std::string_view line = bytes.substr(0, n);
      if (!held_.empty()) {
        if (!hold(line)) return state_ = Step::too_long;
        line = held_;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > max_line_) return state_ = Step::too_long;
      const bool go = on_line(line);
      held_.clear();
      if (!go) return state_ = Step::stop;
      bytes.remove_prefix(n + 1);
    }
    return state_;
  }

  // The end of the stream: a last line without a line feed is delivered as it is.
  template <class OnLine>
  Step finish(OnLine&& on_line) {
    if (state_ != Step::more || held_.empty()) return state_;
    if (held_.size() > max_line_) return state_ = Step::too_long;
    const bool go = on_line(std::string_view(held_));
    held_.clear();
    if (!go) state_ = Step::stop;
    return state_;
  }

  std::size_t held() const noexcept { return held_.size(); }

 private:
  // Appends to the unfinished line, false once it can no longer fit the cap. The buffer
  // grows to at most max_line + 1 bytes, the last of them a carriage return.
  bool hold(std::string_view more) {
    const std::size_t need = held_.size() + more.size();
    if (need > max_line_ + 1) return false;
    // One byte over the cap is only allowed when it is a carriage return.
    if (need == max_line_ + 1 && need > 0 && (more.empty() ? held_.back() : more.back()) != '\r') return false;
    if (need > held_.capacity()) {
      std::string bigger;
      bigger.reserve(std::min(max_line_ + 1, std::max(need, held_.capacity() * 2)));
      bigger.append(held_);
      held_.swap(bigger);
    }
    held_.append(more);
    return true;
  }

  std::size_t max_line_;
  std::string held_;
  Step state_ = Step::more;
};

}  // namespace vesk_http_client::detail
