// The pages, scripts and WebAssembly modules the loopback web surface carries inside the
// executable: the served-name table, the assembled wallet page, the signer-key block of
// the locally served wallet pages and the /w short link. Names are normalised request
// paths without a leading "/" (the server cuts the query and strips "..", "\").
// Every function may be called from any number of connection threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ormek_top::serve {

// One served item: its content type and its bytes, either carried (a view of the
// executable's own storage, valid for the life of the process) or assembled for this answer.
struct Served {
  std::string_view content_type;
  std::variant<std::string_view, std::string> body;
  std::string_view bytes() const {
    return std::holds_alternative<std::string>(body) ? std::string_view(std::get<std::string>(body))
                                                     : std::get<std::string_view>(body);
  }
};

// The carried item the name matches (first table entry wins), or none.
std::optional<Served> embedded_surface(std::string_view name);
// `ormek-wallet-dude.html`, `ormek-wallet-dude-embedded.html` or `vesk-os.html` by the name rule.
bool is_wallet_page(std::string_view name);
// ORMEK_UI_PREFER_DISK is "1" or, in any letter case, "true" (read on every call).
bool prefer_disk_ui();
// The HTML body with the signer-key block for `token` and the own wallets.
std::string inject_signer_key(std::string_view body, std::string_view token, const std::vector<std::string>& own_wallets);
// The Location of "/w" and "/w/".
std::string short_link_location();
// Remembers the address the short link points at.
void remember_wallet_addr(std::string_view address);

}  // namespace ormek_top::serve
