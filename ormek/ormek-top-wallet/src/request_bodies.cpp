// The request records of the local payment and mining endpoints: one decoding
// rule for all six. A body is one JSON object or array and nothing after it but
// whitespace; members the record does not declare are skipped whatever their
// depth, and nothing of them is kept.
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ormek_top_wallet/mine_local_api.hpp"
#include "ormek_top_wallet/pay.hpp"
#include "vesk_codec/codec.hpp"

namespace ormek_top::serve::pay {

constexpr auto vesk_codec_describe(vesk_codec::Tag<CandidateNote>) {
  using namespace vesk_codec;
  return record<CandidateNote>("CandidateNote", field<&CandidateNote::index, U64>("index"),
                               field<&CandidateNote::value, Text>("value"),
                               field<&CandidateNote::gen, Optional<Text>>("gen", Presence::Defaulted));
}

constexpr auto vesk_codec_describe(vesk_codec::Tag<PayReq>) {
  using namespace vesk_codec;
  return record<PayReq>("PayReq", field<&PayReq::to, Text>("to"), field<&PayReq::amount, Text>("amount"),
                        field<&PayReq::memo, Text>("memo", Presence::Defaulted),
                        field<&PayReq::notes, List<Nested>>("notes", Presence::Defaulted),
                        field<&PayReq::from, Optional<Text>>("from", Presence::Defaulted));
}

constexpr auto vesk_codec_describe(vesk_codec::Tag<StatusReq>) {
  using namespace vesk_codec;
  return record<StatusReq>("StatusReq", field<&StatusReq::job, Text>("job"));
}

}  // namespace ormek_top::serve::pay

namespace ormek_top::mine_local_api {

namespace handle_mine_sign {
constexpr auto vesk_codec_describe(vesk_codec::Tag<Req>) {
  using namespace vesk_codec;
  return record<Req>("Req", field<&Req::action, Text>("action"), field<&Req::fields, List<Text>>("fields"),
                     field<&Req::nonce, U64>("nonce"));
}
}  // namespace handle_mine_sign

namespace handle_mine_shield {
constexpr auto vesk_codec_describe(vesk_codec::Tag<Req>) {
  using namespace vesk_codec;
  return record<Req>("Req", field<&Req::amount, Text>("amount"));
}
}  // namespace handle_mine_shield

namespace handle_mine_send_private {
constexpr auto vesk_codec_describe(vesk_codec::Tag<Req>) {
  using namespace vesk_codec;
  return record<Req>("Req", field<&Req::recipient_pk_shield, Text>("recipient_pk_shield"),
                     field<&Req::recipient_pk_encrypt, Text>("recipient_pk_encrypt"),
                     field<&Req::amount, Text>("amount"), field<&Req::notes, List<Nested>>("notes"),
                     field<&Req::memo, Text>("memo", Presence::Defaulted));
}
}  // namespace handle_mine_send_private

}  // namespace ormek_top::mine_local_api

