// GET /v1/deruvarav/recent: the latest DAG snapshot, copied out of its holder and then
// written with no lock held.
#include "ormek_api/shapes/common.hpp"
#include "ormek_api/views.hpp"

namespace ormek_api {

vesk_http::Response deruvarav_recent(const AppState& state, const vesk_http::Request&) {
  deruvarav::DagSnapshot snap = state.dag_snapshot ? state.dag_snapshot->get() : deruvarav::DagSnapshot{};
  return answer_ok(shapes::to_json_text(snap));
}

}  // namespace ormek_api
