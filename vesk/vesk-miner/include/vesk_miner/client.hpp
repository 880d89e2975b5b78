// The miner's side of the wire: the challenge a node hands out, the submission a miner
// sends back, the mining header that binds the two to a wallet, and the dual-lane check
// a node runs on a submission. Pure functions; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_codec/codec.hpp"
#include "vesk_core/result.hpp"
#include "vesk_miner/miner.hpp"

namespace vesk_http_client {
class Client;
}

namespace vesk_miner::client {

// One mining task. Members in this order on the wire; u64 members are exact decimal
// numbers (targets pass 2^53), `vdf_input` an array of 32 byte values.
struct Challenge {
  uint64_t height = 0;
  std::array<uint8_t, 32> vdf_input{};
  uint64_t blake4_target = 0;  // a lane-A word at or below it is a block solution
  uint64_t vdf_t = 0;          // squarings of a block solution's VDF
  double net_hps = 0;          // the node's network rate estimate (informational)
  uint64_t share_target = 0;   // 0: the node takes no shares
  uint64_t share_vdf_t = 0;    // squarings of a share's VDF
  bool operator==(const Challenge&) const = default;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<Challenge>) {
  using T = Challenge;
  using namespace vesk_codec;
  return record<T>("Challenge", field<&T::height, U64>("height"),
                   field<&T::vdf_input, Bytes<32>>("vdf_input"), field<&T::blake4_target, U64>("blake4_target"),
                   field<&T::vdf_t, U64>("vdf_t"), field<&T::net_hps, F64>("net_hps"),
                   field<&T::share_target, U64>("share_target"), field<&T::share_vdf_t, U64>("share_vdf_t"));
}

// A solution submitted for one wallet: the challenge height, the wallet text exactly as
// it went into the header, and the solution.
struct Submission {
  uint64_t height = 0;
  std::string wallet;
  DualLaneBlock block;
  bool operator==(const Submission&) const = default;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<Submission>) {
  using T = Submission;
  using namespace vesk_codec;
  return record<T>("Submission", field<&T::height, U64>("height"), field<&T::wallet, Text>("wallet"),
                   field<&T::block, Nested>("block"));
}

// BLAKE3("vesk-miner/header/v1" | height u64 LE | vdf_input | wallet text bytes). The
// wallet text is taken as given (no case folding): only the canonical lower-case form is
// credited by a node, and any other spelling gives another header.
vesk_core::Bytes build_header(const Challenge& challenge, std::string_view wallet);

// The first 8 bytes, little-endian, of BLAKE3(header | nonce LE) equal `word`. The full
// hasher, so a header of any length is judged as the solution builder computed it.
bool lane_a_word_is_honest(vesk_core::ByteSpan header, uint64_t nonce, uint64_t word) noexcept;

// The dual-lane check of `submission` against one target and one delay: the height is
// the challenge's, the header is the one rebuilt from the challenge and the wallet text
// (length included), the proof's t is `vdf_t`, the recomputed and the claimed lane-A
// words both meet `target` (and are equal under STRICT_LANE_A), and the proof verifies
// (vesk_vdf::verify: y and pi canonical, in range) for the element of the solution's
// seed. False on any failed step; never throws.
bool check_submission_at(const vesk_vdf::ModSquaring& group, const Challenge& challenge, const Submission& submission,
                         uint64_t target, uint64_t vdf_t);

// ---- the miner client: the miner's side of the node's two mining endpoints ----

inline constexpr std::string_view kUserAgent = "vesk-miner/0.2.1";  // fixed, whatever the version
inline constexpr std::string_view kDefaultClientVersion = "0.2.1";
inline constexpr std::string_view kChallengePath = "/api/v1/mining/challenge";
inline constexpr std::string_view kSubmitPath = "/api/v1/mining/submit";
inline constexpr size_t kMaxRigId = 24;
inline constexpr long kRequestTimeoutMs = 10'000;
inline constexpr size_t kMaxAnswerBytes = 1 << 20;  // a longer answer is an error

struct Endpoints {
  std::string base;  // as given: scheme, host and port, appended to directly
  std::string challenge;
  std::string submit;
  static Endpoints standard(std::string base);
};

// The submit answer. `reason` is none when missing or null; `share` false when missing.
struct SubmitResult {
  bool accepted = false;
  std::optional<std::string> reason;
  bool share = false;
  bool operator==(const SubmitResult&) const = default;
};

// Answer readers, as the client applies them to a body: the parser's text on failure
// ("missing field `vdf_t`", "duplicate field `height`", ...). In a challenge only height,
// vdf_input, blake4_target and vdf_t are required; net_hps must be a number when present.
vesk_core::Result<Challenge, std::string> decode_challenge(std::string_view body);
vesk_core::Result<SubmitResult, std::string> decode_submit_result(std::string_view body);
// The compact JSON body of a submission.
std::string encode_submission(const Submission& submission);

// Blocking, one request per call, 10 s each, no retries. Used by the one thread that
// built it. Errors are the HTTP client's or the parser's text, or "HTTP status N" for an
// answer from 400 to 599 (its body not read).
class MinerClient {
 public:
  static vesk_core::Result<MinerClient, std::string> create(Endpoints endpoints, std::string wallet);
  MinerClient(MinerClient&&) noexcept;
  MinerClient& operator=(MinerClient&&) noexcept;
  ~MinerClient();

  vesk_core::Result<Challenge, std::string> fetch_challenge(double hps, std::string_view kind);
  vesk_core::Result<SubmitResult, std::string> submit(const Submission& submission);

  // base + challenge path + "?wallet=..&hps=..&v=..&rig=..&kind=..", every value
  // percent-encoded (only A-Z a-z 0-9 - . _ ~ stay); hps with no decimals, 0 unless > 0.
  std::string challenge_url(double hps, std::string_view kind) const;
  const Endpoints& endpoints() const noexcept { return endpoints_; }

 private:
  MinerClient(Endpoints endpoints, std::string wallet, std::unique_ptr<vesk_http_client::Client> http) noexcept;
  Endpoints endpoints_;
  std::string wallet_;
  std::unique_ptr<vesk_http_client::Client> http_;
};

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ (space as %20, "+" as %2B).
std::string percent_encode(std::string_view value);

// The version sent as `v`: set at most once (later calls change nothing); "0.2.1" until set.
void set_client_version(std::string version);
std::string client_version();

// Trims Unicode white space, keeps at most 24 characters, maps each that is not an ASCII
// letter, digit, "+", "-" or "." to "-", trims "-"; none when nothing is left.
std::optional<std::string> sanitize_rig_id(std::string_view raw);

// The rig id: ORMEK_RIG_ID (read each call) when it sanitises to a value, else the saved
// name, else the automatic id (computed once, at the first call).
std::string rig_id();
// Saves the miner name (sanitised; none or nothing left: automatic) and returns it as stored.
std::optional<std::string> set_rig_name(std::optional<std::string_view> name);

// The automatic id from its sources: the first of HOSTNAME, COMPUTERNAME and the contents
// of /etc/hostname that sanitises to a value, cut so that host + "-" + pid fits 24
// characters; "rig-" + pid without a usable host.
std::string automatic_rig_id(const std::optional<std::string>& hostname, const std::optional<std::string>& computername,
                             const std::optional<std::string>& etc_hostname, uint64_t pid);

}  // namespace vesk_miner::client
