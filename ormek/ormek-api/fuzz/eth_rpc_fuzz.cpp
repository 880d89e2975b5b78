// Any endpoint answer through the EVM balance reader's checks: no crash, and what they
// accept agrees with a plain reading. An accepted balance is a 64-digit word of the body
// whose upper half is zero; every refusal is one of the reader's texts. The same bytes as
// a transport failure's text never carry an endpoint's key after hide_secrets.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ormek_api/eth.hpp"

namespace {

using ormek_api::eth::u128;

std::string word_of(u128 v) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s(64, '0');
  for (int i = 63; i >= 32; --i, v >>= 4) s[std::size_t(i)] = d[unsigned(v & 15)];
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool known_refusal(const std::string& e) {
  for (std::string_view p : {"response not JSON: Failed to read JSON: ", "RPC error: ", "RPC response missing \"result\"",
                             "RPC result is not one 32-byte word", "RPC result is not a chain id",
                             "balance overflows u128 or isn't hex: number too large to fit in target type"})
    if (e.rfind(p, 0) == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto balance = ormek_api::eth::read_balance_answer(body);
  if (balance.ok()) {
    // JSON escapes could spell the word another way; a plain answer has it as it is.
    if (body.find('\\') == std::string_view::npos && lower(body).find("0x" + word_of(*balance)) == std::string::npos) {
      std::fprintf(stderr, "accepted balance not in the body\n");
      std::abort();
    }
  } else if (!known_refusal(balance.error())) {
    std::fprintf(stderr, "unknown refusal: %s\n", balance.error().c_str());
    std::abort();
  }
  auto id = ormek_api::eth::read_chain_id_answer(body);
  if (!id.ok() && !known_refusal(id.error())) std::abort();

  const std::string key = "fuzzKEY";
  std::vector<ormek_api::eth::Endpoint> eps{{"https://u:p@rpc.example:8545/v2/fuzzKEY?k=fuzzKEY", false, key}};
  std::string text = ormek_api::eth::hide_secrets(std::string(body) + eps[0].url, eps);
  if (text.find(key) != std::string::npos) {
    std::fprintf(stderr, "key left in a text\n");
    std::abort();
  }
  std::string origin = ormek_api::eth::url_origin(body);
  if (origin.size() > body.size()) std::abort();
  return 0;
}
