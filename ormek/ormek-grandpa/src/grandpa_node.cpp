#include "ormek_grandpa/grandpa_node.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "ormek_grandpa/runner.hpp"
#include "ormek_pipeline/dag/block_stored_hook.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/thread_name.hpp"

namespace ormek_grandpa::grandpa_node {

namespace env_config = ormek_finality::observer::env_config;
using ormek_deruvarav::CertifyOutcome;
using vesk_grandpa::Block;

bool enabled() { return vesk_core::env_get("ORMEK_FINALITY_PROTOCOL") == std::optional<std::string>("grandpa"); }

uint64_t parse_gossip_ms(const char* value) {
  if (value == nullptr) return DEFAULT_GOSSIP_MS;
  return vesk_core::parse_unsigned(value).value_or(DEFAULT_GOSSIP_MS);
}

uint64_t gossip_ms_from_env() { return vesk_core::env_unsigned_or("ORMEK_GRANDPA_GOSSIP_MS", DEFAULT_GOSSIP_MS); }

std::optional<vesk_grandpa::VoterSet> voter_set_from(const std::vector<env_config::CommitteeMember>& committee) {
  std::vector<std::pair<vesk_grandpa::VoterId, uint64_t>> entries;
  entries.reserve(committee.size());
  for (const auto& m : committee) entries.emplace_back(m.public_key, 1);
  return vesk_grandpa::VoterSet::make(entries);
}

void log_stderr(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

void take_finalized(PendingFinal& pending, const Finalized& f) {
  if (pending && pending->height >= f.number) return;
  pending = Pending{f.number, f.hash};
}

std::optional<int> apply_final(ormek_deruvarav::Braid& braid, PendingFinal& pending, const Log& log) {
  if (!pending) return std::nullopt;
  const uint64_t h = pending->height;
  const CertifyOutcome out = braid.set_certified(h, pending->hash);
  switch (out) {
    case CertifyOutcome::Raised:
    case CertifyOutcome::AlreadyCovered:
      pending.reset();
      break;
    case CertifyOutcome::AheadOfTip:
    case CertifyOutcome::NotOnSpine:
      break;  // tried again after the next applied block
    case CertifyOutcome::Followed:
      if (log) log(fmt::format("🧭 grandpa: finalized H={} was off our spine — fork choice now follows it", h));
      pending.reset();
      break;
    case CertifyOutcome::ConflictsWithFinal:
      if (log) log(fmt::format("🚨 grandpa: finalized H={} CONFLICTS with this node's finalized prefix — refused", h));
      pending.reset();
      break;
  }
  return int(out);
}

std::optional<std::optional<Block>> preferred_from(const ormek_deruvarav::Braid& braid) {
  const auto tip = braid.selected_tip();
  if (!tip) return std::nullopt;
  const auto tip_height = braid.known_height(*tip);
  if (!tip_height) return std::nullopt;
  const Block at_tip{*tip, *tip_height};
  const auto floor = braid.pending_floor_height();
  if (!floor) return std::optional<Block>(at_tip);
  const uint64_t c = *floor < 9 ? 0 : *floor - 9;
  if (c >= *tip_height) return std::optional<Block>(at_tip);
  const auto spine = braid.spine_block_at(c);
  if (!spine) return std::optional<Block>();
  return std::optional<Block>(Block{*spine, c});
}

namespace {
// Whether the braid settles blocks without GRANDPA's certificates (by depth or quorum).
bool settles_on_its_own(const ormek_deruvarav::BraidConfig& c) {
  return c.depth_finality || (c.final_quorum && *c.final_quorum > 1);
}
}  // namespace

std::optional<std::optional<Block>> durable_preferred(const ormek_deruvarav::Braid& braid,
                                                      std::optional<std::optional<Block>> preferred,
                                                      std::optional<Block> settled) {
  if (!preferred || !settled || !settles_on_its_own(braid.config())) return preferred;
  if (*preferred && (*preferred)->number <= settled->number) return preferred;
  return std::optional<Block>(*settled);
}

// The two threads and what stops them. Shared by the handle and both threads, so a handle
// dropped without stop() leaves the threads their state.
struct Threads {
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  boost::asio::io_context io;
  std::thread voter;
  std::thread tick;

  bool wait_stop(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return stopping; });
  }
  bool stopped() {
    std::lock_guard lk(mu);
    return stopping;
  }
};

