// Test helpers: scoped environment variables and a log capture sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <spdlog/sinks/base_sink.h>

#include "log.hpp"

namespace vesk_p2p::network::testing {

// A port free on 127.0.0.1 at the time of the call.
inline uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acc(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acc.local_endpoint().port();
}

// Polls `f` every 10 ms until it holds or `limit` has passed; a last look decides.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Collects "level target: message" lines of this layer's loggers.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lk(mutex_);
    return lines_;
  }
  size_t count(const std::string& needle) {
    size_t n = 0;
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  void clear() {
    std::lock_guard lk(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& m) override {
    lines_.push_back(std::string(spdlog::level::to_string_view(m.level).data()) + " " +
                     std::string(m.logger_name.data(), m.logger_name.size()) + ": " +
                     std::string(m.payload.data(), m.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// One capture sink shared by the whole test binary, at trace level. The level is set
// again on every call: a test that installed a log filter since has lowered it.
inline std::shared_ptr<CaptureSink> capture() {
  static std::shared_ptr<CaptureSink> sink = [] {
    auto s = std::make_shared<CaptureSink>();
    log::add_sink(s);
    log::set_stderr_level(spdlog::level::err);
    return s;
  }();
  log::set_level(spdlog::level::trace);
  return sink;
}

}  // namespace vesk_p2p::network::testing
