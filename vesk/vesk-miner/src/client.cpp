#include "vesk_miner/client.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "vesk_http_client/client.hpp"

#include "vesk_blake3/blake3.hpp"

namespace vesk_miner::client {

namespace {
constexpr std::string_view kHeaderLabel = "vesk-miner/header/v1";
}

vesk_core::Bytes build_header(const Challenge& challenge, std::string_view wallet) {
  uint8_t le[8];
  vesk_core::store_le64(le, challenge.height);
  vesk_blake3::Hasher h;
  h.update(kHeaderLabel).update(vesk_core::ByteSpan(le, 8)).update(challenge.vdf_input).update(wallet);
  const vesk_core::Hash32 d = h.finalize();
  return vesk_core::Bytes(d.begin(), d.end());
}

namespace {

uint64_t full_lane_a_word(vesk_core::ByteSpan header, uint64_t nonce) noexcept {
  uint8_t le[8];
  vesk_core::store_le64(le, nonce);
  vesk_blake3::Hasher h;
  h.update(header).update(vesk_core::ByteSpan(le, 8));
  return vesk_core::load_le64(h.finalize().data());
}

// The rebuilt header equals the submitted bytes, length included.
bool header_matches(const Challenge& challenge, std::string_view wallet, vesk_core::ByteSpan submitted) {
  if (submitted.size() != 32) return false;
  const vesk_core::Bytes rebuilt = build_header(challenge, wallet);
  return std::equal(rebuilt.begin(), rebuilt.end(), submitted.begin());
}

}  // namespace

bool lane_a_word_is_honest(vesk_core::ByteSpan header, uint64_t nonce, uint64_t word) noexcept {
  return full_lane_a_word(header, nonce) == word;
}

bool check_submission_at(const vesk_vdf::ModSquaring& group, const Challenge& challenge, const Submission& submission,
                         uint64_t target, uint64_t vdf_t) {
  const DualLaneBlock& b = submission.block;
  if (submission.height != challenge.height) return false;
  if (!header_matches(challenge, submission.wallet, b.header)) return false;
  if (b.vdf.t != vdf_t) return false;
  const uint64_t word = full_lane_a_word(b.header, b.nonce);
  if (word > target || b.blake4_hash > target) return false;
  if (STRICT_LANE_A() && b.blake4_hash != word) return false;
  const vesk_vdf::BigUint x = group.from_seed(vdf_seed(b.header, b.nonce));
  return vesk_vdf::verify(group, x, b.vdf);
}

// ---- the miner client ----

namespace {

// What the client reads of a challenge answer: the node always writes every field, but an
// older node or a relay may leave out the informational and share fields.
struct ChallengeAnswer {
  uint64_t height = 0;
  std::array<uint8_t, 32> vdf_input{};
  uint64_t blake4_target = 0;
  uint64_t vdf_t = 0;
  double net_hps = 0;
  uint64_t share_target = 0;
  uint64_t share_vdf_t = 0;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<ChallengeAnswer>) {
  using T = ChallengeAnswer;
  using namespace vesk_codec;
  return record<T>("Challenge", field<&T::height, U64>("height"), field<&T::vdf_input, Bytes<32>>("vdf_input"),
                   field<&T::blake4_target, U64>("blake4_target"), field<&T::vdf_t, U64>("vdf_t"),
                   field<&T::net_hps, F64>("net_hps", Presence::OptionalNamed),
                   field<&T::share_target, U64>("share_target", Presence::OptionalNamed),
                   field<&T::share_vdf_t, U64>("share_vdf_t", Presence::OptionalNamed));
}

// `net_hps` may be left out, but when present it must be a number: the node writes a
// non-finite estimate as null, and that is refused.
struct NetHpsProbe {
  std::optional<double> net_hps;
};
constexpr auto vesk_codec_describe(vesk_codec::Tag<NetHpsProbe>) {
  using T = NetHpsProbe;
  using namespace vesk_codec;
  return record<T>("Challenge", field<&T::net_hps, Optional<F64>>("net_hps", Presence::OptionalNamed));
}

constexpr auto describe_submit_result() {
  using T = SubmitResult;
  using namespace vesk_codec;
  return record<T>("SubmitResult", field<&T::accepted, Bool>("accepted"),
                   field<&T::reason, Optional<Text>>("reason", Presence::OptionalNamed),
                   field<&T::share, Bool>("share", Presence::OptionalNamed));
}

}  // namespace

constexpr auto vesk_codec_describe(vesk_codec::Tag<SubmitResult>) { return describe_submit_result(); }

Endpoints Endpoints::standard(std::string base) {
  return Endpoints{std::move(base), std::string(kChallengePath), std::string(kSubmitPath)};
}

vesk_core::Result<Challenge, std::string> decode_challenge(std::string_view body) {
  auto a = vesk_codec::from_json<ChallengeAnswer>(body);
  if (!a.ok()) return vesk_core::Err(a.error().message);
  const ChallengeAnswer& v = a.value();
  if (std::isnan(v.net_hps)) {
    // Only a null reads as NaN: JSON has no other spelling of it.
    auto probe = vesk_codec::from_json<NetHpsProbe>(body);
    if (probe.ok() && !probe.value().net_hps.has_value())
      return vesk_core::Err(std::string("invalid type: null, expected f64"));
    return vesk_core::Err(std::string("net_hps: not a number"));
  }
  Challenge c;
  c.height = v.height;
  c.vdf_input = v.vdf_input;
  c.blake4_target = v.blake4_target;
  c.vdf_t = v.vdf_t;
  c.net_hps = v.net_hps;
  c.share_target = v.share_target;
  c.share_vdf_t = v.share_vdf_t;
  return c;
}

vesk_core::Result<SubmitResult, std::string> decode_submit_result(std::string_view body) {
  auto r = vesk_codec::from_json<SubmitResult>(body);
  if (!r.ok()) return vesk_core::Err(r.error().message);
  return std::move(r).value();
}

std::string encode_submission(const Submission& submission) { return vesk_codec::to_json_string(submission); }

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char ch : value) {
    const bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                      ch == '.' || ch == '_' || ch == '~';
    if (keep) {
      out += char(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

namespace {

// The mining threads are detached and may ask while the process exits: the texts they read
// here are never destroyed.
std::once_flag g_version_once;
std::string& version_text() {  // written once under g_version_once
  static std::string& v = *new std::string;
  return v;
}
std::atomic<bool> g_version_set{false};

}  // namespace

void set_client_version(std::string version) {
  std::call_once(g_version_once, [&] {
    version_text() = std::move(version);
    g_version_set.store(true, std::memory_order_release);
  });
}

std::string client_version() {
  return g_version_set.load(std::memory_order_acquire) ? version_text() : std::string(kDefaultClientVersion);
}

MinerClient::MinerClient(Endpoints endpoints, std::string wallet,
                         std::unique_ptr<vesk_http_client::Client> http) noexcept
    : endpoints_(std::move(endpoints)), wallet_(std::move(wallet)), http_(std::move(http)) {}
MinerClient::MinerClient(MinerClient&&) noexcept = default;
MinerClient& MinerClient::operator=(MinerClient&&) noexcept = default;
MinerClient::~MinerClient() = default;

vesk_core::Result<MinerClient, std::string> MinerClient::create(Endpoints endpoints, std::string wallet) {
  vesk_http_client::ClientOptions o;
  o.timeout = std::chrono::milliseconds(kRequestTimeoutMs);
  o.connect_timeout = std::chrono::milliseconds(kRequestTimeoutMs);
  o.user_agent = std::string(kUserAgent);
  o.max_body = kMaxAnswerBytes;
  // The node is the one the miner's owner named, most often on this machine or its LAN.
  o.allow_private = true;
  auto c = vesk_http_client::Client::create(std::move(o));
  if (!c.ok()) return vesk_core::Err(c.error());
  return MinerClient(std::move(endpoints), std::move(wallet),
                     std::make_unique<vesk_http_client::Client>(std::move(c).value()));
}

std::string MinerClient::challenge_url(double hps, std::string_view kind) const {
  const double rate = hps > 0 ? hps : 0;  // negative and NaN: 0
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", rate);
  std::string url = endpoints_.base + endpoints_.challenge;
  url += "?wallet=" + percent_encode(wallet_);
  url += "&hps=" + percent_encode(buf);
  url += "&v=" + percent_encode(client_version());
  url += "&rig=" + percent_encode(rig_id());
  url += "&kind=" + percent_encode(kind);
  return url;
}

namespace {

std::optional<std::string> error_status(const vesk_http_client::Answer& a) {
  if (a.status >= 400 && a.status <= 599) return "HTTP status " + std::to_string(a.status);
  return std::nullopt;
}

}  // namespace

vesk_core::Result<Challenge, std::string> MinerClient::fetch_challenge(double hps, std::string_view kind) {
  auto a = http_->get(challenge_url(hps, kind));
  if (!a.ok()) return vesk_core::Err(a.error());
  if (auto e = error_status(a.value())) return vesk_core::Err(*e);
  return decode_challenge(a.value().body);
}

vesk_core::Result<SubmitResult, std::string> MinerClient::submit(const Submission& submission) {
  auto a = http_->post(endpoints_.base + endpoints_.submit, encode_submission(submission), "application/json");
  if (!a.ok()) return vesk_core::Err(a.error());
  if (auto e = error_status(a.value())) return vesk_core::Err(*e);
  return decode_submit_result(a.value().body);
}

// ---- rig identity ----

namespace {

// One UTF-8 character at `i` (advanced past it); an invalid byte reads as U+FFFD, one byte.
uint32_t next_char(std::string_view s, size_t& i) noexcept {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t len = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (c > 0xF4) len = 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  uint32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

bool valid_utf8(std::string_view s) noexcept {
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    if (next_char(s, i) == 0xFFFD && !(i - at == 3 && s.substr(at, 3) == "\xEF\xBF\xBD")) return false;
  }
  return true;
}

// The White_Space property of Unicode.
bool is_space(uint32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string trim_dashes(std::string s) {
  const size_t a = s.find_first_not_of('-');
  if (a == std::string::npos) return {};
  const size_t z = s.find_last_not_of('-');
  return s.substr(a, z - a + 1);
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::shared_mutex g_rig_name_mu;
// Read by the detached mining threads, as the rig id below: never destroyed.
std::optional<std::string>& rig_name_slot() {
  static std::optional<std::string>& n = *new std::optional<std::string>;
  return n;
}

}  // namespace

std::optional<std::string> sanitize_rig_id(std::string_view raw) {
  // Characters with their byte ranges, then trimmed of white space at both ends.
  std::vector<std::pair<uint32_t, std::string_view>> chars;
  for (size_t i = 0; i < raw.size();) {
    const size_t at = i;
    const uint32_t cp = next_char(raw, i);
    chars.emplace_back(cp, raw.substr(at, i - at));
  }
  size_t a = 0, z = chars.size();
  while (a < z && is_space(chars[a].first)) ++a;
  while (z > a && is_space(chars[z - 1].first)) --z;
  std::string out;
  for (size_t k = a; k < z && k - a < kMaxRigId; ++k) {
    const uint32_t cp = chars[k].first;
    const bool keep = (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') ||
                      cp == '+' || cp == '-' || cp == '.';
    out += keep ? char(cp) : '-';
  }
  out = trim_dashes(std::move(out));
  if (out.empty()) return std::nullopt;
  return out;
}

std::string automatic_rig_id(const std::optional<std::string>& hostname, const std::optional<std::string>& computername,
                             const std::optional<std::string>& etc_hostname, uint64_t pid) {
  const std::string p = std::to_string(pid);
  std::optional<std::string> host;
  for (const auto* source : {&hostname, &computername, &etc_hostname}) {
    if (*source) host = sanitize_rig_id(**source);
    if (host) break;
  }
  if (host && p.size() + 1 < kMaxRigId) {
    std::string cut = trim_dashes(host->substr(0, kMaxRigId - (p.size() + 1)));
    if (!cut.empty()) return cut + "-" + p;
  }
  return "rig-" + p;
}

namespace {

std::string compute_automatic_rig_id() {
  if (auto e = env_text("ORMEK_RIG_ID")) {
    if (auto s = sanitize_rig_id(*e)) return *s;
  }
  std::optional<std::string> etc;
  std::ifstream f("/etc/hostname");
  if (f) {
    std::ostringstream ss;
    ss << f.rdbuf();
    etc = ss.str().substr(0, 4096);
  }
  return automatic_rig_id(env_text("HOSTNAME"), env_text("COMPUTERNAME"), etc, uint64_t(::getpid()));
}

}  // namespace

std::string rig_id() {
  static const std::string& automatic = *new std::string(compute_automatic_rig_id());
  if (auto e = env_text("ORMEK_RIG_ID")) {
    if (auto s = sanitize_rig_id(*e)) return *s;
  }
  {
    std::shared_lock lock(g_rig_name_mu);
    const auto& named = rig_name_slot();
    if (named) return *named;
  }
  return automatic;
}

std::optional<std::string> set_rig_name(std::optional<std::string_view> name) {
  std::optional<std::string> stored = name ? sanitize_rig_id(*name) : std::nullopt;
  std::unique_lock lock(g_rig_name_mu);
  rig_name_slot() = stored;
  return stored;
}

}  // namespace vesk_miner::client
