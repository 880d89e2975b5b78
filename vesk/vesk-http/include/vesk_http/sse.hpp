// Server-sent-event frames: field lines "name: value", comment lines ": text", each
// ended by a line feed, the frame closed by an empty line.
#pragma once

#include "vesk_http/http.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk_http {

// "event: {event}\n" ["id: {id}\n"] "data: {data}\n\n". Values must not hold line
// breaks; any CR or LF in them is replaced by a space so a frame cannot be split.
std::string sse_frame(std::string_view event, std::optional<std::string_view> id,
                      std::string_view data);
// ": {text}\n\n"
std::string sse_comment(std::string_view text);

// Status 200, "Content-Type" "text/event-stream", "Cache-Control" "no-cache", the
// stream as body. The server adds ": keep-alive" comments after each quiet interval.
Response sse_response(std::shared_ptr<EventStream> stream);

}  // namespace vesk_http
