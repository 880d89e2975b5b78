// The dashboard's own tests drive the views, the web surface and the assistant over this
// process's host, as the executable does from its first line (entry.cpp's main).
#include "ormek_top_host/this_node.hpp"

namespace {

[[maybe_unused]] const bool g_installed = (ormek_top::interfaces::install_node(ormek_top::interfaces::this_node()), true);

}  // namespace
