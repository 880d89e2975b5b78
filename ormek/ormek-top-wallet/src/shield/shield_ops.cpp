/*
 * Turns a request to shield an amount into one signed deposit per standard denomination, posts
 * them to the node and reports which ones were applied. The handler splits the amount, asks the
 * node for its note generation, and picks for each part a note index whose commitment the pool
 * does not hold yet. The next free index lives in a counter file per wallet, which must be saved
 * before the first deposit is posted; one mutex covers everything from loading it to the end of
 * the request. Posting comes first for all parts, then the watch under a shared deadline. Helpers
 * hand failures back as text that goes into the reply.
 */
#include "ormek_top_wallet/shield_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "ormek_top_base/http.hpp"
#include "ormek_top_base/json_util.hpp"
#include "shield/shield_node.hpp"
#include "ormek_top_base/text_util.hpp"
#include "ormek_shield/note_cipher.hpp"
#include "ormek_shield/note_v1.hpp"
#include "ormek_shield/note_v7.hpp"
#include "ormek_shield/tree_v1.hpp"
#include "ormek_shield/wallet.hpp"
#include "ormek_shield/wallet_v7.hpp"
#include "ormek_shield_legacy/wallet_v1.hpp"
#include "ormek_state/shielded.hpp"
#include "ormek_top_host/settings.hpp"
#include "ormek_top_wallet/miner_wallet.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_top::mine_local_api::shield_ops {

namespace json = boost::json;
using u128 = unsigned __int128;
using Seed = std::array<uint8_t, 32>;
using Wire32 = std::array<uint8_t, 32>;

