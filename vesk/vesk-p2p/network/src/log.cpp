#include "log.hpp"

#include <map>
#include <mutex>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>

namespace vesk_p2p::network::log {
namespace {
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  std::vector<spdlog::sink_ptr> extra;
  spdlog::sink_ptr err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  spdlog::level::level_enum level = spdlog::level::info;
};
Registry& reg() {
  static Registry* r = new Registry;  // outlives every static destructor that logs
  return *r;
}
}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& target) {
  auto& r = reg();
  std::lock_guard lk(r.mu);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  std::vector<spdlog::sink_ptr> sinks{r.err};
  sinks.insert(sinks.end(), r.extra.begin(), r.extra.end());
  auto lg = std::make_shared<spdlog::logger>(target, sinks.begin(), sinks.end());
  lg->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %l %n: %v", spdlog::pattern_time_type::utc);
  lg->set_level(r.level);
  r.loggers.emplace(target, lg);
  return lg;
}

void add_sink(spdlog::sink_ptr sink) {
  auto& r = reg();
  std::lock_guard lk(r.mu);
  r.extra.push_back(sink);
  for (auto& [_, lg] : r.loggers) lg->sinks().push_back(sink);
}

void set_level(spdlog::level::level_enum level) {
  auto& r = reg();
  std::lock_guard lk(r.mu);
  r.level = level;
  for (auto& [_, lg] : r.loggers) lg->set_level(level);
}

}  // namespace vesk_p2p::network::log

namespace vesk_p2p::network::log {
void set_stderr_level(spdlog::level::level_enum level) { reg().err->set_level(level); }
}  // namespace vesk_p2p::network::log
