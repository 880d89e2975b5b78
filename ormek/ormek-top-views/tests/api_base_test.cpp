#include <gtest/gtest.h>

#include "ormek_top_views/kgauge_ui.hpp"

TEST(ApiBase, SuffixTable) {
  struct Case {
    const char* url;
    const char* base;
  } cases[] = {
      {"http://h:8080/api/v1/status/", "http://h:8080"},
      {"http://h:8080/v1/", "http://h:8080"},
      {"http://h/api/v1/v1", "http://h/api/v1"},  // one suffix only
      {"/v1", ""},
      {"http://h:1/x//", "http://h:1/x"},
      {"http://h/status", "http://h"},
      {"http://h/v1/status", "http://h"},
      {"http://h/api/v1", "http://h"},
      {"", ""},
      {"////", ""},
      {"http://h/statusx", "http://h/statusx"},
  };
  for (const auto& c : cases) EXPECT_EQ(ormek_top::kgauge_ui::api_base_of(c.url), c.base) << c.url;
}

