// The API's route table (as data), its descriptors, the router built from it and the
// listener. The table lists every route of the node's API; core handlers are wired here,
// feature components hand theirs in by handler name.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_api/app_state.hpp"
#include "vesk_core/result.hpp"
#include "vesk_http/router.hpp"
#include "vesk_http/server.hpp"

namespace boost::asio {
class io_context;
}

namespace ormek_api {

struct RouteRow {
  const char* method;
  const char* path;     // "/v1/..."
  const char* handler;  // the handler's name (core handlers, then feature handlers)
  bool alias;           // registered again under "/api/v1"
  const char* summary;  // nullptr: no descriptor
};

// Every "/v1" registration in router order.
std::span<const RouteRow> route_table();

// A documented route; read-only, fixed at build time.
struct ApiEndpointDescriptor {
  std::string_view method, path, summary, handler, component;
};

// The registry: a lock-free list of static nodes, filled by register_descriptors().
struct RegistryNode {
  ApiEndpointDescriptor descriptor;
  const RegistryNode* next = nullptr;
};
// Links every descriptor into the registry; later calls do nothing. Thread-safe.
void register_descriptors();
// The head of the registry list (nullptr before registration).
const RegistryNode* registry_head();
// The descriptors, in table order.
std::vector<ApiEndpointDescriptor> descriptors();

// Handlers of feature components, by the handler name of the table.
using FeatureHandlers = std::map<std::string, vesk_http::Handler, std::less<>>;

// Registers the table: core handlers, then `features` by name; a route whose handler
// is neither stays unregistered (404) until its feature is mounted. Aliases share the
// handler of their "/v1" route.
vesk_http::Router build_router(const AppState& state, const FeatureHandlers& features = {});

// Threads the API's connections run on (each a loop of its own; the acceptor stays on
// the caller's io_context).
inline constexpr std::size_t kApiConnectionThreads = 4;

// Server options of the API: the defaults with kApiConnectionThreads connection loops,
// plus ORMEK_API_ALLOWED_ORIGINS (read now).
vesk_http::Options api_options();

// Binds `addr` ("host:port") and starts serving on `io`. Errors: the bind error's text,
// or "could not resolve to any address".
vesk_core::Result<std::unique_ptr<vesk_http::Server>, std::string> serve(
    boost::asio::io_context& io, std::string_view addr, const AppState& state, const FeatureHandlers& features = {},
    vesk_http::Options options = api_options());

}  // namespace ormek_api
