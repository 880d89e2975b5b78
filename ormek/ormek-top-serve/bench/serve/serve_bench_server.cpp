// The loopback web surface alone for the hand-run comparison with nginx: the real server
// and router on 127.0.0.1:PORT, pages from UI_DIR, and a local JSON API whose one route
// answers fixed bytes (the route's own work is the local API's, measured apart).
// Usage: ormek-top-serve-bench PORT UI_DIR API_BODY_FILE
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "ormek_top_serve/serve.hpp"

namespace {

class FixedApi : public ormek_top::local_api::LocalApi {
 public:
  explicit FixedApi(std::string body) : body_(std::move(body)) {}
  std::optional<std::string> handle(std::string_view target) const override {
    if (target == "/api/v1/bench") return body_;
    return std::nullopt;
  }

 private:
  std::string body_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT UI_DIR API_BODY_FILE\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[3], std::ios::binary);
  std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto started = ormek_top::serve::start_with_api(argv[2], uint16_t(std::atoi(argv[1])),
                                                  std::make_shared<FixedApi>(std::move(body)));
  if (!started.ok()) {
    std::fprintf(stderr, "serve failed: %s\n", started.error().c_str());
    return 1;
  }
  for (;;) ::pause();  // ended by a signal
}
