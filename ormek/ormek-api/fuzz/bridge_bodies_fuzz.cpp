// Any bytes as a native-bridge input. The first byte picks the reader:
//   0-4  a JSON body of the prepare, lock, unlock, pause or rotate route: the differential
//        against Boost.JSON of body_differential.hpp, and a decoded request written back
//        reads back equal;
//   5    a lock-feed record: one we read, written back, reads back equal;
//   6    a burns-record line: the same;
//   7    a burn identifier: normalising is idempotent, and two texts that normalise alike
//        give one key per part.
#include <boost/json/src.hpp>

#include "../src/bridge/bridge_files.hpp"
#include "body_differential.hpp"
#include "ormek_api/bridge.hpp"

namespace {

using namespace ormek_api::bridge;

// The amounts are 128-bit numbers read as serde_json reads them: the digits only, so a
// fraction or an exponent after them ("2.8", "1e3") is refused where the digits end, as
// text that does not continue the object ("expected `,` or `}`"), which the generic
// differential would call valid JSON. Those bodies are checked for the refusal's form
// only.
bool u128_number_cut(std::string_view body, std::string_view text) {
  if (text.find("invalid number") != text.npos) return true;
  if (text.find("expected `,` or `}`") == text.npos && text.find("expected `,` or `]`") == text.npos) return false;
  for (size_t i = 0; i + 1 < body.size(); ++i)
    if (body[i] >= '0' && body[i] <= '9' && (body[i + 1] == '.' || body[i + 1] == 'e' || body[i + 1] == 'E'))
      return true;
  return false;
}

template <class T>
void json_body(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  static const vesk_http::HeaderList kJson = {{"Content-Type", "application/json"}};
  auto first = vesk_http::decode_json_body<T>(kJson, body);
  if (!first.ok() && first.error().status == 400 && u128_number_cut(body, first.error().text)) {
    if (!first.error().text.starts_with(vesk_http::kParsePrefix) || !ormek_api_fuzz::ends_with_position(first.error().text))
      ormek_api_fuzz::fail("400 without its prefix or position", body, first.error().text);
    return;
  }
  ormek_api_fuzz::check_decode_json_body<T>(data, size);
  auto r = vesk_codec::from_json_body<T>(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!r.ok()) return;
  const auto text = vesk_codec::to_json(*r);
  auto again = vesk_codec::from_json<T>(std::span<const uint8_t>(text));
  if (!again.ok() || !(*again == *r))
    ormek_api_fuzz::fail("decoded request does not read back",
                         std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), "");
}

void feed_line(std::string_view text) {
  auto r = files::parse_feed_line(text);
  if (!r.ok()) return;
  const std::string back = files::feed_line_text(*r);
  auto again = files::parse_feed_line(back);
  if (!again.ok() || !(*again == *r)) ormek_api_fuzz::fail("feed record does not read back", text, back);
}

void burn_line(std::string_view text) {
  auto r = files::parse_burn_line(text);
  if (!r.ok()) return;
  const std::string back = files::burn_line_text(*r);
  auto again = files::parse_burn_line(back);
  if (!again.ok() || !(*again == *r)) ormek_api_fuzz::fail("burns record does not read back", text, back);
}

void burn_text(std::string_view text) {
  const std::string n = normalize_burn(text);
  if (normalize_burn(n) != n) ormek_api_fuzz::fail("burn normalisation is not idempotent", text, n);
  if (burn_part_key(n, 0) == burn_part_key(n, 1)) ormek_api_fuzz::fail("parts share a key", text, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 8;
  ++data;
  --size;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  switch (mode) {
    case 0: json_body<BridgePrepareRequest>(data, size); break;
    case 1: json_body<BridgeLockRequest>(data, size); break;
    case 2: json_body<BridgeUnlockRequest>(data, size); break;
    case 3: json_body<BridgePauseRequest>(data, size); break;
    case 4: json_body<BridgeRotateRelayerRequest>(data, size); break;
    case 5: feed_line(text); break;
    case 6: burn_line(text); break;
    default: burn_text(text); break;
  }
  return 0;
}
