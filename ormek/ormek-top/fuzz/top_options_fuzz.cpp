// The entry's command-line and setting readers on any bytes: the option parser over
// NUL-separated arguments (help words removed, they end the process; so does a refusal),
// the truth rule, version order and the 64-hex parser. Checks the invariants each promises.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ormek_top/cli.hpp"
#include "ormek_top/entry.hpp"
#include "ormek_top_base/line_channel.hpp"
#include "ormek_top_views/status_feed.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  size_t start = 0;
  while (start <= raw.size()) {
    const size_t end = raw.find('\0', start);
    std::string a = raw.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (a != "-h" && a != "--help") args.push_back(std::move(a));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // A refused command line ends the process (2), so the parser runs only on one it takes.
  if (!ormek_top::top_core::refusal_of(args)) {
    const auto cfg = ormek_top::top_core::parse_args(args);
    if (!cfg.tui || cfg.update_note) std::abort();
  }
  (void)ormek_top::cli::is_verb(raw);
  (void)ormek_top::flag_text_true(raw);
  if (args.size() >= 2) {
    const bool ab = ormek_top::top_core::version_gt(args[0], args[1]);
    const bool ba = ormek_top::top_core::version_gt(args[1], args[0]);
    if (ab && ba) std::abort();  // a strict order
    if (ormek_top::top_core::version_gt(args[0], args[0])) std::abort();
  }
  if (auto b = ormek_top::top_core::hex_to_32(raw)) {
    (void)b;
  }
  return 0;
}
