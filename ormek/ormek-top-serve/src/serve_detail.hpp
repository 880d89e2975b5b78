// The inside of the loopback web surface: the request reader's rules, the
// router and the answer forms. Pure functions of their arguments (plus the
// process state the routes read), so tests and fuzz targets drive them without
// sockets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ormek_top_serve/local_api.hpp"
#include "ormek_top_serve/serve_proxy.hpp"
#include "ormek_top_wallet/wallet_values.hpp"
#include "vesk_core/bytes.hpp"

namespace ormek_top::serve {

// Request limits: bytes per receive, head without its blank line, body.
inline constexpr size_t kChunk = 16'384;
inline constexpr size_t kMaxHead = 65'536;
inline constexpr uint64_t kMaxBody = 16'777'216;

// What every connection thread is given: a copy of the UI directory and the API
// object.
struct Context {
  std::string ui_dir;
  std::shared_ptr<const local_api::LocalApi> api;
};

struct Request {
  std::string head;  // before the first CR LF CR LF, invalid UTF-8 replaced by U+FFFD
  std::string method;
  std::string path;  // as received, query included
  std::string body;  // exactly Content-Length bytes (bytes kept as received)
  std::string content_type;
  std::string_view path_only() const;  // before the first "?"
};

// Invalid UTF-8 sequences replaced by U+FFFD (one per maximal ill-formed
// subpart).
std::string lossy_utf8(std::string_view bytes);

// An unsigned decimal with one optional leading "+", digits only, fitting 64
// bits.
std::optional<uint64_t> parse_length(std::string_view text);

// The completeness rule of the reader: the bytes so far decide the answer (the
// head and its whole body, a head over the limit, a length over the limit).
bool request_complete(vesk_core::ByteSpan received);

// The request the received bytes make (what came before the client stopped
// sending or the completeness rule fired), or the status of the error answer:
// "431 Request Header Fields Too Large", "413 Payload Too Large", "400 Bad
// Request". `received` is never empty.
std::variant<Request, std::string_view> read_request(std::string_view received);

// The page name of a path without query: "ormek-wallet-dude.html" for "/"; else
// leading
// "/" removed, then every "..", then every "\".
std::string page_name(std::string_view path_only);

// The file `name` inside `ui_dir`, read whole, or none: a name with a ".."
// component, an absolute name, or one whose resolved path lies outside the
// resolved UI directory is never read; nor is anything but a regular file.
std::optional<std::string> read_ui_file(const std::string &ui_dir, std::string_view name);
// The content type of a file read from the UI directory, by its lower-cased
// extension.
std::string_view disk_content_type(std::string_view name);

// {"ok":true,"balance":"{decimal}","notes":N,"spent":N} of the wallet's own
// notes.
std::string balance_body(const shield_setup::ShieldedSnapshot &snapshot);

// The cross-origin lines of a readable answer (local JSON API, node proxy,
// assets other than pages): "Access-Control-Allow-Origin: {origin}" and "Vary:
// Origin" when the request's Origin is on the allowed-origin list, else none,
// so that another site's page cannot read what this computer's node and wallet
// say.
std::string cross_origin_lines(std::string_view head);

// The whole answer for a request, or none when the answer was written on `fd`
// already (the assistant's chat). `fd` is used only by that route.
std::optional<std::string> route(const Request &request, const Context &ctx, int fd);

// The answer forms, byte for byte.
namespace form {
std::string error(std::string_view status);
std::string json(std::string_view status, std::string_view body);
std::string refusal(std::string_view body);
std::string missing_key(std::optional<std::string_view> origin, std::string_view body);
std::string signer(std::string_view status, std::string_view origin, std::string_view body);
std::string preflight_allowed(std::string_view origin);
std::string preflight_refused();
// `cors` is the block of cross-origin lines, each ending in CR LF (may be
// empty): cross_origin_lines of the request.
std::string local_api(std::string_view cors, std::string_view body);
std::string proxy(std::string_view cors, const Proxied &p);
std::string static_page(std::string_view status, std::string_view content_type, std::string_view body,
                        std::string_view cors, bool frame_self);
std::string redirect(std::string_view location);
// {"ok":false,"error":message} without spaces (message JSON-escaped).
std::string error_body(std::string_view message);
}  // namespace form

}  // namespace ormek_top::serve
