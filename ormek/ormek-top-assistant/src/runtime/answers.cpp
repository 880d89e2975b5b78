// The readers of the model server's whole answers: the installed-model list and the answer
// of a chat turn that was not streamed.

#include <algorithm>

#include <fmt/format.h>

#include "runtime/detail.hpp"

namespace ormek_top::vesk_moe::detail {

using vesk_codec::JsonValue;
using vesk_core::Err;
using vesk_core::Result;

namespace {

constexpr std::string_view kBudgetNote =
    "It hit its output budget while thinking and never got to an answer. Ask a narrower question, or try "
    "ORMEK_OLLAMA_THINK=0 so it answers directly.";
constexpr std::string_view kEmptyNote = "The model returned no text. Ask again, or press F5 to re-check the setup.";

std::string text_of(const JsonValue* v) { return v && v->kind == JsonValue::Kind::String ? v->text : std::string(); }

}  // namespace

std::vector<std::string> models_from_tags(std::string_view body) {
  auto v = detail::parse_json(body);
  if (!v || v->kind != JsonValue::Kind::Object) return {};
  auto models = v->members.find("models");
  if (models == v->members.end() || models->second.kind != JsonValue::Kind::Array) return {};
  std::vector<std::pair<std::string, std::string>> rows;  // (date, name)
  for (const JsonValue& m : models->second.items) {
    if (m.kind != JsonValue::Kind::Object) continue;
    auto name = m.members.find("name");
    if (name == m.members.end()) name = m.members.find("model");
    if (name == m.members.end() || name->second.kind != JsonValue::Kind::String) continue;
    if (!is_model_name(name->second.text)) continue;
    auto date = m.members.find("modified_at");
    rows.emplace_back(date != m.members.end() && date->second.kind == JsonValue::Kind::String ? date->second.text : "",
                      name->second.text);
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.second));
  return out;
}

Result<std::string, std::string> answer_from_body(std::string_view body, std::string_view model) {
  auto v = parse_json(body);
  if (!v) return Err("bad model response: " + v.error());
  const JsonValue* message = member_of(*v, "message");
  std::string answer = strip_think_blocks(text_of(message ? member_of(*message, "content") : nullptr));
  if (!answer.empty()) return answer;
  const std::string_view note = text_of(member_of(*v, "done_reason")) == "length" ? kBudgetNote : kEmptyNote;
  const std::string thinking = text_of(message ? member_of(*message, "thinking") : nullptr);
  const std::string_view trimmed = utrim(thinking);
  if (trimmed.empty()) return Err(fmt::format("`{}` produced no answer. {}", model, note));
  return fmt::format("(no final answer — {})\n\nIts reasoning so far:\n{}", note, first_chars(trimmed, 400));
}

}  // namespace ormek_top::vesk_moe::detail
