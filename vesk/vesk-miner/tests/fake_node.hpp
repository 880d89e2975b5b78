// Test support: a node stand-in on 127.0.0.1 serving the two mining endpoints (the
// challenge the test sets; submissions judged by the real dual-lane check, block pair
// first, then share pair), a balance read and the diagnostic sink. Records every request.
#pragma once

#include <boost/asio/io_context.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vesk_http/answer.hpp"
#include "vesk_http/server.hpp"
#include "vesk_miner/client.hpp"

namespace miner_test {

namespace net = boost::asio;

// Runs an HTTP server on a loopback port, with one thread of its own driving the io_context. A
// test scripts the replies through the setters and afterwards reads back copies of what was
// recorded; both sides meet in the fields guarded by mu_. The route handlers hold a raw this
// pointer, so the object has to outlive the serving: the destructor stops the server and joins the
// thread before any field goes away.
class FakeNode {
 public:
  FakeNode() : work_(io_.get_executor()), group_(vesk_vdf::ModSquaring::bench_2048()) {
    vesk_http::Router r;
    using vesk_http::Request;
    using vesk_http::Response;
    using vesk_http::SyncHandler;
    r.add("GET", "/api/v1/mining/challenge", SyncHandler([this](const Request& q) {
            std::lock_guard lock(mu_);
            seen_.push_back(q);
            // Recorded before this test, so a challenge request that gets an error status still
            // counts as seen. The status wins over a scripted body.
            if (challenge_status_ != 200) return vesk_http::text_answer(challenge_status_, "not caught up");
            if (challenge_body_) return vesk_http::json_answer(std::string(*challenge_body_));
            return vesk_http::json_answer(vesk_codec::to_json_string(challenge_));
          }));
    r.add("POST", "/api/v1/mining/submit", SyncHandler([this](const Request& q) {
            std::function<void()> before;
            {
              std::lock_guard lock(mu_);
              // Copied under the lock and called without it: the callback may itself use
              // set_challenge or the counters, which take mu_ and would deadlock on this
              // non-recursive mutex.
              before = before_submit_answer_;
            }
            if (before) before();
            std::lock_guard lock(mu_);
            seen_.push_back(q);
            // A scripted answer skips the check altogether, so such a submission appears in seen()
            // but in neither submissions() nor the three counters.
            if (submit_body_) return vesk_http::json_answer(std::string(*submit_body_));
            auto sub = vesk_codec::from_json<vesk_miner::client::Submission>(q.body);
            if (!sub.ok()) return vesk_http::text_answer(422, sub.error().message);
            // From here on exactly one of blocks_, shares_ and refused_ grows for each stored
            // submission, under the same lock.
            submissions_.push_back(sub.value());
            const auto& c = challenge_;
            if (vesk_miner::client::check_submission_at(group_, c, sub.value(), c.blake4_target, c.vdf_t)) {
              ++blocks_;
              return vesk_http::json_answer(std::string(R"({"accepted":true,"reason":null,"share":false})"));
            }
            // The share pair counts only when it is easier than the block pair. With blake4_target
            // 1000 and share_target 5000 a failed block check is followed by a share check at
            // share_vdf_t; with share_target 0 the submission is refused at once.
            if (c.share_target > c.blake4_target &&
                vesk_miner::client::check_submission_at(group_, c, sub.value(), c.share_target, c.share_vdf_t)) {
              ++shares_;
              return vesk_http::json_answer(std::string(R"({"accepted":true,"reason":null,"share":true})"));
            }
            ++refused_;
            return vesk_http::json_answer(std::string(R"({"accepted":false,"reason":"invalid: verify failed"})"));
          }));
    r.add("GET", "/api/v1/balance", SyncHandler([this](const Request& q) {
            std::lock_guard lock(mu_);
            seen_.push_back(q);
            return vesk_http::json_answer(std::string(R"({"ok":true,"data":{"balance":"12345"}})"));
          }));
    r.add("POST", "/api/v1/diag", SyncHandler([this](const Request& q) {
            std::lock_guard lock(mu_);
            seen_.push_back(q);
            return vesk_http::empty_answer(204);
          }));
    vesk_http::Options opt;
    opt.connection_threads = 2;
    // Port 0 lets the system pick a free port, so several nodes can run side by side; url() asks
    // the server which one it got.
    server_ = std::move(vesk_http::Server::bind(io_, "127.0.0.1:0", std::move(r), std::move(opt)).value());
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FakeNode() {
    server_->stop();
    // Without the guard released and the context stopped, run() could keep the thread busy and the
    // join below would not return.
    work_.reset();
    io_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  void set_challenge(const vesk_miner::client::Challenge& c) {
    std::lock_guard lock(mu_);
    challenge_ = c;
  }
  // Passing nullopt goes back to serialising challenge_. The status is overwritten on each call,
  // so leaving it out also resets an earlier error status to 200.
  void set_challenge_body(std::optional<std::string> body, unsigned status = 200) {
    std::lock_guard lock(mu_);
    challenge_body_ = std::move(body);
    challenge_status_ = status;
  }
  void set_submit_body(std::optional<std::string> body) {
    std::lock_guard lock(mu_);
    submit_body_ = std::move(body);
  }
  // Runs on each submission before it is answered, outside the node's lock.
  void set_before_submit_answer(std::function<void()> f) {
    std::lock_guard lock(mu_);
    before_submit_answer_ = std::move(f);
  }
  std::vector<vesk_http::Request> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<vesk_miner::client::Submission> submissions() {
    std::lock_guard lock(mu_);
    return submissions_;
  }
  uint64_t blocks() {
    std::lock_guard lock(mu_);
    return blocks_;
  }
  uint64_t shares() {
    std::lock_guard lock(mu_);
    return shares_;
  }
  uint64_t refused() {
    std::lock_guard lock(mu_);
    return refused_;
  }

 private:
  net::io_context io_;
  // Keeps run() from returning while no connection is pending. It is built from io_, so it must
  // stay declared after it.
  net::executor_work_guard<net::io_context::executor_type> work_;
  vesk_vdf::ModSquaring group_;
  std::unique_ptr<vesk_http::Server> server_;
  std::thread thread_;
  std::mutex mu_;
  vesk_miner::client::Challenge challenge_;
  std::optional<std::string> challenge_body_, submit_body_;
  std::function<void()> before_submit_answer_;
  unsigned challenge_status_ = 200;
  std::vector<vesk_http::Request> seen_;
  std::vector<vesk_miner::client::Submission> submissions_;
  uint64_t blocks_ = 0, shares_ = 0, refused_ = 0;
};

}  // namespace miner_test
