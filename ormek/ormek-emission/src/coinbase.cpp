#include "ormek_emission/coinbase.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "vesk_core/atomic_file.hpp"
#include "vesk_core/thread_name.hpp"

namespace ormek_emission::coinbase {
namespace {

// The saves of one directory run one at a time and never put an older state over a
// newer one: two writers share the ".tmp" sibling (one would truncate the other's half-
// written copy, and the rename could land a mix), and a background save still running
// when the stop writes must not rename the older totals over the stop's, which would
// have rewards paid again after the restart. Each save takes a ticket when the state is
// copied; a save whose ticket is below the newest one written for its directory is
// passed over.
struct SaveOrder {
  std::atomic<uint64_t> next{1};
  std::mutex write_mu;                                 // one write at a time
  std::map<std::filesystem::path, uint64_t> written;  // guarded by write_mu: newest ticket on disk
  std::mutex hook_mu;
  std::function<void(std::string_view)> hook;          // guarded by hook_mu
};

// Never destroyed: a detached saver may still run while the process exits.
SaveOrder& save_order() {
  static SaveOrder& o = *new SaveOrder;
  return o;
}

void at_save_point(std::string_view step) {
  std::function<void(std::string_view)> h;
  {
    std::lock_guard lk(save_order().hook_mu);
    h = save_order().hook;
  }
  if (h) h(step);
}

vesk_core::Result<void, EmissionFileError> write_in_turn(const std::filesystem::path& dir, uint64_t ticket,
                                                          const vesk_core::Bytes& bytes) {
  SaveOrder& o = save_order();
  std::lock_guard lk(o.write_mu);
  uint64_t& newest = o.written[dir.lexically_normal()];
  if (ticket < newest) return {};  // a newer state is on disk already
  auto r = vesk_core::write_file_atomic(dir / kFileName, vesk_core::ByteSpan(bytes));
  if (!r) return vesk_core::Err(EmissionFileError{r.error().message});
  newest = ticket;
  return {};
}

}  // namespace

void set_save_hook(std::function<void(std::string_view)> hook) {
  std::lock_guard lk(save_order().hook_mu);
  save_order().hook = std::move(hook);
}

vesk_core::Result<EmissionController, EmissionFileError> restore_file_bytes(const std::filesystem::path& path,
                                                                             vesk_core::ByteSpan bytes) {
  auto c = EmissionController::restore_from_bytes(bytes);
  if (!c)
    return vesk_core::Err(EmissionFileError{
        "emission controller state " + path.string() +
        " is damaged (not a valid controller state); refusing to start a fresh controller over it. "
        "Restore the file from a backup, or move it aside to restart emission accounting from zero"});
  return std::move(*c);
}

vesk_core::Result<std::optional<EmissionController>, EmissionFileError> load_controller(
    const std::filesystem::path& dir, uint64_t genesis_timestamp, bool adaptive) {
  if (!adaptive) return std::optional<EmissionController>{};
  std::filesystem::path path = dir / kFileName;
  auto bytes = vesk_core::read_file(path);
  if (!bytes) {
    if (bytes.error().errno_value == ENOENT) return std::optional<EmissionController>(EmissionController(genesis_timestamp));
    return vesk_core::Err(EmissionFileError{"cannot read emission controller state " + path.string() + ": " +
                                            std::strerror(bytes.error().errno_value)});
  }
  auto c = restore_file_bytes(path, *bytes);
  if (!c) return vesk_core::Err(std::move(c).error());
  return std::optional<EmissionController>(std::move(*c));
}

vesk_core::Result<void, EmissionFileError> save_controller_now(const std::filesystem::path& dir,
                                                                const EmissionController& controller) {
  const uint64_t ticket = save_order().next.fetch_add(1);
  return write_in_turn(dir, ticket, controller.serialize_state());
}

void save_controller(const std::filesystem::path& dir, const EmissionController& controller) {
  EmissionController copy = controller;
  const uint64_t ticket = save_order().next.fetch_add(1);
  try {
    std::thread([dir, ticket, copy = std::move(copy)] {
      vesk_core::set_current_thread_name(kSaveThreadName);
      at_save_point("start");
      (void)write_in_turn(dir, ticket, copy.serialize_state());
      at_save_point("end");
    }).detach();
  } catch (const std::system_error&) {
    // No thread: this save is skipped; the next multiple of 32 tries again.
  }
}

}  // namespace ormek_emission::coinbase
