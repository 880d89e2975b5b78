// The note listener's event-line rule over any stream text, split at line feeds the way
// the stream hands lines over: only "data:" lines can wake the scanner, and a line that
// wakes stops waking once anything but white space follows its JSON value.
#include <cstdint>
#include <string>
#include <string_view>

#include "shield/shield_answers.hpp"
#include "vesk_swarm_secret/sealing.hpp"

namespace ss = ormek_top::shield_setup;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vesk_swarm_secret::SecretIdentity identity = [] {
    vesk_swarm_secret::Key32 sk{};
    for (size_t i = 0; i < sk.size(); ++i) sk[i] = uint8_t(3 * i + 1);
    return vesk_swarm_secret::SecretIdentity::from_sk_bytes(sk);
  }();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool wakes = ss::note_line_wakes(line, identity);
    if (wakes && line.substr(0, 5) != "data:") __builtin_trap();
    if (wakes && ss::note_line_wakes(std::string(line) + " }", identity)) __builtin_trap();
  }
  return 0;
}
