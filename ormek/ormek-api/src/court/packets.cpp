// Disclosure packets: the export through the court on its own pool, the share link and
// the live lookup behind every link.
#include <atomic>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ormek_api/court.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_core/thread_name.hpp"

namespace ormek_api::court {

namespace net = boost::asio;

namespace {

// fetch_live checks the root, the expiry and the docket but nothing about the caller, so knowing
// the root is enough to read the packet. build_link puts this text in every link it makes.
constexpr std::string_view kLinkWarning =
    "Anyone holding this link can read the packet until it expires or is revoked. Share it like the file itself, "
    "not like a password-protected page.";

// Never torn down: a job still sealing when the process exits is left to it.
net::thread_pool& export_pool() {
  // Two threads mean two exports run at a time, and further admitted jobs wait in the pool's
  // queue. The pool is reached through a leaked pointer because the destructor of a static
  // thread_pool would join its threads and hold up process exit until a running job ended.
  static net::thread_pool* pool = new net::thread_pool(2);
  return *pool;
}

// Counts the places held by live tickets, so jobs still queued in the pool count as well as the
// two that can be running.
std::atomic<size_t>& exports_out() {
  static std::atomic<size_t> n{0};
  return n;
}

// One revocation event anywhere among the order's entries is enough, and no later entry can undo
// it. The entries are pointers into the docket, so call this only while the court lock is held.
bool revoked_in_docket(const SupremeCourt& court, const Hash32& order) {
  for (const auto* e : court.docket().by_order(order))
    if (std::holds_alternative<ormek_court::events::DisclosureRevoked>(e->event.v)) return true;
  return false;
}

}  // namespace

// The exchange loop never lets the count pass kMaxExportJobs, not even for a moment, as adding
// first and checking afterwards would. If two callers read the same count with one place left, one
// exchange succeeds; the other fails, reloads cur, finds the cap reached and returns nullopt.
std::optional<ExportTicket> ExportTicket::take() {
  // Relaxed order is enough here and in the destructor, because the counter guards no other data
  // and only its own value matters.
  size_t cur = exports_out().load(std::memory_order_relaxed);
  do {
    if (cur >= kMaxExportJobs) return std::nullopt;
  } while (!exports_out().compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed));
  return ExportTicket();
}

ExportTicket::~ExportTicket() {
  // A ticket is moved several times on its way from take() to the pool job, and its place must be
  // given back once. A second decrement for the same place could take an unsigned count of 0 round
  // to its largest value, and take() would then refuse everyone.
  if (held_) exports_out().fetch_sub(1, std::memory_order_relaxed);
}

std::string export_busy_text() {
  return "the court is busy: " + std::to_string(kMaxExportJobs) + " disclosure exports are under way, try again shortly";
}

// Works only from its arguments, so the caller chooses the clock. Trailing slashes are cut from
// the base, so a base ending in two slashes still gives a single one before v1, and an empty base
// gives a path relative to the host.
shapes::PacketLink build_link(std::string_view public_base, const DisclosurePacket& packet,
                              bool counterparties_in_clear, uint64_t now) {
  while (!public_base.empty() && public_base.back() == '/') public_base.remove_suffix(1);
  const auto& body = packet.seal.body;
  const auto& scope = packet.order.request.scope;
  shapes::PacketLink l;
  l.packet_root = hex_lower(body.packet_root);
  l.order_id = hex_lower(packet.order.id);
  l.share_url = std::string(public_base) + "/v1/court/packet/" + l.packet_root;
  l.csv_url = l.share_url + "/csv";
  l.verify_url = l.share_url + "/verify";
  l.records = packet.records.size();
  // A scope that matched nothing still yields a sealed packet and a link; this flag tells the
  // reader that the emptiness is itself what was attested.
  l.attested_empty = packet.records.empty();
  l.redacted_fields = packet.summary.redacted_fields;
  l.counterparties_in_clear = counterparties_in_clear;
  l.expires_ts = packet.order.expires_ts;
  // Both values are unsigned, so a plain difference would wrap once the order has expired. With
  // expiry 1000, a now of 940 gives 60 and a now of 1030 gives 0.
  l.expires_in_secs = l.expires_ts > now ? l.expires_ts - now : 0;
  l.from_height = scope.from_height;
  l.to_height = scope.to_height;
  l.purpose = std::string(ormek_court::purpose_name(packet.order.request.purpose));
  l.court_pubkey = packet.seal.court_pubkey_hex;
  l.constitution_hash = hex_lower(body.constitution_hash);
  l.warning = std::string(kLinkWarning);
  return l;
}

// For callers without a clock of their own at hand. run_job passes the bridge's clock instead, the
// same one fetch_live later judges the expiry by.
shapes::PacketLink build_link(std::string_view public_base, const DisclosurePacket& packet,
                              bool counterparties_in_clear) {
  return build_link(public_base, packet, counterparties_in_clear, now_s());
}

