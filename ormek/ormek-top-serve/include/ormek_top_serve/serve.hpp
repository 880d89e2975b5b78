// The loopback web surface: a small HTTP/1.1 server on 127.0.0.1 (port 9800 for
// the dashboard) that serves the carried pages, answers the local JSON API,
// forwards the rest of the API to a node and guards the local signing
// endpoints. One request per connection, every answer closes it ("Connection:
// close").
//
// Threads: one accept thread per started server (vesk_http's threaded raw
// serve), one detached thread per connection, at most 128 at once. The only
// state shared with the caller is the stop flag; the signer token is made once
// per process. Every function here may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ormek_top_serve/local_api.hpp"
#include "vesk_core/result.hpp"
#include "vesk_http/raw_server.hpp"

namespace ormek_top::serve {

// The owner's handle on a started server: raise() makes the accept loop close
// the listener at once; connections in progress finish on their own.
using StopFlag = std::shared_ptr<vesk_http::RawStop>;

struct Started {
  StopFlag stop;
  uint16_t port = 0;  // the port bound (the one asked for unless it was 0)
};

// Binds 127.0.0.1:`port`, writes the signer token file, starts the accept
// thread and, when a wallet seed exists, the shielded scanner. `api` answers
// the local JSON API paths; none sends them to the node proxy. Errors: "bind
// :{port}: {error}", "nonblocking: {error}".
vesk_core::Result<Started, std::string> start_with_api(std::string ui_dir, uint16_t port,
                                                       std::shared_ptr<const local_api::LocalApi> api);
// start_with_api without a local API object.
vesk_core::Result<Started, std::string> start(std::string ui_dir, uint16_t port);

// "{home}/.vesk/ormek-top-signer-{port}.token" (home from top_core::vesk_home).
std::filesystem::path token_file_path(uint16_t port);

// The value of the first header line of `head` whose name equals `name`
// ignoring ASCII case (request line skipped, lines split at LF, a trailing CR
// dropped, name and value trimmed; only the part before the first CR LF CR LF
// is looked at), or none.
std::optional<std::string_view> request_header(std::string_view head, std::string_view name);

// `requested` equals `asset`, or ends with "/" + `asset`.
bool names(std::string_view requested, std::string_view asset);

// The process's signer token: 64 lower-case hex characters of 32 random bytes,
// made at the first call (concurrent first callers all get the same one), fixed
// until the end.
const std::string &signer_token();

// The Host header names the loopback ("127.0.0.1", "localhost", "::1"; port
// ignored).
bool host_is_loopback(std::string_view head);
// None when the request may use the local signer, else "origin not allowed to
// use the local signer" or "host is not the loopback".
std::optional<std::string_view> refuse_local_signing(std::string_view head);
// "x-ormek-signer" (trimmed) equals the signer token, compared in constant
// time.
bool carries_signer_key(std::string_view head);

namespace handle_conn {
// The trimmed Origin when it is on the allowed-origin list (exact,
// case-sensitive), else none.
std::optional<std::string_view> pna_allowed_origin(std::string_view head);
}  // namespace handle_conn

}  // namespace ormek_top::serve
