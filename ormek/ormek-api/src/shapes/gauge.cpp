#include "ormek_api/shapes/gauge.hpp"

namespace ormek_api::shapes {

// Through the generic value so every object inside comes out with sorted keys; numbers
// keep the text the F64 and integer codecs wrote.
vesk_codec::JsonValue gauge_ready(const GaugeReady& answer) {
  vesk_codec::JsonValue v = vesk_codec::to_json_value(answer);
  v.members["ok"] = vesk_codec::JsonValue::boolean_(true);
  v.members["ready"] = vesk_codec::JsonValue::boolean_(true);
  return v;
}

}  // namespace ormek_api::shapes
