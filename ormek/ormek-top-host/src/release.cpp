/*
 * Fetches the release manifest, checks its detached ed25519 signature against the pinned key and
 * decodes it into a Release. fetch_latest walks the configured bases in order; for each body it
 * gets, verify_signed_body fetches the signature from the same base, and only then does
 * decode_release see the text. The base that last delivered a correctly signed manifest is
 * remembered in ACTIVE_BASE, which active_base reads back. fetch_signed_text gives other named
 * texts the same check. Failures travel as error strings, written to be shown to the user.
 */
#include "ormek_top_host/release.hpp"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <vector>

#include "ormek_top_base/http.hpp"
#include "ormek_top_base/json_util.hpp"
#include "ormek_top_host/release_settings.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_base/text_util.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_top {

namespace top_core {
// Index into the configured bases, stored by fetch_latest. Relaxed order is enough because the
// number stands alone: no other data is published through it.
std::atomic<std::size_t> ACTIVE_BASE{0};
}  // namespace top_core

namespace {

namespace json = boost::json;
using vesk_core::Err;

// Finds the first key given twice in the manifest object or in one of its targets, the
// two accepted spellings of a field counting as one key. Other objects are not checked
// (a map keeps its last entry, unknown values are skipped whole).
class DuplicateFinder {
 public:
  // The parser requires these four limits of its handler; the largest size_t leaves the sizes
  // unlimited here.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  std::string duplicate;  // canonical name of the first repeated field

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  // One frame is pushed for each open object or array and popped at its end, so the back of the
  // stack is always the container being read.
  bool on_object_begin(json::error_code&) {
    frames_.push_back(Frame{child_kind(), {}, pending_key_, true});
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    frames_.pop_back();
    value_done();
    return true;
  }
  bool on_array_begin(json::error_code&) {
    frames_.push_back(Frame{child_kind_in_array(), {}, {}, false});
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    frames_.pop_back();
    value_done();
    return true;
  }
  // The parser may hand over a long key in pieces; they gather in `key_` until on_key brings the
  // last one.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    key_.append(s.data(), s.size());
    pending_key_ = key_;
    key_.clear();
    // A key occurs only inside an object, so there is always a frame here.
    Frame& f = frames_.back();
    if (f.kind == Kind::release || f.kind == Kind::target) {
      // Both spellings map to one name before the insert, so "size" next to "size_bytes" is
      // reported as a repeated "size_bytes". Only the first repeat found is kept.
      std::string name = pending_key_;
      if (name == "blake3") name = "blake3_hex";
      if (name == "size") name = "size_bytes";
      if (!f.keys.insert(name).second && duplicate.empty()) duplicate = name;
    }
    return true;
  }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return value_done(); }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(int64_t, json::string_view, json::error_code&) { return value_done(); }
  bool on_uint64(uint64_t, json::string_view, json::error_code&) { return value_done(); }
  bool on_double(double, json::string_view, json::error_code&) { return value_done(); }
  bool on_bool(bool, json::error_code&) { return value_done(); }
  bool on_null(json::error_code&) { return value_done(); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  enum class Kind { release, targets, target, other };
  struct Frame {
    Kind kind;
    std::set<std::string> keys;
    std::string key_in_parent;
    bool is_object;
  };
  // What an object opening now is, from where it stands.
  Kind child_kind() const {
    // Depends on `pending_key_` still being the key just read: in {"targets":{"p":{...}}} the
    // outermost object is a release, the next one targets and the innermost a target. An object
    // under any other key of a release is `other`, and its keys go unchecked.
    if (frames_.empty()) return Kind::release;
    const Frame& p = frames_.back();
    if (p.kind == Kind::release && p.is_object && pending_key_ == "targets") return Kind::targets;
    if (p.kind == Kind::release && !p.is_object) return Kind::targets;  // the positional form
    if (p.kind == Kind::targets) return Kind::target;
    return Kind::other;
  }
  Kind child_kind_in_array() const {
    // Arrays are positional records (a release at the top, a target inside targets); their
    // elements are checked as objects only when they are objects themselves.
    if (frames_.empty()) return Kind::release;
    const Frame& p = frames_.back();
    if (p.kind == Kind::targets) return Kind::target;
    return Kind::other;
  }
  bool value_done() { return true; }

  std::vector<Frame> frames_;
  std::string key_;
  std::string pending_key_;
};

// A second pass over the raw text is needed because a parsed JSON object holds each key once, so a
// repeat can no longer be seen in the tree. The text is handed over in one piece, hence the
// `false` for "more to come".
std::string dup_error(std::string_view text) {
  json::basic_parser<DuplicateFinder> p(json::parse_options{});
  json::error_code ec;
  p.write_some(false, text.data(), text.size(), ec);
  if (ec) return {};  // the real parse reports syntax errors
  return p.handler().duplicate;
}

