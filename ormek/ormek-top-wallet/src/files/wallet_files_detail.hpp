// Test seams of the wallet files: fail a chosen step, fix the clock. Unset in the product.
// Set them before the calls they affect, from one thread.
#pragma once

#include <cstdint>
#include <functional>

namespace ormek_top::wallet_phrase::detail {

// The steps of an install that touch the file system, in order.
enum class FileStep { MakeDir, Lock, AsideKey, AsidePhrase, WriteKey, ReadBack, WritePhrase, Restore };

// Called before each step; a non-zero answer fails that step with that errno value.
// An empty function (the default) fails nothing.
void set_fault_for_tests(std::function<int(FileStep)> fault);

// The Unix seconds of set-aside names; empty: the system clock.
void set_clock_for_tests(std::function<int64_t()> clock);

}  // namespace ormek_top::wallet_phrase::detail
