// The proof upload frame's reader and the proof text of the JSON routes.
#include "ormek_api/shielded_requests.hpp"
#include "vesk_codec/json_value.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_api::shielded {

// Strips repeated prefixes, not just one, so "0x0xab" and "ab" both decode to the single byte ab.
// Text the hex decoder refuses comes back as an empty optional, which the JSON handlers answer
// with a refusal.
std::optional<std::vector<uint8_t>> proof_from_hex(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  auto bytes = vesk_core::hex_decode(text);
  if (!bytes.ok()) return std::nullopt;
  return std::move(*bytes);
}

// Parses the metadata and writes it out again with an empty proof member added, returning that
// JSON text and the offset in the body where the raw proof bytes begin.
vesk_core::Result<std::pair<std::string, size_t>, std::string> upload_metadata(std::span<const uint8_t> body) {
  using vesk_codec::JsonValue;
  if (body.size() < kUploadHeaderBytes || !std::equal(kUploadMagic.begin(), kUploadMagic.end(), body.begin()))
    return vesk_core::Err(std::string("binary upload must start with ORP1 and a 4-byte metadata length"));
  // Little-endian, so the bytes 2C 01 00 00 mean 300. Each byte is widened to 64 bits before its
  // shift, which keeps the top byte out of a sign bit.
  const uint64_t len = uint64_t(body[4]) | uint64_t(body[5]) << 8 | uint64_t(body[6]) << 16 | uint64_t(body[7]) << 24;
  // Cannot wrap below zero, because the size check above has already passed.
  const uint64_t rest = body.size() - kUploadHeaderBytes;
  if (len > rest) return vesk_core::Err(std::string("metadata length runs past the end of the upload"));
  if (len == rest) return vesk_core::Err(std::string("binary upload carries no proof bytes"));
  const std::string_view text(reinterpret_cast<const char*>(body.data() + kUploadHeaderBytes), size_t(len));
  auto doc = vesk_codec::from_json<JsonValue, vesk_codec::GenericJson>(text);
  if (!doc.ok() || doc->kind != JsonValue::Kind::Object)
    return vesk_core::Err(std::string("upload metadata must be a JSON object"));
  if (doc->members.contains("proof"))
    return vesk_core::Err(std::string("metadata must not carry a proof; the proof is the bytes after it"));
  doc->members.emplace("proof", JsonValue::string(""));
  const auto json = vesk_codec::to_json<vesk_codec::GenericJson>(*doc);
  return std::make_pair(std::string(json.begin(), json.end()), size_t(kUploadHeaderBytes + len));
}

// Gives the same kind of result without parsing: it looks only at the ends of the metadata and
// splices before the closing brace, so {"fee":1} becomes {"fee":1,"proof":""}. Whatever it cannot
// splice yields an empty optional instead of an error text.
std::optional<std::pair<std::string, size_t>> upload_metadata_spliced(std::span<const uint8_t> body) {
  if (body.size() < kUploadHeaderBytes || !std::equal(kUploadMagic.begin(), kUploadMagic.end(), body.begin()))
    return std::nullopt;
  const uint64_t len = uint64_t(body[4]) | uint64_t(body[5]) << 8 | uint64_t(body[6]) << 16 | uint64_t(body[7]) << 24;
  if (len >= body.size() - kUploadHeaderBytes) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(body.data() + kUploadHeaderBytes), size_t(len));
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  if (text.empty() || text.back() != '}') return std::nullopt;
  text.remove_suffix(1);
  std::string_view inner = text;
  while (!inner.empty() && ws(inner.back())) inner.remove_suffix(1);
  // With its brace cut, {} leaves just {, and splicing there would give {,"proof":""}; a trailing
  // comma would end up doubled.
  if (inner.empty() || inner.back() == '{' || inner.back() == ',') return std::nullopt;  // the generic way words it
  constexpr std::string_view kProof = ",\"proof\":\"\"}";
  std::string out;
  out.reserve(text.size() + kProof.size());
  out.append(text).append(kProof);
  return std::make_pair(std::move(out), size_t(kUploadHeaderBytes + len));
}

}  // namespace ormek_api::shielded