std::string invalid_type(const json::value& v, std::string_view expected) {
  return "invalid type: " + jsonu::type_name(v) + ", expected " + std::string(expected);
}

vesk_core::Result<std::string, std::string> get_string(const json::value& v) {
  if (!v.is_string()) return Err(invalid_type(v, "a string"));
  return std::string(v.get_string());
}

// Boost.JSON stores an integer as int64 when it fits and as uint64 only above that, so both kinds
// must be accepted: 5 arrives as int64. A number written as 5.0 or 1e3 is a double and is refused,
// whole or not.
vesk_core::Result<uint64_t, std::string> get_u64(const json::value& v) {
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64()) {
    if (v.get_int64() >= 0) return static_cast<uint64_t>(v.get_int64());
    return Err("invalid value: integer `" + std::to_string(v.get_int64()) + "`, expected u64");
  }
  return Err(invalid_type(v, "u64"));
}

// Accepts a record in two forms, [url, hash, size] or an object with named fields. Only the url is
// required in either; the others keep their defaults when absent. Unknown keys of an object are
// skipped, but a fourth array element is an error.
vesk_core::Result<Target, std::string> decode_target(const json::value& v) {
  Target t;
  if (const auto* a = v.if_array()) {
    if (a->empty()) return Err(std::string("invalid length 0, expected struct Target with 3 elements"));
    if (a->size() > 3) return Err("invalid length " + std::to_string(a->size()) + ", expected 3 elements in sequence");
    t.url = VESK_TRY(get_string((*a)[0]));
    if (a->size() > 1) t.blake3_hex = VESK_TRY(get_string((*a)[1]));
    if (a->size() > 2) t.size_bytes = VESK_TRY(get_u64((*a)[2]));
    return t;
  }
  const auto* o = v.if_object();
  if (!o) return Err(invalid_type(v, "struct Target"));
  bool have_url = false;
  for (const auto& kv : *o) {
    const std::string_view k = kv.key();
    if (k == "url") {
      t.url = VESK_TRY(get_string(kv.value()));
      have_url = true;
    } else if (k == "blake3_hex" || k == "blake3") {
      t.blake3_hex = VESK_TRY(get_string(kv.value()));
    } else if (k == "size_bytes" || k == "size") {
      t.size_bytes = VESK_TRY(get_u64(kv.value()));
    }
  }
  if (!have_url) return Err(std::string("missing field `url`"));
  return t;
}

// One target that does not decode fails the whole map, even if it belongs to another platform.
vesk_core::Result<std::map<std::string, Target>, std::string> decode_targets(const json::value& v) {
  const auto* o = v.if_object();
  if (!o) return Err(invalid_type(v, "a map"));
  std::map<std::string, Target> out;
  for (const auto& kv : *o) {
    auto t = decode_target(kv.value());
    if (!t.ok()) return Err(std::move(t).error());
    out[std::string(kv.key())] = std::move(t).value();
  }
  return out;
}

// Supplies the "t" value of the request URLs, so that requests made in different seconds differ in
// their address. A clock set before 1970 gives 0 instead of a huge wrapped number.
uint64_t unix_secs() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

// Only `text` is lowered, so `what` must be given in lower case or its capitals never match.
bool mentions(std::string_view text, std::string_view what) {
  std::string a = text::ascii_lower(std::string(text));
  return a.find(what) != std::string::npos;
}

std::string status_text(uint16_t status) { return "HTTP status " + std::to_string(status); }

}  // namespace

// A platform without an entry gives a default Target, not an error, so the caller has to look at
// the fields to tell the two apart.
Target Release::for_self() const {
  auto it = targets.find(build::release_settings().platform);
  if (it == targets.end()) return Target{};
  return it->second;
}

