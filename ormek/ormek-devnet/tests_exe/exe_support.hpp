// What the devnet's process tests share: free loopback ports and whole-file reads.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace ormek_devnet::test {

inline bool port_free(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A base port whose next `n` ports are free (p2p and API ranges apart).
inline uint16_t free_base(size_t n, std::mt19937& rng) {
  for (int tries = 0; tries < 200; ++tries) {
    const uint16_t base = uint16_t(std::uniform_int_distribution<int>(20000, 29000)(rng));
    bool ok = true;
    for (size_t i = 0; i < n && ok; ++i) ok = port_free(uint16_t(base + i));
    if (ok) return base;
  }
  return 0;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace ormek_devnet::test
