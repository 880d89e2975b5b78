// A webhook receiver on 127.0.0.1 for tests: keeps every raw post (headers and body) and
// answers each with the next status of its script (the last one repeats); a status of 0
// means "never answer" (the request is held until the receiver stops).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <thread>
#include <vector>

#include "vesk_http/server.hpp"

namespace ormek_api::test {

class Receiver {
 public:
  struct Post {
    vesk_http::HeaderList headers;
    std::string body;
    std::chrono::steady_clock::time_point at;
    std::string header(std::string_view name) const {
      for (const auto& [k, v] : headers)
        if (vesk_http::iequals(k, name)) return v;
      return {};
    }
  };

  explicit Receiver(std::vector<unsigned> script, std::string addr = "127.0.0.1:0") : script_(std::move(script)) {
    vesk_http::Router router;
    router.add("POST", "/hook", vesk_http::Handler([this](const vesk_http::Request& r)
                                                       -> boost::asio::awaitable<vesk_http::Response> {
      unsigned status;
      {
        std::lock_guard lock(mu_);
        posts_.push_back({r.headers, r.body, std::chrono::steady_clock::now()});
        status = script_[std::min(next_++, script_.size() - 1)];
      }
      if (status == 0) {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(boost::asio::use_awaitable);
      }
      vesk_http::Response resp;
      resp.status = status;
      co_return resp;
    }));
    vesk_http::Options opt;
    opt.allowed_hosts = {"made-up.invalid"};  // the name a pinned delivery carries
    auto s = vesk_http::Server::bind(io_, addr, std::move(router), std::move(opt));
    if (!s.ok()) throw std::runtime_error(s.error());
    server_ = std::move(*s);
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Receiver() {
    server_->stop();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return server_->port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/hook"; }
  std::vector<Post> posts() const {
    std::lock_guard lock(mu_);
    return posts_;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<vesk_http::Server> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<unsigned> script_;
  size_t next_ = 0;
  std::vector<Post> posts_;
};

}  // namespace ormek_api::test
