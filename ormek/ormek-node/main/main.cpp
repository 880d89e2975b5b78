// ormek-node: the process entry. Everything that must precede the first allocation by a
// library or the first thread happens here, in this order; the verbs live in cli.cpp.
#include <string>
#include <vector>

#include "ormek_node/cli/cli.hpp"
#include "vesk_platform/console.hpp"
#include "vesk_platform/signals.hpp"
#include "vesk_wipe_alloc/wipe_alloc.hpp"

int main(int argc, char** argv) {
  // OpenSSL and GMP must take the zeroing allocator before they allocate anything.
  vesk_wipe_alloc::install_library_hooks();
  // Stop signals are blocked before any thread exists, so every thread inherits the mask
  // and only the signal thread ever sees them.
  vesk_platform::signals::block_stop_signals();
  // A node's log outlives its reader (a closed terminal, a `| head` that has exited): a
  // failed write must not throw out of whatever thread printed, which ended the node
  // without its stop path. It stops only by its signals.
  vesk_platform::console::drop_unwritable_output();
  vesk_platform::signals::start_signal_thread();
  return ormek_node::node_main(std::vector<std::string>(argv, argv + argc));
}
