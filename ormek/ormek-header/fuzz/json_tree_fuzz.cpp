// The dashboard's decoders of headers from parsed JSON trees on any bytes; the checks are
// in json_decoders.inc.
#define ORMEK_FUZZ_JSON_TREE
#include "json_decoders.inc"
