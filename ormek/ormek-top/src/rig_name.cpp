#include "ormek_top/rig_name.hpp"

#include <fstream>
#include <iterator>
#include <string>

#include "ormek_top/top_core.hpp"
#include "text_util.hpp"
#include "vesk_miner/client.hpp"

namespace ormek_top::rig_name {

void apply_saved() {
  std::ifstream in(top_core::vesk_home() + "/.vesk/ormek-mine-rig-name", std::ios::binary);
  if (!in) return;
  std::string content;
  content.resize(256);
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<size_t>(in.gcount()));
  const auto name = text::trim(content);
  if (!name.empty()) (void)vesk_miner::client::set_rig_name(name);
}

}  // namespace ormek_top::rig_name