// Each fetch runs all the checks again, so an expiry or a revocation takes effect on the next
// request for a link already handed out. The result is a copy and stays valid whatever happens to
// the store afterwards.
vesk_core::Result<DisclosurePacket, std::string> fetch_live(const CourtBridge& bridge, std::string_view root_text) {
  auto root = hex32(root_text);
  if (!root) return vesk_core::Err(std::string("packet root must be 64 hex"));
  // The packet is copied out under the store's lock, which is released before the court's lock is
  // taken below, so this function never holds both.
  auto found = bridge.packets().read([&](const PacketStore& p) -> std::optional<DisclosurePacket> {
    const StoredPacket* best = nullptr;
    for (const auto& [id, sp] : p)
      if (sp.packet.seal.body.packet_root == *root && (!best || sp.seq > best->seq)) best = &sp;
    if (!best) return std::nullopt;
    return best->packet;
  });
  // The outer optional is empty when the store could not be read, the inner one when no packet
  // matched. Both give the same answer.
  if (!found || !*found)
    return vesk_core::Err(std::string("no such packet: it may have expired out of the store, or the node restarted"));
  DisclosurePacket packet = std::move(**found);
  const uint64_t now = bridge.now();
  // The expiry second itself is already too late. With expires_ts 1000 the packet is served at 999
  // and refused at 1000, which agrees with build_link showing 0 seconds left.
  if (now >= packet.order.expires_ts)
    return vesk_core::Err("Art. XI: this disclosure expired at " + std::to_string(packet.order.expires_ts) + " (now " +
                          std::to_string(now) + "). The link is dead; a new order is required.");
  // The docket decides, not the stored packet, and it is asked by order id, so one revocation ends
  // every packet exported under that order.
  auto revoked = bridge.court().read([&](const SupremeCourt& c) { return revoked_in_docket(c, packet.order.id); });
  // If the docket cannot be read, the packet is refused, since nobody can tell whether it was
  // revoked.
  if (!revoked) return vesk_core::Err(std::string("court lock poisoned"));
  if (*revoked) return vesk_core::Err(std::string("this disclosure was revoked by the court; the link no longer serves"));
  return packet;
}

namespace {

// The job's court work under the write lock: the sealed packet or the refusal text.
vesk_core::Result<DisclosurePacket, std::string> order_and_export(CourtBridge& bridge, const DisclosureRequest& request,
                                                                  const std::optional<Hash32>& case_id,
                                                                  std::span<const BlockEvents> blocks, uint64_t h) {
  // Choosing the panel, ordering and exporting happen under one write lock, so no other act can
  // change the bench or the docket between the steps. Each step returns its own refusal text, and
  // the later ones are then skipped.
  auto out = bridge.court().write([&](SupremeCourt& c) -> vesk_core::Result<DisclosurePacket, std::string> {
    // Read once, so that the order id, the order and the export all refer to the same moment.
    const uint64_t now = bridge.now();
    const Hash32 id = ormek_court::disclosure::order_id(request, h, now);
    auto panel = c.bench().select_panel(id, 3);
    if (!panel.ok()) return vesk_core::Err(panel.error().text());
    std::vector<ormek_court::Vote> votes;
    votes.reserve(panel->size());
    // Every panel member is entered with true, so a refusal comes from select_panel,
    // order_disclosure or export_disclosure and not from a split vote.
    for (const auto& w : *panel) votes.push_back({w, true});
    auto order = c.order_disclosure(request, case_id, votes, h, now);
    if (!order.ok()) return vesk_core::Err(order.error().text());
    auto packet = c.export_disclosure(*order, blocks, {}, h, now);
    if (!packet.ok()) return vesk_core::Err(packet.error().text());
    return std::move(*packet);
  });
  if (!out) return vesk_core::Err(std::string("court lock poisoned"));
  return std::move(*out);
}

vesk_core::Result<shapes::PacketLink, std::string> run_job(const std::shared_ptr<CourtBridge>& bridge,
                                                           const DisclosureRequest& request,
                                                           const std::optional<Hash32>& case_id,
                                                           std::vector<std::shared_ptr<const BlockEvents>> shared,
                                                           bool counterparties_in_clear) {
  // The export needs the blocks side by side in one span, while the archive hands out separate
  // shared pointers. The copy is made here, before order_and_export takes the court's write lock,
  // so that the lock is not held for it.
  std::vector<BlockEvents> blocks;
  blocks.reserve(shared.size());
  for (const auto& b : shared) blocks.push_back(*b);
  // The copies are enough from here on. Letting go of the shared blocks now means this job does
  // not keep them in memory through the export if the archive drops them.
  shared.clear();
  // The order is made at the height where the requested scope ends.
  auto packet = order_and_export(*bridge, request, case_id, blocks, request.scope.to_height);
  if (!packet.ok()) return vesk_core::Err(std::move(packet).error());
  // Stored by the job itself: a request dropped after sealing still leaves the packet the
  // docket names.
  auto stored = bridge->store(*packet);
  if (!stored.ok()) return vesk_core::Err(std::move(stored).error());
  return build_link(bridge->public_base(), *packet, counterparties_in_clear, bridge->now());
}

// Turns every exception into an error result, for instance a bad_alloc while the blocks are
// copied. An exception that escaped a job on a thread_pool would terminate the process.
vesk_core::Result<shapes::PacketLink, std::string> guarded_job(const std::shared_ptr<CourtBridge>& bridge,
                                                               const DisclosureRequest& request,
                                                               const std::optional<Hash32>& case_id,
                                                               std::vector<std::shared_ptr<const BlockEvents>> shared,
                                                               bool counterparties_in_clear) {
  try {
    return run_job(bridge, request, case_id, std::move(shared), counterparties_in_clear);
  } catch (const std::exception& e) {
    return vesk_core::Err("export task failed: " + std::string(e.what()));
  } catch (...) {
    return vesk_core::Err(std::string("export task failed: unknown fault"));
  }
}

using JobResult = vesk_core::Result<shapes::PacketLink, std::string>;

// Wraps the pool job as an asio operation. The completion signature carries only a JobResult and
// no error code, so a refusal reaches the co_await as a value and not as an exception.
template <class Token>
auto async_export(std::shared_ptr<CourtBridge> bridge, DisclosureRequest request, std::optional<Hash32> case_id,
                  std::vector<std::shared_ptr<const BlockEvents>> blocks, bool clear, ExportTicket ticket,
                  Token&& token) {
  return net::async_initiate<Token, void(JobResult)>(
      [](auto handler, std::shared_ptr<CourtBridge> bridge, DisclosureRequest request, std::optional<Hash32> case_id,
         std::vector<std::shared_ptr<const BlockEvents>> blocks, bool clear, ExportTicket ticket) {
        net::post(export_pool(), [handler = std::move(handler), bridge = std::move(bridge),
                                  request = std::move(request), case_id, blocks = std::move(blocks), clear,
                                  ticket = std::optional<ExportTicket>(std::move(ticket))]() mutable {
          vesk_core::set_current_thread_name("court-export");
          JobResult answer = guarded_job(bridge, request, case_id, std::move(blocks), clear);
          // Dropped before the answer is posted, so that by the time the caller resumes this job
          // no longer keeps the bridge alive.
          bridge.reset();
          ticket.reset();  // the job is over: its place is free before its answer travels
          // The caller's context counts this job as work until the post has returned: once
          // the handler has run there, that context may end, and the post must not still be
          // waking its threads.
          auto home = net::prefer(net::get_associated_executor(handler), net::execution::outstanding_work.tracked);
          // The handler is posted back so that the caller resumes on its own executor; calling it
          // here would run the caller's continuation from a pool thread and keep that thread from
          // the next export.
          net::post(home, [handler = std::move(handler), answer = std::move(answer)]() mutable {
            std::move(handler)(std::move(answer));
          });
        });
      },
      token, std::move(bridge), std::move(request), std::move(case_id), std::move(blocks), clear, std::move(ticket));
}

}  // namespace

