#include "vesk_core/thread_name.hpp"

#include <pthread.h>

namespace vesk_core {

std::string kernel_thread_name(std::string_view name) {
  constexpr size_t kMax = 15;  // TASK_COMM_LEN - 1
  if (name.size() <= kMax) return std::string(name);
  size_t cut = kMax;
  // Never split a UTF-8 sequence: back off over continuation bytes.
  while (cut > 0 && (uint8_t(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

std::string set_current_thread_name(std::string_view name) {
  std::string k = kernel_thread_name(name);
  pthread_setname_np(pthread_self(), k.c_str());
  return k;
}

std::string current_thread_name() {
  char buf[32] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

}  // namespace vesk_core
