// This process's host behind interfaces::Node: the status record of the hosted node, its
// supervisor, the settings overlay, the relay, the release channel, the disk guard and the
// shared HTTP client. The executable installs it first thing in main
// (interfaces::install_node(this_node())); it lives as long as the process.
#pragma once

#include "ormek_top_host/node.hpp"

namespace ormek_top::interfaces {

Node& this_node();

}  // namespace ormek_top::interfaces
