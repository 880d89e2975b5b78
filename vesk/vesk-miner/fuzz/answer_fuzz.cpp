// libFuzzer target: what the miner reads from a node or relay. The first byte picks the
// reader: a challenge answer, a submit answer, a balance body, or a rig name / query value.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vesk_miner/client.hpp"
#include "vesk_miner/engine.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

void challenge(std::string_view in) {
  auto r = vesk_miner::client::decode_challenge(in);
  if (!r.ok()) {
    if (r.error().empty()) fail("challenge error without text");
    return;
  }
  if (std::isnan(r.value().net_hps)) fail("a NaN rate was accepted");
  // The node's own form of what was read reads back to the same challenge.
  const std::string again = vesk_codec::to_json_string(r.value());
  auto back = vesk_miner::client::decode_challenge(again);
  if (std::isfinite(r.value().net_hps) && (!back.ok() || !(back.value() == r.value())))
    fail("challenge does not read back");
}

void submit_result(std::string_view in) {
  auto r = vesk_miner::client::decode_submit_result(in);
  if (!r.ok() && r.error().empty()) fail("submit error without text");
}

void balance(std::string_view in) {
  auto b = vesk_miner::engine::parse_balance(in);
  if (b && in.find("\"balance\":") == std::string_view::npos) fail("balance without its key");
}

void rig(std::string_view in) {
  auto s = vesk_miner::client::sanitize_rig_id(in);
  if (s) {
    if (s->empty() || s->size() > vesk_miner::client::kMaxRigId) fail("rig id length");
    if (s->front() == '-' || s->back() == '-') fail("rig id not trimmed");
    for (char ch : *s) {
      const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' ||
                      ch == '-' || ch == '.';
      if (!ok) fail("rig id character");
    }
    if (vesk_miner::client::sanitize_rig_id(*s) != s) fail("sanitising is not idempotent");
  }
  // Every byte of the value leaves as itself (unreserved) or as %XX: no query delimiter.
  const std::string enc = vesk_miner::client::percent_encode(in);
  const auto hex = [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'); };
  for (size_t i = 0; i < enc.size(); ++i) {
    const char ch = enc[i];
    if (ch == '%') {
      if (i + 2 >= enc.size() || !hex(enc[i + 1]) || !hex(enc[i + 2])) fail("broken escape");
      i += 2;
    } else if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                 ch == '.' || ch == '_' || ch == '~')) {
      fail("reserved byte left unescaped");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: challenge(in); break;
    case 1: submit_result(in); break;
    case 2: balance(in); break;
    default: rig(in); break;
  }
  return 0;
}
