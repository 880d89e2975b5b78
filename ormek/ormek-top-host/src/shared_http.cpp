#include "ormek_top_host/shared_http.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "ormek_top_base/http.hpp"
#include "ormek_top_base/build_info.hpp"
#include "ormek_top_host/release_settings.hpp"

namespace ormek_top::top_core {

namespace {
constexpr auto kSharedTimeout = std::chrono::seconds(30);
constexpr size_t kIdleKept = 4;
}  // namespace

struct SharedHttp::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<HttpSession>> idle;
  std::string agent = "ormek-top/" + std::string(build_info::version());

  std::unique_ptr<HttpSession> take() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    // A test build's own authority (release settings) is trusted here too: its HTTPS
    // stand-ins serve the resolvers as well as the releases.
    return std::make_unique<HttpSession>(kSharedTimeout, agent, build::release_settings().ca_file);
  }
  void give(std::unique_ptr<HttpSession> s) {
    std::lock_guard lk(mu);
    if (idle.size() < kIdleKept) idle.push_back(std::move(s));
  }
};

SharedHttp::SharedHttp() : pool_(std::make_unique<Pool>()) {
  auto first = pool_->take();
  if (!first->ready()) {
    std::fputs("fatal: the dashboard's HTTP client could not be built\n", stderr);
    std::abort();
  }
  pool_->give(std::move(first));
}

SharedHttp::~SharedHttp() = default;

vesk_core::Result<SharedAnswer, std::string> SharedHttp::get(
    const std::string& url, std::optional<std::chrono::milliseconds> timeout,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  auto s = pool_->take();
  auto r = s->get(url, timeout, headers);
  pool_->give(std::move(s));
  if (!r.ok()) return vesk_core::Err(std::move(r).error());
  return SharedAnswer{r.value().status, std::move(r.value().body)};
}

vesk_core::Result<SharedAnswer, std::string> SharedHttp::post(const std::string& url, std::string_view content_type,
                                                              std::string_view body) {
  auto s = pool_->take();
  auto r = s->post(url, content_type, body);
  pool_->give(std::move(s));
  if (!r.ok()) return vesk_core::Err(std::move(r).error());
  return SharedAnswer{r.value().status, std::move(r.value().body)};
}

SharedHttp& HTTP() {
  // Never destroyed: detached threads (a refresh, a release check) may still be inside a
  // request while the process exits.
  static SharedHttp* const client = new SharedHttp;
  return *client;
}

}  // namespace ormek_top::top_core
