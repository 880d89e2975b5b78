// What the mining services need of an outgoing HTTP exchange, over the project's one
// client (vesk-http-client): status, content type and a capped body.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormek_top_base/build_info.hpp"
#include "vesk_core/result.hpp"

namespace ormek_top {

struct HttpAnswer {
  uint16_t status = 0;
  std::optional<std::string> content_type;  // absent when the answer named none
  std::string body;
};

// One reusable client handle; not shared between threads at once (each user builds its own
// or guards it). Transport failures come back as text.
class HttpSession {
 public:
  // `ca_file`: trusted authorities for HTTPS in place of the system's (empty: the system's).
  HttpSession(std::chrono::milliseconds timeout, std::string user_agent, std::string ca_file = {});
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Builds the underlying client now (it is otherwise built on first use): false when it
  // cannot be created.
  bool ready();

  // `headers`: extra request headers (name, value).
  vesk_core::Result<HttpAnswer, std::string> get(const std::string& url,
                                                 std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                                 const std::vector<std::pair<std::string, std::string>>& headers = {});
  vesk_core::Result<HttpAnswer, std::string> post(const std::string& url, std::string_view content_type,
                                                  std::string_view body,
                                                  std::optional<std::chrono::milliseconds> timeout = std::nullopt);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "ormek-top/" and this build's version.
inline std::string top_user_agent() { return "ormek-top/" + std::string(build_info::version()); }

}  // namespace ormek_top
