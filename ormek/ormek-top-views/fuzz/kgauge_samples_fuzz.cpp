// The gauge over any answers: two samples (miners, topology), a certificate and recent
// blocks split at NUL bytes, measured and formatted. Every figure stays finite and in
// its range; the report and the card never fail.
#include <cmath>
#include <cstdint>
#include <string_view>

#include "panels/lenient_json.hpp"
#include "ormek_top_views/kgauge_ui.hpp"

namespace kg = ormek_top::kgauge_ui;
using ormek_top::lenient::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view t(reinterpret_cast<const char*>(data), size);
  std::optional<Json> docs[6];
  for (auto& d : docs) {
    const size_t cut = t.find('\0');
    d = ormek_top::lenient::parse(t.substr(0, cut));
    t = cut == std::string_view::npos ? std::string_view() : t.substr(cut + 1);
  }
  const Json none;
  auto sample = [&](int i) { return kg::counters_of(docs[i] ? *docs[i] : none, docs[i + 1] ? *docs[i + 1] : none); };
  const auto a = sample(0), b = sample(2);
  const auto cert = kg::cert_of(docs[4] ? &*docs[4] : nullptr);
  const auto blocks = kg::blocks_of(docs[5] ? &*docs[5] : nullptr);
  const double elapsed = double(size % 13);
  const auto r = kg::reading_of(a, b, elapsed, cert, blocks, uint64_t(size) * 1000003);
  const double in_unit[] = {r.delta_h, r.h_norm, r.w, r.clock, r.cert_fresh, r.independence, r.channel_sense,
                            r.channels[0].value, r.channels[1].value, r.channels[2].value, r.channels[3].value};
  for (double v : in_unit)
    if (!(v >= 0 && v <= 1.0000001)) __builtin_trap();
  if (!std::isfinite(r.k_fix) || r.k_fix < 0 || r.k_fix > 6.3) __builtin_trap();
  if (!(r.depth >= 0 && r.depth <= 512) || !(r.tau_d >= 0.5 && r.tau_d <= 1)) __builtin_trap();
  if (!std::isfinite(r.churn) || !std::isfinite(r.blk_per_s) || !std::isfinite(r.n_eff)) __builtin_trap();
  (void)kg::report(r);
  (void)kg::card_lines(r);
  return 0;
}