namespace {

// Upper bound, exclusive, for the value of a v1 note; the v7 branch does not test it. It has to
// agree with the 58 bits named in the error text of the deposit loop.
constexpr uint64_t kMaxNoteValue = uint64_t{1} << 58;


// The standard to_string has no 128-bit form. Digits come out lowest first and are reversed at the
// end; zero is handled apart because the loop would give an empty text for it.
std::string u128_text(u128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

// Unsigned decimal with an optional "+", no overflow of 128 bits.
std::optional<u128> parse_u128_plain(std::string_view s) {
  // One sign at most is dropped, so "+5" reads as 5, while "+" alone and "++5" give none.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  u128 v = 0;
  const u128 max = ~u128{0};
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<unsigned>(c - '0');
    // Tested before the multiplication, since an unsigned wrap would pass unnoticed. With 8 bits
    // in place of 128, the maximum is 255: for v = 25 and d = 5 the bound is 25 and 255 is
    // accepted; for d = 6 it is 24, so 256 is refused.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}


uint64_t now_ms() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A system clock set before 1970 counts as 0 instead of wrapping to a huge number.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}


// One lock for the counters of all wallets in this process. Loading, choosing and saving must
// happen as one step, or two requests could start from the same index and derive the same notes.
std::mutex& note_index_lock() {
  static std::mutex m;
  return m;
}

// The request body's text members, or the reader's text.
struct BodyError {
  std::string text;
};

// ------------------------------------------------------------------ node reads

std::variant<bool, std::string> commitment_used(HttpSession& http, const std::string& base, const std::string& cm) {
  // Three outcomes matter here: used, free, and unknown. Unknown is returned as text and must not
  // be taken for free.
  auto r = http.get(base + "/v1/shielded/has?cm=" + cm);
  auto transport = [](const std::string& e) {
    return "could not ask the node whether a commitment is already used (" + e +
           ") — not submitting blind, because a re-used note commitment is rejected forever";
  };
  if (!r.ok()) return transport(r.error());
  if (r->status >= 400) return transport("HTTP status " + std::to_string(r->status));
  return read_has_reply(r->body);
}

// ------------------------------------------------------------------ notes of a part

struct Chosen {
  uint64_t index = 0;
  uint64_t value = 0;
  std::string cm;
};

// The commitment hex of the note (seed, index, value) of the pool's generation.
std::variant<std::string, std::string> part_commitment(bool v7, const Seed& seed, uint64_t index, uint64_t value) {
  // Both alternatives of the result are strings, so they are told apart by position: index 0 is
  // the commitment hex, index 1 the error text. This is also why std::in_place_index is needed to
  // build them.
  if (v7) {
    ormek_shield::wallet_v7::AccountV7 account(seed);
    auto note = account.note(index, value);
    if (!note.ok())
      return std::variant<std::string, std::string>(
          std::in_place_index<1>, "v7 note build failed at index " + std::to_string(index) + ": " + note.error().message());
    return std::variant<std::string, std::string>(std::in_place_index<0>, hex_of(note->commitment().to_wire()));
  }
  ormek_shield::wallet::ShieldedAccount account(seed);
  auto note = account.note(index, value);
  if (!note.ok())
    return std::variant<std::string, std::string>(
        std::in_place_index<1>, "note build failed at index " + std::to_string(index) + ": " + note.error().message());
  return std::variant<std::string, std::string>(std::in_place_index<0>,
                                                hex_of(ormek_shield::note_v1::to_wire(note->commitment())));
}

std::string no_free_index(u128 part, uint64_t start) {
  return "no free note index for a " + u128_text(part) + "-unit part within 4096 of " + std::to_string(start) +
         " — this wallet has shielded that denomination a great many times; try a different amount";
}

// Walks one cursor upward over a window that all parts share, so the chosen indices strictly rise.
// With start 7, two parts and index 8 already used for the second value, the result is 7 and 9.
// The same index gives another commitment for another value, so each try is built for the part at
// hand.
std::variant<std::vector<Chosen>, std::string> choose_indices_by(bool v7, uint64_t start, const std::vector<u128>& parts,
                                                                const Seed& seed, HttpSession& http,
                                                                const std::string& base) {
  // Stops at the largest 64-bit number where start plus the window would wrap to a small one.
  const uint64_t end = start > UINT64_MAX - kIndexWindow ? UINT64_MAX : start + kIndexWindow;
  uint64_t cursor = start;
  std::vector<Chosen> chosen;
  std::set<std::string> taken;
  for (const u128 part : parts) {
    for (;;) {
      if (cursor >= end) return no_free_index(part, start);
      // Parts are standard denominations, all far below 2^64; a larger one cannot be a note.
      const uint64_t value = part > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(part);
      auto cm = part_commitment(v7, seed, cursor, value);
      if (cm.index() == 1) return std::get<1>(std::move(cm));
      std::string hex = std::get<0>(std::move(cm));
      // The node cannot know the parts picked in this call, as none has been posted yet, so they
      // are compared locally first.
      bool used = taken.count(hex) > 0;
      if (!used) {
        auto r = commitment_used(http, base, hex);
        // An unanswered query ends the whole choice. Nothing has been saved or posted at this
        // point, so the request can be repeated from the same counter.
        if (auto* e = std::get_if<std::string>(&r)) return *e;
        used = std::get<bool>(r);
      }
      if (used) {
        ++cursor;
        continue;
      }
      taken.insert(hex);
      chosen.push_back(Chosen{cursor, value, std::move(hex)});
      ++cursor;
      break;
    }
  }
  return chosen;
}

// What the node made of one queued deposit by the time the watch ended.
struct DepositFate {
  enum Kind { Applied, Rejected, Undecided } kind = Undecided;
  std::string text;  // the node's reason (Rejected) or what was last known (Undecided)
};

// Follows one queued deposit until the node applies or rejects it, or until `deadline`.
// The node's long poll ends each wait; the commitment reaching the pool also counts as
// applied (a node that lost the queue's record after a restart still shows the note).
DepositFate watch_deposit(HttpSession& http, const std::string& base, const std::string& txid, const std::string& cm,
                          std::chrono::steady_clock::time_point deadline) {
  const std::string status_url = base + "/v1/transactions/" + txid + "/wait?timeout_ms=";
  std::string last = "no answer from the node yet";
  int failures = 0;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    // Each long poll asks for at most 10 s, or for what is left. The client's own limit is 5 s
    // longer, so the node can answer at the end of its wait before the client gives up: with 3200
    // ms left, the node is asked for 3200 and the client stops at 8200.
    const int64_t wait = std::min<int64_t>(left, 10000);
    auto r = http.get(status_url + std::to_string(wait), std::chrono::milliseconds(wait + 5000));
    std::optional<std::string> status;
    if (!r.ok()) {
      last = "status request failed: " + r.error();
    } else if (auto parsed = jsonu::parse(r->body); !parsed.value) {
      last = "unreadable status answer (HTTP " + std::to_string(r->status) + ")";
    } else {
      // The status is read from the inner "data" object when there is one, while the error text
      // below is taken from the outer answer.
      const auto& d = jsonu::data_or_self(*parsed.value);
      status = jsonu::as_string(jsonu::member(d, "status"));
      if (status == "applied") return {DepositFate::Applied, {}};
      if (status == "rejected")
        return {DepositFate::Rejected, jsonu::as_string(jsonu::member(d, "reason")).value_or("no reason given")};
      if (status) last = "status " + *status;
      else last = jsonu::as_string(jsonu::member(*parsed.value, "error")).value_or("status answer without a status");
    }
    // Asked after each round that brought no final status. A failed query is ignored here, because
    // the next round asks again.
    if (auto used = commitment_used(http, base, cm); std::holds_alternative<bool>(used) && std::get<bool>(used))
      return {DepositFate::Applied, {}};
    // A status such as a pending one goes straight into the next long poll, which does the
    // waiting. The failure count therefore covers only rounds in a row without a status.
    if (status) {
      failures = 0;
      continue;
    }
    // A node that cannot answer the long poll: a short pause, three tries, then say so.
    if (++failures >= 3) return {DepositFate::Undecided, last};
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // One last look at the pool after the deadline. A deposit whose turn comes when the time is
  // already used up skips the loop entirely and is judged by this query alone.
  if (auto used = commitment_used(http, base, cm); std::holds_alternative<bool>(used) && std::get<bool>(used))
    return {DepositFate::Applied, {}};
  return {DepositFate::Undecided, last};
}

// The exact text that gets signed. Sender, value, commitment and nonce must be the same as in the
// deposit body, so a change to one place needs the same change in the other.
std::string deposit_message(const std::string& from, uint64_t value, const std::string& cm, uint64_t nonce) {
  return "ormek-rpc/v1|shield|" + from + "|" + std::to_string(value) + "|" + cm + "|0|nonce=" + std::to_string(nonce);
}

}  // namespace

// ------------------------------------------------------------------ shared pieces

std::optional<std::array<uint8_t, 32>> hex_decode32(std::string_view text) {
  text = text::trim(text);
  while (text.starts_with("0x")) text.remove_prefix(2);
  // Counted after the blanks and any repeated "0x" are gone, so "0x0x" followed by 64 digits is
  // accepted and 63 digits are not.
  if (text.size() != 64) return std::nullopt;
  auto r = vesk_core::hex_decode_array<32>(text);
  if (!r.ok()) return std::nullopt;
  return r.value();
}

// True when bytes 8 to 31 are all zero, which leaves only the first 8 bytes free. A uniformly
// random 32-byte key passes this with a chance of 2^-192.
bool is_v1_shaped(const std::array<uint8_t, 32>& key) {
  return std::all_of(key.begin() + 8, key.end(), [](uint8_t b) { return b == 0; });
}

std::optional<u128> parse_amount_u128(std::string_view text) {
  auto v = parse_u128_plain(text::trim(text));
  // Zero is refused together with unreadable text, so callers can rely on a positive amount.
  if (!v || *v == 0) return std::nullopt;
  return v;
}

std::optional<uint64_t> parse_amount_u64(std::string_view text) {
  auto v = parse_amount_u128(text);
  // 18446744073709551615 still passes; one more is a valid 128-bit amount but gives none here.
  if (!v || *v > UINT64_MAX) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

std::string note_index_path(std::string_view wallet) {
  return top_core::vesk_home() + "/.vesk/ormek-shield-noteidx-" + std::string(wallet);
}

std::optional<uint64_t> parse_note_index(std::string_view text) {
  // Unlike an amount, an index may be 0.
  auto v = parse_u128_plain(text::trim(text));
  if (!v || *v > UINT64_MAX) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

// The result is either a value with an empty error or no value with the reason. Only a file that
// does not exist counts as 0; each other fault is an error, because starting over would derive old
// notes again.
IndexResult load_note_index(std::string_view wallet) {
  const std::string path = note_index_path(wallet);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {0, {}};  // never saved: start at 0
    return {std::nullopt, "could not read the note-index counter at " + path + ": " + std::strerror(errno)};
  }
  std::string text;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The text is taken before close, which may change errno.
      const std::string e = std::strerror(errno);
      ::close(fd);
      return {std::nullopt, "could not read the note-index counter at " + path + ": " + e};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > 4096) break;  // a counter is a few digits; more is unreadable anyway
  }
  ::close(fd);
  auto v = parse_note_index(text);
  if (!v) {
    // A file that exists but is blank is an error, unlike a missing one: it says nothing about
    // which indices were used.
    const std::string why = text::trim(text).empty() ? "cannot parse integer from empty string" : "invalid digit found in string";
    return {std::nullopt, "the note-index counter at " + path + " is unreadable (" + why +
                              ") — refusing to re-derive from 0, which would republish commitments the pool already "
                              "holds. Repair or remove the file deliberately."};
  }
  return {*v, {}};
}

