// Any bytes as a shielded submission body. The first byte picks the reader:
//   0-3  a JSON body of RegisterRequest, ShieldRequest, ShieldedSendRequest or
//        UnshieldRequest: the differential against Boost.JSON of body_differential.hpp,
//        and a decoded request written back reads back equal;
//   4-5  a proof upload frame (send, unshield): read as the generic reading of its
//        metadata reads it (same request or same refusal); a frame we accept carries
//        the request with an empty proof and the bytes after its metadata, at least one;
//   6    the unshield window's file: what we read, written back, reads back equal;
//   7    a proof text: what decodes, written as lower-case hex, is the text without its
//        "0x" prefixes, lower-cased.
#include <boost/json/src.hpp>

#include <cctype>

#include "body_differential.hpp"
#include "ormek_api/shielded_requests.hpp"
#include "ormek_api/shielded_window.hpp"
#include "vesk_core/hex.hpp"

namespace {

using namespace ormek_api::shielded;

template <class T>
void json_body(const uint8_t* data, size_t size) {
  ormek_api_fuzz::check_decode_json_body<T>(data, size);
  auto r = vesk_codec::from_json_body<T>(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r.ok()) return;
  const auto text = vesk_codec::to_json(*r);
  auto again = vesk_codec::from_json<T>(std::span<const uint8_t>(text));
  if (!again.ok() || !(*again == *r)) ormek_api_fuzz::fail("decoded request does not read back", std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), "");
}

// The reading every frame once took: the metadata as a generic value, rewritten with the
// empty proof, then read as T. The reader must answer exactly as it does.
template <class T>
vesk_core::Result<T, std::string> generic_upload(std::span<const uint8_t> body) {
  auto meta = upload_metadata(body);
  if (!meta.ok()) return vesk_core::Err(std::move(meta).error());
  auto request = vesk_codec::from_json<T>(std::string_view(meta->first));
  if (!request.ok()) return vesk_core::Err(std::string("upload metadata is missing or has malformed fields"));
  return std::move(*request);
}

template <class T>
void upload(const uint8_t* data, size_t size) {
  auto r = split_proof_upload<T>(std::span<const uint8_t>(data, size));
  auto g = generic_upload<T>(std::span<const uint8_t>(data, size));
  if (r.ok() != g.ok() || (r.ok() && !(r->first == *g)) || (!r.ok() && r.error() != g.error()))
    ormek_api_fuzz::fail("upload read otherwise than the generic way", std::string_view(reinterpret_cast<const char*>(data), size), "");
  if (!r.ok()) return;
  const uint32_t len = uint32_t(data[4]) | uint32_t(data[5]) << 8 | uint32_t(data[6]) << 16 | uint32_t(data[7]) << 24;
  const auto& proof = r->second;
  if (!r->first.proof.empty() || proof.empty() || proof.size() != size - 8 - len ||
      !std::equal(proof.begin(), proof.end(), data + 8 + len))
    ormek_api_fuzz::fail("accepted upload split wrongly", std::string_view(reinterpret_cast<const char*>(data), size), "");
}

void window_file(std::string_view text) {
  auto r = read_window_file(text);
  if (!r.ok()) return;
  const std::string back = window_file_text(*r);
  auto again = read_window_file(back);
  bool same = again.ok() && again->size() == r->size();
  for (size_t i = 0; same && i < r->size(); ++i)
    same = (*again)[i].time == (*r)[i].time && (*again)[i].amount == (*r)[i].amount;
  if (!same) ormek_api_fuzz::fail("window file does not read back", text, back);
}

void proof_text(std::string_view text) {
  auto r = proof_from_hex(text);
  if (!r) return;
  while (text.starts_with("0x")) text.remove_prefix(2);
  std::string lower(text);
  for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (vesk_core::hex_encode(*r) != lower) ormek_api_fuzz::fail("proof text decoded wrongly", text, "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 8;
  ++data;
  --size;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  switch (mode) {
    case 0: json_body<RegisterRequest>(data, size); break;
    case 1: json_body<ShieldRequest>(data, size); break;
    case 2: json_body<ShieldedSendRequest>(data, size); break;
    case 3: json_body<UnshieldRequest>(data, size); break;
    case 4: upload<ShieldedSendRequest>(data, size); break;
    case 5: upload<UnshieldRequest>(data, size); break;
    case 6: window_file(text); break;
    default: proof_text(text); break;
  }
  return 0;
}
