#include "ormek_grandpa/guard.hpp"

#include <cerrno>

#include "vesk_codec/json_value.hpp"
#include "vesk_core/atomic_file.hpp"
#include "vesk_core/hex.hpp"

namespace ormek_grandpa {
namespace {

// A JSON integer 0 ..= 2^64 − 1 written as plain digits.
std::optional<uint64_t> as_u64(const vesk_codec::JsonValue& v) {
  if (v.kind != vesk_codec::JsonValue::Kind::Number || v.text.empty()) return std::nullopt;
  uint64_t out = 0;
  for (char c : v.text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    if (out > (UINT64_MAX - d) / 10) return std::nullopt;
    out = out * 10 + d;
  }
  return out;
}

bool parse_guard(vesk_core::ByteSpan bytes, uint64_t set_id, SignerGuard::Votes& out) {
  using vesk_codec::JsonValue;
  auto doc = vesk_codec::from_json<JsonValue, vesk_codec::GenericJson>(bytes, bytes.size() * 2 + 4096);
  if (!doc.ok() || doc->kind != JsonValue::Kind::Object) return false;
  auto sid = doc->members.find("set_id");
  if (sid == doc->members.end() || as_u64(sid->second) != set_id) return false;
  auto votes = doc->members.find("votes");
  if (votes == doc->members.end() || votes->second.kind != JsonValue::Kind::Array) return false;
  for (const JsonValue& e : votes->second.items) {
    if (e.kind != JsonValue::Kind::Array || e.items.size() < 4) return false;
    auto round = as_u64(e.items[0]), kind = as_u64(e.items[1]), number = as_u64(e.items[3]);
    if (!round || !kind || !number || e.items[2].kind != JsonValue::Kind::String) return false;
    Hash h{};
    if (!vesk_core::hex_decode_into(e.items[2].text, h).ok()) return false;
    out[{*round, uint8_t(*kind & 0xff)}] = Block{h, *number};
  }
  return true;
}

}  // namespace

SignerGuard SignerGuard::load(const std::filesystem::path& path, uint64_t set_id,
                              const std::optional<std::filesystem::path>& round_file) {
  SignerGuard g;
  g.path_ = path;
  g.set_id_ = set_id;
  auto bytes = vesk_core::read_file(path);
  if (!bytes.ok()) {
    // Only "does not exist" means a fresh guard; any other failure might hide records.
    if (bytes.error().errno_value != ENOENT) {
      g.blocked_ = true;
    } else if (round_file) {
      std::error_code ec;
      if (std::filesystem::exists(*round_file, ec) || ec) {
        g.blocked_ = true;
        g.missing_beside_ = *round_file;
      }
    }
    return g;
  }
  if (!parse_guard(*bytes, set_id, g.votes_)) {
    g.votes_.clear();
    g.blocked_ = true;
  }
  return g;
}

std::string SignerGuard::blocked_line() const {
  if (missing_beside_)
    return "🛑 grandpa: " + path_.string() + " is missing beside " + missing_beside_->string() +
           " — this validator signs NOTHING; restore it, or remove both files to start afresh";
  return "🛑 grandpa: " + path_.string() + " is unreadable — this validator signs NOTHING until it is repaired";
}

std::string SignerGuard::serialize() const { return serialize(set_id_, votes_); }

std::string SignerGuard::serialize(uint64_t set_id, const Votes& votes) {
  std::string out = "{\"set_id\":" + std::to_string(set_id) + ",\"votes\":[";
  bool first = true;
  for (const auto& [key, b] : votes) {
    if (!first) out += ',';
    first = false;
    out += '[' + std::to_string(key.first) + ',' + std::to_string(key.second) + ",\"" + vesk_core::hex_encode(b.hash) +
           "\"," + std::to_string(b.number) + ']';
  }
  out += "]}";
  return out;
}

std::optional<Message> SignerGuard::decide(uint64_t round, const Message& m) {
  if (blocked_) return std::nullopt;
  const auto key = std::make_pair(round, uint8_t(m.kind));
  if (auto it = votes_.find(key); it != votes_.end()) return Message{m.kind, it->second.hash, it->second.number};
  const uint64_t newest = newest_round();
  // A round below the window would leave no record behind once the window is applied, so it
  // could be signed twice: refuse it.
  if (newest >= kWindow && round < newest - kWindow) return std::nullopt;
  // The new record set is built aside and only replaces memory once the file holds it: a failed
  // write must leave the pruned rounds in memory, or they could be signed again.
  auto next = votes_;
  next[key] = m.target();
  const uint64_t top = next.rbegin()->first.first;
  if (top >= kWindow) next.erase(next.begin(), next.lower_bound({top - kWindow, 0}));
  if (!vesk_core::write_file_atomic(path_, serialize(set_id_, next)).ok()) return std::nullopt;
  votes_ = std::move(next);
  return m;
}

std::vector<std::pair<uint64_t, Message>> SignerGuard::recorded(uint64_t from_round) const {
  std::vector<std::pair<uint64_t, Message>> out;
  for (auto it = votes_.lower_bound({from_round, 0}); it != votes_.end(); ++it)
    out.push_back({it->first.first, Message{Kind(it->first.second), it->second.hash, it->second.number}});
  return out;
}

uint64_t SignerGuard::newest_round() const { return votes_.empty() ? 0 : votes_.rbegin()->first.first; }

}  // namespace ormek_grandpa
