// ormek-top: the process entry. As in ormek-node, what must precede the first allocation
// by a library or the first thread happens here, in this order; the road is entry.cpp.
#include <string>
#include <vector>

#include "ormek_top/entry.hpp"
#include "vesk_platform/signals.hpp"
#include "vesk_wipe_alloc/wipe_alloc.hpp"

int main(int argc, char** argv) {
  // OpenSSL and GMP must take the zeroing allocator before they allocate anything.
  vesk_wipe_alloc::install_library_hooks();
  // Stop signals are blocked before any thread exists, so every thread inherits the mask
  // and only the signal thread ever sees them.
  vesk_platform::signals::block_stop_signals();
  vesk_platform::signals::start_signal_thread();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return ormek_top::main(args);
}
