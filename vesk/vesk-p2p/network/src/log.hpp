// Structured log lines of the swarm layer: a level, a fixed message and named fields,
// written as "message key=value ..." under the targets "vesk_p2p::swarm" and "vesk_p2p".
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace vesk_p2p::network::log {

// The logger of one target, created on first use (stderr, level info). Thread-safe.
std::shared_ptr<spdlog::logger> get(const std::string& target);
// The two targets' loggers, looked up once (a logger is never replaced once made) and
// never destroyed: detached threads may still log while the process exits.
inline const std::shared_ptr<spdlog::logger>& swarm() {
  static const auto& lg = *new std::shared_ptr<spdlog::logger>(get("vesk_p2p::swarm"));
  return lg;
}
inline const std::shared_ptr<spdlog::logger>& p2p() {
  static const auto& lg = *new std::shared_ptr<spdlog::logger>(get("vesk_p2p"));
  return lg;
}
// Adds a sink to every logger of this layer, existing and future (tests capture lines).
void add_sink(spdlog::sink_ptr sink);
void set_level(spdlog::level::level_enum level);
// Level of the standard-error sink alone (tests keep it quiet).
void set_stderr_level(spdlog::level::level_enum level);

}  // namespace vesk_p2p::network::log
