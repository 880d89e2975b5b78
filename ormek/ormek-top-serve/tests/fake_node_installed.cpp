// These tests never link the host: a fake stands where the executable installs the real one
// (nothing hosted, no relay, the environment's settings); a test that needs more puts its
// own fake in place (ScopedFakeHostedNode).
#include "node_fake.hpp"

namespace {

[[maybe_unused]] const bool g_installed =
    (ormek_top::interfaces::install_node(ormek_top::testing::installed_fake_node()), true);

}  // namespace
