// Any bytes as the body of the stablecoin bridge's four POST routes (the first byte picks
// lock, unlock, pause or rotate_relayer): no crash, memory within the buffer cap, and the
// differential against Boost.JSON, where a body Boost.JSON reads but we refuse as not JSON
// must hold an amount that is not a bare whole number (quoted, negative, with a fraction
// or an exponent: Boost.JSON reads those as other values; the amount reader stops there). A body that decodes
// goes through a bridge on disk: every refusal has a text and nothing is recorded without
// a valid signature.
#include <stdlib.h>

#include <boost/json/src.hpp>

#include <cstdlib>
#include <filesystem>

#include "body_differential.hpp"
#include "ormek_api/usds_bridge.hpp"

namespace ub = ormek_api::usds_bridge;
namespace lf = ormek_api::lock_feed;

namespace {

std::string& scratch() {
  static std::string dir;
  return dir;
}

ub::UsdsBridgeBridge& bridge() {
  static std::shared_ptr<ub::UsdsBridgeBridge> b = [] {
    std::string t = (std::filesystem::temp_directory_path() / "ormek-usds-fuzz-XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    scratch() = t;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch(), ec);
    });
    ub::UsdsBridgeSettings s;
    s.admin.emplace().fill(0x11);
    s.relayer.emplace().fill(0x22);
    auto r = ub::UsdsBridgeBridge::open(t, s, [] { return ub::UsdsBridgeBridge::Clock::now(); }, stderr);
    if (!r.ok()) std::abort();
    return *r;
  }();
  return *b;
}

// Every value Boost.JSON's grammar finds at the amount's place: each top-level "amount"
// member (a body may name it twice; our reader meets the first, Boost.JSON's object keeps
// the last) or the array form's element `index`. Each is plain when it is a whole number
// of 64 bits at most, not negative.
class AmountValues {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);
  explicit AmountValues(size_t index) : index_(index) {}
  bool not_plain = false;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) { return open(false); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_array_begin(boost::system::error_code&) { return open(true); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return close(); }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    key_.append(s.data(), s.size());
    at_amount_ = depth_ == 1 && !top_is_array_ && key_ == "amount";
    key_.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view, std::size_t, boost::system::error_code&) { return true; }
  bool on_string(boost::json::string_view, std::size_t, boost::system::error_code&) { return value(false); }
  bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t v, boost::json::string_view, boost::system::error_code&) { return value(v >= 0); }
  bool on_uint64(uint64_t, boost::json::string_view, boost::system::error_code&) { return value(true); }
  bool on_double(double, boost::json::string_view, boost::system::error_code&) { return value(false); }
  bool on_bool(bool, boost::system::error_code&) { return value(false); }
  bool on_null(boost::system::error_code&) { return value(false); }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  // A value at the top level's amount place, or a container opening there.
  bool at_place() const {
    return depth_ == 1 && (top_is_array_ ? index_ != 0 && element_ == index_ : at_amount_);
  }
  bool value(bool plain) {
    if (at_place() && !plain) not_plain = true;
    if (depth_ == 1) ++element_;
    return true;
  }
  bool open(bool array) {
    if (depth_ == 1) (void)value(false);
    if (depth_ == 0) top_is_array_ = array;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  size_t index_, element_ = 0, depth_ = 0;
  bool top_is_array_ = false, at_amount_ = false;
  std::string key_;
};

// Whether Boost.JSON's grammar puts anything but a plain whole number at the body's amount
// (any of its "amount" members, or the array form's element), or a whole number beyond 64
// bits there (read as a double).
bool amount_not_plain(std::string_view body, size_t amount_index) {
  boost::json::basic_parser<AmountValues> p(ormek_api_fuzz::boost_options(true), amount_index);
  boost::system::error_code ec;
  p.write_some(false, body.data(), body.size(), ec);
  return !ec && p.handler().not_plain;
}

// `amount_index`: the amount's position in the array form, 0 when the body has none.
template <class T>
std::optional<T> decode(std::string_view body, size_t amount_index) {
  static const vesk_http::HeaderList kJson = {{"Content-Type", "application/json"}};
  auto r = vesk_http::decode_json_body<T>(kJson, body);
  if (r.ok()) {
    if (!ormek_api_fuzz::boost_first_value(body, true)) ormek_api_fuzz::fail("decoded, but Boost.JSON refuses it", body, "");
    return std::move(*r);
  }
  const std::string_view t = r.error().text;
  if (r.error().status == 422) {
    if (!t.starts_with(vesk_http::kDeserializePrefix)) ormek_api_fuzz::fail("422 without its prefix", body, t);
  } else if (r.error().status == 400) {
    if (!t.starts_with(vesk_http::kParsePrefix)) ormek_api_fuzz::fail("400 without its prefix", body, t);
    const bool amount = amount_index != 0 && amount_not_plain(body, amount_index);
    if (!amount && !ormek_api_fuzz::is_not_grammar(t) && ormek_api_fuzz::boost_whole(body))
      ormek_api_fuzz::fail("refused as not JSON, but Boost.JSON parses it", body, t);
  } else {
    ormek_api_fuzz::fail("unexpected status", body, t);
  }
  if (!ormek_api_fuzz::ends_with_position(t)) ormek_api_fuzz::fail("refusal without its position", body, t);
  return std::nullopt;
}

void refused(std::string_view body, const std::string& text) {
  if (text.empty()) ormek_api_fuzz::fail("a refusal without a text", body, "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto& b = bridge();
  const uint64_t before = b.lock_count();
  switch (data[0] % 4) {
    case 0:
      if (auto r = decode<ub::UsdsBridgeLockRequest>(body, 1)) {
        auto out = b.submit_lock(r->from, r->amount, r->dest_polygon_address, r->sig, r->req_nonce);
        if (out.ok()) ormek_api_fuzz::fail("a lock accepted without a valid signature", body, "");
        refused(body, out.error().text());
      }
      break;
    case 1:
      if (auto r = decode<ub::UsdsBridgeUnlockRequest>(body, 2)) {
        auto out = b.submit_unlock(r->relayer, r->to, r->amount, r->polygon_burn_tx, r->sig, r->req_nonce);
        if (out.ok()) ormek_api_fuzz::fail("an unlock accepted without a valid signature", body, "");
        refused(body, out.error().text());
      }
      break;
    case 2:
      if (auto r = decode<lf::BridgePauseRequest>(body, 0)) {
        auto out = b.set_paused(r->admin, r->paused, r->sig, r->req_nonce);
        if (out.ok()) ormek_api_fuzz::fail("a pause accepted without a valid signature", body, "");
        refused(body, out.error().text());
      }
      break;
    default:
      if (auto r = decode<lf::BridgeRotateRelayerRequest>(body, 0)) {
        auto out = b.rotate_relayer(r->admin, r->new_relayer, r->sig, r->req_nonce);
        if (out.ok()) ormek_api_fuzz::fail("a rotation accepted without a valid signature", body, "");
        refused(body, out.error().text());
      }
      break;
  }
  if (b.lock_count() != before) ormek_api_fuzz::fail("a record appeared", body, "");
  return 0;
}