namespace ormek_top {
namespace {

// The fields of a record as the fault messages need them: what each one
// expects.
enum class FieldKind : uint8_t { Text, U64, TextList, NoteList };
struct FieldShape {
  std::string_view name;
  FieldKind kind;
};
struct RecordShape {
  std::string_view type;  // "struct CandidateNote"
  std::span<const FieldShape> fields;
};

constexpr FieldShape kNoteFields[] = {{"index", FieldKind::U64}, {"value", FieldKind::Text}, {"gen", FieldKind::Text}};
constexpr RecordShape kNoteShape{"struct CandidateNote", kNoteFields};

// What the value at `path` was read as: a record's type name, "a string", "a
// sequence" or "u64"; "" inside an undeclared member's value (skipped) and
// where the path says nothing.
std::string_view expected_at(const vesk_codec::FieldPath &path, const RecordShape &top, bool &skipped) {
  skipped = false;
  const RecordShape *record = &top;
  std::optional<FieldKind> field;
  for (const auto &seg : path.segments) {
    if (record) {
      const FieldShape *f = nullptr;
      if (seg.kind == vesk_codec::PathSegment::Member) {
        for (const auto &d : record->fields)
          if (d.name == seg.name) f = &d;
        if (!f) {
          skipped = true;
          return {};
        }
      } else if (seg.kind == vesk_codec::PathSegment::Element && seg.index < record->fields.size()) {
        f = &record->fields[seg.index];
      } else {
        return {};
      }
      record = nullptr;
      field = f->kind;
    } else if (field == FieldKind::TextList && seg.kind == vesk_codec::PathSegment::Element) {
      field = FieldKind::Text;
    } else if (field == FieldKind::NoteList && seg.kind == vesk_codec::PathSegment::Element) {
      record = &kNoteShape;
      field.reset();
    } else {
      return {};
    }
  }
  if (record) return record->type;
  switch (*field) {
    case FieldKind::Text:
      return "a string";
    case FieldKind::U64:
      return "u64";
    case FieldKind::TextList:
    case FieldKind::NoteList:
      return "a sequence";
  }
  return {};
}

// The byte offset the error's line and column stand for.
size_t error_offset(std::string_view body, const vesk_codec::Error &e) {
  size_t line_start = 0;
  for (uint64_t l = 1; l < e.line; ++l) {
    const size_t lf = body.find('\n', line_start);
    if (lf == std::string_view::npos) break;
    line_start = lf + 1;
  }
  return std::min(body.size(), line_start + size_t(e.column));
}

// The reader's message, worded as these endpoints word it: a number that is no
// 64-bit integer is "number" wherever no u64 is expected, and inside an
// undeclared member's value a "," before "]" wants a value and one before "}" a
// key.
std::string endpoint_message(std::string_view body, const vesk_codec::Error &e, const RecordShape &shape) {
  const std::string &m = e.message;
  const size_t at = m.rfind(" at line ");
  const std::string suffix = at == std::string::npos ? std::string() : m.substr(at);
  const std::string_view head = std::string_view(m).substr(0, at);
  bool skipped = false;
  const std::string_view expected = expected_at(e.path, shape, skipped);
  constexpr std::string_view kFloat = "invalid type: floating point `";
  if (head.starts_with(kFloat)) {
    const size_t exp = head.rfind("`, expected ");
    if (exp != std::string_view::npos && head.substr(exp + 12) != "u64")
      return "invalid type: number, expected " + std::string(head.substr(exp + 12)) + suffix;
  } else if (head == "number out of range" && !skipped && !expected.empty() && expected != "u64") {
    return "invalid type: number, expected " + std::string(expected) + suffix;
  } else if (head == "trailing comma" && skipped) {
    const size_t p = error_offset(body, e);
    if (p > 0 && body[p - 1] == ']') return "expected value" + suffix;
    if (p > 0 && body[p - 1] == '}') return "key must be a string" + suffix;
  }
  return m;
}

// The record of `body`, or the first fault's message with its line and column.
// Body mode skips undeclared members without a nesting limit; the declared
// fields nest three deep at most, well inside the reader's budget.
template <class T>
vesk_core::Result<T, std::string> decode_request_record(std::string_view body, const RecordShape &shape) {
  vesk_codec::JsonReader r(body);
  r.set_body_mode(true);
  r.set_path_tracking(true);
  vesk_codec::Buffered arena(vesk_codec::as_span(body), vesk_codec::Buffered::kDefaultCap);
  r.arena = &arena;
  T v{};
  if (!vesk_codec::Nested::json_read(r, v)) return vesk_core::Err(endpoint_message(body, r.error(), shape));
  if (r.peek() >= 0) {
    r.fail_syntax("trailing characters");
    return vesk_core::Err(r.take_error().message);
  }
  return v;
}

constexpr FieldShape kPayFields[] = {{"to", FieldKind::Text},
                                     {"amount", FieldKind::Text},
                                     {"memo", FieldKind::Text},
                                     {"notes", FieldKind::NoteList},
                                     {"from", FieldKind::Text}};
constexpr FieldShape kStatusFields[] = {{"job", FieldKind::Text}};
constexpr FieldShape kSignFields[] = {
    {"action", FieldKind::Text}, {"fields", FieldKind::TextList}, {"nonce", FieldKind::U64}};
constexpr FieldShape kShieldFields[] = {{"amount", FieldKind::Text}};
constexpr FieldShape kSendFields[] = {{"recipient_pk_shield", FieldKind::Text},
                                      {"recipient_pk_encrypt", FieldKind::Text},
                                      {"amount", FieldKind::Text},
                                      {"notes", FieldKind::NoteList},
                                      {"memo", FieldKind::Text}};

}  // namespace

namespace serve::pay {
vesk_core::Result<PayReq, std::string> PayReq::decode_body(std::string_view body) {
  return decode_request_record<PayReq>(body, {"struct PayReq", kPayFields});
}
vesk_core::Result<StatusReq, std::string> StatusReq::decode_body(std::string_view body) {
  return decode_request_record<StatusReq>(body, {"struct StatusReq", kStatusFields});
}
}  // namespace serve::pay

namespace mine_local_api {
vesk_core::Result<handle_mine_sign::Req, std::string> handle_mine_sign::Req::decode_body(std::string_view body) {
  return decode_request_record<Req>(body, {"struct Req", kSignFields});
}
vesk_core::Result<handle_mine_shield::Req, std::string> handle_mine_shield::Req::decode_body(std::string_view body) {
  return decode_request_record<Req>(body, {"struct Req", kShieldFields});
}
vesk_core::Result<handle_mine_send_private::Req, std::string> handle_mine_send_private::Req::decode_body(
    std::string_view body) {
  return decode_request_record<Req>(body, {"struct Req", kSendFields});
}
}  // namespace mine_local_api

}  // namespace ormek_top
