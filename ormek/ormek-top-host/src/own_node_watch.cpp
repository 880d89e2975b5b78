// The node child's watch over its screen: reads the pipe the dashboard keeps, and when
// the dashboard asks, closes it or goes away, gives the reason to stop.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "ormek_top_host/own_node.hpp"

namespace ormek_top::own_node {

std::string watch_parent_input(int fd, std::optional<uint32_t> screen_pid) {
  std::string reason;
  bool asked = false;
  bool warned = false;
  int errors_in_row = 0;
  char prev[3] = {0, 0, 0};  // the last bytes of the previous piece: "stop" may span two reads
  size_t prev_len = 0;
  for (;;) {
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      errors_in_row = 0;
      std::string piece(prev, prev_len);
      piece.append(buf, static_cast<size_t>(n));
      if (piece.find("stop") != std::string::npos) {
        reason = "the screen asked it to stop";
        asked = true;
        break;
      }
      prev_len = std::min<size_t>(3, piece.size());
      std::memcpy(prev, piece.data() + piece.size() - prev_len, prev_len);
      continue;
    }
    if (n == 0) {
      reason = "its end of our pipe closed";
      break;
    }
    if (errno == EINTR) continue;
    const std::string e = std::strerror(errno);
    if (!warned) {
      std::fprintf(stderr, "⚠ ormek-top node: reading the screen's pipe failed (%s)\n", e.c_str());
      warned = true;
    }
    ++errors_in_row;
    if (screen_pid && errors_in_row <= 4 && screen_alive(*screen_pid)) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    reason = "reading its pipe failed (" + e + ")";
    break;
  }
  if (!asked && screen_pid && screen_alive(*screen_pid)) {
    std::fprintf(stderr,
                 "⚠ ormek-top node: %s, but the screen (pid %u) still runs — the node keeps running and watches the "
                 "screen process instead\n",
                 reason.c_str(), *screen_pid);
    while (screen_alive(*screen_pid)) std::this_thread::sleep_for(std::chrono::seconds(2));
    reason = "the screen process ended";
  }
  return reason;
}

}  // namespace ormek_top::own_node
