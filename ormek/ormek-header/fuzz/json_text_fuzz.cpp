// The dashboard's whole-document JSON header decoders (text and bytes entries) and the
// backfill answer on any bytes; the checks are in json_decoders.inc.
#include "json_decoders.inc"
