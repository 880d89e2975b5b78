#include "log.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "vesk_core/log_filter.hpp"
#include "vesk_p2p/network/logging.hpp"

namespace vesk_p2p::network::log {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  std::vector<spdlog::sink_ptr> extra;
  spdlog::sink_ptr err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  spdlog::level::level_enum level = spdlog::level::info;
  std::optional<vesk_core::LogFilter> filter;  // once in force, each target's own level
};

spdlog::level::level_enum to_spdlog(vesk_core::LogLevel l) {
  switch (l) {
    case vesk_core::LogLevel::trace: return spdlog::level::trace;
    case vesk_core::LogLevel::debug: return spdlog::level::debug;
    case vesk_core::LogLevel::info: return spdlog::level::info;
    case vesk_core::LogLevel::warn: return spdlog::level::warn;
    case vesk_core::LogLevel::error: return spdlog::level::err;
    case vesk_core::LogLevel::off: return spdlog::level::off;
  }
  return spdlog::level::err;
}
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
  lg->set_level(r.filter ? to_spdlog(r.filter->level_for(target)) : r.level);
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

void set_stderr_level(spdlog::level::level_enum level) { reg().err->set_level(level); }

}  // namespace vesk_p2p::network::log

namespace vesk_p2p::network {

void use_installed_log_filter() {
  auto filter = vesk_core::installed_log_filter();
  if (!filter) return;
  auto& r = log::reg();
  {
    std::lock_guard lk(r.mu);
    for (auto& [target, lg] : r.loggers) lg->set_level(log::to_spdlog(filter->level_for(target)));
    r.filter = *filter;
  }
  auto fallback = std::make_shared<spdlog::logger>("", log::reg().err);
  fallback->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %l %n: %v", spdlog::pattern_time_type::utc);
  fallback->set_level(log::to_spdlog(filter->max_level()));
  spdlog::set_default_logger(std::move(fallback));
}

}  // namespace vesk_p2p::network
