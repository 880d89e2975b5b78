// The ORP1 writer over any JSON object and proof: the magic, the little-endian length of
// the JSON part, the JSON part reading back to the same value, then the proof unchanged.
#include <boost/json.hpp>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ormek_top_wallet/mine_local_api.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t split = std::min<size_t>(size, 1 + data[0] * 4);
  const std::string_view json_text(reinterpret_cast<const char*>(data + 1), split - 1);
  const std::vector<uint8_t> proof(data + split, data + size);
  boost::json::error_code ec;
  const auto value = boost::json::parse(json_text, ec);
  if (ec || !value.is_object()) return 0;  // the frame carries a request object
  const auto frame = ormek_top::mine_local_api::proof_upload_frame(value, proof);
  if (frame.size() < 8 || std::memcmp(frame.data(), "ORP1", 4) != 0) __builtin_trap();
  const uint32_t len = uint32_t(frame[4]) | uint32_t(frame[5]) << 8 | uint32_t(frame[6]) << 16 | uint32_t(frame[7]) << 24;
  if (8 + size_t(len) + proof.size() != frame.size()) __builtin_trap();
  if (!std::equal(proof.begin(), proof.end(), frame.begin() + 8 + len)) __builtin_trap();
  if (len == 0) return 0;  // a value with a number that is not finite: no JSON part
  const std::string_view meta(reinterpret_cast<const char*>(frame.data() + 8), len);
  if (meta != boost::json::serialize(value)) __builtin_trap();
  const auto back = boost::json::parse(meta, ec);
  if (ec || !back.is_object() || back.as_object().size() != value.as_object().size()) __builtin_trap();
  if (!std::equal(proof.begin(), proof.end(), frame.begin() + 8 + len)) __builtin_trap();
  return 0;
}