namespace {

std::string debug_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The voter thread: one voter at a time on the thread's io_context; a voter whose run ends
// with an error is replaced by a new one (resuming from the files and the environment) 1 s
// later.
void voter_loop(std::shared_ptr<Threads> th, std::shared_ptr<ormek_grandpa::OrmekEnv> env,
                vesk_grandpa::VoterSet voters, Log log) {
  vesk_core::set_current_thread_name("ormek-grandpa");
  auto sched = ormek_grandpa::make_asio_scheduler(&th->io);
  auto work = boost::asio::make_work_guard(th->io);
  while (!th->stopped()) {
    std::string error;
    std::shared_ptr<ormek_grandpa::Runner> runner;
    try {
      runner = ormek_grandpa::Runner::create(env, voters, *sched, log);
      boost::asio::post(th->io, [runner] { runner->start(); });
      th->io.run();
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown failure";
    }
    if (runner) runner->stop();
    if (th->stopped()) break;
    if (error.empty()) error = "the voter's executor stopped";
    if (log) log(fmt::format("⚠ grandpa: voter error {}; restarting in 1 s", debug_text(error)));
    if (th->wait_stop(std::chrono::seconds(1))) break;
    th->io.restart();
  }
}

void tick_loop(std::shared_ptr<Threads> th, std::shared_ptr<ormek_grandpa::gossip::GossipTransport> transport,
               std::chrono::milliseconds period) {
  vesk_core::set_current_thread_name("ormek-grandpa-tick");
  // At T = 0 the tick still pauses, so it never spins a core.
  const auto every = std::max<std::chrono::milliseconds>(period * 4, std::chrono::milliseconds(10));
  while (!th->wait_stop(every)) transport->tick();
}

}  // namespace

