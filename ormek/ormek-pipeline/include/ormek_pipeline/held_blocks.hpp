// Blocks that wait above the tip's next height with the record each arrived in, and the
// runs taken from them: one copy of the hold, encode and put-back steps for the
// straight-line road's pending map and the DAG road's range buffer.
//
// A record always belongs to the block waiting at its height: it is set or cleared
// whenever a block enters, and leaves with it. So does its charge: with `HeldCharges`
// attached, what a block costs to keep (`held_cost`) is charged to the peer that sent it
// while it waits, travels with it in a run taken out and is given back when it leaves;
// a block whose charge is refused does not wait.
//
// Owner: the road that holds it (the main loop); not thread-safe. `encode` runs its
// encodings on the data-parallel pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ormek_chain_log/chain_log.hpp"
#include "ormek_pipeline/dag/body_store.hpp"

namespace ormek_pipeline::intake {

// The bytes a kept block costs: its record (when kept beside it) and an estimate of the
// decoded block, from its parts' counts (a fixed size per mutation and event).
size_t held_cost(const ormek_chain_log::block::Block& b, size_t record_bytes);

// The peers' account of what the node holds of their blocks, which lives in the
// transport above this layer; the node fills it. A charge is a handle that gives its
// bytes back when destroyed.
class HeldCharges {
 public:
  struct Ticket {
    virtual ~Ticket() = default;
  };
  using Handle = std::unique_ptr<Ticket>;
  virtual ~HeldCharges() = default;
  // `bytes` charged to the peer named by `from`; none when refused (the peer past its
  // share, which the account's owner acts on, or the node's total): the item is not kept.
  virtual std::optional<Handle> charge(const std::string& from, size_t bytes) = 0;
};

class HeldBlocks {
 public:
  using Encoded = decltype(ormek_chain_log::chain_log::encode_record(std::declval<const ormek_chain_log::block::Block&>()));

  // Consecutive waiting blocks taken out together, each with its record: the one it came
  // in (`received`) or, after `encode`, a fresh encoding.
  struct Run {
    std::vector<ormek_chain_log::block::Block> blocks;
    std::vector<std::optional<Encoded>> records;
    std::vector<bool> received;
    std::vector<HeldCharges::Handle> charges;  // each block's charge, while it is out
    std::vector<std::string> senders;          // each block's sender ("": not known)
    uint64_t start = 0;
    // Who sent block `i`: the sender it waited with, else `otherwise` (the peer in hand).
    const std::string& sender(size_t i, const std::string& otherwise) const {
      return i < senders.size() && !senders[i].empty() ? senders[i] : otherwise;
    }
  };

  // What waiting blocks are charged to (none: nothing is counted).
  void attach(std::shared_ptr<HeldCharges> charges) { charges_ = std::move(charges); }
  // A new candidate from the peer `from` at its height within reach of `next` (the first
  // copy stays; a full map drops its highest block, record, charge and all); true when it
  // waits now, false too when its charge is refused.
  bool hold(uint64_t next, ormek_chain_log::block::Block b, std::optional<vesk_core::Bytes> record,
            const std::string& from = {});
  // The same for a block of a range answer the node's own window asked for: it waits
  // uncharged. Those blocks are bounded by what the window asks and by the map's span and
  // cap; charged to the one peer that answered, the blocks above a missing height would
  // fill its share and every later answer, the missing height's too, would be refused.
  // Its sender is still kept with it: a run may be taken out in another answer's turn,
  // and a block's fault is its own sender's.
  bool hold_asked(uint64_t next, ormek_chain_log::block::Block b, std::optional<vesk_core::Bytes> record,
                  const std::string& from = {});
  // The block in hand at its height, replacing what waited there (whose charge goes
  // back). It is not charged: it is the one the caller applies now.
  void replace(ormek_chain_log::block::Block b, std::optional<vesk_core::Bytes> record, const std::string& from = {});
  // The consecutive blocks from `start` on, at most `max`, out of the map.
  Run take_run(uint64_t start, size_t max);
  // Encodes the run's blocks that came without a record (together on the pool when more
  // than one); the length of the prefix whose records the log can take.
  static size_t encode(Run& run);
  // Puts the run's blocks from index `from` on back, each with its received record and
  // the charge it left with: as new candidates within reach of `next`, or replacing what
  // waits (`replace`).
  void put_back(Run& run, size_t from, uint64_t next, bool replace);
  // Forgets the heights below `next`.
  void drop_below(uint64_t next);
  void clear() {
    blocks_.clear();
    raw_.clear();
    held_.clear();
    from_.clear();
  }

  size_t size() const noexcept { return blocks_.size(); }
  bool empty() const noexcept { return blocks_.empty(); }
  size_t count(uint64_t h) const { return blocks_.count(h); }
  bool contains(uint64_t h) const { return blocks_.contains(h); }
  const dag::PendingMap& blocks() const noexcept { return blocks_; }
  const std::map<uint64_t, vesk_core::Bytes>& records() const noexcept { return raw_; }
  // The sender of the block waiting at `h` ("" when none is known or nothing waits).
  std::string sender(uint64_t h) const;
  // Heights whose block waits charged to its sender; blocks whose charge was refused.
  size_t charged() const noexcept { return held_.size(); }
  uint64_t charges_refused() const noexcept { return charges_refused_; }

 private:
  void set_record(uint64_t h, std::optional<vesk_core::Bytes> record);
  // The charge for a block entering with `record` from `from`: empty when nothing is
  // counted, none when refused.
  std::optional<HeldCharges::Handle> charge(const ormek_chain_log::block::Block& b,
                                            const std::optional<vesk_core::Bytes>& record, const std::string& from);
  // Whether a new block at height `h` would be kept (not there yet, within reach of
  // `next`, and not above a full map's highest).
  bool would_keep(uint64_t next, uint64_t h) const;
  bool hold_charged(uint64_t next, ormek_chain_log::block::Block b, std::optional<vesk_core::Bytes> record,
                    HeldCharges::Handle charge, std::string from);
  void replace_charged(ormek_chain_log::block::Block b, std::optional<vesk_core::Bytes> record,
                       HeldCharges::Handle charge, std::string from);
  void set_sender(uint64_t h, std::string from);

  dag::PendingMap blocks_;
  std::map<uint64_t, vesk_core::Bytes> raw_;
  std::map<uint64_t, HeldCharges::Handle> held_;
  std::map<uint64_t, std::string> from_;  // heights whose block's sender is known
  std::shared_ptr<HeldCharges> charges_;
  uint64_t charges_refused_ = 0;
};

}  // namespace ormek_pipeline::intake
