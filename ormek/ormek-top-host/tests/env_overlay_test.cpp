#include "ormek_top_host/env_overlay.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace ov = ormek_top::env_overlay;

extern "C" void __cxa_finalize(void*);

// Detached threads (the wallet's scanner, the miners) read the overlay while the process
// exits. A child records a setting and a secret, runs its exit handlers and static
// destructors (__cxa_finalize, which exit runs, then returns) and reads both again, as such
// a thread would: they are still there, read from whole maps.
TEST(EnvOverlayAtExit, ReadersAfterExitsDestructorsFindTheOverlayWhole) {
  // A fresh process: no thread or set-once state of an earlier test in the same binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto child = [&] {
    const std::string value = "a setting longer than a short string's buffer";
    ov::set("ORMEK_TEST_OVERLAY_AT_EXIT", value);
    ov::set_secret("ORMEK_TEST_SECRET_AT_EXIT", value);
    __cxa_finalize(nullptr);
    const bool whole = ov::get("ORMEK_TEST_OVERLAY_AT_EXIT") == value && ov::get("ORMEK_TEST_SECRET_AT_EXIT") == value;
    std::_Exit(whole ? 0 : 4);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}
