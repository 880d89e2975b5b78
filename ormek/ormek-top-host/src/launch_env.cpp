#include "ormek_top_host/launch_env.hpp"

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace ormek_top::launch_env {

namespace {
std::atomic<int> g_captured{-1};  // -1 not captured, else 0 or 1

bool read_flag() {
  const char* v = std::getenv("ORMEK_TOP_JUST_UPDATED");
  return v && std::string_view(v) == "1";
}
}  // namespace

void capture() {
  if (g_captured.load() >= 0) return;
  g_captured.store(read_flag() ? 1 : 0);
  ::unsetenv("ORMEK_TOP_JUST_UPDATED");
}

bool just_updated() {
  const int c = g_captured.load();
  return c >= 0 ? c == 1 : read_flag();
}

}  // namespace ormek_top::launch_env
