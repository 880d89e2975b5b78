// The assistant tab's typed commands that are not questions (model choice, privacy
// report) and the filter that cuts a tab history down to the conversation proper before
// it goes to a model: the tab's own management traffic (commands, setup, download
// questions and their answers, status notes) never reaches a model.
// Pure functions, thread-safe; privacy_report reads the ledger and may probe for Tor.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ormek_top::vesk_moe {

// A recognised model command.
struct ModelCommand {
  enum class Kind { List, Auto, Use };
  Kind kind = Kind::List;
  std::string argument;  // Use only: the word exactly as typed (a model name or a list number)
  friend bool operator==(const ModelCommand&, const ModelCommand&) = default;
};

// A word test of the model module, passed in by the caller (its short names of the
// community model, its setup commands).
using WordTest = bool (*)(std::string_view);

// "model" / "models" (a leading "/" allowed, case ignored) alone: List; followed by "auto"
// or "automatic": Auto; followed by one word that is a tag (has ":"), an unsigned decimal
// number, a short name of the community model (`mythos_alias`) or a cloud model name:
// Use. Anything else, also a third word: none, so the line is a question.
std::optional<ModelCommand> parse_model_command(std::string_view text, WordTest mythos_alias);

// True when the line asks for the privacy report ("veil", "egress", "privacy", "what
// left", "what did you send", "what did my ai send"; leading "/" and trailing "?" and case
// ignored).
bool is_privacy_command(std::string_view text);

// The privacy command's answer, four lines: where the model runs, what an off-device
// model may touch, the egress ledger's summary (an unreadable ledger counts as empty), and
// "   ledger: {path}".
std::string privacy_report();

// True when an assistant line is one of the tab's status notes (markers, fixed openings
// and endings), which never go to a model.
bool is_status_note(std::string_view text);

// (role, content) pairs, oldest first.
using History = std::vector<std::pair<std::string, std::string>>;

// The conversation proper of a tab history: system lines kept; user commands (model or
// setup), yes/no answers to a "Type yes" question and the one assistant line after either
// dropped; status notes and roles other than system/user/assistant dropped. The kept
// pairs are copied unchanged, in order.
History conversation_only(const History& history, WordTest mythos_alias, WordTest is_setup_command);

}  // namespace ormek_top::vesk_moe
