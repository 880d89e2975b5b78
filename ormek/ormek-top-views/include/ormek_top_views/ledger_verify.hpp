// The light ledger view: supply and height from a ledger service's HTTP API, and a walk down
// its published headers checking each on its own and each parent link. One refresher thread
// (started by the first latest()) refreshes every 30 seconds into a process-wide slot;
// readers never wait on the network. A walk that ends in an error leaves the cursor as it
// was, so the same break is found and reported again until the headers link.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "ormek_header/header.hpp"

namespace ormek_top::ledger_verify {

struct LedgerInfo {
  unsigned __int128 native_supply = 0;
  std::optional<std::string> error;  // the header check's failure; absent when all linked
  double minted_pct = 0;
  uint64_t height = 0;
  uint64_t header_tip = 0;
  uint64_t linked_from = 0;  // lowest height reached: from here to the tip the headers link
  uint64_t walked = 0;       // headers checked by all walks
};

// What the walks have covered: only the refresher thread holds it.
struct Cursor {
  uint64_t linked_from = 0;
  uint64_t tip_checked = 0;
  uint64_t walked = 0;
};

// Headers checked per refresh at most.
inline constexpr uint64_t kWalkBudget = 200;
// An answer longer than this is not read.
inline constexpr size_t kMaxAnswerBytes = 4u << 20;

// The whole answer text of base + path, or nothing. Production: ormek_top_base::http_get
// with a 6 s time-out on ledger_base().
using Fetch = std::function<std::optional<std::string>(const std::string& path)>;
Fetch production_fetch();

// ORMEK_LEDGER_URL when set and not empty, else the network's public site.
std::string ledger_base();

// The JSON object from the first "{" to the last "}" of an answer, or nothing.
std::optional<boost::json::value> json_of_answer(std::string_view text);
// One header record (object or 24-element array; unknown keys such as "found" ignored);
// nothing for "found": false or a decoding error.
std::optional<ormek_header::OrmekBlockHeaderV0> header_of_answer(std::string_view text);

std::optional<boost::json::value> get_json(const std::string& path, const Fetch& fetch);
std::optional<ormek_header::OrmekBlockHeaderV0> fetch_header(uint64_t height, const Fetch& fetch);

// One refresh: nothing when the supply cannot be read. Moves `cursor` forward only when the
// walk found no fault.
std::optional<LedgerInfo> refresh(std::optional<Cursor>& cursor, const Fetch& fetch);

// The latest view (starts the refresher on first use); nothing until a refresh yielded one.
std::optional<LedgerInfo> latest();

// Stops the refresher and waits at most `timeout` for it to end (a request under way ends
// by its own time-out). For exit; latest() keeps answering the last view.
void shutdown(std::chrono::milliseconds timeout);

}  // namespace ormek_top::ledger_verify
