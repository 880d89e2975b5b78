// The synthetic model files of the assistant's GGUF repair tests, for the dashboard's own
// devnet walk that builds the community model from them.
#pragma once

#include "../../ormek-top-assistant/tests/gguf_writer.hpp"