namespace release {

// Reads the manifest in either form, a positional array or an object. No field is required: {}
// decodes to a default Release and ["1.2.0"] to one with just the version set, so a caller that
// needs a field must check it. The signature is not looked at here; fetch_latest checks it before
// calling.
vesk_core::Result<Release, std::string> decode_release(std::string_view text) {
  auto parsed = jsonu::parse(text);
  if (!parsed.value) return Err(parsed.error);
  // Runs after the parse, so a syntax error has been reported by now, and before any field is
  // read, so two spellings of one field cannot overwrite each other in the loop below.
  const std::string dup = dup_error(text);
  if (!dup.empty()) return Err("duplicate field `" + dup + "`");
  const json::value& v = *parsed.value;
  Release r;
  if (const auto* a = v.if_array()) {
    // The order is version, url, hash, size, targets, vesk_rev. A shorter array leaves the later
    // fields at their defaults; a longer one is refused.
    if (a->size() > 6) return Err("invalid length " + std::to_string(a->size()) + ", expected 6 elements in sequence");
    const std::size_t n = a->size();
    if (n > 0) r.version = VESK_TRY(get_string((*a)[0]));
    if (n > 1) r.url = VESK_TRY(get_string((*a)[1]));
    if (n > 2) r.blake3_hex = VESK_TRY(get_string((*a)[2]));
    if (n > 3) r.size_bytes = VESK_TRY(get_u64((*a)[3]));
    if (n > 4) r.targets = VESK_TRY(decode_targets((*a)[4]));
    if (n > 5) r.vesk_rev = VESK_TRY(get_string((*a)[5]));
    return r;
  }
  const auto* o = v.if_object();
  if (!o) return Err(invalid_type(v, "struct Release"));
  for (const auto& kv : *o) {
    const std::string_view k = kv.key();
    if (k == "version") r.version = VESK_TRY(get_string(kv.value()));
    else if (k == "url") r.url = VESK_TRY(get_string(kv.value()));
    else if (k == "blake3_hex" || k == "blake3") r.blake3_hex = VESK_TRY(get_string(kv.value()));
    else if (k == "size_bytes" || k == "size") r.size_bytes = VESK_TRY(get_u64(kv.value()));
    else if (k == "targets") r.targets = VESK_TRY(decode_targets(kv.value()));
    else if (k == "vesk_rev") r.vesk_rev = VESK_TRY(get_string(kv.value()));
  }
  return r;
}

// Gives the reason for refusing, or nothing when the signature holds: a returned value means
// failure. `name` serves the message only.
std::optional<std::string> check_signature(std::string_view name, std::string_view sig_text, std::string_view body) {
  const auto& key_hex = build::release_settings().pinned_key_hex;
  auto key = vesk_core::hex_decode_array<32>(key_hex);
  if (!key.ok() || key_hex.size() != 64) return std::string("pinned release key malformed");
  // White space around the digits is allowed, such as a final newline in the signature file. The
  // 128 digits are the 64 bytes of an ed25519 signature.
  const std::string_view digits = text::trim(sig_text);
  if (digits.size() != 128) return std::string("release-manifest signature malformed (want 128-hex ed25519)");
  auto sig = vesk_core::hex_decode_array<64>(digits);
  if (!sig.ok()) return std::string("release-manifest signature malformed (want 128-hex ed25519)");
  // Covers the exact bytes of `body`, so callers must pass it as received, before any trimming or
  // re-encoding.
  if (!vesk_sqisign::ed25519::verify_strict(key.value(), vesk_core::as_bytes(body), sig.value()))
    return std::string(kSignatureInvalid) + " (" + std::string(name) +
           ") — refusing (possible compromised release server)";
  return std::nullopt;
}

std::string active_base() {
  const auto& bases = build::release_settings().bases;
  // Clamps the stored index to the list: 3 with two bases gives min(3, 1) = 1. The list must hold
  // at least one base, since size() - 1 would wrap on an empty one.
  const std::size_t i = std::min<std::size_t>(top_core::ACTIVE_BASE.load(std::memory_order_relaxed), bases.size() - 1);
  return bases[i];
}

vesk_core::Result<void, std::string> verify_signed_body(const std::string& base, std::string_view name,
                                                        std::string_view body) {
  // Asks the base that served the body, so a body and its signature always come from one place.
  const std::string url = base + "/" + std::string(name) + ".sig2?t=" + std::to_string(unix_secs());
  HttpSession http(std::chrono::seconds(8), "ormek-top/" + build::release_settings().version,
                   build::release_settings().ca_file);
  if (!http.ready()) return Err(std::string("sig client init: could not build the HTTP client"));
  auto a = http.get(url);
  if (!a.ok()) return Err(std::string(name) + ": no signature (" + a.error() + ") — refusing");
  if (a->status >= 400) return Err(std::string(name) + ": no signature (" + status_text(a->status) + ") — refusing");
  // An error page was turned away above by its status, so it is reported as a missing signature
  // and not as a malformed one.
  if (auto e = check_signature(name, a->body, body)) return Err(std::move(*e));
  return {};
}

vesk_core::Result<std::string, std::string> fetch_signed_text(const std::string& base, std::string_view name) {
  HttpSession http(std::chrono::seconds(12), "ormek-top/" + build::release_settings().version,
                   build::release_settings().ca_file);
  if (!http.ready()) return Err(std::string("client init: could not build the HTTP client"));
  auto a = http.get(base + "/" + std::string(name) + "?t=" + std::to_string(unix_secs()));
  if (!a.ok()) return Err(std::string(name) + ": " + a.error());
  if (a->status >= 400) return Err(std::string(name) + ": " + status_text(a->status));
  // The body leaves this function only once its signature has passed; a failure returns the error
  // without any of the text.
  auto v = verify_signed_body(base, name, a->body);
  if (!v.ok()) return Err(std::move(v).error());
  return std::move(a->body);
}

std::string quoted_head(std::string_view body, std::size_t chars) {
  // The first `chars` characters, escaped; a byte that does not start a well-formed UTF-8
  // sequence counts as one character and is shown as \x{..}.
  std::string out = "\"";
  std::size_t i = 0, count = 0;
  // Checks the bounds as well, so a sequence cut off at the end of the body falls back to single
  // bytes instead of being read past the end.
  auto cont = [&](std::size_t k) { return k < body.size() && (static_cast<unsigned char>(body[k]) & 0xC0) == 0x80; };
  while (i < body.size() && count < chars) {
    const auto c = static_cast<unsigned char>(body[i]);
    std::size_t len = 1;
    if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) len = 2;
    else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) len = 3;
    else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) len = 4;
    // Counts characters of the input, not bytes or output: with `chars` at 2, the bytes 61 FF 62
    // give "a\x{ff}" and stop before the b, although the escape alone takes six places.
    ++count;
    if (len > 1) {
      out.append(body.substr(i, len));
      i += len;
      continue;
    }
    ++i;
    char buf[12];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else if (c >= 0x80) {
          std::snprintf(buf, sizeof buf, "\\x{%02x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

// Tries each base up to twice, without a pause, and returns the first manifest that is signed and
// decodes. `last` is overwritten by each failure, so when nothing works the caller sees only the
// latest one, from the last base tried.
vesk_core::Result<Release, std::string> fetch_latest() {
  const auto& settings = build::release_settings();
  HttpSession http(std::chrono::seconds(8), "ormek-top/" + settings.version, settings.ca_file);
  if (!http.ready()) return Err(std::string("client init: could not build the HTTP client"));
  // Taken once, so all attempts of this call ask for the manifest with the same "t" value.
  const std::string secs = std::to_string(unix_secs());
  std::string last = "no release base answered";
  for (std::size_t i = 0; i < settings.bases.size(); ++i) {
    const std::string& base = settings.bases[i];
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto a = http.get(base + "/" + std::string(kManifestName) + "?t=" + secs);
      if (!a.ok()) {
        const std::string& e = a.error();
        // Sorted by the wording of the error, time-outs first: a text such as "connect timed out"
        // contains both words and should read as a slow link.
        if (mentions(e, "timed out") || mentions(e, "timeout")) last = "timed out (>8s) — slow link";
        else if (mentions(e, "connect") || mentions(e, "resolve")) last = "connect failed: " + e;
        else last = "request failed: " + e;
        // Leads to the second attempt, or to the next base when this was the second.
        continue;
      }
      if (a->status >= 400) {
        last = "request failed: " + status_text(a->status);
        continue;
      }
      const std::string& body = a->body;
      // Comes before decode_release, so the JSON decoder works only on bytes the pinned key has
      // signed.
      auto v = verify_signed_body(base, kManifestName, body);
      if (!v.ok()) {
        last = std::move(v).error();
        break;  // a bad or missing signature is not asked again on this base
      }
      // Stored once the signature holds and before decoding, so a base whose signed manifest fails
      // to parse still becomes the active one.
      top_core::ACTIVE_BASE.store(i, std::memory_order_relaxed);
      auto r = decode_release(body);
      if (r.ok()) return std::move(r).value();
      // No break here: a manifest that does not parse is fetched once more, and then the next base
      // is tried. The quoted start of the body shows in the message what was really received.
      last = "parse: " + r.error() + " [" + std::to_string(body.size()) + "B: " + quoted_head(body) + "]";
    }
  }
  return Err(std::move(last));
}

}  // namespace release

namespace channel_msg {

// Makes no comparison itself; the caller must have found the channel older, as the function below
// does.
std::string release_channel_stale_msg(std::string_view channel_version) {
  return "release channel is stale: channel v" + std::string(channel_version) + " < this binary v" +
         build::release_settings().version + " — publish/re-sign ormek-top-latest.json";
}

std::string release_channel_current_msg(std::string_view channel_version) {
  const std::string& own = build::release_settings().version;
  // Warns only when the channel is behind this binary. An equal or a newer channel gets the tick,
  // so a caller that wants to announce a newer version has to compare before calling.
  if (!top_core::version_gt(own, channel_version))
    return "✓ up to date (v" + own + "; channel v" + std::string(channel_version) + ") — checked";
  return "⚠ " + release_channel_stale_msg(channel_version);
}

}  // namespace channel_msg

}  // namespace ormek_top
