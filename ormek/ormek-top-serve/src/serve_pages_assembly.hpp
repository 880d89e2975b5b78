// The wallet page's assembly, apart from the carried bytes so that it can be
// tested on any page text.
#pragma once

#include <string>
#include <string_view>

namespace ormek_top::serve {

// The page with its mining-wallet row reading the payout address first, and
// `send_script` inserted just before the last "</body>" (appended when the page
// has none). One allocation of the final size.
std::string assemble_wallet_page(std::string_view page, std::string_view send_script);

}  // namespace ormek_top::serve
