// The wallet session file of the `login` and `logout` verbs: home + "/.vesk/
// ormek-session.json", one compact object {"wallet_id":"...","ts":N} (mode 0600). It holds
// only the public wallet identifier and the login time, never a key. Only the write reports
// an error; any thread may call these.
#pragma once

#include <optional>
#include <string>

namespace ormek_top::session {

std::string session_path();
// Creates home/.vesk and replaces the file whole (temporary, fsync, rename). Empty on
// success, else the error text ("<op> <file>: <reason>"); the file is then as it was.
std::string write_session(const std::string& wallet_id);
// The text under "wallet_id"; none for a missing, unreadable or non-JSON file, no such key
// or a value that is not text. Files above 64 KiB are not read.
std::optional<std::string> read_session();
// The identifier from a file's content by the rules of read_session.
std::optional<std::string> parse_session(std::string_view content);
// Deletes the file; failures (a missing file included) are ignored.
void clear_session();

}  // namespace ormek_top::session
