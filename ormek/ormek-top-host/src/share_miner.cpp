#include "ormek_top_host/share_miner.hpp"

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <thread>

#include "ormek_top_base/http.hpp"
#include "ormek_top_base/json_util.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_base/text_util.hpp"
#include "vesk_blake3/blake3.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_top::share_miner {

namespace {

uint64_t unix_secs() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

uint64_t unix_ms() {
  const auto s = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

bool stopped(const std::shared_ptr<std::atomic<bool>>& stop) { return stop && stop->load(std::memory_order_relaxed); }

// Pauses `d` in 200 ms slices; false when the stop flag was set.
bool pause(std::chrono::milliseconds d, const std::shared_ptr<std::atomic<bool>>& stop) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (stopped(stop)) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(200),
                                                                            end - std::chrono::steady_clock::now()));
  }
  return !stopped(stop);
}

std::string first_chars(std::string_view s, size_t n) {
  size_t end = 0, count = 0;
  while (end < s.size() && count < n) {
    const auto c = static_cast<unsigned char>(s[end]);
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    end = std::min(s.size(), end + len);
    ++count;
  }
  return std::string(s.substr(0, end));
}

}  // namespace

uint32_t difficulty_setting() {
  auto v = vesk_core::env_get("ORMEK_MINE_DIFFICULTY");
  if (!v) return 12;
  std::string_view t = *v;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.size() > 10) return 12;
  uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 12;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n > UINT32_MAX ? 12 : static_cast<uint32_t>(n);
}

std::string window_header(uint64_t secs) { return "ormek-g0-" + std::to_string(secs / 30); }

bool meets(const std::array<uint8_t, 32>& hash, uint32_t bits) {
  if (bits > 256) return false;
  uint32_t zeros = 0;
  for (uint8_t b : hash) {
    if (b == 0) {
      zeros += 8;
      continue;
    }
    zeros += static_cast<uint32_t>(__builtin_clz(b) - 24);
    break;
  }
  return zeros >= bits;
}

std::string signed_text(std::string_view miner, std::string_view header, uint64_t nonce, uint64_t req_nonce) {
  return "ormek-rpc/v1|mine|" + std::string(miner) + "|" + std::string(header) + "|" + std::to_string(nonce) +
         "|nonce=" + std::to_string(req_nonce);
}

std::string submission_body(std::string_view miner, std::string_view header, uint64_t nonce, uint32_t difficulty,
                            std::string_view sig_hex, uint64_t req_nonce) {
  // The miner id and signature are hex and the header is ours: nothing to escape.
  return "{\"miner\":\"" + std::string(miner) + "\",\"header\":\"" + std::string(header) +
         "\",\"nonce\":" + std::to_string(nonce) + ",\"difficulty\":" + std::to_string(difficulty) +
         ",\"reward\":50,\"sig\":\"" + std::string(sig_hex) + "\",\"req_nonce\":" + std::to_string(req_nonce) + "}";
}

uint64_t next_request_nonce(uint64_t previous, uint64_t now_ms) { return now_ms > previous ? now_ms : previous + 1; }

