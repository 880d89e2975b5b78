#include "ormek_top_wallet/session.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "vesk_core/atomic_file.hpp"

namespace ormek_top::session {

namespace {
constexpr std::uintmax_t kSessionFileCap = 64 * 1024;
}

std::string session_path() { return top_core::vesk_home() + "/.vesk/ormek-session.json"; }

std::string write_session(const std::string& wallet_id) {
  std::error_code ec;
  std::filesystem::create_directories(top_core::vesk_home() + "/.vesk", ec);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long secs = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  // The identifier is ours ("omk" + hex), so it needs no escaping.
  const std::string body = "{\"wallet_id\":\"" + wallet_id + "\",\"ts\":" + std::to_string(secs) + "}";
  if (auto w = vesk_core::write_file_atomic(session_path(), body, 0600); !w.ok()) return w.error().message;
  return {};
}

std::optional<std::string> parse_session(std::string_view content) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(content, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto* id = v.as_object().if_contains("wallet_id");
  if (!id || !id->is_string()) return std::nullopt;
  return std::string(id->as_string());
}

std::optional<std::string> read_session() {
  std::error_code ec;
  const auto size = std::filesystem::file_size(session_path(), ec);
  if (ec || size > kSessionFileCap) return std::nullopt;
  std::ifstream in(session_path(), std::ios::binary);
  if (!in) return std::nullopt;
  std::string content(static_cast<size_t>(size), '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  content.resize(static_cast<size_t>(in.gcount()));
  return parse_session(content);
}

void clear_session() {
  std::error_code ec;
  std::filesystem::remove(session_path(), ec);
}

}  // namespace ormek_top::session
