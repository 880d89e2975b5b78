/*
 * Builds numbered events and fans them out to readers through a fixed ring behind one mutex.
 * publish numbers an event, formats its stream frame once, stores both in the next slot and wakes
 * the armed readers. A Receiver keeps its own position, so a slow one does not hold up publishing
 * and instead learns how many events it missed. state_events derives balance and note events from
 * two ledger states, and stream_wants decides which events a stream passes on.
 */
#include "ormek_api/events.hpp"

#include <mutex>

#include "ormek_api/json_text.hpp"
#include "ormek_shield/note_cipher.hpp"
#include "ormek_state/ledger.hpp"
#include "vesk_http/sse.hpp"

namespace ormek_api::events {

Event::Event() = default;
Event::Event(const Event&) = default;
Event::Event(Event&&) noexcept = default;
Event& Event::operator=(const Event&) = default;
Event& Event::operator=(Event&&) noexcept = default;
Event::~Event() = default;

Event Event::tip(uint64_t height, uint64_t ts_ms) {
  Event e;
  e.kind = Kind::Tip;
  e.height = height;
  e.ts_ms = ts_ms;
  return e;
}

Event Event::tx(const Hash32& id, std::string status, std::optional<std::string> reason, uint64_t ts_ms) {
  Event e;
  e.kind = Kind::Tx;
  e.tx_hash = hex_lower(id);
  e.status = std::move(status);
  e.reason = std::move(reason);
  e.ts_ms = ts_ms;
  return e;
}

Event Event::certificate(uint64_t height, std::string spine_block_hash, uint64_t votes, uint64_t committee_size,
                         uint64_t quorum, uint64_t ts_ms) {
  Event e;
  e.kind = Kind::Certificate;
  e.height = height;
  e.spine_block_hash = std::move(spine_block_hash);
  e.votes = votes;
  e.committee_size = committee_size;
  e.quorum = quorum;
  e.ts_ms = ts_ms;
  return e;
}

// These names serve as the JSON kind, the frame's event name and the text stream_wants compares,
// so changing one changes all three.
std::string_view Event::kind_name() const noexcept {
  switch (kind) {
    case Kind::Tx: return "tx";
    case Kind::Certificate: return "certificate";
    case Kind::Tip: return "tip";
    case Kind::Balance: return "balance";
    case Kind::Note: return "note";
  }
  return "tip";
}

std::string sequenced_json(const Sequenced& s) {
  const Event& e = s.event;
  JsonObject o;
  o.u64("seq", s.seq).str("kind", e.kind_name());
  switch (e.kind) {
    case Event::Kind::Tx:
      o.str("tx_hash", e.tx_hash).str("status", e.status);
      if (e.reason) o.str("reason", *e.reason);
      break;
    case Event::Kind::Certificate:
      o.u64("height", e.height).str("spine_block_hash", e.spine_block_hash).u64("votes", e.votes)
          .u64("committee_size", e.committee_size).u64("quorum", e.quorum);
      break;
    case Event::Kind::Tip:
      o.u64("height", e.height);
      break;
    case Event::Kind::Balance:
      o.str("wallet", e.wallet).str("token", e.token).str("balance", e.balance).u64("height", e.height);
      break;
    case Event::Kind::Note:
      o.u64("epoch", e.epoch).u64("index", e.index);
      if (e.vt) o.u64("vt", *e.vt);
      if (e.eph_pk) o.str("eph_pk", *e.eph_pk);
      o.u64("height", e.height);
      break;
  }
  o.u64("ts_ms", e.ts_ms);
  return o.done();
}

std::string sequenced_frame(const Sequenced& s) {
  return vesk_http::sse_frame(s.event.kind_name(), std::to_string(s.seq), sequenced_json(s));
}

// One ring slot: the event and its stream frame.
struct BusSlot {
  // Shared, so an item a reader took stays alive after its slot is overwritten.
  std::shared_ptr<const Sequenced> event;
  std::shared_ptr<const std::string> frame;
};

// The ring: slot i holds absolute position i mod CAPACITY; `head` is the next position.
struct BusCore {
  std::mutex mu;
  std::vector<BusSlot> slots = std::vector<BusSlot>(EventBus::CAPACITY);
  uint64_t head = 0;
  bool closed = false;
  // One-shot: a publish that stores an event, or a close, takes the whole list, and a reader must
  // arm again.
  std::vector<std::shared_ptr<Waker>> armed;
  std::atomic<size_t> receivers{0};

