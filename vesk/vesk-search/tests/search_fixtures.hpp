// Small documents for the engine's tests.
#pragma once

#include <string>

#include "vesk_search/records.hpp"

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
