// ormek-api-mine-once: one round of mining against a node, for trying the mining routes
// by hand: fetch one challenge, scan nonces on this thread until a lane-A word meets the
// block target, evaluate the VDF for the find and submit it once.
//
//   ormek-api-mine-once URL WALLET [RIG]     e.g. http://127.0.0.1:8645 and 64 hex digits
//
// Prints the challenge, the find and the node's answer; exits 0 when the solution was
// accepted, 1 when it was refused and 2 when the node could not be asked.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "vesk_codec/codec.hpp"
#include "vesk_miner/client.hpp"
#include "vesk_miner/miner.hpp"
#include "vesk_miner/pow.hpp"

namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

struct Target {
  std::string host, port;
};

std::optional<Target> parse_url(std::string_view url) {
  if (url.starts_with("http://")) url.remove_prefix(7);
  while (url.ends_with("/")) url.remove_suffix(1);
  const auto colon = url.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == url.size()) return std::nullopt;
  if (url.find('/') != std::string_view::npos) return std::nullopt;
  return Target{std::string(url.substr(0, colon)), std::string(url.substr(colon + 1))};
}

// One request on a fresh connection; the status and body, or the failure's text.
std::optional<std::pair<unsigned, std::string>> exchange(const Target& to, http::verb verb, const std::string& target,
                                                         std::string body, std::string& error) {
  try {
    boost::asio::io_context io;
    tcp::resolver resolver(io);
    tcp::socket socket(io);
    boost::asio::connect(socket, resolver.resolve(to.host, to.port));
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, to.host);
    if (verb == http::verb::post) req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    req.prepare_payload();
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    http::read(socket, buffer, parser);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    return std::make_pair(parser.get().result_int(), parser.get().body());
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

bool canonical_wallet(std::string_view w) {
  if (w.size() != 64) return false;
  for (char c : w)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: ormek-api-mine-once URL WALLET [RIG]   (URL e.g. http://127.0.0.1:8645)\n");
    return 2;
  }
  const auto to = parse_url(argv[1]);
  if (!to) {
    std::fprintf(stderr, "mine-once: %s is no http://host:port address\n", argv[1]);
    return 2;
  }
  const std::string wallet = argv[2];
  if (!canonical_wallet(wallet)) {
    std::fprintf(stderr, "mine-once: the wallet must be 64 lower-case hex digits (the node credits no other form)\n");
    return 2;
  }
  const std::string rig = argc == 4 ? argv[3] : "mine-once";
  for (char c : rig)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
      std::fprintf(stderr, "mine-once: a rig name is letters, digits, '-' and '_'\n");
      return 2;
    }

  std::string error;
  const auto got = exchange(*to, http::verb::get,
                            fmt::format("/api/v1/mining/challenge?wallet={}&rig={}&kind=cpu", wallet, rig), "", error);
  if (!got) {
    std::fprintf(stderr, "mine-once: cannot reach %s: %s\n", argv[1], error.c_str());
    return 2;
  }
  if (got->first != 200) {
    std::fprintf(stderr, "mine-once: the challenge answered %u: %s\n", got->first, got->second.c_str());
    return 2;
  }
  auto challenge = vesk_codec::from_json<vesk_miner::client::Challenge>(std::string_view(got->second));
  if (!challenge.ok()) {
    std::fprintf(stderr, "mine-once: the challenge does not read: %s\n", got->second.c_str());
    return 2;
  }
  const auto& ch = *challenge;
  fmt::print("challenge: height {}, block target {:#018x}, vdf t={}\n", ch.height, ch.blake4_target, ch.vdf_t);

  const auto header = vesk_miner::client::build_header(ch, wallet);
  std::mt19937_64 rng(std::random_device{}());
  uint64_t nonce = rng();
  const auto started = std::chrono::steady_clock::now();
  uint64_t tried = 0;
  for (;; ++nonce, ++tried) {
    if (vesk_miner::pow::meets(vesk_miner::pow::lane_a_word(header, nonce), ch.blake4_target)) break;
    if (tried > (uint64_t{1} << 36)) {
      std::fprintf(stderr, "mine-once: no find in 2^36 nonces; the target is too hard for one thread\n");
      return 1;
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  fmt::print("found nonce {} after {} hashes ({:.0f} H/s); evaluating the VDF\n", nonce, tried + 1,
             double(tried + 1) / (secs > 0 ? secs : 1e-9));
  static const vesk_vdf::ModSquaring group = vesk_vdf::ModSquaring::bench_2048();
  vesk_miner::client::Submission sub;
  sub.height = ch.height;
  sub.wallet = wallet;
  sub.block = vesk_miner::block_for_nonce(header, nonce, group, ch.vdf_t);
  const auto body = vesk_codec::to_json(sub);
  const auto answer = exchange(*to, http::verb::post, "/api/v1/mining/submit", std::string(body.begin(), body.end()),
                               error);
  if (!answer) {
    std::fprintf(stderr, "mine-once: cannot submit to %s: %s\n", argv[1], error.c_str());
    return 2;
  }
  fmt::print("submit: {}\n", answer->second);
  return answer->second.find("\"accepted\":true") != std::string::npos ? 0 : 1;
}
