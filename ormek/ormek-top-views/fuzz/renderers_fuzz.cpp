// Both plain renderers over statuses, ledger views and integrity readings built from any
// bytes: no crash, the lite text is one line, every box line keeps its borders and at least
// its width, and no escape but the renderers' own colour sequences reaches the output.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "ormek_top_views/render.hpp"
#include "ormek_top_views/text_width.hpp"

namespace {

using namespace ormek_top;

// Every ESC opens "[" digits and ";" closed by "m".
bool only_colour_escapes(std::string_view s) {
  // "\x1b[38;5;141m" passes, while "\x1b[2J" fails at the J. The search resumes one byte after
  // each ESC, so an ESC inside an unfinished sequence can't slip by: the outer sequence already
  // fails on it.
  for (size_t i = s.find('\x1b'); i != std::string_view::npos; i = s.find('\x1b', i + 1)) {
    size_t j = i + 1;
    if (j >= s.size() || s[j] != '[') return false;
    for (++j; j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';'); ++j) {
    }
    if (j >= s.size() || s[j] != 'm') return false;
  }
  return true;
}

// Only lines that open with two spaces and the violet colour count as box lines; the others need
// just their newline. Empty output passes, as the loop never runs.
void check_box(std::string_view out) {
  const std::string_view violet = "  \x1b[38;5;141m";
  for (size_t from = 0; from < out.size();) {
    const size_t nl = out.find('\n', from);
    if (nl == std::string_view::npos) __builtin_trap();  // every line ends in a newline
    const std::string_view line = out.substr(from, nl - from);
    from = nl + 1;
    // substr stops at the end of a line shorter than the prefix, so blank and short lines are
    // skipped without an exception.
    if (line.substr(0, violet.size()) != violet) continue;
    if (text_width::display_width(line) < 68) __builtin_trap();
    // Seven bytes are a three-byte border character plus the four-byte colour reset. The
    // subtraction can't wrap, since the line already holds the 13-byte prefix.
    const std::string_view tail = line.substr(line.size() - 7);
    if (tail != "\u2502\x1b[0m" && tail != "\u2524\x1b[0m" && tail != "\u256e\x1b[0m" && tail != "\u256f\x1b[0m")
      __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Once the input runs out the provider returns zeros, false and empty strings, so short inputs
  // still build everything. The order of the Consume calls is the input format: moving one changes
  // what saved inputs mean.
  FuzzedDataProvider in(data, size);
  NodeStatus s;
  // These strings may hold any byte, ESC and newline included, which is what gives the escape and
  // line checks at the end their force.
  s.network = in.ConsumeRandomLengthString(80);
  s.version = in.ConsumeRandomLengthString(80);
  s.producer = in.ConsumeRandomLengthString(80);
  s.wallet_root = in.ConsumeRandomLengthString(80);
  s.event_root = in.ConsumeRandomLengthString(80);
  s.height = in.ConsumeIntegral<uint64_t>();
  s.peers = in.ConsumeIntegral<uint64_t>();
  s.uptime_secs = in.ConsumeIntegral<uint64_t>();
  s.native_supply = (static_cast<unsigned __int128>(in.ConsumeIntegral<uint64_t>()) << 64) | in.ConsumeIntegral<uint64_t>();
  // The provider draws from the finite range of double, so negative and huge rates occur but NaN
  // and infinity don't.
  s.blocks_per_sec = in.ConsumeFloatingPoint<double>();
  s.index_ready = in.ConsumeBool();
  if (in.ConsumeBool()) {
    status_records::Tip tip;
    tip.height = in.ConsumeIntegral<uint64_t>();
    tip.hash = in.ConsumeRandomLengthString(80);
    s.tip = tip;
  }
  feed::TipVerify v;
  // ok and matches are drawn separately, so the renderers also meet pairs that disagree.
  v.ok = in.ConsumeBool();
  v.matches = in.ConsumeBool();
  v.height = in.ConsumeIntegral<uint64_t>();
  v.micros = in.ConsumeIntegral<uint64_t>();
  v.fingerprint = in.ConsumeRandomLengthString(80);
  v.stated_hash = in.ConsumeRandomLengthString(80);
  if (in.ConsumeBool()) v.error = in.ConsumeRandomLengthString(200);
  std::optional<render::LedgerView> ledger;
  if (in.ConsumeBool()) {
    ledger = render::LedgerView{in.ConsumeIntegral<uint64_t>(), std::nullopt, in.ConsumeIntegral<uint64_t>(),
                                in.ConsumeIntegral<uint64_t>(), in.ConsumeIntegral<uint64_t>(),
                                in.ConsumeIntegral<uint64_t>()};
    if (in.ConsumeBool()) ledger->error = in.ConsumeRandomLengthString(200);
  }
  render::IntegrityView iv;
  if (in.ConsumeBool())
    iv.pool_base = render::PoolReading{in.ConsumeRandomLengthString(80), in.ConsumeIntegral<uint64_t>(), in.ConsumeBool()};
  iv.certified = in.ConsumeIntegral<uint64_t>();
  if (in.ConsumeBool())
    iv.network = render::NetworkView{in.ConsumeIntegral<uint64_t>(), in.ConsumeIntegral<uint64_t>(),
                                     in.ConsumeIntegral<uint64_t>()};
  iv.rate = in.ConsumeFloatingPoint<double>();
  const bool stalled = in.ConsumeBool();
  const uint64_t secs = in.ConsumeIntegral<uint64_t>();
  const bool live = in.ConsumeBool();
  const std::string countdown = in.ConsumeRandomLengthString(40);
  const std::string served = in.ConsumeRandomLengthString(40);
  const std::string session = in.ConsumeRandomLengthString(40);
  const std::string node_line = in.ConsumeRandomLengthString(120);
  const std::string err = in.ConsumeRandomLengthString(300);
  const std::string api = in.ConsumeRandomLengthString(120);
  const std::string source = in.ConsumeRandomLengthString(12);

  // The callbacks capture the locals above by reference, so those must outlive both render calls.
  // Full and lite thereby get the same values.
  render::Inputs r;
  r.verify_tip = [&](const status_records::Tip&) { return v; };
  r.stall_check = [&](uint64_t, bool) { return std::pair<uint64_t, bool>{secs, stalled}; };
  r.countdown = [&] { return countdown; };
  // An empty string stands for an absent value here, and likewise for the session and the node
  // line.
  r.served_version = [&] { return served.empty() ? std::nullopt : std::optional<std::string>(served); };
  r.session = [&] { return session.empty() ? std::nullopt : std::optional<std::string>(session); };
  r.ledger = [&] { return ledger; };
  r.integrity = [&] { return iv; };
  r.own_node_line = [&] { return node_line.empty() ? std::nullopt : std::optional<std::string>(node_line); };
  r.feed_err = [&] { return err; };

  const std::string full = render::render_full(s, live, api, source, r);
  if (!only_colour_escapes(full)) __builtin_trap();
  check_box(full);
  const std::string lite = render::render_lite(s, live, r);
  // The first newline must be the last byte, so there is exactly one. The empty test has to stay:
  // for empty text find gives npos and size() - 1 wraps to the same value, so the comparison alone
  // would pass.
  if (!only_colour_escapes(lite) || lite.empty() || lite.find('\n') != lite.size() - 1) __builtin_trap();
  return 0;
}
