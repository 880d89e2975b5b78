// The hosted node's settings: the own-node switch, the mode file, the data directory and
// the defaults filled in before every start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "ormek_finality/producer_signing.hpp"
#include "ormek_top_host/env_overlay.hpp"
#include "ormek_top_host/own_node.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_base/text_util.hpp"
#include "ormek_top_base/base.hpp"
#include "vesk_core/atomic_file.hpp"
#include "ormek_top_base/utf8.hpp"
#include "vesk_p2p/network/config.hpp"

namespace ormek_top::own_node {

namespace {

// Guards g_filled, the names this process filled in by itself, each held once and in the order
// first noted. prepare joins them into ORMEK_TOP_FILLED, which is how a later start tells its own
// values from the user's.
std::mutex g_filled_mu;
std::vector<std::string> g_filled;

// A value that is not valid UTF-8 counts as unset, so callers may trim, split and compare the
// result as text.
std::optional<std::string> utf8_env(std::string_view name) {
  auto v = env_overlay::get(name);
  if (!v || !valid_utf8(*v)) return std::nullopt;
  return v;
}

// Two lowercase digits a byte, high half first: 0xaf gives "af". 32 bytes give the 64 digits that
// read_node_id expects after its prefix.
std::string hex_of(const uint8_t* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kHex[p[i] >> 4]);
    s.push_back(kHex[p[i] & 15]);
  }
  return s;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Bench keys and the public base are deployment settings of this build.
constexpr std::string_view kCommitteeKey = "545ae7d48cf011290421e1a329bab62a726c3e8086730f918083c7c80496c8f5";
constexpr std::string_view kTrustedProducer = "7181f1179b5b8c37a580382f36af1db9c61c662df091e2160e9ced6e4be22daf";
constexpr std::string_view kBench[5] = {
    "b08014287c396f802534e9c423be0c2e0b5ee3f47ab43b6da84c1616e4c4173c",
    "01ddc521c40aa519481e55f37747f24435f02f99923cc70ee1022628c5520d2e",
    "afa0c5dee91c445dfa4d0a3f8dab6ef2de11211772d561b9059419a8da420cc4",
    "bb2c7438f61800e0e722c465a7941783c0dac25179d0dd076c0d5317b9723330",
    "96413bb38ca8b98a186e15f9477ffea8b16a51c3dbcc5d4a549b7cd1feece8e9",
};
constexpr std::string_view kPublicBase = "https://ormek.network";
// Used by bootstrap_peers alone, which appends these after the local node's address.
constexpr std::string_view kBuiltInBootstrap[3] = {
    "/dns4/seed-a.ormek.network/tcp/9501",
    "/dns4/seed-a.ormek.network/tcp/853",
    "/dns4/seed-b.ormek.network/tcp/9501",
};

// Tests a port by really binding and listening on it. The probe socket is closed before the
// return, so true means "free just now" and reserves nothing. A socket that cannot be made counts
// as a taken port.
bool can_bind(uint32_t addr, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// Tells whether something accepts TCP connections on this port of the loopback address. The socket
// is non-blocking so that the wait is bounded by timeout_ms and not by the kernel's own connect
// timeout.
bool connects_local(uint16_t port, int timeout_ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // POLLOUT comes for a refused connection as well as for an accepted one, so the outcome has to
    // be read from SO_ERROR. A timeout or a poll error leaves ok at false.
    if (::poll(&p, 1, timeout_ms) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// Reads at most the first 4096 bytes. A file that is missing or cannot be opened gives an empty
// string, the same as an empty file, and the callers treat both as "no valid content".
std::string read_small(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::string s(4096, '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  // A file shorter than the buffer puts the stream into a failed state, yet gcount still tells how
  // many bytes arrived; cutting to it removes the zero padding.
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

// The node name: kept from D/node-id when it is one, else made and written.
void node_name(const fs::path& d) {
  // A name that is already set wins, and it is not noted as filled, so a later start does not
  // clear it.
  if (env_overlay::exists("ORMEK_NODE_ID")) return;
  if (auto kept = read_node_id(d / "node-id")) {
    env_overlay::set("ORMEK_NODE_ID", *kept);
    note_filled("ORMEK_NODE_ID");
    return;
  }
  uint8_t r[32];
  size_t got = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop goes on
  // until all 32 are there. Another error leaves got short, and the name is then neither written
  // nor used.
  while (got < sizeof r) {
    const ssize_t n = ::getrandom(r + got, sizeof r - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  std::string err;
  const std::string name = "ormek-top-" + hex_of(r, sizeof r);
  // The name goes to a temporary file in the same directory, is synced and then renamed, so
  // node-id holds either its former content or a whole new name, not a part of one.
  const fs::path tmp = d / "node-id.tmp";
  const int fd = got == sizeof r ? ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
  if (got != sizeof r) {
    err = "no random bytes";
  } else if (fd < 0) {
    err = std::strerror(errno);
  } else {
    if (::write(fd, name.data(), name.size()) != static_cast<ssize_t>(name.size()) || ::fsync(fd) != 0)
      err = std::strerror(errno);
    // close is called whatever happened before, and its error is kept only when no earlier one
    // was, so the trace names the first cause.
    if (::close(fd) != 0 && err.empty()) err = std::strerror(errno);
    if (err.empty() && ::rename(tmp.c_str(), (d / "node-id").c_str()) != 0) err = std::strerror(errno);
  }
  if (!err.empty()) {
    ormek_top_base::boot_trace(
        fmt::format("own node: no identity file ({}) — the node falls back to its default name", err));
    return;
  }
  // Reached only after the rename worked, so the name in use is the one the next start reads back:
  // 10 characters of prefix and 64 digits make the 74 that read_node_id asks for.
  env_overlay::set("ORMEK_NODE_ID", name);
  note_filled("ORMEK_NODE_ID");
}

// Fills the peer list only when a peer id file is readable and something answers on local port
// 9501 within 300 ms. The local node then comes first and the built-in addresses follow, separated
// by commas. In the other cases the variable stays unset.
void bootstrap_peers() {
  if (env_overlay::exists("ORMEK_BOOTSTRAP_PEERS")) return;
  const auto id = read_peer_id(vesk_p2p::network::ormek_peerid_path());
  if (!id) return;
  if (!connects_local(9501, 300)) return;
  std::string list = "/ip4/127.0.0.1/tcp/9501/p2p/" + *id;
  for (auto a : kBuiltInBootstrap) list += "," + std::string(a);
  env_overlay::set("ORMEK_BOOTSTRAP_PEERS", list);
  note_filled("ORMEK_BOOTSTRAP_PEERS");
}

// Step 1 of prepare: the names an earlier dashboard filled in are cleared.
void clear_earlier_fill_ins() {
  std::vector<std::string> names;
  bool guessed = false;
  // The record lists exactly what was filled in, so with it nothing has to be guessed.
  if (auto rec = utf8_env("ORMEK_TOP_FILLED")) {
    std::string_view s = *rec;
    for (;;) {
      const auto c = s.find(',');
      // On the last piece c is npos and substr takes the whole rest: "A,B" gives "A" and then "B".
      names.emplace_back(s.substr(0, c));
      if (c == std::string_view::npos) break;
      s.remove_prefix(c + 1);
    }
  } else if (env_overlay::exists("ORMEK_TOP_NODE_API")) {
    // Without a record, the settings count as filled in only when the database path ends in a name
    // that starts with "ormek-top-node-" (15 characters), as default_data_dir builds it. A
    // database under another name is the user's, and nothing is cleared.
    auto db = utf8_env("ORMEK_DB_PATH");
    if (!db) return;
    const std::string last = fs::path(*db).filename().string();
    if (last.size() < 15 || last.rfind("ormek-top-node-", 0) != 0) return;
    // The two lists together hold the names prepare can fill in. A name that stands in both is
    // merely unset twice.
    for (auto n : fallback_names()) names.emplace_back(n);
    for (const auto& [n, v] : defaults_table()) names.emplace_back(n);
    guessed = true;
  } else {
    return;
  }
  for (const auto& n : names) {
    // Only names that begin with "ORMEK_" and go on after it are unset, so an empty piece or a
    // foreign name such as PATH in the record has no effect.
    if (n.size() <= 5 || n.rfind("ORMEK_", 0) != 0) continue;
    // A guess must not remove a user's own peer list. bootstrap_peers starts its list with the
    // loopback address, so a list that starts differently is kept.
    if (guessed && n == "ORMEK_BOOTSTRAP_PEERS") {
      auto v = env_overlay::get(n);
      if (!v || !valid_utf8(*v) || v->size() < 15 || v->rfind("/ip4/127.0.0.1/", 0) != 0) continue;
    }
    env_overlay::unset(n);
  }
  // The record is removed here because prepare writes a new one only on its last path; its early
  // return for a user's database path would otherwise leave the old record standing.
  env_overlay::unset("ORMEK_TOP_FILLED");
  ormek_top_base::boot_trace(
      "own node: settings an earlier ormek-top filled in (self-update relaunch) were cleared — filling afresh");
}

}  // namespace

// Accepts "ormek-top-" followed by exactly 64 hexadecimal digits of either case, with blanks and
// line ends around it trimmed. Everything else gives nullopt, which makes node_name create a new
// name.
std::optional<std::string> read_node_id(const fs::path& file) {
  std::string kept(text::trim(read_small(file)));
  if (kept.size() != 74 || kept.rfind("ormek-top-", 0) != 0) return std::nullopt;
  for (size_t i = 10; i < kept.size(); ++i)
    if (!is_hex(kept[i])) return std::nullopt;
  return kept;
}

// Checks the form only: at least 46 characters, the fixed prefix, and ASCII letters and digits
// throughout. The last test matters because the id is pasted into a comma-separated address list,
// where a comma or slash would change the meaning.
std::optional<std::string> read_peer_id(const fs::path& file) {
  std::string id(text::trim(read_small(file)));
  if (id.size() < 46 || id.rfind("12D3Koo", 0) != 0) return std::nullopt;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
  return id;
}

// nullopt means the user made no choice here. The four words are compared in lower case as
// written, so "OFF" counts as yes, like every other text.
std::optional<bool> env_choice() {
  auto v = utf8_env("ORMEK_TOP_NODE");
  if (!v) return std::nullopt;
  const auto t = text::trim(*v);
  return !(t == "0" || t == "no" || t == "off" || t == "false");
}

// The environment beats the mode file. With no mode file read_small gives an empty text, which is
// not "light", so the node is on by default.
bool enabled() {
  if (auto c = env_choice()) return *c;
  return text::trim(read_small(mode_file())) != "light";
}

// ORMEK_TOP_DB names the file itself, while the other three variables name a directory that gets
// the file name added. With none of them set, the path is relative to the working directory.
fs::path top_db_path() {
  if (auto v = env_overlay::get("ORMEK_TOP_DB")) return fs::path(*v);
  for (const char* n : {"LOCALAPPDATA", "HOME", "USERPROFILE"}) {
    if (auto v = env_overlay::get(n)) return fs::path(*v) / "ormek-top-blocks.db";
  }
  return fs::path("ormek-top-blocks.db");
}

// Resolves links first, so the data directory lies beside the real block store and not beside a
// link to it. canonical fails when the store does not exist yet, and then the path is used as it
// stands. A bare file name has no parent and becomes ".".
fs::path default_data_dir() {
  const fs::path store = top_db_path();
  std::error_code ec;
  fs::path c = fs::canonical(store, ec);
  if (ec) c = store;
  fs::path parent = c.parent_path();
  if (parent.empty()) parent = ".";
  return parent / ("ormek-top-node-" + std::string(kNetworkId));
}

// Lies beside the data directory, not inside it: a directory /x/ormek-top-node-N goes with
// /x/ormek-top-node-N.mode. Reading or writing the choice therefore does not need the directory
// that prepare creates.
fs::path mode_file() {
  fs::path d = default_data_dir();
  return d.parent_path() / (d.filename().string() + ".mode");
}

void write_mode(std::string_view t) {
  // Replaced whole through "<mode file>.tmp": a write cut by a full disk (which the stream
  // reports only at its close) must not be renamed over the choice that stood.
  (void)vesk_core::write_file_atomic(mode_file(), t);
}

// The lock covers both the search and the append, so two threads noting the same name cannot add
// it twice.
void note_filled(std::string_view name) {
  std::lock_guard l(g_filled_mu);
  for (const auto& n : g_filled)
    if (n == name) return;
  g_filled.emplace_back(name);
}

std::vector<std::string> filled_names() {
  std::lock_guard l(g_filled_mu);
  return g_filled;
}

// Fills a name only where none exists. Names left alone are not noted either, which keeps the
// user's values out of the record that the next start clears.
void set_default(std::string_view name, std::string_view value) {
  if (env_overlay::exists(name)) return;
  env_overlay::set(name, value);
  note_filled(name);
}

// Only builds paths and touches no file. prepare passes them through set_default, so a path the
// user gave stays.
std::vector<std::pair<std::string, fs::path>> follower_secret_paths(const fs::path& dir) {
  return {{"ORMEK_TIP_PROOF_KEY", dir / "no-tip-proof-key"},
          {"ORMEK_BRIDGE_VAULT_SEED", dir / "no-bridge-vault.seed"},
          {"ORMEK_BRIDGE_VAULT_LEDGER", dir / "no-bridge-vault-notes.jsonl"}};
}

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid. A name added here is filled in by prepare and is also cleared by clear_earlier_fill_ins
// when it has to guess.
const std::vector<std::pair<std::string_view, std::string>>& defaults_table() {
  static const std::vector<std::pair<std::string_view, std::string>> t = [] {
    std::string bench;
    // Gives "key:chief,key:justice,…": the first bench key is the chief and the other four are
    // justices.
    for (int i = 0; i < 5; ++i) {
      if (i) bench += ",";
      bench += std::string(kBench[i]) + (i == 0 ? ":chief" : ":justice");
    }
    const std::string honours =
        std::string(kBench[0]) +
        ":elephant:Kept the ledger honest - found and closed two silent-commitment faults (a bench root that "
        "hashed to nothing, and a seal that covered an order's name but not its terms), and published the "
        "measurements that prove it.";
    return std::vector<std::pair<std::string_view, std::string>>{
        {"ORMEK_PRODUCER", "0"},
        {"ORMEK_TRANSPORT", "direct"},
        {"ORMEK_DAG", "1"},
        {"ORMEK_DAG_GHOSTDAG_K", "4"},
        {"ORMEK_DAG_PENDING_MAX_TIP_LAG", "512"},
        {"ORMEK_FINALITY_GATE", "solo"},
        {"ORMEK_FINALITY_CHECKPOINT_INTERVAL", "1"},
        {"ORMEK_FINALITY_COMMITTEE", std::string(kCommitteeKey)},
        {"ORMEK_TRUSTED_PRODUCER_ID_HEX", std::string(kTrustedProducer)},
        {"ORMEK_GENESIS_TS", "1792418887"},
        {"ORMEK_EMISSION_ADAPTIVE", "1"},
        {"ORMEK_RATE_ADAPTIVE", "1"},
        {"ORMEK_RATE_MIN", "8"},
        {"ORMEK_RATE_MAX", "110"},
        {"ORMEK_RATE_TARGET_LATENCY_MS", "2000"},
        {"ORMEK_PRODUCE_US", "27000"},
        {"ORMEK_PRODUCE_GRACE_MS", "3000"},
        {"ORMEK_SHARE_EASE_BITS", "32"},
        {"ORMEK_PAY_SHARE_POOL", "1"},
        {"ORMEK_MINING_CREDIT_WINDOW", "100"},
        {"ORMEK_HYBRID_CHECKPOINT_INTERVAL", "32768"},
        {"ORMEK_HYBRID_ENFORCE", "0"},
        {"ORMEK_FEED_EVERY", "10"},
        {"ORMEK_SEARCH_INDEX", "0"},
        {"ORMEK_SERVE_HEADERS_CAP", "8192"},
        {"ORMEK_SERVE_HOT_TTL_MS", "30000"},
        {"ORMEK_SERVE_EXPENSIVE_THROTTLE_MS", "750"},
        {"ORMEK_SERVE_FULL_INFLIGHT", "8"},
        {"ORMEK_SERVE_FULL_PER_PEER", "4"},
        {"ORMEK_COURT_BENCH", bench},
        {"ORMEK_COURT_HONOURS", honours},
        {"ORMEK_COURT_PUBLIC_BASE", std::string(kPublicBase)},
        {"ORMEK_BRIDGE_ADMIN_WALLET", ""},
        {"ORMEK_BRIDGE_RELAYER_WALLET", ""},
    };
  }();
  return t;
}

// Names that prepare fills in outside defaults_table must stand here. One that is missing would
// survive the clearing without a record and then look like the user's own setting.
const std::vector<std::string_view>& fallback_names() {
  static const std::vector<std::string_view> n = {
      "ORMEK_DB_PATH",       "ORMEK_SNAPSHOT_DIR",   "ORMEK_EXPECT_NETWORK",      "ORMEK_TIP_PROOF_KEY",
      "ORMEK_BRIDGE_VAULT_SEED", "ORMEK_BRIDGE_VAULT_LEDGER", "ORMEK_PRODUCER", "ORMEK_TRUSTED_PRODUCER_ID_HEX",
      "ORMEK_BOOTSTRAP_PEERS", "ORMEK_PEERID_FILE",  "ORMEK_P2P_PORT",            "ORMEK_WG_LISTEN_ADDR",
      "ORMEK_MONEY_API",     "ORMEK_NODE_ID",        "ORMEK_TOP_NODE_API"};
  return n;
}

std::string api_from_money_api() {
  auto v = env_overlay::get("ORMEK_MONEY_API");
  std::string t = (v && valid_utf8(*v)) ? std::string(text::trim(*v)) : std::string();
  if (t.empty()) return {};
  const auto c = t.rfind(':');
  return "http://127.0.0.1:" + (c == std::string::npos ? t : t.substr(c + 1));
}

// Takes the first free port on all interfaces from 9501 to 9600. When all hundred are taken it
// returns 9501, so the caller has a number in any case.
uint16_t pick_p2p_port() {
  for (uint32_t p = 9501; p <= 9600; ++p)
    if (can_bind(INADDR_ANY, static_cast<uint16_t>(p))) return static_cast<uint16_t>(p);
  return 9501;
}

uint16_t pick_money_port(uint16_t relay_port) {
  for (uint32_t p = 18181; p <= 18280; ++p) {
    // The relay's port is passed over without a probe, even if it could be bound at this moment:
    // with the relay on 18181, the first candidate is 18182.
    if (p == relay_port) continue;
    if (can_bind(INADDR_LOOPBACK, static_cast<uint16_t>(p))) return static_cast<uint16_t>(p);
  }
  return 18181;
}

// Failing to make keys is reported but does not stop the start. The test for producer-id only
// decides whether to announce the wait; ensure_own_keys is called either way.
void own_keys(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir / "producer-id", ec))
    std::fprintf(stderr, "ormek-top: making this node's own block-making keys (first start only, a few seconds)…\n");
  auto r = ormek_finality::producer_signing::ensure_own_keys(dir);
  if (!r.ok()) {
    std::fprintf(stderr, "ormek-top: could not make this node's block-making keys: %s\n", r.error().c_str());
    return;
  }
  const auto& keys = r.value();
  // Success without keys is a regular result: no identity is printed and the status keeps what it
  // had.
  if (!keys) return;
  const std::string id = hex_of(keys->producer_id.data(), keys->producer_id.size());
  std::fprintf(stderr, "ormek-top: this node's block-making identity %s (%s%s)\n", id.c_str(),
               keys->created ? "made now" : "kept", keys->exported ? ", in use — this node makes blocks" : "");
  status::set_identity(id);
}

vesk_core::Result<Plan, std::string> prepare() {
  // Has to come first, because the later steps fill only names that do not exist. Values left from
  // an earlier start would otherwise pass for the user's and be kept.
  clear_earlier_fill_ins();
  {
    // The record is of this call's fill-ins: a name an earlier call filled that is now the
    // user's own would otherwise be listed, and the next call would clear the user's value.
    std::lock_guard l(g_filled_mu);
    g_filled.clear();
  }
  // A database path set by the user means the user's own configuration: no defaults, node name or
  // ports are filled in and no record is written. Only the polling address and the keys are
  // handled, and the Plan ends in false where the filled-in path ends in true.
  if (auto db = env_overlay::get("ORMEK_DB_PATH"); db && !text::trim(*db).empty()) {
    const std::string dir = valid_utf8(*db) ? *db : std::string();
    const std::string api = api_from_money_api();
    if (!api.empty()) env_overlay::set("ORMEK_TOP_NODE_API", api);
    if (!dir.empty()) own_keys(dir);
    return Plan{fs::path(dir), api, fs::path(dir) / "ormek-top-node.log", false};
  }
  const fs::path d = default_data_dir();
  std::error_code ec;
  // The directory must exist before node_name opens its temporary file there. This is the one
  // failure that makes prepare return an error.
  fs::create_directories(d, ec);
  if (ec) return vesk_core::Err(ec.message());
  own_keys(d);
  node_name(d);
  set_default("ORMEK_DB_PATH", d.string());
  set_default("ORMEK_SNAPSHOT_DIR", d.string());
  set_default("ORMEK_EXPECT_NETWORK", kNetworkId);
  for (const auto& [n, p] : follower_secret_paths(d)) set_default(n, p.string());
  // The two blank entries mean "no bridge wallet"; the node reads that from an unset
  // variable and refuses a blank one, so they are left unset.
  for (const auto& [n, v] : defaults_table())
    if (!v.empty()) set_default(n, v);
  // Runs before the port is picked. If another node already listens on 9501, it becomes the first
  // peer here, and pick_p2p_port then finds 9501 taken and moves on to 9502 or higher.
  bootstrap_peers();
  set_default("ORMEK_PEERID_FILE", (d / "peerid").string());
  if (!env_overlay::exists("ORMEK_P2P_PORT")) {
    const uint16_t p = pick_p2p_port();
    env_overlay::set("ORMEK_P2P_PORT", std::to_string(p));
    note_filled("ORMEK_P2P_PORT");
    // Set only along with a port picked here, so that both name the same port. With a port from
    // the user, the listen address is left alone.
    set_default("ORMEK_WG_LISTEN_ADDR", "/ip4/0.0.0.0/tcp/" + std::to_string(p));
  }
  if (!env_overlay::exists("ORMEK_MONEY_API")) {
    const uint16_t p = pick_money_port(top_core::relay_port());
    env_overlay::set("ORMEK_MONEY_API", "127.0.0.1:" + std::to_string(p));
    note_filled("ORMEK_MONEY_API");
  }
  // Derived from the variable and not from the picked port, so it is also right when the user set
  // ORMEK_MONEY_API.
  const std::string api = api_from_money_api();
  env_overlay::set("ORMEK_TOP_NODE_API", api);
  note_filled("ORMEK_TOP_NODE_API");
  {
    // Comes after the last note_filled, so the record is complete. The names are joined with
    // commas, the form clear_earlier_fill_ins splits again.
    std::lock_guard l(g_filled_mu);
    std::string joined;
    for (size_t i = 0; i < g_filled.size(); ++i) joined += (i ? "," : "") + g_filled[i];
    env_overlay::set("ORMEK_TOP_FILLED", joined);
  }
  return Plan{d, api, d / "ormek-top-node.log", true};
}

}  // namespace ormek_top::own_node
