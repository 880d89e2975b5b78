// The local JSON API of the loopback web surface: a few read routes answered
// from the dashboard's own state (sync state, block store, cortex snapshot) and
// the mining-wallet switch. Answers built from that state carry
// "source":"ormek-top-local" so a page can tell them from the node's; a route
// the dashboard holds no data for answers nothing and the server forwards it to
// the node.
//
// Threading: a LocalApi is immutable once built and shared by every connection
// thread of the server; each request takes the sync-state lock only to copy the
// record and the cortex lock only to copy the snapshot, never both at once. The
// block store is read concurrently with the sync writing it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ormek_top {
class StoreDbSlot;
}
namespace ormek_top_sync::block_sync {
struct P2PSyncState;
struct SharedSyncState;
}  // namespace ormek_top_sync::block_sync

namespace ormek_top::local_api {

// The optimisation loop's summary; loops 0 means the loop has not run.
struct CortexSnapshot {
  std::string summary;
  std::string tool;
  uint64_t loops = 0;
  double gain_pct = 0.0;
};

// The snapshot and its lock; the loop's writer replaces `snapshot` under `mu`.
struct CortexCell {
  std::mutex mu;
  CortexSnapshot snapshot;
};

class LocalApi {
 public:
  // This build's network id, no block store, no sync state, an idle cortex
  // loop: only
  // "/api/v1/cortex", "/api/v1/use-wallet" and "/api/v1/mine-wallet" answer.
  LocalApi();
  // `store` is the dashboard's block-store slot (empty until a store opens;
  // null: none); `cortex` null gives a snapshot of defaults; `sync` null means
  // no sync runs.
  LocalApi(std::string network, std::shared_ptr<const StoreDbSlot> store, std::shared_ptr<CortexCell> cortex,
           std::shared_ptr<ormek_top_sync::block_sync::SharedSyncState> sync);
  virtual ~LocalApi();

  // The JSON body for `target` (path with its query, as received), or none when
  // this route is not answered here. Only "/api/v1/use-wallet" changes anything
  // (it saves the mining wallet); its caller applies the local-signing gate
  // first.
  virtual std::optional<std::string> handle(std::string_view target) const;
  // The "/api/v1/cortex" answer; never fails.
  std::string cortex_json() const;
  // The "/api/v1/dezuro" answer for `query` (the text after "?"), or none when
  // there is no "cid", no block store or no block of that hash.
  std::optional<std::string> dezuro(std::string_view query) const;
  // A copy of the sync record taken under its lock; none without a sync state.
  std::optional<ormek_top_sync::block_sync::P2PSyncState> sync_snapshot() const;

 private:
  std::optional<std::string> peers() const;
  std::optional<std::string> status() const;
  std::optional<std::string> recent(std::string_view query) const;
  std::optional<std::string> search(std::string_view query) const;
  std::optional<uint64_t> start_height(uint64_t best) const;

  std::string network_;
  std::shared_ptr<const StoreDbSlot> store_;
  std::shared_ptr<CortexCell> cortex_;
  std::shared_ptr<ormek_top_sync::block_sync::SharedSyncState> sync_;
};

// The API the `serve` verb and the dashboard start the web surface with: this
// build's network id and whatever of the dashboard's state they hold (any may
// be null).
std::shared_ptr<const LocalApi> make_local_api(
    std::shared_ptr<const StoreDbSlot> store,
    std::shared_ptr<ormek_top_sync::block_sync::SharedSyncState> sync = nullptr,
    std::shared_ptr<CortexCell> cortex = nullptr);

// The decoded value of the first query parameter `name`, or none. Keys are
// compared as written; a value's "+" is a space and "%XX" the byte it spells;
// invalid UTF-8 in the result becomes U+FFFD.
std::optional<std::string> qparam(std::string_view query, std::string_view name);

}  // namespace ormek_top::local_api