  // The lowest position still stored. With head at CAPACITY + 3, positions 0 to 2 have been
  // overwritten and this gives 3.
  uint64_t oldest() const { return head > EventBus::CAPACITY ? head - EventBus::CAPACITY : 0; }
};

// Starts at head, so events already in the ring are not replayed.
Receiver::Receiver(std::shared_ptr<BusCore> core) : core_(std::move(core)) {
  std::lock_guard lock(core_->mu);
  pos_ = core_->head;
  core_->receivers.fetch_add(1, std::memory_order_relaxed);
}

// The receiver count stays as it is: the emptied core_ makes the other's destructor return early,
// so the pair is counted down once.
Receiver::Receiver(Receiver&& other) noexcept
    : waker(std::move(other.waker)),
      core_(std::move(other.core_)),
      pos_(other.pos_),
      armed_by_(other.armed_by_),
      armed_head_(other.armed_head_) {}

Receiver::~Receiver() {
  if (!core_) return;
  core_->receivers.fetch_sub(1, std::memory_order_relaxed);
  if (waker) {
    // A waker left armed would outlive the executor it wakes; take it back.
    std::lock_guard lock(core_->mu);
    std::erase(core_->armed, waker);
  }
}

namespace {
// The caller must hold mu. A reader at position 1 when the oldest is 3 gets Lagged with missed 2
// and moves to 3, where its next call finds an event. Closed comes only once the reader has caught
// up with head, so events stored before the close are still delivered.
Receiver::Item take(BusCore& c, uint64_t& pos) {
  Receiver::Item item;
  if (pos < c.oldest()) {
    item.kind = Receiver::Item::Kind::Lagged;
    item.missed = c.oldest() - pos;
    pos = c.oldest();
    return item;
  }
  if (pos < c.head) {
    item.kind = Receiver::Item::Kind::Event;
    const BusSlot& slot = c.slots[pos % EventBus::CAPACITY];
    item.event = slot.event;
    item.frame = slot.frame;
    ++pos;
    return item;
  }
  item.kind = c.closed ? Receiver::Item::Kind::Closed : Receiver::Item::Kind::Empty;
  return item;
}
}  // namespace

Receiver::Item Receiver::try_recv() {
  std::lock_guard lock(core_->mu);
  return take(*core_, pos_);
}

// A Lagged item counts toward max. Empty and Closed end the loop without being appended, so out
// alone does not tell them apart.
void Receiver::try_recv_many(std::vector<Item>& out, size_t max) {
  std::lock_guard lock(core_->mu);
  for (size_t i = 0; i < max; ++i) {
    Item item = take(*core_, pos_);
    if (item.kind == Item::Kind::Empty || item.kind == Item::Kind::Closed) return;
    out.push_back(std::move(item));
  }
}

void Receiver::disarm(const std::shared_ptr<Waker>& w) {
  std::lock_guard lock(core_->mu);
  std::erase(core_->armed, w);
  // Without this, the next try_recv_or_arm with the same waker at the same head would not add it
  // back.
  if (armed_by_ == w.get()) armed_by_ = nullptr;
}

// Looking and arming share one lock, so no event can be stored in between and leave the reader
// asleep.
Receiver::Item Receiver::try_recv_or_arm(const std::shared_ptr<Waker>& w) {
  std::lock_guard lock(core_->mu);
  Item item = take(*core_, pos_);
  // Armed at head 7, a second empty look at 7 adds nothing; a publish empties the list and moves
  // head to 8, so the next empty look adds the waker again.
  if (item.kind == Item::Kind::Empty && w && !(armed_by_ == w.get() && armed_head_ == core_->head)) {
    core_->armed.push_back(w);
    armed_by_ = w.get();
    armed_head_ = core_->head;
  }
  return item;
}

EventBus::EventBus() : core_(std::make_shared<BusCore>()) {}
// Readers still holding a position see the ring as it was; nothing is woken here, since
// their executors may already be gone when the bus is dropped.
EventBus::~EventBus() = default;

uint64_t EventBus::publish(Event event) {
  uint64_t seq = next_seq_.fetch_add(1, std::memory_order_relaxed) + 1;
  published_.fetch_add(1, std::memory_order_relaxed);
  // Without receivers the event is numbered and counted but not stored, so seq is not a ring
  // position.
  if (core_->receivers.load(std::memory_order_relaxed) == 0) return seq;
  auto item = std::make_shared<const Sequenced>(Sequenced{seq, std::move(event)});
  // Formatted here once, outside the lock, rather than by each stream that sends it.
  auto frame = std::make_shared<const std::string>(sequenced_frame(*item));
  std::vector<std::shared_ptr<Waker>> wake;
  {
    std::lock_guard lock(core_->mu);
    core_->slots[core_->head % CAPACITY] = BusSlot{std::move(item), std::move(frame)};
    ++core_->head;
    wake.swap(core_->armed);
  }
  // Called after the lock is released, so a wake that comes back into the bus does not block on
  // mu.
  for (auto& w : wake) w->wake();
  return seq;
}

void EventBus::tx_event(const Hash32& tx_id, std::string status, std::optional<std::string> reason) {
  publish(Event::tx(tx_id, std::move(status), std::move(reason), now_ms()));
}

Receiver EventBus::subscribe() { return Receiver(core_); }

// Leaves head and the slots alone: woken readers drain what is left, then get Closed.
void EventBus::close() {
  std::vector<std::shared_ptr<Waker>> wake;
  {
    std::lock_guard lock(core_->mu);
    core_->closed = true;
    wake.swap(core_->armed);
  }
  for (auto& w : wake) w->wake();
}

size_t EventBus::receiver_count() const noexcept { return core_->receivers.load(std::memory_order_relaxed); }
uint64_t EventBus::published() const noexcept { return published_.load(std::memory_order_relaxed); }

// With no kinds list, notes are left out; an empty list matches nothing. The tx filter touches
// only tx events, and balances need a matching wallet even when listed. Ids are compared as exact
// text, so filters must use the lower-case hex the events carry.
bool stream_wants(const std::optional<std::vector<std::string>>& kinds, const std::optional<std::string>& tx,
                  const std::optional<std::string>& wallet, const Event& event) {
  using K = Event::Kind;
  if (kinds) {
    bool listed = false;
    for (const auto& k : *kinds) listed = listed || k == event.kind_name();
    if (!listed) return false;
  } else {
    if (event.kind == K::Note) return false;
    if (event.kind == K::Balance && !wallet) return false;
  }
  switch (event.kind) {
    case K::Tx: return !tx || event.tx_hash == *tx;
    case K::Balance: return wallet && event.wallet == *wallet;
    default: return true;
  }
}

// Balances come first, then notes, each group cut off at its own maximum and the excess dropped
// without a marker.
std::vector<Event> state_events(const ormek_state::OrmekState& old_state, const ormek_state::OrmekState& new_state,
                                uint64_t height, uint64_t ts_ms) {
  std::vector<Event> out;
  auto changed = old_state.changed_balances(new_state);
  size_t n = std::min(changed.size(), MAX_BALANCE_EVENTS);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Event e;
    e.kind = Event::Kind::Balance;
    e.wallet = hex_lower(changed[i].wallet);
    e.token = hex_lower(changed[i].token);
    e.balance = u128_decimal(changed[i].balance);
    e.height = height;
    e.ts_ms = ts_ms;
    out.push_back(std::move(e));
  }
  auto notes = ormek_state::ShieldedPool::new_notes_since(old_state.shielded, new_state.shielded);
  size_t m = std::min(notes.size(), MAX_NOTE_EVENTS);
  for (size_t i = 0; i < m; ++i) {
    Event e;
    e.kind = Event::Kind::Note;
    e.epoch = notes[i].epoch;
    e.index = notes[i].position;
    // A note with no ciphertext, or one tag_view gives nothing for, is still reported, just
    // without eph_pk and vt.
    if (notes[i].ciphertext && notes[i].ciphertext->has_value()) {
      if (auto view = ormek_shield::note_cipher::tag_view(**notes[i].ciphertext)) {
        e.eph_pk = hex_lower(view->eph_pk);
        e.vt = view->vt;
      }
    }
    e.height = height;
    e.ts_ms = ts_ms;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace ormek_api::events
