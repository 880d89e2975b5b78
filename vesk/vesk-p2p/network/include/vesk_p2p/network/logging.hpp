// The swarm layer's log records under the process's log filter.
#pragma once

namespace vesk_p2p::network {

// Puts the process-wide log filter (vesk_core::install_log_filter) in force for this
// layer's loggers, existing and future, each at its target's level, and routes records of
// the logging library's default logger to standard error at the filter's most verbose
// level. Without an installed filter nothing changes. Thread-safe; idempotent.
void use_installed_log_filter();

}  // namespace vesk_p2p::network