// Runs the whole export on the calling thread and returns when it is done. It takes no ticket, so
// it does not count towards kMaxExportJobs.
JobResult export_job(const std::shared_ptr<CourtBridge>& bridge, const DisclosureRequest& request,
                     const std::optional<Hash32>& case_id, bool counterparties_in_clear) {
  return guarded_job(bridge, request, case_id,
                     bridge->blocks_in(request.scope.from_height, request.scope.to_height), counterparties_in_clear);
}

net::awaitable<vesk_http::Response> export_through_court(std::shared_ptr<CourtBridge> bridge,
                                                         DisclosureRequest request, std::optional<Hash32> case_id,
                                                         bool counterparties_in_clear) {
  // The place is taken before the blocks are gathered, so a busy court refuses at once and at
  // little cost.
  auto ticket = ExportTicket::take();
  if (!ticket) co_return answer_err(export_busy_text());
  co_return co_await export_through_court(std::move(bridge), std::move(request), std::move(case_id),
                                          counterparties_in_clear, std::move(*ticket));
}

// For a caller that already holds a ticket. If anything throws before the job is posted, the
// ticket is destroyed along the way and its place becomes free again.
net::awaitable<vesk_http::Response> export_through_court(std::shared_ptr<CourtBridge> bridge,
                                                         DisclosureRequest request, std::optional<Hash32> case_id,
                                                         bool counterparties_in_clear, ExportTicket ticket) {
  try {
    // This has to be a statement of its own. The next one moves bridge and request away, and since
    // the order in which arguments are evaluated is not fixed, reading them inside that call could
    // find them already emptied.
    auto blocks = bridge->blocks_in(request.scope.from_height, request.scope.to_height);
    JobResult r = co_await async_export(std::move(bridge), std::move(request), std::move(case_id), std::move(blocks),
                                        counterparties_in_clear, std::move(ticket), net::use_awaitable);
    if (!r.ok()) co_return answer_err(r.error());
    co_return answer_ok(shapes::to_json_text(*r));
  } catch (const std::exception& e) {
    co_return answer_err("export task failed: " + std::string(e.what()));
  }
}

}  // namespace ormek_api::court
