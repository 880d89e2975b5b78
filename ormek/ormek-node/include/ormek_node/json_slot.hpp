// A latest-value slot of the API state: one optional JSON value behind a reader-writer
// lock, written by one producer thread (the tip-proof signer, the finality gate) and
// copied out by HTTP handlers. Shared through std::shared_ptr; thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "vesk_codec/json_value.hpp"

namespace ormek_node {

class JsonSlot {
 public:
  void put(vesk_codec::JsonValue value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }
  std::optional<vesk_codec::JsonValue> get() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::optional<vesk_codec::JsonValue> value_;
};

}  // namespace ormek_node
