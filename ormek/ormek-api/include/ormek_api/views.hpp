// The read-only views beside integrity: the recent DAG, the network topology, the newest
// finality certificate and the newest tip proof. None takes parameters (a query string
// is ignored), none changes state, every answer is 200 "application/json".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ormek_api/app_state.hpp"
#include "ormek_api/network_view.hpp"
#include "vesk_http/http.hpp"

namespace ormek_api {

// GET /v1/deruvarav/recent: the envelope with the DAG snapshot as data.
vesk_http::Response deruvarav_recent(const AppState& state, const vesk_http::Request& req);
// GET /v1/network/topology: the envelope with the topology record, or the error
// envelope "network manager not available on this node" when the state has no view.
vesk_http::Response network_topology(const AppState& state, const vesk_http::Request& req);
// GET /v1/finality/certificate: bare {"certificate","ok":true,"ts_ms","vote_signing_bytes"}.
vesk_http::Response finality_certificate_handler(const AppState& state, const vesk_http::Request& req);
// GET /v1/finality/tip-proof: bare {"ok","tip_proof","ts_ms"}; ok false while the slot is empty.
vesk_http::Response finality_tip_proof_handler(const AppState& state, const vesk_http::Request& req);

// The topology record of one summary and peer list (pure).
shapes::NetworkTopologyResponse topology_of(NetworkSummary summary, std::vector<shapes::PeerInfo> peers);
// The two bare answers for a slot value (JSON text, or none) and a clock reading (pure).
std::string certificate_answer_json(const std::optional<std::string>& certificate, uint64_t ts_ms);
std::string tip_proof_answer_json(const std::optional<std::string>& tip_proof, uint64_t ts_ms);

}  // namespace ormek_api
