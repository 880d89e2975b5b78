// Which 64-byte window loops the MessagePack reader uses: for skipping runs of small
// integers, and for taking a byte array's elements out of them. Picked once from the
// processor's features; tests pin a narrower one to check every loop against the
// element-by-element walk on any machine.
#pragma once

namespace vesk_codec::detail {

enum class SkipWindows { Portable, Sse2Bmi2, Avx2Bmi2, Avx512Bmi2 };

// The loop in use.
SkipWindows skip_windows() noexcept;
// Uses `w` from now on, when this processor has what it needs; false (nothing changed)
// otherwise. Portable is always available.
bool set_skip_windows(SkipWindows w) noexcept;

// Byte runs: masks by SSE2 and one byte at a time out of them; masks by SSE2 and eight
// bytes at a time by a byte shuffle (SSSE3); masks by AVX2 and the shuffle.
enum class RunWindows { Sse2, Ssse3, Avx2 };

RunWindows run_windows() noexcept;
// As set_skip_windows; Sse2 is always available where the reader has its wide part.
bool set_run_windows(RunWindows w) noexcept;

}  // namespace vesk_codec::detail
