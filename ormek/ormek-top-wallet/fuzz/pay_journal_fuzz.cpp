// The payment journal's reader over any text: at most the asked number of entries, one per
// id, each a 16-hex id; every entry written back as a line reads back as itself.
#include <cstdint>
#include <set>
#include <string>

#include "pay/pay_detail.hpp"

namespace pay = ormek_top::serve::pay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t keep = data[0] % 8;  // small limits reach the trimming
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto entries = pay::read_journal(text, keep);
  if (entries.size() > keep) __builtin_trap();
  std::set<std::string> ids;
  std::string again;
  for (const auto& e : entries) {
    if (e.id.size() != 16 || e.id.find_first_not_of("0123456789abcdef") != std::string::npos) __builtin_trap();
    if (!ids.insert(e.id).second) __builtin_trap();
    again += pay::journal_text(e) + "\n";
  }
  const auto back = pay::read_journal(again, keep);
  if (back.size() != entries.size()) __builtin_trap();
  for (size_t i = 0; i < back.size(); ++i)
    if (back[i].id != entries[i].id || !(back[i].job == entries[i].job) || !(back[i].request == entries[i].request) ||
        back[i].nullifier != entries[i].nullifier || back[i].since_ms != entries[i].since_ms)
      __builtin_trap();
  return 0;
}