std::optional<GrandpaNode> GrandpaNode::start(Publish publish, const Hash& context, const Block& base,
                                              const std::filesystem::path& data_dir, const Log& log,
                                              const std::vector<SettledLink>& settled) {
  auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  auto cfg = env_config::from_env();
  if (!cfg) {
    say(fmt::format("🏁 grandpa: NOT started — ORMEK_FINALITY_* config: {}", cfg.error().debug()));
    return std::nullopt;
  }
  if (!cfg->signing_key) {
    say("🏁 grandpa: NOT started — this node holds no committee key (ORMEK_FINALITY_SIGN_SEED)");
    return std::nullopt;
  }
  auto voters = voter_set_from(cfg->committee);
  if (!voters) {
    say("🏁 grandpa: NOT started — ORMEK_FINALITY_* config: empty committee");
    return std::nullopt;
  }
  auto shared_voters = std::make_shared<const vesk_grandpa::VoterSet>(*voters);
  const uint64_t t_ms = gossip_ms_from_env();
  const auto period = std::chrono::milliseconds(t_ms);
  const std::filesystem::path guard_path = data_dir / GUARD_FILE;
  const std::filesystem::path round_path = data_dir / ROUND_FILE;

  auto guard = std::make_shared<ormek_grandpa::GuardBox>();
  guard->guard = ormek_grandpa::SignerGuard::load(guard_path, SET_ID, round_path);
  if (guard->guard.blocked()) say(guard->guard.blocked_line());

  auto transport = ormek_grandpa::gossip::GossipTransport::create(
      SET_ID,
      [publish = std::move(publish)](std::vector<uint8_t> bytes) {
        if (publish) publish(std::move(bytes));
      },
      ormek_grandpa::gossip::VoteChecks{shared_voters, context});
  if (auto r = transport->use_round_file(round_path))
    say(fmt::format("🏁 grandpa: loaded completed round {} from {} (catch-up source after restart)", *r,
                    round_path.string()));
  else
    say(fmt::format("🏁 grandpa: no saved completed round yet ({})", round_path.string()));

  // The tree's root, and the voter's first finalised block: the settled tip, unless the
  // saved completed round stands on a ledger block below it. Then the root is that round's
  // base, so the round comes back with its votes and the next round (opened on what the
  // voters finalised, which may lie below the settled tip) can count the votes cast in it
  // before the restart; the ledger's blocks above the root join the tree at once. A voter
  // that signed votes but keeps no round it can stand on (none completed yet, or one older
  // than the window) roots the tree at the window's oldest block instead: its open round
  // was based below the settled tip, on what the voters had finalised when it opened.
  Block root = base;
  size_t above = settled.size();
  const auto done = transport->completed();
  if (done && done->base_number < base.number) {
    for (size_t i = settled.size(); i-- > 0;) {
      if (settled[i].number < done->base_number) break;
      if (settled[i].number == done->base_number && settled[i].hash == done->base_hash) {
        root = Block{done->base_hash, done->base_number};
        above = i + 1;
        break;
      }
    }
  }
  const bool window_ends_at_base = !settled.empty() && settled.back().hash == base.hash &&
                                   settled.back().number == base.number && settled.front().number < base.number;
  if (root.hash == base.hash && window_ends_at_base && (!done || done->base_number < settled.front().number)) {
    bool signed_before;
    {
      std::lock_guard lk(guard->mu);
      signed_before = guard->guard.newest_round() > 0;
    }
    if (signed_before) {
      root = Block{settled.front().hash, settled.front().number};
      above = 1;
    }
  }
  auto tree = std::make_shared<ormek_grandpa::SharedTree>();
  tree->tree = ormek_grandpa::SpineTree::with_root(root.hash, root.number);
  if (root.hash != base.hash)
    for (size_t i = above; i < settled.size() && settled[i].number <= base.number; ++i)
      (void)tree->tree.insert_or_park(settled[i].hash, settled[i].parent, settled[i].number);

  ormek_grandpa::OrmekEnv::Params p;
  p.key = *cfg->signing_key;
  p.context = context;
  p.set_id = SET_ID;
  p.finalized = root;
  p.tree = tree;
  p.transport = transport;
  p.guard = guard;
  p.period = period;
  auto env = std::make_shared<ormek_grandpa::OrmekEnv>(std::move(p));

  auto [fin_tx, fin_rx] = ormek_grandpa::Channel<Finalized>::make();
  env->set_on_finalized([tx = fin_tx](const Hash& h, uint64_t n, uint64_t round) { tx.send(Finalized{h, n, round}); });
  auto [need_tx, need_rx] = ormek_grandpa::Channel<std::vector<Hash>>::make();
  env->set_needed_blocks([tx = need_tx](std::vector<Hash> hashes) { tx.send(std::move(hashes)); });

  // Set once per process; a second start keeps the first observer.
  ormek_pipeline::dag::set_block_stored_hook([tree](const Hash& hash, const Hash& parent, uint64_t height) {
    std::lock_guard lk(tree->mu);
    tree->tree.insert_or_park(hash, parent, height);
  });

  auto th = std::make_shared<Threads>();
  try {
    th->voter = std::thread(voter_loop, th, env, *voters, log);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  try {
    th->tick = std::thread(tick_loop, th, transport, period);
  } catch (const std::exception&) {
    {
      std::lock_guard lk(th->mu);
      th->stopping = true;
    }
    th->io.stop();
    th->cv.notify_all();
    th->voter.join();
    return std::nullopt;
  }
  say(fmt::format("🏁 grandpa: finality protocol ON (set {}, base H={}, guard {})", SET_ID, root.number,
                  guard_path.string()));
  return GrandpaNode(std::move(env), std::move(transport), std::move(fin_rx), std::move(need_rx), std::move(th));
}

GrandpaNode::GrandpaNode(std::shared_ptr<ormek_grandpa::OrmekEnv> e,
                         std::shared_ptr<ormek_grandpa::gossip::GossipTransport> t,
                         ormek_grandpa::Channel<Finalized>::Receiver f,
                         ormek_grandpa::Channel<std::vector<Hash>>::Receiver n, std::shared_ptr<Threads> th)
    : env(std::move(e)),
      transport(std::move(t)),
      finalized_rx(std::move(f)),
      needed_rx(std::move(n)),
      threads_(std::move(th)) {}

GrandpaNode::GrandpaNode(GrandpaNode&&) noexcept = default;

GrandpaNode::~GrandpaNode() {
  if (!threads_) return;
  // Dropped without stop(): the threads keep running until the process ends.
  if (threads_->voter.joinable()) threads_->voter.detach();
  if (threads_->tick.joinable()) threads_->tick.detach();
}

void GrandpaNode::set_preferred(const ormek_deruvarav::Braid& braid) {
  if (auto p = preferred_from(braid)) env->set_preferred(*p);
}

void GrandpaNode::set_preferred(const ormek_deruvarav::Braid& braid, std::optional<Block> settled) {
  if (auto p = durable_preferred(braid, preferred_from(braid), settled)) env->set_preferred(*p);
}

void GrandpaNode::stop() {
  if (!threads_) return;
  {
    std::lock_guard lk(threads_->mu);
    threads_->stopping = true;
  }
  threads_->io.stop();
  threads_->cv.notify_all();
  if (threads_->voter.joinable()) threads_->voter.join();
  if (threads_->tick.joinable()) threads_->tick.join();
}

}  // namespace ormek_grandpa::grandpa_node
