// The model server's whole answers over any body: the installed-model list of "/api/tags"
// (every name kept is a model name) and the answer of a chat turn that was not streamed
// (an answer or a reason, never a crash).
#include <cstdint>
#include <string_view>

#include "runtime/detail.hpp"

namespace vm = ormek_top::vesk_moe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const std::string& name : vm::detail::models_from_tags(body))
    if (!vm::detail::is_model_name(name)) __builtin_trap();
  auto answer = vm::detail::answer_from_body(body, "m");
  if (answer.ok() && answer->empty()) __builtin_trap();
  if (!answer.ok() && answer.error().empty()) __builtin_trap();
  return 0;
}
