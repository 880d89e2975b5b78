// The dashboard's set-once slot for its block store's database handle: filled by the
// store-open thread once the store has opened, read by the integrity panel's thread.
#pragma once

#include <mutex>
#include <optional>

#include "vesk_db/db.hpp"

namespace ormek_top {

class StoreDbSlot {
 public:
  // Sets the slot unless it is set already (the first value stays); true when it was set.
  bool set_once(vesk_db::Database db) {
    std::lock_guard lk(mu_);
    if (db_) return false;
    db_.emplace(std::move(db));
    return true;
  }
  std::optional<vesk_db::Database> get() const {
    std::lock_guard lk(mu_);
    return db_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<vesk_db::Database> db_;
};

}  // namespace ormek_top
