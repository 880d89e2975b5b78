// The network gauge: how far the nodes' views are apart (K_fix = 2π·√(ΔH_c·τ_d·w_S)) and
// whether a disagreement could be seen at all (W), measured from a node's public API
// alone: two samples of its mining counters and topology some seconds apart, its latest
// finality certificate and its recent blocks. A thread ("kgauge") measures the watched
// node about every 96 s for the Node tab's card; `ormek-top kgauge URL` measures once.
// Threads: the gauge thread alone writes `cell()`'s record; the frame try-locks it.
// Also the module of `api_base_of`, the one reduction of a node URL to its API base.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_top_term/widgets.hpp"

namespace vesk_codec {
struct JsonValue;
}
namespace ormek_top::app {
class App;
}

namespace ormek_top::kgauge_ui {

// Scheme, host and port of a node URL without a trailing "/": trailing slashes dropped,
// then at most one of "/api/v1/status", "/v1/status", "/api/v1", "/v1", "/status" (the
// first that ends the text), then trailing slashes again. Possibly empty; never fails.
std::string api_base_of(std::string_view url);

struct Counters {
  uint64_t height = 0;
  uint64_t shares_accepted = 0;
  std::map<std::string, uint64_t> rejects;
  uint64_t peer_count = 0;
  std::vector<uint64_t> peer_heights;
  std::optional<uint64_t> local_height;
  std::vector<bool> peer_roots;
};

struct BlockFact {
  std::string producer;
  uint64_t height = 0;
  bool merged = false;
  bool red = false;
};

struct Channel {
  bool present = false;
  double value = 0;
  std::string detail;
  const char* name = "";
  double weight = 0;
};

struct KReading {
  std::array<Channel, 4> channels;  // tip, state, fin, conf
  double k_fix = 0;
  const char* regime = "unknown";
  const char* regime_k = "unknown";
  double delta_h = 0, unmeasured = 0, depth = 0, tau_d = 0, w_s = 0, h_norm = 0, n_eff = 0;
  uint64_t producers = 0, window = 0;
  double w = 0;
  const char* weakest = "clock";
  double clock = 0;
  bool cert_known = false;
  double cert_fresh = 0, independence = 0, channel_sense = 0;
  uint64_t signers = 0, committee = 0;
  std::string gate = "absent";
  bool bft = false, cert_present = false;
  uint64_t cert_behind = 0;
  std::string caveat;
  uint64_t differ = 0, views = 0, near = 0, syncing = 0;
  uint64_t rej_noise = 0, rej_semantic = 0, rej_other = 0;
  double churn = 0;
  uint64_t peers = 0;
  double blk_per_s = 0;
  uint64_t tip = 0;
};

struct Gauge {
  std::optional<KReading> reading;
  bool measuring = false;
};

// The record the card reads (created on first use, never destroyed).
std::mutex& cell();
Gauge& gauge_for_tests();

void spawn(const std::string& api_base);
// Asks the refresher to stop and joins it (at most about one request time-out); no
// refresher starts after it. `request_stop` only asks.
void stop();
void request_stop();

// One GET of `base` + `path` with the gauge's client (4 s, at most 4 MiB), parsed.
std::optional<vesk_codec::JsonValue> fetch(const std::string& base, const std::string& path);
// A sample from its two answers.
Counters counters_of(const vesk_codec::JsonValue& miners, const vesk_codec::JsonValue& topology);
std::optional<Counters> counters(const std::string& base);
std::vector<BlockFact> blocks_of(const vesk_codec::JsonValue* recent);

// The certificate facts the gauge reads.
struct CertFacts {
  uint64_t height = 0;
  uint64_t certified_at_ms = 0;
  uint64_t committee = 0;
  bool bft = false;
  std::string gate = "unknown";
  uint64_t signers = 0;
};
std::optional<CertFacts> cert_of(const vesk_codec::JsonValue* answer);

// The reading of two samples `elapsed_s` apart, a certificate, the recent blocks, at
// wall-clock `now_ms`.
KReading reading_of(const Counters& a, const Counters& b, double elapsed_s, const std::optional<CertFacts>& cert,
                    const std::vector<BlockFact>& blocks, uint64_t now_ms);
std::optional<KReading> measure(const std::string& base, std::chrono::milliseconds gap);

// The card's seven lines, and the card (from `cell()`, try-locked; the App is not read).
std::vector<ormek_top_term::Line> card_lines(const KReading& r);
ormek_top_term::Paragraph card_of(const Gauge& g);
ormek_top_term::Paragraph render_kgauge_card(const app::App& app);

// The plain report of the `kgauge` verb, outside texts filtered.
std::string report(const KReading& r);
// The `kgauge` verb: `args` after the verb; the first is the node URL (default: the
// dashboard's `--api` default). Exits 1 when the node does not answer.
void run_cli(const std::vector<std::string>& args);

}  // namespace ormek_top::kgauge_ui
