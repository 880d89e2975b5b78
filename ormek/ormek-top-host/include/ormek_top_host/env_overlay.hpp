// Settings this process decides for its node after threads have started: recorded here,
// under one lock, instead of in the process environment (which other threads may be
// reading). Readers ask the overlay first and the environment second; the child's
// environment is built from both; a headless run applies the overlay to the process
// once, before the node starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ormek_top::env_overlay {

// The overlay's value (set or removed), else the environment's; nothing when unset.
std::optional<std::string> get(std::string_view name);
bool exists(std::string_view name);
void set(std::string_view name, std::string_view value);
void unset(std::string_view name);
// A secret for this process alone: read first by get(), never put into a child's
// environment or the process environment; the old value is wiped when replaced.
void set_secret(std::string_view name, std::string_view value);

// "NAME=value" entries: the environment with the overlay applied, without the names in
// `drop`, then `extra` (replacing entries of the same name).
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra,
                                           const std::vector<std::string_view>& drop);
// setenv/unsetenv for every overlay entry. Only while no other thread reads the environment.
void apply_to_process();
void clear_for_tests();
// Tests: only the secrets dropped (wiped).
void drop_secrets_for_tests();

}  // namespace ormek_top::env_overlay
