// What the assistant asks of the dashboard around it: the executable's build stamps, the
// host's signed release documents, its release authority and free-space reading, and the
// mining wallet's keys, address and new-wallet step. The assistant links neither the host nor the wallet; the executable
// installs the real services once at start-up, tests install fakes.
//
// Threads: `install_dashboard` before the first assistant thread starts (the dashboard's
// entry, a test's set-up); `dashboard()` from any thread after that. Until something is
// installed every service answers as a machine without a wallet, a release channel or a
// disk reading would.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vesk_core/result.hpp"

namespace ormek_top_assistant {

struct Dashboard {
  // --- build stamps of the executable (texts that live as long as the process)
  // Its version ("10.8.4").
  std::function<std::string_view()> version;
  // The community model's upload (a registry reference) and the SHA-256 of that upload and of
  // its repaired copy as tested, 64 lower-case hex digits; empty when the build names none.
  std::function<std::string_view()> community_upload_ref;
  std::function<std::string_view()> community_upload_sha256;
  std::function<std::string_view()> community_repaired_sha256;

  // --- host
  // The signed text `name` from the release download base `base` (its signature checked
  // with the build's release key), or the text of why not.
  std::function<vesk_core::Result<std::string, std::string>(std::string_view base, std::string_view name)>
      fetch_signed_text;
  // The certificate authority file the release downloads trust besides the system's
  // (tests: their own HTTPS host's); empty: the system's alone.
  std::function<std::string()> release_ca_file;
  // Free bytes of the file system holding `path`, or none when it cannot be read.
  std::function<std::optional<uint64_t>(const std::filesystem::path& path)> measured_free;

  // The operators' public node (an HTTPS origin), read when no other node is known.
  std::function<std::string()> public_node;

  // --- wallet
  // The node the wallet reads from (an HTTP origin, may end in "/").
  std::function<std::string()> wallet_node;
  // The mining wallet's 32-byte seed and its Ed25519 public key, when there is a wallet.
  std::function<std::optional<std::array<uint8_t, 32>>()> wallet_seed;
  std::function<std::optional<std::array<uint8_t, 32>>()> wallet_public_key;
  // The mining address as the wallet resolves it (may be the last-resort address).
  std::function<std::string()> mining_address;
};

// Installs the services; a member left empty keeps its absent answer.
void install_dashboard(Dashboard services);
// The installed services, every member callable.
const Dashboard& dashboard();

}  // namespace ormek_top_assistant
