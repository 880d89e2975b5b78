// The engine's error vocabulary: every failure is a text built from the failing step
// and the system's reason ("flush create sst: ..."). A text that begins with
// "VANISHED" means a listed table file disappeared under the reader.
#pragma once

#include <string>

#include "vesk_core/result.hpp"

namespace vesk_db {

template <class T>
using DbResult = vesk_core::Result<T, std::string>;
using vesk_core::Err;

// "<strerror> (os error <n>)": the system's reason as every engine text carries it.
std::string os_error_text(int errno_value);

}  // namespace vesk_db
