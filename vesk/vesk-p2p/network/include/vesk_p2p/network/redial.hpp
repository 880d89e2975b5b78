// Bootstrap re-dial schedule: every bootstrap endpoint that is not among the current
// connections is dialled again on its own back-off (1/2/4 s while no endpoint is
// connected, 3/6/12 s otherwise), keyed by endpoint. Pure: the caller passes the time
// and the connected addresses and carries out the dials. Owned by the swarm task.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vesk_p2p::network {

class BootstrapDialer {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    uint8_t attempts = 0;  // saturates at 255
    Clock::time_point next;
  };
  struct Dial {
    std::string target;  // the endpoint form, or the full text without one
    uint64_t delay_secs; // the back-off just chosen
  };
  struct Pass {
    std::vector<Dial> dials;
    bool pool_empty = false;  // no connected endpoint: the caller warns
  };

  // Dial targets of the eager dials: every address's endpoint form or full text.
  static std::vector<std::string> eager_targets(const std::vector<std::string>& bootstrap);
  // One re-dial pass. `connected_addrs` are the multiaddr texts of the connected peers.
  Pass pass(Clock::time_point now, const std::vector<std::string>& bootstrap,
            const std::vector<std::string>& connected_addrs);
  const std::map<std::string, Entry>& table() const { return table_; }

 private:
  std::map<std::string, Entry> table_;
};

}  // namespace vesk_p2p::network
