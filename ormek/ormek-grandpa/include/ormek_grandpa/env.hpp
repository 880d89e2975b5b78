// OrmekEnv: what the GRANDPA voter asks of the node — the chain (the spine tree, with this
// node's preferred block), each round's timers and held vote stream, an outgoing path that
// asks the signer guard, signs and broadcasts, the commit delay, and the reports of
// completed rounds and finalised blocks. Shared by the node's handle, the runner and its
// streams. Lock order: finalized → tree → recent; finalized → on_finalized;
// tree → preferred; guard → the transport's locks. The voter thread calls everything but
// the setters, which the node may call from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ormek_grandpa/guard.hpp"
#include "ormek_grandpa/held.hpp"

namespace ormek_grandpa {

struct GuardBox {
  std::mutex mu;
  SignerGuard guard;
};

class OrmekEnv : public vesk_grandpa::Chain {
 public:
  struct Params {
    SigningKey key;
    Hash context{};
    uint64_t set_id = 1;
    Block finalized;
    std::shared_ptr<SharedTree> tree;
    std::shared_ptr<gossip::GossipTransport> transport;
    std::shared_ptr<GuardBox> guard;
    Duration period = std::chrono::milliseconds(250);
    const TimeSource* time = &system_time();
  };
  explicit OrmekEnv(Params p);

  // --- the chain ---
  std::optional<std::vector<Hash>> ancestry(const Hash& base, const Hash& block) const override;
  std::optional<Block> best_chain_containing(const Hash& base) const override;

  // --- per round ---
  struct RoundData {
    VoterId voter_id{};
    Clock::time_point prevote_at, precommit_at;
    std::unique_ptr<HeldStream<SignedMessage>> incoming;
  };
  RoundData round_data(uint64_t round);
  // The outgoing sink: guard, sign, broadcast; never fails, never waits.
  void cast(uint64_t round, const Message& m);
  Duration commit_delay() const;
  void round_completed(uint64_t round, const Block& base, const std::vector<SignedMessage>& votes);
  void block_finalized(const Block& b, uint64_t round);
  void note_equivocation(uint64_t round, const SignedMessage& a, const SignedMessage& b);

  // --- global ---
  std::unique_ptr<HeldStream<GlobalMsg>> global_incoming();
  void send_commit(uint64_t round, const Commit& c) { transport_->broadcast_global(round, c); }

  // --- the node's side ---
  void set_on_finalized(std::function<void(const Hash&, uint64_t, uint64_t)> f);
  void set_needed_blocks(std::function<void(std::vector<Hash>)> f);
  void set_on_equivocation(std::function<void(uint64_t, const SignedMessage&, const SignedMessage&)> f);
  void set_preferred(std::optional<Block> b);
  // The block last handed to set_preferred (none before, or when none was preferred).
  std::optional<Block> preferred() const;
  Block finalized() const;
  uint64_t blocks_asked() const { return blocks_asked_->load(); }
  size_t held_total() const { return total_held_->load(); }
  uint64_t equivocations() const { return equivocations_.load(); }
  std::vector<uint64_t> recent_numbers() const;

  const VoterId& voter_id() const noexcept { return voter_id_; }
  const Hash& context() const noexcept { return context_; }
  uint64_t set_id() const noexcept { return set_id_; }
  Duration period() const noexcept { return period_; }
  const SigningKey& key() const noexcept { return key_; }
  const std::shared_ptr<SharedTree>& tree() const noexcept { return tree_; }
  const std::shared_ptr<gossip::GossipTransport>& transport() const noexcept { return transport_; }
  const std::shared_ptr<GuardBox>& guard() const noexcept { return guard_; }
  const TimeSource& time() const noexcept { return *time_; }

 private:
  void push_recent(uint64_t n);

  SigningKey key_;
  VoterId voter_id_;
  Hash context_;
  uint64_t set_id_;
  mutable std::mutex finalized_mu_;
  Block finalized_;
  std::mutex on_finalized_mu_;
  std::function<void(const Hash&, uint64_t, uint64_t)> on_finalized_;
  mutable std::mutex recent_mu_;
  std::vector<uint64_t> recent_;
  std::shared_ptr<SharedTree> tree_;
  std::shared_ptr<gossip::GossipTransport> transport_;
  std::shared_ptr<GuardBox> guard_;
  mutable std::mutex preferred_mu_;
  std::optional<Block> preferred_;
  std::shared_ptr<NeededHook> needed_ = std::make_shared<NeededHook>();
  std::shared_ptr<std::atomic<uint64_t>> blocks_asked_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<size_t>> total_held_ = std::make_shared<std::atomic<size_t>>(0);
  std::mutex equivocation_mu_;
  std::function<void(uint64_t, const SignedMessage&, const SignedMessage&)> on_equivocation_;
  std::atomic<uint64_t> equivocations_{0};
  Duration period_;
  const TimeSource* time_;
};

}  // namespace ormek_grandpa
