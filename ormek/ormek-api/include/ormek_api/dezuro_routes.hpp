// The six artifact routes under /v1/dezuro/ (ls, root, stat, cat, recover, put). Each answers
// HTTP 200 with the envelope, refusals included; only the extractors answer otherwise (plain
// text, before the handler: a missing or repeated `name`, a body that is not a PutRequest).
// Handlers call the store synchronously; put passes the node-wide write gate first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ormek_api/app_state.hpp"
#include "ormek_api/shapes/common.hpp"
#include "vesk_http/http.hpp"

namespace ormek_api::dezuro {

// ?name=... of stat, cat and recover.
struct NameQuery {
  std::string name;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<NameQuery>) {
  using T = NameQuery;
  using namespace shapes::codec;
  return vesk_codec::record<T>("NameQuery", ORMEK_SHAPE_FIELD(T, name, Text));
}

// The body of a write: exactly one of `content` (text) and `base64`; null counts as absent.
struct PutRequest {
  std::string name;
  std::optional<std::string> content, base64, version;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<PutRequest>) {
  using T = PutRequest;
  using namespace shapes::codec;
  return vesk_codec::record<T>("PutRequest", ORMEK_SHAPE_FIELD(T, name, Text),
                               ORMEK_SHAPE_FIELD(T, content, Optional<Text>, kMayLack),
                               ORMEK_SHAPE_FIELD(T, base64, Optional<Text>, kMayLack),
                               ORMEK_SHAPE_FIELD(T, version, Optional<Text>, kMayLack));
}

inline constexpr std::string_view kWriteGateKey = "global";

vesk_http::Response dezuro_ls(const AppState& s, const vesk_http::Request& req);
vesk_http::Response dezuro_root(const AppState& s, const vesk_http::Request& req);
vesk_http::Response dezuro_stat(const AppState& s, const vesk_http::Request& req);
vesk_http::Response dezuro_cat(const AppState& s, const vesk_http::Request& req);
vesk_http::Response dezuro_recover(const AppState& s, const vesk_http::Request& req);
vesk_http::Response dezuro_put(const AppState& s, const vesk_http::Request& req);

// The handler of a route-table name, when it is one of the six and the state has a store.
std::optional<vesk_http::SyncHandler> dezuro_route(std::string_view name, const AppState& s);

}  // namespace ormek_api::dezuro
