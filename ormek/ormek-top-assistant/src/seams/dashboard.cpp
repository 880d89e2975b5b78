#include "ormek_top_assistant/dashboard.hpp"

#include <utility>

namespace ormek_top_assistant {

namespace {

Dashboard absent() {
  Dashboard d;
  d.version = [] { return std::string_view(); };
  d.community_upload_ref = [] { return std::string_view(); };
  d.community_upload_sha256 = [] { return std::string_view(); };
  d.community_repaired_sha256 = [] { return std::string_view(); };
  d.fetch_signed_text = [](std::string_view, std::string_view name) -> vesk_core::Result<std::string, std::string> {
    return vesk_core::Err("no release channel in this build to fetch " + std::string(name) + " from");
  };
  d.release_ca_file = [] { return std::string(); };
  d.measured_free = [](const std::filesystem::path&) -> std::optional<uint64_t> { return std::nullopt; };
  d.public_node = [] { return std::string(); };
  d.wallet_node = [] { return std::string(); };
  d.wallet_seed = []() -> std::optional<std::array<uint8_t, 32>> { return std::nullopt; };
  d.wallet_public_key = []() -> std::optional<std::array<uint8_t, 32>> { return std::nullopt; };
  d.mining_address = [] { return std::string(); };
  return d;
}

// Assistant threads are detached and may call a service while the process exits: the
// services are never destroyed.
Dashboard& cell() {
  static Dashboard& d = *new Dashboard(absent());
  return d;
}

}  // namespace

void install_dashboard(Dashboard services) {
  Dashboard& d = cell();
  Dashboard fallback = absent();
  // Needs one call for each service. A service added to Dashboard without a line below would keep
  // whatever the shared object already held.
  auto take = [](auto& into, auto& given, auto& none) { into = given ? std::move(given) : std::move(none); };
  take(d.version, services.version, fallback.version);
  take(d.community_upload_ref, services.community_upload_ref, fallback.community_upload_ref);
  take(d.community_upload_sha256, services.community_upload_sha256, fallback.community_upload_sha256);
  take(d.community_repaired_sha256, services.community_repaired_sha256, fallback.community_repaired_sha256);
  take(d.fetch_signed_text, services.fetch_signed_text, fallback.fetch_signed_text);
  take(d.release_ca_file, services.release_ca_file, fallback.release_ca_file);
  take(d.measured_free, services.measured_free, fallback.measured_free);
  take(d.public_node, services.public_node, fallback.public_node);
  take(d.wallet_node, services.wallet_node, fallback.wallet_node);
  take(d.wallet_seed, services.wallet_seed, fallback.wallet_seed);
  take(d.wallet_public_key, services.wallet_public_key, fallback.wallet_public_key);
  take(d.mining_address, services.mining_address, fallback.mining_address);
}

const Dashboard& dashboard() { return cell(); }

}  // namespace ormek_top_assistant
