#include "ormek_top_host/node.hpp"

#include <atomic>

#include "ormek_top_host/own_node.hpp"

namespace ormek_top::interfaces {

namespace {

namespace st = own_node::status;

class HostedNode final : public Node {
 public:
  NodeSnapshot snapshot() const override {
    NodeSnapshot s;
    s.phase = st::phase();
    s.pid = st::pid();
    s.peers = st::peers();
    s.height = st::height();
    s.net_tip = st::net_tip();
    s.settled = st::settled();
    s.retry_at = st::retry_at();
    s.restarts = st::restarts();
    s.boot = st::boot();
    s.message = st::message();
    s.log = st::log();
    s.polled_api = st::polled_api();
    s.queue = st::queue();
    return s;
  }
  std::optional<std::string> line() const override { return st::line(); }
  uint64_t settled_top() const override { return st::settled_top(); }
  std::optional<std::array<uint8_t, 32>> settled_hash_at(uint64_t height) const override {
    return st::settled_hash_at(height);
  }
  void raise_net_tip(uint64_t height) override { st::raise_net_tip(height); }
  void request_resync() override { st::request_resync(); }
};

HostedNode g_hosted;
std::atomic<Node*> g_fake{nullptr};

}  // namespace

Node& node() {
  if (Node* f = g_fake.load(std::memory_order_acquire)) return *f;
  return g_hosted;
}

void use_node_for_tests(Node* fake) { g_fake.store(fake, std::memory_order_release); }

}  // namespace ormek_top::interfaces