// Replaces the counter through a temporary file, so a reader finds either the old number or the
// new one in full. An empty return means success. The order is write, fsync, rename, then fsync of
// the directory; a crash before the rename leaves the old counter as it was.
std::string save_note_index(std::string_view wallet, uint64_t next) {
  const std::string path = note_index_path(wallet);
  const std::string tmp = path + ".tmp";
  auto fail = [&](std::string_view step, const std::string& error) {
    return "could not record note index " + std::to_string(next) + " at " + path + ": " + std::string(step) + ": " + error;
  };
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has no parent, and the calls below need a directory they can open.
  if (parent.empty()) parent = ".";
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return fail("creating the parent directory", ec.message());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("creating the temp file", std::strerror(errno));
  const std::string text = std::to_string(next);
  // A short write counts as a failure too, so a cut number, such as 12 for 123, is not renamed
  // into place.
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    const std::string e = std::strerror(errno);
    ::close(fd);
    return fail("writing", e);
  }
  // The content must reach the disk before the rename, or a power loss could leave the final name
  // on an empty file.
  if (::fsync(fd) != 0) {
    const std::string e = std::strerror(errno);
    ::close(fd);
    return fail("fsync", e);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("renaming into place", std::strerror(errno));
  // Makes the rename itself durable. A failure here is not reported, since the new counter is
  // already in place under its name.
  const int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// Picks the smallest unspent note that covers `need` by itself; among equal values the first one
// stays. With need 50 and values 100, 60 (spent) and 70, all with a position, it chooses the third
// and counts one spent.
Selection select_note(const std::vector<CandidateView>& candidates, uint64_t need) {
  Selection s;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    // Tested before the spent flag, so spent_count holds only notes that would have been usable
    // otherwise.
    if (c.value < need || !c.position) continue;
    if (c.spent) {
      ++s.spent_count;
      continue;
    }
    if (!s.chosen || c.value < candidates[*s.chosen].value) s.chosen = i;
  }
  return s;
}

