// The ledger codec reads 32-byte ids with the widest instructions the CPU has (64-byte
// registers, else 16-byte shuffles, else a byte loop); all give the same readings. Tests
// cap the choice to run every path on one machine. Process-wide; the default is Widest.
#pragma once

namespace ormek_state::ledger_codec_paths {

enum class IdPath { Widest, Shuffle, Bytes };
void cap_id_path(IdPath widest_allowed) noexcept;

}  // namespace ormek_state::ledger_codec_paths
