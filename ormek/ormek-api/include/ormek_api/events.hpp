// The event bus: a bounded broadcast of sequenced events (tx, certificate, tip, balance,
// note) from the node to the HTTP side, and the state differ that turns two ledger
// copies into balance and note events.
//
// Threading: publish, subscribe and every Receiver call may run on any thread. The ring
// takes its mutex only to store or take one handle; wakers are called after it is
// released. A Receiver is used by one task at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ormek_api/envelope.hpp"

namespace ormek_state {
class OrmekState;
}

namespace ormek_api::events {

struct Event {
  enum class Kind : uint8_t { Tx, Certificate, Tip, Balance, Note };
  Kind kind = Kind::Tip;
  // tx
  std::string tx_hash, status;
  std::optional<std::string> reason;
  // certificate, tip, balance, note
  uint64_t height = 0;
  // certificate
  std::string spine_block_hash;
  uint64_t votes = 0, committee_size = 0, quorum = 0;
  // balance
  std::string wallet, token, balance;
  // note
  uint32_t epoch = 0;
  uint64_t index = 0;
  std::optional<uint8_t> vt;
  std::optional<std::string> eph_pk;
  uint64_t ts_ms = 0;

  // Out of line: inlined copies of the optional texts trip GCC's maybe-uninitialized
  // analysis in callers' translation units.
  Event();
  Event(const Event&);
  Event(Event&&) noexcept;
  Event& operator=(const Event&);
  Event& operator=(Event&&) noexcept;
  ~Event();

  static Event tip(uint64_t height, uint64_t ts_ms);
  static Event tx(const Hash32& id, std::string status, std::optional<std::string> reason, uint64_t ts_ms);
  static Event certificate(uint64_t height, std::string spine_block_hash, uint64_t votes,
                           uint64_t committee_size, uint64_t quorum, uint64_t ts_ms);
  std::string_view kind_name() const noexcept;
};

// A published event; immutable and shared by handle among all receivers.
struct Sequenced {
  uint64_t seq = 0;
  Event event;
};

// {"seq":..,"kind":..,<fields in declared order>,"ts_ms":..}; absent optionals left out.
std::string sequenced_json(const Sequenced& s);
// The event-stream frame of a published event: "event: {kind}\nid: {seq}\ndata: {json}\n\n".
std::string sequenced_frame(const Sequenced& s);

// Woken (from any thread) when an armed receiver may have something to read.
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void wake() = 0;
};

struct BusCore;

// One reader's position on the bus. Move-only; dropping it frees the position.
class Receiver {
 public:
  struct Item {
    enum class Kind { Event, Lagged, Closed, Empty } kind = Kind::Empty;
    std::shared_ptr<const Sequenced> event;  // Event
    // Event: its event-stream frame ("event: {kind}", "id: {seq}", the JSON), formatted
    // once when it was published and shared by every stream that sends it.
    std::shared_ptr<const std::string> frame;
    uint64_t missed = 0;                     // Lagged
  };
  explicit Receiver(std::shared_ptr<BusCore> core);
  Receiver(Receiver&&) noexcept;
  Receiver& operator=(Receiver&&) = delete;
  Receiver(const Receiver&) = delete;
  ~Receiver();

  // The next item, without waiting: an event, how many events were lost (the position
  // then moves to the oldest held), Closed, or Empty.
  Item try_recv();
  // As try_recv, but when Empty the waker is armed under the same lock, so a publish
  // right after is never missed: it calls waker->wake() once.
  Item try_recv_or_arm(const std::shared_ptr<Waker>& waker);
  // Up to `max` items as try_recv gives them, taken under one lock and appended to
  // `out`; stops before Empty or Closed (which are not appended).
  void try_recv_many(std::vector<Item>& out, size_t max);
  // Takes back a waker armed by try_recv_or_arm that is not `waker` (which the
  // destructor takes back itself).
  void disarm(const std::shared_ptr<Waker>& w);

  // The receiver's own waker slot (set once by the async reader).
  std::shared_ptr<Waker> waker;

 private:
  std::shared_ptr<BusCore> core_;
  uint64_t pos_ = 0;
  // The waker this receiver armed and the ring's head then: until the next publish it
  // is still armed, and arming it again would only lengthen the armed list.
  const Waker* armed_by_ = nullptr;
  uint64_t armed_head_ = 0;
};

class EventBus {
 public:
  static constexpr size_t CAPACITY = 4096;
  EventBus();
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Numbers the event (first is 1), counts it, and stores it unless nobody listens.
  uint64_t publish(Event event);
  void tx_event(const Hash32& tx_id, std::string status, std::optional<std::string> reason);
  Receiver subscribe();
  // Marks the bus closed: readers get Closed once they have read what is held.
  void close();

  size_t receiver_count() const noexcept;
  uint64_t published() const noexcept;

  // Open streams that may receive balance or note events.
  std::atomic<uint64_t> state_streams{0};
  // Height of the last state handed to publish_state_change; UINT64_MAX before.
  std::atomic<uint64_t> last_height{UINT64_MAX};

 private:
  std::shared_ptr<BusCore> core_;
  std::atomic<uint64_t> next_seq_{0};
  std::atomic<uint64_t> published_{0};
};

// The filter of one stream: kinds (trimmed, lower-cased, may be empty), tx and wallet as
// 64 lower-case hex digits.
bool stream_wants(const std::optional<std::vector<std::string>>& kinds, const std::optional<std::string>& tx,
                  const std::optional<std::string>& wallet, const Event& event);

// Per-call caps of the state differ.
inline constexpr size_t MAX_BALANCE_EVENTS = 1024;
inline constexpr size_t MAX_NOTE_EVENTS = 1024;
// Largest height step for which the differ runs.
inline constexpr uint64_t MAX_DIFF_STEP = 64;

// Balance events (first 1024 changed keys) then note events (first 1024 new notes).
std::vector<Event> state_events(const ormek_state::OrmekState& old_state, const ormek_state::OrmekState& new_state,
                                uint64_t height, uint64_t ts_ms);

}  // namespace ormek_api::events
