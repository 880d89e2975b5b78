// The swarm task: one coroutine per started NetworkManager that owns the swarm manager.
#pragma once

#include <memory>
#include <string>

#include "channel.hpp"
#include "vesk_p2p/network/manager.hpp"
#include "vesk_p2p/network/swarm.hpp"

namespace boost::asio {
class io_context;
}

namespace vesk_p2p::network {

struct TaskStart {
  std::unique_ptr<VeskSwarmManager> manager;
  std::shared_ptr<SharedState> state;
  std::shared_ptr<CommandChannel> commands;
  std::shared_ptr<Notifier> notifier;
  bool entanglement = true;
};

// Spawns the task on `io`; it runs until Shutdown, every sender gone, or listen failure.
void spawn_swarm_task(boost::asio::io_context& io, TaskStart start);

}  // namespace vesk_p2p::network
