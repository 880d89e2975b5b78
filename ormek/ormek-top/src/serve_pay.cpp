// The payment flow runs in the page until the dashboard's own payments land: both paths
// answer 404 and the page falls back to its own flow.
#include "ormek_top/serve_pay.hpp"

namespace ormek_top::serve::pay {

bool is_local_path(std::string_view path) { return path == "/api/v1/pay" || path == "/api/v1/pay/status"; }
std::pair<std::string, std::string> handle(std::string_view, std::string_view) {
  return {"404 Not Found", R"({"error":"local payments are not available","ok":false})"};
}

}  // namespace ormek_top::serve::pay
