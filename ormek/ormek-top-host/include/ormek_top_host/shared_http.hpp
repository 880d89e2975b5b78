// The dashboard's shared blocking HTTP client (top_core::HTTP): user agent
// "ormek-top/<version>", 30 s per request, built on first use and shared by every thread.
// Thread-safe: each call borrows one of the kept connection handles (at most 4 idle are
// kept) or builds another, so concurrent callers never share a handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ormek_top_host/node_values.hpp"  // SharedAnswer
#include "vesk_core/result.hpp"

namespace ormek_top::top_core {

class SharedHttp {
 public:
  SharedHttp();
  ~SharedHttp();
  SharedHttp(const SharedHttp&) = delete;
  SharedHttp& operator=(const SharedHttp&) = delete;

  // A GET with extra request headers (name, value); transport failures come back as text.
  vesk_core::Result<SharedAnswer, std::string> get(const std::string& url,
                                                   std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                                                   const std::vector<std::pair<std::string, std::string>>& headers = {});
  vesk_core::Result<SharedAnswer, std::string> post(const std::string& url, std::string_view content_type,
                                                    std::string_view body);

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// The process-wide client, built once (concurrent first users wait for it).
SharedHttp& HTTP();

}  // namespace ormek_top::top_core
