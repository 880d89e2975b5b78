#include "ormek_top/render.hpp"

namespace ormek_top::render {

std::string render_lite(const NodeStatus& s, bool have_status) {
  std::string out;
  if (!have_status) out += "status: offline\n";
  out += "network: " + s.network + "\n";
  out += "version: " + s.version + "\n";
  out += "height: " + std::to_string(s.height) + "\n";
  out += "peers: " + std::to_string(s.peers) + "\n";
  out += "uptime_secs: " + std::to_string(s.uptime_secs) + "\n";
  return out;
}

std::string render_full(const NodeStatus& s, bool have_status, std::string_view api, std::string_view source) {
  std::string out = render_lite(s, have_status);
  out += "producer: " + s.producer + "\n";
  out += "api: " + std::string(api) + "\n";
  out += "source: " + std::string(source) + "\n";
  return out;
}

}  // namespace ormek_top::render
