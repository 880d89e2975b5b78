// The network check of a payout address and the `wallet mine-to` command.
#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <thread>

#include "ormek_top_wallet/payout.hpp"
#include "ormek_top_wallet/wallet_phrase.hpp"
#include "ormek_top_host/shared_http.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "pay/payout_detail.hpp"
#include "ormek_top_base/coins.hpp"
#include "ormek_top_base/text_util.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/hex.hpp"
#include "vesk_sqisign/ed25519.hpp"

namespace ormek_top::payout {

using u128 = unsigned __int128;

namespace {

namespace json = boost::json;

constexpr auto kRequestTimeout = std::chrono::seconds(6);
// Two pauses mean up to three attempts: try, wait 300 ms, try, wait 600 ms, try, give up.
constexpr std::chrono::milliseconds kRetryPauses[] = {std::chrono::milliseconds(300), std::chrono::milliseconds(600)};

enum class Private { Registered, NotRegistered, Unknown };

// The defaults mean "no usable answer". `found` keeps a balance of zero apart from a balance that
// could not be read, and check decides differently on the two.
struct Probe {
  bool found = false;
  u128 balance = 0;
  Private priv = Private::Unknown;
};

std::optional<json::value> look_up_value(top_core::SharedHttp& http, std::string_view base, std::string_view path) {
  const std::string url = text::strip_trailing_slashes(std::string(base)) + std::string(path);
  for (size_t attempt = 0;; ++attempt) {
    auto answer = http.get(url, std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout));
    if (answer.ok()) {
      boost::system::error_code ec;
      json::value v = json::parse(answer.value().body, ec);
      // The HTTP status is not looked at here: any body that parses as JSON counts as an answer,
      // and the caller judges its fields. A body that does not parse is retried like a failed
      // request.
      if (!ec) return v;
    }
    if (attempt >= std::size(kRetryPauses)) return std::nullopt;
    std::this_thread::sleep_for(kRetryPauses[attempt]);
  }
}

// An unsigned decimal whole number, one leading "+" allowed; none on anything else or overflow.
std::optional<u128> parse_amount(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  u128 v = 0;
  const u128 max = ~u128(0);
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tests for overflow before multiplying. With a maximum of 255 and v = 25, the digit 5 gives
    // (255 - 5) / 10 = 25 and passes, while the digit 6 gives 24 and is refused.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Asks two independent questions, the public balance and the private registration. Either may fail
// without hiding the other, so callers must look at both fields.
Probe probe(top_core::SharedHttp& http, const std::string& base, const std::string& wallet) {
  Probe p;
  if (auto v = look_up_value(http, base, "/v1/balance?wallet=" + wallet)) {
    boost::system::error_code ec;
    if (const json::value* b = v->find_pointer("/data/balance", ec); b != nullptr && b->is_string()) {
      if (auto amount = parse_amount(b->get_string())) {
        p.found = true;
        p.balance = *amount;
      }
    }
  }
  if (auto v = look_up_value(http, base, "/v1/shielded/address?wallet=" + wallet); v && v->is_object()) {
    const json::object& o = v->get_object();
    const json::value* ok = o.if_contains("ok");
    const json::value* err = o.if_contains("error");
    if (ok != nullptr && ok->is_bool() && ok->get_bool()) {
      // Only an explicit "not registered" error counts as a no. Any other failure leaves Unknown,
      // so a node fault is not mistaken for an unused wallet.
      p.priv = Private::Registered;
    } else if (ok != nullptr && ok->is_bool() && err != nullptr && err->is_string() &&
               std::string_view(err->get_string()).find("not registered") != std::string_view::npos) {
      p.priv = Private::NotRegistered;
    }
  }
  return p;
}

std::string on_chain_summary(const Probe& p) {
  std::string s = "public balance " + coins::fmt_glyphs(p.balance, 4) + " ORMEK";
  if (p.priv == Private::Registered) s += ", can be paid privately";
  return s;
}

// Names the wallet the key unlocks and does not repeat the pasted text, which is a secret.
std::string stop_text(const std::string& wallet) {
  return "STOP: that is the SECRET KEY of wallet " + short_addr(wallet) +
         ", not its address. It was not saved or sent. To mine into that wallet, paste its address.";
}

void out(const std::string& s) { std::fputs(s.c_str(), stdout); }
void err(const std::string& s) {
  // Flushing stdout first keeps earlier normal output ahead of the error when both go to the same
  // terminal.
  std::fflush(stdout);
  std::fputs(s.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::optional<std::string> look_up(top_core::SharedHttp& http, std::string_view base, std::string_view path) {
  auto v = look_up_value(http, base, path);
  if (!v) return std::nullopt;
  return json::serialize(*v);
}

// Decides whether the text is an address or a secret key. Both are 32 bytes, and a seed can happen
// to decode as a curve point, so the parser cannot tell them apart. The text is therefore tried as
// a seed first, and signs of use on the wallet it would unlock mean SecretKey.
Check check(const std::string& address) {
  auto bytes = top_core::hex_to_32(address);
  if (!bytes) return NoAnswer{};
  // The address read as a secret key (an RFC 8032 seed): the wallet it would unlock.
  vesk_sqisign::ed25519::Seed seed{};
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  const std::string derived = vesk_core::hex_encode(vesk_sqisign::ed25519::keypair_from_seed(seed).public_key);
  vesk_core::secure_wipe(seed.data(), seed.size());
  bool own_seed = false;
  if (auto mine = top_core::miner_seed()) {
    own_seed = *mine == *bytes;
    vesk_core::secure_wipe(mine->data(), mine->size());
  }
  vesk_core::secure_wipe(bytes->data(), bytes->size());
  // This computer's own key is recognised without any request to the node.
  if (own_seed) return SecretKey{derived};

  top_core::SharedHttp& http = top_core::HTTP();
  const std::string base = top_core::money_node_url();
  // The first probe sends only the derived public key. The pasted text goes into a request only
  // after this wallet has answered with a zero balance and "not registered"; probing it earlier
  // could send a secret key to the node.
  const Probe w = probe(http, base, derived);
  if (!w.found) {
    if (w.priv == Private::Registered) return SecretKey{derived};
    return NoAnswer{};
  }
  if (w.balance != 0) return SecretKey{derived};
  // A zero balance alone does not clear the text: without a readable registration answer the
  // wallet might still be in use.
  if (w.priv == Private::Unknown) return NoAnswer{};
  if (w.priv == Private::Registered) return SecretKey{derived};

  const Probe a = probe(http, base, address);
  if (!a.found) {
    if (a.priv == Private::Registered) return OnChain{"can be paid privately"};
    return NoAnswer{};
  }
  // A zero balance with a registration falls through to OnChain, as does a non-zero balance
  // whatever the registration answer was. NotSeen needs both a zero balance and an explicit "not
  // registered".
  if (a.balance == 0) {
    if (a.priv == Private::Unknown) return NoAnswer{};
    if (a.priv == Private::NotRegistered) return NotSeen{};
  }
  return OnChain{on_chain_summary(a)};
}


// Shows the current target, resets it or sets a new one. The question and the network check are
// passed in, so the flow can run without a terminal or a node. Nothing is saved until the parse,
// the check and, for NotSeen, the typed confirmation have all passed.
CliOutcome run_cli_outcome(std::optional<std::string_view> arg, const Ask& ask,
                           const std::function<Check(const std::string&)>& check_fn) {
  const std::string_view trimmed = arg ? text::trim(*arg) : std::string_view();
  if (trimmed.empty()) {
    const bool custom = chosen().has_value();
    out("\n  mined coins go to  " + mining_wallet() + "  (" +
        (custom ? "the address you chose" : "this computer's own wallet") + ")\n");
    out("  change it:         ormek-top wallet mine-to <address>   (or press P in the dashboard)\n");
    out("  your own wallet:   ormek-top wallet mine-to own\n\n");
    return CliOutcome::Shown;
  }
  if (text::ascii_lower(std::string(trimmed)) == "own") {
    // The result says whether a file was there, but both cases end as Set, since mining goes to
    // the own wallet either way.
    auto cleared = clear_in(top_core::vesk_home());
    if (!cleared.ok()) {
      err("  \u2717 " + cleared.error() + "\n");
      return CliOutcome::Refused;
    }
    out("  \u2713 mined coins go to this computer's own wallet " + top_core::miner_wallet() + "\n");
    return CliOutcome::Set;
  }
  // `arg` holds a value here: a missing argument gave an empty `trimmed` and returned above.
  auto parsed = parse_address(*arg);
  if (!parsed.ok()) {
    err("  \u2717 " + parsed.error() + "\n");
    return CliOutcome::Refused;
  }
  const std::string address = parsed.value();
  const Check verdict = check_fn(address);
  if (const auto* s = std::get_if<SecretKey>(&verdict)) {
    err("  \u2717 " + stop_text(s->wallet) + "\n");
    return CliOutcome::Refused;
  }
  if (std::holds_alternative<NoAnswer>(verdict)) {
    err("  \u2717 the network did not answer, so the address could not be checked. Nothing was saved.\n");
    return CliOutcome::Refused;
  }
  if (const auto* o = std::get_if<OnChain>(&verdict)) {
    out("  \u2713 this wallet is on the chain: " + o->summary + "\n");
  } else {
    out("  \u26a0 nothing has ever happened on this address \u2014 normal for a new wallet, but a typo looks the same.\n");
  }
  const auto rows = rows_of(address);
  out("\n     " + rows.first + "\n     " + rows.second + "\n\n");
  if (std::holds_alternative<NotSeen>(verdict)) {
    // Only "yes" in lower case confirms, with white space around it allowed. An empty reply
    // declines.
    if (text::trim(ask("  Mine to it? Type yes: ")) != "yes") {
      err("  not saved \u2014 nothing changed\n");
      return CliOutcome::Declined;
    }
  }
  auto saved = save_in(top_core::vesk_home(), address);
  if (!saved.ok()) {
    err("  \u2717 " + saved.error() + "\n");
    return CliOutcome::Refused;
  }
  out("  \u2713 mined coins go to " + address +
      "\n    (a running dashboard picks it up when mining is restarted: press M twice)\n");
  return CliOutcome::Set;
}

bool run_cli(std::optional<std::string_view> arg) { return run_cli(arg, wallet_phrase::ask, check); }

// True only when the target was set. Showing the current one gives false, just as a refusal does.
bool run_cli(std::optional<std::string_view> arg, const Ask& ask, const std::function<Check(const std::string&)>& check_fn) {
  return run_cli_outcome(arg, ask, check_fn) == CliOutcome::Set;
}

// Showing the target and declining the question both exit with 0; only a refusal exits with 1.
int run_cli_exit(std::optional<std::string_view> arg) {
  return run_cli_outcome(arg, wallet_phrase::ask, check) == CliOutcome::Refused ? 1 : 0;
}

}  // namespace ormek_top::payout
