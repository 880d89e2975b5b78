// The mining routes' server for bench/mining_compare.sh (not a test).
//
//   mining_bench api <port> <threads> <frames-file>
//       The node API on 127.0.0.1 with a mining bridge whose tip is published (height
//       1,000, frontier 07..07), its connections on <threads> loops. Before serving it
//       writes <frames-file>: 256 submission bodies (u32 LE length, then the JSON) for
//       wallet 11..11 at the tip, each with a real header, a 2048-bit-sized proof and a
//       lane-A word that is not what the header and nonce hash to (the refusal before
//       any delay check), nonces 0..255.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ormek_api/mining.hpp"
#include "ormek_api/routes.hpp"
#include "vesk_miner/client.hpp"
#include "vesk_miner/pow.hpp"

namespace {

namespace net = boost::asio;

constexpr const char* kWallet = "1111111111111111111111111111111111111111111111111111111111111111";

bool write_frames(const char* path, ormek_api::mining::MiningBridge& bridge) {
  auto challenge = bridge.challenge_for(std::nullopt, std::nullopt, ormek_api::now_ms());
  if (!challenge) return false;
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  const auto header = vesk_miner::client::build_header(*challenge, kWallet);
  for (uint64_t nonce = 0; nonce < 256; ++nonce) {
    ormek_api::shapes::Submission s;
    s.height = challenge->height;
    s.wallet = kWallet;
    s.block.header = header;
    s.block.nonce = nonce;
    s.block.blake4_hash = vesk_miner::pow::lane_a_word(header, nonce) ^ 1;
    // Proof members of the size a real one has (256 bytes each, below the modulus).
    s.block.vdf.y.assign(256, uint8_t(0x5a + nonce));
    s.block.vdf.y.back() = 0x3f;
    s.block.vdf.pi.assign(256, uint8_t(0xa5 ^ nonce));
    s.block.vdf.pi.back() = 0x3f;
    s.block.vdf.t = challenge->vdf_t;
    const std::string body = ormek_api::shapes::to_json_text(s);
    const uint32_t n = uint32_t(body.size());
    unsigned char len[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    std::fwrite(len, 1, 4, f);
    std::fwrite(body.data(), 1, body.size(), f);
  }
  return std::fclose(f) == 0;
}

int serve_api(char** argv) {
  const std::string port = argv[2];
  const int threads = std::atoi(argv[3]);
  net::io_context io(1);
  auto state = ormek_api::AppState::with_defaults(nullptr);
  state.mining = std::make_shared<ormek_api::mining::MiningBridge>();
  ormek_api::Hash32 frontier;
  frontier.fill(7);
  state.mining->publish_tip(1000, frontier);
  if (!write_frames(argv[4], *state.mining)) {
    std::fprintf(stderr, "could not write %s\n", argv[4]);
    return 1;
  }
  auto options = ormek_api::api_options();
  options.connection_threads = size_t(threads);
  auto server = ormek_api::serve(io, "127.0.0.1:" + port, state, {}, options);
  if (!server.ok()) {
    std::fprintf(stderr, "serve failed: %s\n", server.error().c_str());
    return 1;
  }
  net::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  std::printf("listening on %u\n", unsigned((*server)->port()));
  std::fflush(stdout);
  io.run();  // the acceptor; connections run on the server's own threads
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "api") return serve_api(argv);
  std::fprintf(stderr, "usage: mining_bench api <port> <threads> <frames-file>\n");
  return 2;
}