void run(std::optional<vesk_sqisign::ed25519::KeyPair> key, LineSink send, std::string url,
         std::shared_ptr<std::atomic<bool>> stop, Hooks hooks) {
  if (!key) {
    send(
        "✗ mining disabled: set ORMEK_MINE_SEED=<64-hex wallet seed>. The node now requires miners to SIGN /mine "
        "(audit C1) — mining to an address you don't control is no longer possible.");
    return;
  }
  const std::string miner = vesk_core::hex_encode(key->public_key);
  if (hooks.start_shielded) {
    std::string seed_hex = vesk_core::hex_encode(key->seed);
    hooks.start_shielded(top_core::money_node_url(), seed_hex, send);
    vesk_core::secure_wipe(seed_hex);
  }
  const uint32_t difficulty = difficulty_setting();
  HttpSession http(std::chrono::seconds(8), top_user_agent());
  if (!http.ready()) {
    send("✗ miner init: could not build the HTTP client");
    return;
  }
  send("▲ mining → " + url + " · diff " + std::to_string(difficulty) + " bits · wallet " + miner.substr(0, 8) + "…");
  uint64_t accepted = 0, hashes = 0, req_nonce = 0;
  auto rate_clock = std::chrono::steady_clock::now();
  uint64_t hashes_at_report = 0;
  std::string window;
  uint64_t nonce = 0;
  std::string msg;
  while (!stopped(stop)) {
    const std::string header = window_header(unix_secs());
    if (header != window) {
      window = header;
      nonce = 0;
    }
    msg.assign(header);
    msg.resize(header.size() + 8);
    bool found = false;
    for (;;) {
      for (int i = 0; i < 8; ++i) msg[header.size() + i] = static_cast<char>((nonce >> (8 * i)) & 0xff);
      const auto h = vesk_blake3::hash(vesk_core::as_bytes(std::string_view(msg)));
      ++hashes;
      if (meets(h, difficulty)) {
        found = true;
        break;
      }
      if (hashes % 500'000 == 0) {
        const auto now = std::chrono::steady_clock::now();
        const double secs = std::chrono::duration<double>(now - rate_clock).count();
        if (secs >= 2.0) {
          char buf[96];
          std::snprintf(buf, sizeof buf, "⛏ %.2f MH/s · %lluM hashes",
                        static_cast<double>(hashes - hashes_at_report) / std::max(secs, 0.001) / 1e6,
                        static_cast<unsigned long long>(hashes / 1'000'000));
          send(buf);
          rate_clock = now;
          hashes_at_report = hashes;
        }
      }
      if (stopped(stop)) break;
      ++nonce;
    }
    if (!found) break;
    const uint64_t share = nonce;
    ++nonce;  // the next pass in this window goes on past the share just found
    req_nonce = next_request_nonce(req_nonce, unix_ms());
    const std::string text = signed_text(miner, header, share, req_nonce);
    const auto sig = vesk_sqisign::ed25519::sign(*key, vesk_core::as_bytes(std::string_view(text)));
    const std::string body = submission_body(miner, header, share, difficulty, vesk_core::hex_encode(sig), req_nonce);
    auto a = http.post(url, "application/json", body);
    if (!a.ok()) {
      send("✗ submit: " + a.error() + " (retry 3s)");
      if (!pause(std::chrono::milliseconds(2'200), stop)) break;
    } else {
      const std::string& answer = a->body;
      if (answer.find("\"ok\":true") != std::string::npos) {
        ++accepted;
        std::string balance = "?";
        const size_t k = answer.find("\"new_balance\":");
        if (k != std::string::npos) {
          size_t i = k + 14, j = i;
          while (j < answer.size() && answer[j] >= '0' && answer[j] <= '9') ++j;
          balance = answer.substr(i, j - i);
        }
        send("✓ share " + std::to_string(accepted) + " accepted (nonce " + std::to_string(share) + ") · balance " +
             balance);
      } else {
        send("✗ share rejected: " + first_chars(answer, 60));
      }
    }
    if (!pause(std::chrono::milliseconds(800), stop)) break;
  }
  send("▲ mining stopped (" + std::to_string(accepted) + " accepted this session)");
}

std::string registration_notice_text(bool registered, std::string_view wallet) {
  const std::string w = first_chars(wallet, 8);
  if (registered)
    return "  ⚠ " + w +
           "… IS registered for shielded mining, but this rig has no ORMEK_MINE_SEED.\n    Your rewards are being paid "
           "as PRIVATE NOTES — the transparent balance shown below will never rise, and this process cannot open "
           "them.\n    Set ORMEK_MINE_SEED=<64-hex seed for this wallet> to see and spend what you are earning.\n";
  return "  ℹ mining to " + w +
         "… with no ORMEK_MINE_SEED — rewards will be TRANSPARENT. \n    Set ORMEK_MINE_SEED=<64-hex seed for this "
         "wallet> to have them mint as private notes instead.\n";
}

void registration_notice(std::string node_url, std::string_view wallet) {
  node_url = text::strip_trailing_slashes(std::move(node_url));
  bool registered = false;
  HttpSession http(std::chrono::seconds(10), top_user_agent());
  auto a = http.get(node_url + "/v1/shielded/address?wallet=" + std::string(wallet));
  if (a.ok() && a->status < 400) {
    auto p = jsonu::parse(a->body);
    if (p.value) {
      auto pk = jsonu::as_string(jsonu::member(*p.value, "pk_shield"));
      registered = pk && !pk->empty();
    }
  }
  std::fputs(registration_notice_text(registered, wallet).c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace ormek_top::share_miner