// A refusal that speaks of a spent note or a nullifier, in any letter case, is not final, and
// neither is an empty one. "Nullifier known" gives false, "bad proof" gives true.
bool reason_is_final(std::string_view reason) {
  if (reason.empty()) return false;
  std::string lower(reason);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("already spent") == std::string::npos && lower.find("nullifier") == std::string::npos;
}

// ------------------------------------------------------------------ mine-shield

LocalReply handle_mine_shield(std::string_view body) {
  auto seed_opt = top_core::miner_seed();
  if (!seed_opt) return not_available(kNoSeed);
  Seed seed = *seed_opt;
  // The optional holds a second copy of the seed, wiped as soon as the local one exists. The guard
  // below wipes the local copy on each way out of the function.
  vesk_core::secure_wipe(*seed_opt);
  struct Wipe {
    Seed& s;
    ~Wipe() { vesk_core::secure_wipe(s); }
  } wipe{seed};

  auto parsed = jsonu::parse(body);
  if (!parsed.value) return bad_request("bad request body: " + parsed.error);
  const auto* amount_v = jsonu::member(*parsed.value, "amount");
  // Comes before the missing-field test, so a body that is an array or a number is told its type
  // and not that `amount` is absent.
  if (!parsed.value->is_object()) return bad_request("bad request body: invalid type: " + jsonu::type_name(*parsed.value) + ", expected struct Req");
  if (!amount_v) return bad_request("bad request body: missing field `amount`");
  // The amount has to be a JSON string: it may need 128 bits, more than the JSON number types can
  // hold exactly.
  if (!amount_v->is_string())
    return bad_request("bad request body: invalid type: " + jsonu::type_name(*amount_v) + ", expected a string");
  auto amount = parse_amount_u128(amount_v->get_string());
  if (!amount) return bad_request(std::string(kAmountText));
  auto parts_opt = ormek_state::decompose(*amount);
  if (!parts_opt) return bad_request(u128_text(*amount) + " does not decompose into standard shielded denominations");
  const std::vector<u128>& parts = *parts_opt;

  const auto key = vesk_sqisign::ed25519::keypair_from_seed(seed);
  const std::string wallet = vesk_core::hex_encode(key.public_key);

  // More parts than the window holds can never all be placed: refused before any request.
  if (parts.size() > kIndexWindow) {
    std::lock_guard lock(note_index_lock());
    auto start = load_note_index(wallet);
    if (!start.value) return bad_request(start.error);
    // A window of N indices has room for parts 0 to N-1, so the part at position N is the first
    // that could not be placed, and it is the one the message names.
    return bad_request(no_free_index(parts[kIndexWindow], *start.value));
  }

  const std::string base = text::strip_trailing_slashes(top_core::money_submit_url());
  HttpSession http(std::chrono::seconds(15), top_user_agent());
  // The generation decides how commitments are built, so it must be known before an index is
  // chosen; if it cannot be read, the request stops with the counter untouched.
  auto gen = pool_v7_epoch(http, base);
  if (auto* e = std::get_if<std::string>(&gen)) return bad_request(*e);
  const bool v7 = std::get<PoolGen>(gen).v7;
  const std::string generation = v7 ? "v7" : "v1";

  // Held until the handler returns, through posting and watching, so a second request waits here
  // and then loads the counter this one saved.
  std::lock_guard lock(note_index_lock());
  auto start = load_note_index(wallet);
  if (!start.value) return bad_request(start.error);
  auto chosen_r = choose_indices_by(v7, *start.value, parts, seed, http, base);
  if (auto* e = std::get_if<std::string>(&chosen_r)) return bad_request(*e);
  const auto& chosen = std::get<std::vector<Chosen>>(chosen_r);
  const uint64_t last = chosen.back().index;
  // Saved before the first deposit goes out. A crash after this line only leaves unused indices
  // behind, whereas saving later could hand out an index whose deposit was already sent. Parts at
  // 7 and 9 store 10; the largest index stays as it is instead of wrapping to 0.
  if (auto e = save_note_index(wallet, last == UINT64_MAX ? last : last + 1); !e.empty()) return bad_request(e);

  ormek_shield::wallet::ShieldedAccount v1_account(seed);
  ormek_shield::wallet_v7::AccountV7 v7_account(seed);
  // Notes of both generations are encrypted to this wallet's own address, which comes from the v1
  // account.
  const auto own_address = v1_account.address(seed);
  // Deposits the node queued, watched below: one is done only once applied.
  struct Queued {
    // Points into `chosen`, which is not changed again before the function ends.
    const Chosen* part;
    std::string txid;
  };
  std::vector<Queued> queued;
  std::string last_error;
  for (const Chosen& part : chosen) {
    // The index keeps nonces apart for parts signed in the same millisecond: at time 1000, indices
    // 7 and 9 give 1007 and 1009. As indices rise, the nonces rise too unless the clock steps
    // back.
    const uint64_t nonce = now_ms() + part.index;
    const std::string message = deposit_message(wallet, part.value, part.cm, nonce);
    const auto sig = vesk_sqisign::ed25519::sign(
        key, vesk_core::ByteSpan(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
    std::string blinding_hex, owner_hex;
    // Stays null when sealing fails, and the deposit is then posted with a null note_ciphertext.
    json::value ciphertext = nullptr;
    if (v7) {
      const auto blinding = v7_account.blinding(part.index);
      blinding_hex = hex_of(blinding.to_wire());
      owner_hex = hex_of(v7_account.owner_pk().to_wire());
      ormek_shield::note_cipher::NotePlaintextV7 pt{blinding, part.value, {}};
      if (auto c = ormek_shield::note_cipher::seal_note_v7(pt, own_address.pk_enc_hex); c.ok()) ciphertext = c.value();
    } else {
      // Like the other failures in this loop, this one ends the posting but keeps the parts
      // already queued. Parts not reached have their indices counted as used, which leaves gaps
      // and no repeats.
      if (part.value >= kMaxNoteValue) {
        last_error = "note build failed at index " + std::to_string(part.index) + ": " +
                     ormek_shield::note_v1::NoteError::value_out_of_range(part.value, 58).message();
        break;
      }
      const auto blinding = ormek_shield::wallet::derive(seed, "blinding", part.index);
      blinding_hex = hex_of(ormek_shield::note_v1::to_wire(blinding));
      owner_hex = hex_of(ormek_shield::note_v1::to_wire(v1_account.public_key()));
      ormek_shield::note_cipher::NotePlaintext pt{part.value, blinding, {}};
      if (auto c = ormek_shield::note_cipher::seal_note(pt, own_address); c.ok()) ciphertext = c.value();
    }
    // The same object is serialized for the post and handed to spawn_network_safety_net
    // afterwards, so both carry the same nonce and signature.
    json::object deposit;
    deposit["amount"] = std::to_string(part.value);
    deposit["blinding"] = blinding_hex;
    deposit["cm"] = part.cm;
    deposit["fee"] = "0";
    deposit["from"] = wallet;
    deposit["note_ciphertext"] = std::move(ciphertext);
    deposit["pk_shield"] = owner_hex;
    deposit["req_nonce"] = nonce;
    deposit["sig"] = vesk_core::hex_encode(sig);
    const std::string text = json::serialize(deposit);
    auto r = http.post(base + "/v1/shield", "application/json", text);
    if (!r.ok()) {
      last_error = "network error: " + r.error() +
                   " — this deposit MAY have been queued; check your private balance before retrying";
      break;
    }
    // The status code is not examined: the body decides.
    auto reply = jsonu::parse(r->body);
    if (!reply.value) {
      last_error = "unreadable reply from the node (" + reply.error +
                   ") — this deposit MAY have been queued; check your private balance before retrying";
      break;
    }
    const auto* ok = jsonu::member(*reply.value, "ok");
    // Only the JSON boolean true counts as accepted; a missing "ok" or the text "true" is a
    // refusal.
    if (!(ok && ok->is_bool() && ok->get_bool())) {
      last_error = jsonu::as_string(jsonu::member(*reply.value, "error")).value_or("unknown error");
      break;
    }
    const std::string txid = jsonu::as_string(jsonu::member(*reply.value, "txid")).value_or("");
    spawn_network_safety_net(base, txid, "/v1/shield", deposit);
    queued.push_back(Queued{&part, txid});
  }

  // One deadline for the whole operation: every part was queued before the first wait.
  const auto deadline = std::chrono::steady_clock::now() + kDepositWait;
  json::array landed;
  std::string watch_error;
  for (const Queued& q : queued) {
    const DepositFate fate = watch_deposit(http, base, q.txid, q.part->cm, deadline);
    if (fate.kind == DepositFate::Applied) {
      json::object entry;
      entry["generation"] = generation;
      entry["index"] = q.part->index;
      entry["txid"] = q.txid;
      entry["value"] = q.part->value;
      landed.push_back(std::move(entry));
      continue;
    }
    // Only the first watch failure is told, but the loop goes on, since later deposits may still
    // have been applied and belong in the answer.
    if (!watch_error.empty()) continue;
    const std::string what = "the deposit of " + std::to_string(q.part->value) + " (" + q.txid + ")";
    watch_error = fate.kind == DepositFate::Rejected
                      ? "the node rejected " + what + ": " + fate.text
                      : what + " was not applied within " + std::to_string(kDepositWait.count()) + " s (" + fate.text +
                            ") — it MAY still land; check your private balance before retrying";
  }
  // A refusal at submission came after every queued part; a watch failure is the first told.
  if (!watch_error.empty()) last_error = last_error.empty() ? watch_error : watch_error + "; then: " + last_error;

  json::object answer;
  // Reached after parts were chosen and perhaps queued, so the error text may speak of deposits
  // that can still land. It goes out through ok_json with "ok" false, unlike the refusals above.
  if (landed.empty()) {
    answer["error"] = last_error.empty() ? std::string("no parts landed") : last_error;
    answer["ok"] = false;
    return ok_json(answer);
  }
  // Taken before the array is moved into the answer, because the warning needs the count
  // afterwards.
  const size_t landed_count = landed.size();
  answer["landed"] = std::move(landed);
  answer["ok"] = true;
  // Success with a warning: the count is set against all chosen parts, including those never
  // posted. Three chosen, two applied and one refused reads "2/3 parts landed".
  if (!last_error.empty())
    answer["warning"] = "partial — " + std::to_string(landed_count) + "/" + std::to_string(chosen.size()) +
                        " parts landed, then: " + last_error;
  return ok_json(answer);
}

}  // namespace ormek_top::mine_local_api::shield_ops
