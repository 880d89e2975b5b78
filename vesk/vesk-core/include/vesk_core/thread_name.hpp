// Thread names as tools (top, gdb, /proc) show them.
#pragma once

#include <string>
#include <string_view>

namespace vesk_core {

// Linux keeps at most 15 bytes of a thread name; longer names are cut at 15 bytes,
// backing off to a UTF-8 character boundary. Returns the name actually set.
std::string set_current_thread_name(std::string_view name);
// The kernel-visible form of a name (the same cut, without setting anything).
std::string kernel_thread_name(std::string_view name);
std::string current_thread_name();

}  // namespace vesk_core
