// The commitment (settledness) multiplier: how deep the window's blocks are against the
// reorganisation bound D_reorg, and Lambda, the share of the commitment time constant
// the measured depth covers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vesk_kgauge/observables.hpp"

namespace vesk_kgauge {

// The depth the commitment is measured from.
struct CommitmentBasis {
  enum class Kind : uint8_t { WindowBase, ReferenceDepth, ChainTip };
  Kind kind = Kind::WindowBase;
  uint64_t arg = 0;  // the depth of ReferenceDepth
  bool operator==(const CommitmentBasis&) const = default;
};
std::string_view to_text(CommitmentBasis::Kind k);  // "window_base", "reference_depth", "chain_tip"

struct Commitment {
  std::optional<double> f_irrev;
  CommitmentBasis basis;
  std::string f_irrev_note;
  uint64_t d_commit = 0;
  double lambda = 0, lambda_clamped = 0, commitment_multiplier = 0, lambda_ceiling = 0;
  uint64_t reorg_depth_bound = 0;
  uint64_t window_blocks = 0;
  Provenance provenance = Provenance::Protocol;
};

inline constexpr std::string_view kNoWindowNote = "no block window supplied";
inline constexpr std::string_view kShortWindowNote =
    "window is shorter than D_reorg — f_irrev would be 0 by construction, not by measurement";
inline constexpr std::string_view kIrrevNote = "fraction of window blocks deeper than D_reorg";

namespace commitment {

// ceil(kappa × ceil(log2(1 / epsilon))) blocks, 0 unless kappa is finite and > 0 and
// 0 < epsilon < 1; saturates at the u64 range. 360 with the node's configuration.
uint64_t reorg_depth_bound(double kappa, double reorg_epsilon);
// The lower clamp of Lambda: lambda_floor held to [1e-9, 1].
double lambda_floor(const KGaugeConfig& config);

Commitment compute(const Observables& obs, const KGaugeConfig& config, const CommitmentBasis& basis);

}  // namespace commitment
}  // namespace vesk_kgauge
