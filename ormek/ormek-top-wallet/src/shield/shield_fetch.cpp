// The scanner's fetcher: one GET over the shared blocking client, asking for Zstandard and
// decoding a coded answer under the 256 MiB cap.
#include "ormek_top_wallet/shield_scan.hpp"
#include "vesk_http_client/client.hpp"
#include "vesk_http_client/inflate.hpp"

namespace ormek_top::shield_scan {

namespace {

// Exactly "zstd" in any letter case: a list of codings is not decoded.
bool is_zstd(std::string_view coding) {
  if (coding.size() != 4) return false;
  static constexpr std::string_view kZstd = "zstd";
  for (size_t i = 0; i < 4; ++i) {
    char c = coding[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != kZstd[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> inflate(std::span<const uint8_t> bytes) {
  auto out = vesk_http_client::inflate_zstd(bytes, kMaxBodyBytes);
  if (!out.ok()) return std::nullopt;
  return std::move(*out);
}

Fetcher http_getter(vesk_http_client::Client& client) {
  return [&client](const std::string& url) -> std::optional<Fetched> {
    auto answer = client.get(url, {{"accept-encoding", "zstd"}});
    if (!answer.ok()) return std::nullopt;
    Fetched f;
    f.status = answer->status;
    f.wire_size = answer->body.size();
    const auto* raw = reinterpret_cast<const uint8_t*>(answer->body.data());
    if (is_zstd(answer->content_encoding)) {
      auto decoded = inflate(std::span<const uint8_t>(raw, answer->body.size()));
      if (!decoded) return std::nullopt;
      f.body = std::move(*decoded);
    } else {
      f.body.assign(raw, raw + answer->body.size());
    }
    return f;
  };
}

}  // namespace ormek_top::shield_scan
