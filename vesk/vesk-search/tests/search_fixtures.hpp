// Small documents for the engine's tests.
#pragma once

#include <string>

#include "vesk_search/records.hpp"

// 1 in a ThreadSanitizer build: the TBB pool's hand-overs are inside a library it does not
// see, so every task's reads are reported (and suppressed), slowly.
#if defined(__SANITIZE_THREAD__)
#define VESK_SEARCH_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VESK_SEARCH_TEST_TSAN 1
#endif
#endif
#ifndef VESK_SEARCH_TEST_TSAN
#define VESK_SEARCH_TEST_TSAN 0
#endif

namespace vesk_search::testing {

inline Document doc(std::string url, std::string title, std::string content) {
  Document d;
  d.id = "id-" + url;
  d.url = std::move(url);
  d.title = std::move(title);
  d.content = std::move(content);
  return d;
}

}  // namespace vesk_search::testing
