// The response compression layer: between the cross-origin rule (outside) and the
// handler time-out (inside). A coding is chosen from the request's Accept-Encoding, and
// an answer whose body is worth compressing is sent in it, with "Content-Encoding",
// "Vary: accept-encoding" and the compressed length.
//
// Pure functions, safe from any thread.
#pragma once

#include "vesk_http/http.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vesk_http::detail {

enum class Coding { identity, deflate, gzip, br, zstd };

// The coding's name in Content-Encoding ("identity" for none).
std::string_view coding_name(Coding c) noexcept;

// The coding for an Accept-Encoding value (several header lines joined with ","), or
// identity when the request carries none. Entries are "coding[;q=v]" with optional
// whitespace, names compared without case ("x-gzip" is gzip); an entry with a malformed
// q-value is dropped and unknown codings are ignored. "*" stands for every coding not
// named; q=0 refuses a coding. The highest q wins; on a tie the server's order is
// zstd, br, gzip, deflate. Identity is chosen only when nothing is acceptable or when
// the client names identity with a higher q than every acceptable coding.
Coding choose_coding(std::string_view accept_encoding);
// choose_coding over every Accept-Encoding line of the request.
Coding choose_coding(const Request& request);

// The body in the coding (deflate is the zlib format, gzip the gzip format), or nullopt
// when the codec failed. Identity returns the body as it is.
std::optional<std::string> encode(Coding c, std::string_view body);

// Bodies below this many bytes are sent as they are.
inline constexpr std::size_t kMinCompressSize = 32;

// Applies the layer to a finished answer: event streams, answers that already carry a
// Content-Encoding, bodies under 32 bytes, gRPC ("application/grpc*"), images other
// than SVG and "text/event-stream" pass untouched; any other answer gains
// "Vary: accept-encoding" and, for a coding other than identity, its body compressed.
void compress_response(Response& response, Coding coding);

}  // namespace vesk_http::detail
