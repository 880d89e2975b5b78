// Strict decoding of the status records. The text is read into a small tree that keeps
// each object's members in order (duplicates included) and each number as its literal
// text, so the field rules can see repeated keys and exact digits.
#include "ormek_top_views/status_records.hpp"

#include <cstdlib>
#include <fmt/format.h>

#include "ormek_top_base/utf8.hpp"

namespace ormek_top::status_records {

namespace {

constexpr size_t kMaxInput = 16u << 20;
constexpr int kMaxDepth = 128;

struct Member;
struct J {
  enum Kind { Null, Bool, Num, Str, Arr, Obj } kind = Null;
  bool b = false;
  std::string s;  // string value, or the number's literal text
  std::vector<J> items;
  std::vector<Member> members;
};
struct Member {
  std::string key;
  J value;
};

class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}
  vesk_core::Result<J, std::string> document() {
    J v;
    if (auto e = value(v, 0); !e.empty()) return vesk_core::Err(e);
    ws();
    if (p_ != t_.size()) return vesk_core::Err(at("trailing characters"));
    return v;
  }

 private:
  std::string_view t_;
  size_t p_ = 0;

  std::string at(std::string_view what) const { return fmt::format("{} at byte {}", what, p_); }
  void ws() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }
  bool lit(std::string_view w) {
    if (t_.substr(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }
  static void put_utf8(std::string& o, uint32_t cp) {
    if (cp < 0x80) o.push_back(static_cast<char>(cp));
    else if (cp < 0x800) {
      o.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      o.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      o.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      o.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      o.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      o.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      o.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      o.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      o.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  bool hex4(uint32_t& out) {
    if (p_ + 4 > t_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = t_[p_++];
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  std::string string(std::string& out) {
    ++p_;  // the opening quote
    size_t run = p_;
    for (;;) {
      if (p_ >= t_.size()) return at("EOF while parsing a string");
      const char c = t_[p_];
      if (c == '"') {
        out.append(t_.substr(run, p_ - run));
        ++p_;
        return {};
      }
      if (static_cast<unsigned char>(c) < 0x20) return at("control character in a string");
      if (c != '\\') {
        ++p_;
        continue;
      }
      out.append(t_.substr(run, p_ - run));
      ++p_;
      if (p_ >= t_.size()) return at("EOF while parsing a string");
      const char e = t_[p_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return at("invalid escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo;
            if (!lit("\\u") || !hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return at("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return at("lone trailing surrogate in hex escape");
          }
          put_utf8(out, cp);
          break;
        }
        default: return at("invalid escape");
      }
      run = p_;
    }
  }
  std::string number(J& v) {
    const size_t start = p_;
    if (p_ < t_.size() && t_[p_] == '-') ++p_;
    if (p_ >= t_.size()) return at("invalid number");
    if (t_[p_] == '0') ++p_;
    else if (t_[p_] >= '1' && t_[p_] <= '9') while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    else return at("invalid number");
    if (p_ < t_.size() && t_[p_] == '.') {
      ++p_;
      if (p_ >= t_.size() || t_[p_] < '0' || t_[p_] > '9') return at("invalid number");
      while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      ++p_;
      if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (p_ >= t_.size() || t_[p_] < '0' || t_[p_] > '9') return at("invalid number");
      while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    }
    v.kind = J::Num;
    v.s = std::string(t_.substr(start, p_ - start));
    return {};
  }
  std::string value(J& v, int depth) {
    if (depth > kMaxDepth) return at("recursion limit exceeded");
    ws();
    if (p_ >= t_.size()) return at("EOF while parsing a value");
    const char c = t_[p_];
    if (c == '{') {
      v.kind = J::Obj;
      ++p_;
      ws();
      if (p_ < t_.size() && t_[p_] == '}') {
        ++p_;
        return {};
      }
      for (;;) {
        ws();
        if (p_ >= t_.size() || t_[p_] != '"') return at("key must be a string");
        std::string k;
        if (auto e = string(k); !e.empty()) return e;
        ws();
        if (!lit(":")) return at("expected `:`");
        J m;
        if (auto e = value(m, depth + 1); !e.empty()) return e;
        v.members.push_back(Member{std::move(k), std::move(m)});
        ws();
        if (lit(",")) continue;
        if (lit("}")) return {};
        if (p_ >= t_.size()) return at("EOF while parsing an object");
        return at("expected `,` or `}`");
      }
    }
    if (c == '[') {
      v.kind = J::Arr;
      ++p_;
      ws();
      if (p_ < t_.size() && t_[p_] == ']') {
        ++p_;
        return {};
      }
      for (;;) {
        J m;
        if (auto e = value(m, depth + 1); !e.empty()) return e;
        v.items.push_back(std::move(m));
        ws();
        if (lit(",")) continue;
        if (lit("]")) return {};
        if (p_ >= t_.size()) return at("EOF while parsing a list");
        return at("expected `,` or `]`");
      }
    }
    if (c == '"') {
      v.kind = J::Str;
      return string(v.s);
    }
    if (lit("true")) {
      v.kind = J::Bool;
      v.b = true;
      return {};
    }
    if (lit("false")) {
      v.kind = J::Bool;
      return {};
    }
    if (lit("null")) return {};
    if (c == '-' || (c >= '0' && c <= '9')) return number(v);
    return at("expected value");
  }
};

std::string kind_text(const J& v) {
  switch (v.kind) {
    case J::Null: return "null";
    case J::Bool: return v.b ? "boolean `true`" : "boolean `false`";
    case J::Num: return "number `" + v.s + "`";
    case J::Str: return "string \"" + v.s + "\"";
    case J::Arr: return "sequence";
    case J::Obj: return "map";
  }
  return "value";
}

std::string invalid(const J& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", kind_text(v), expected);
}

bool is_integer_literal(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

template <class U>
std::string as_unsigned(const J& v, U& out, std::string_view what) {
  if (v.kind != J::Num) return invalid(v, what);
  if (!is_integer_literal(v.s)) {
    if (v.s[0] == '-' && is_integer_literal(v.s.substr(1)))
      return fmt::format("invalid value: integer `{}`, expected {}", v.s, what);
    return fmt::format("invalid type: floating point `{}`, expected {}", v.s, what);
  }
  U n = 0;
  for (char c : v.s) {
    const U d = static_cast<U>(c - '0');
    if (n > (static_cast<U>(~U{0}) - d) / 10) return fmt::format("number out of range, expected {}", what);
    n = static_cast<U>(n * 10 + d);
  }
  out = n;
  return {};
}

std::string to_u64(const J& v, uint64_t& out) { return as_unsigned(v, out, "u64"); }
std::string to_u128(const J& v, unsigned __int128& out) { return as_unsigned(v, out, "u128"); }
std::string to_f64(const J& v, double& out) {
  if (v.kind != J::Num) return invalid(v, "f64");
  out = std::strtod(v.s.c_str(), nullptr);
  return {};
}
std::string to_text(const J& v, std::string& out) {
  if (v.kind != J::Str) return invalid(v, "a string");
  out = v.s;
  return {};
}
std::string to_bool(const J& v, bool& out) {
  if (v.kind != J::Bool) return invalid(v, "a boolean");
  out = v.b;
  return {};
}
std::string to_root(const J& v, Root& out) {
  if (v.kind != J::Arr) return invalid(v, "an array of length 32");
  if (v.items.size() != 32) return fmt::format("invalid length {}, expected an array of length 32", v.items.size());
  for (size_t i = 0; i < 32; ++i) {
    uint64_t n = 0;
    if (auto e = to_u64(v.items[i], n); !e.empty()) return fmt::format("{}", invalid(v.items[i], "u8"));
    if (n > 255) return fmt::format("invalid value: integer `{}`, expected u8", n);
    out[i] = static_cast<uint8_t>(n);
  }
  return {};
}

// One field of a record: its name, its accepted keys, and how its value is read.
template <class R>
struct Field {
  const char* name;
  std::vector<std::string_view> keys;
  std::string (*read)(const J&, R&);
};

// The record rules over a table of fields (object by key, array by position).
template <class R>
std::string decode_record(const J& v, R& out, const std::vector<Field<R>>& fields, std::string_view what) {
  if (v.kind == J::Arr) {
    if (v.items.size() > fields.size())
      return fmt::format("invalid length {}, expected {} with {} elements", v.items.size(), what, fields.size());
    for (size_t i = 0; i < v.items.size(); ++i)
      if (auto e = fields[i].read(v.items[i], out); !e.empty()) return e;
    return {};
  }
  if (v.kind != J::Obj) return invalid(v, what);
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [k, m] : v.members) {
    for (size_t i = 0; i < fields.size(); ++i) {
      bool hit = false;
      for (auto key : fields[i].keys) hit = hit || key == k;
      if (!hit) continue;
      if (seen[i]) return fmt::format("duplicate field `{}`", fields[i].name);
      seen[i] = true;
      if (auto e = fields[i].read(m, out); !e.empty()) return e;
      break;
    }
  }
  return {};
}

std::string read_roots(const J& v, TipRoots& r) {
  static const std::vector<Field<TipRoots>> f = {
      {"wallet_state_root", {"wallet_state_root"}, [](const J& j, TipRoots& o) { return to_root(j, o.wallet_state_root); }},
      {"dex_state_root", {"dex_state_root"}, [](const J& j, TipRoots& o) { return to_root(j, o.dex_state_root); }},
      {"event_log_root", {"event_log_root"}, [](const J& j, TipRoots& o) { return to_root(j, o.event_log_root); }},
      {"contract_state_root", {"contract_state_root"},
       [](const J& j, TipRoots& o) { return to_root(j, o.contract_state_root); }},
  };
  return decode_record(v, r, f, "struct TipRoots");
}

std::string read_tip(const J& v, Tip& t) {
  static const std::vector<Field<Tip>> f = {
      {"height", {"height"}, [](const J& j, Tip& o) { return to_u64(j, o.height); }},
      {"hash", {"hash"}, [](const J& j, Tip& o) { return to_text(j, o.hash); }},
      {"roots", {"roots"}, [](const J& j, Tip& o) { return read_roots(j, o.roots); }},
  };
  return decode_record(v, t, f, "struct Tip");
}

std::string read_opt_tip(const J& v, std::optional<Tip>& t) {
  if (v.kind == J::Null) {
    t.reset();
    return {};
  }
  if (v.kind != J::Obj && v.kind != J::Arr) return invalid(v, "struct Tip");
  Tip tip;
  if (auto e = read_tip(v, tip); !e.empty()) return e;
  t = std::move(tip);
  return {};
}

std::string read_node_status(const J& v, NodeStatus& s) {
  using S = NodeStatus;
  static const std::vector<Field<S>> f = {
      {"network", {"network", "network_id"}, [](const J& j, S& o) { return to_text(j, o.network); }},
      {"version", {"version"}, [](const J& j, S& o) { return to_text(j, o.version); }},
      {"height", {"height", "block_height", "tip_height"}, [](const J& j, S& o) { return to_u64(j, o.height); }},
      {"peers", {"peers", "peer_count", "peers_connected"}, [](const J& j, S& o) { return to_u64(j, o.peers); }},
      {"producer", {"producer", "producer_tag"}, [](const J& j, S& o) { return to_text(j, o.producer); }},
      {"uptime_secs", {"uptime_secs", "uptime"}, [](const J& j, S& o) { return to_u64(j, o.uptime_secs); }},
      {"native_supply", {"native_supply", "minted_supply", "supply"},
       [](const J& j, S& o) { return to_u128(j, o.native_supply); }},
      {"wallet_root", {"wallet_root", "wallet_state_root"}, [](const J& j, S& o) { return to_text(j, o.wallet_root); }},
      {"dex_root", {"dex_root", "dex_state_root"}, [](const J& j, S& o) { return to_text(j, o.dex_root); }},
      {"event_root", {"event_root", "event_log_root"}, [](const J& j, S& o) { return to_text(j, o.event_root); }},
      {"contract_root", {"contract_root", "contract_state_root"},
       [](const J& j, S& o) { return to_text(j, o.contract_root); }},
      {"tip", {"tip"}, [](const J& j, S& o) { return read_opt_tip(j, o.tip); }},
      {"blocks_per_sec", {"blocks_per_sec"}, [](const J& j, S& o) { return to_f64(j, o.blocks_per_sec); }},
      {"wallet_balance", {"wallet_balance", "balance"}, [](const J& j, S& o) { return to_u128(j, o.wallet_balance); }},
      {"updated", {"updated"}, [](const J& j, S& o) { return to_u64(j, o.updated); }},
      {"index_ready", {"index_ready"}, [](const J& j, S& o) { return to_bool(j, o.index_ready); }},
      {"reward_ormek", {"reward_ormek"}, [](const J& j, S& o) { return to_f64(j, o.reward_ormek); }},
  };
  return decode_record(v, s, f, "struct NodeStatus");
}

std::string read_feed_status(const J& v, FeedStatus& s) {
  using S = FeedStatus;
  static const std::vector<Field<S>> f = {
      {"height", {"height"}, [](const J& j, S& o) { return to_u64(j, o.height); }},
      {"peers", {"peers"}, [](const J& j, S& o) { return to_u64(j, o.peers); }},
      {"agents", {"agents"}, [](const J& j, S& o) { return to_u64(j, o.agents); }},
      {"supply", {"supply"}, [](const J& j, S& o) { return to_text(j, o.supply); }},
      {"reward_ormek", {"reward_ormek"}, [](const J& j, S& o) { return to_f64(j, o.reward_ormek); }},
      {"network_id", {"network_id"}, [](const J& j, S& o) { return to_text(j, o.network_id); }},
      {"live", {"live"}, [](const J& j, S& o) { return to_bool(j, o.live); }},
      {"blocks_per_sec", {"blocks_per_sec"}, [](const J& j, S& o) { return to_f64(j, o.blocks_per_sec); }},
  };
  return decode_record(v, s, f, "struct FeedStatus");
}

std::string read_feed_block(const J& v, FeedBlock& b) {
  using S = FeedBlock;
  static const std::vector<Field<S>> f = {
      {"height", {"height"}, [](const J& j, S& o) { return to_u64(j, o.height); }},
      {"hash", {"hash"}, [](const J& j, S& o) { return to_text(j, o.hash); }},
      {"producer", {"producer"}, [](const J& j, S& o) { return to_text(j, o.producer); }},
      {"txs", {"txs"}, [](const J& j, S& o) { return to_u64(j, o.txs); }},
      {"tip_ms", {"tip_ms"}, [](const J& j, S& o) { return to_u64(j, o.tip_ms); }},
  };
  return decode_record(v, b, f, "struct FeedBlock");
}

std::string read_blocks(const J& v, std::vector<FeedBlock>& out) {
  if (v.kind != J::Arr) return invalid(v, "a sequence");
  out.clear();
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    FeedBlock b;
    if (auto e = read_feed_block(item, b); !e.empty()) return e;
    out.push_back(std::move(b));
  }
  return {};
}

std::string read_feed(const J& v, Feed& s) {
  using S = Feed;
  static const std::vector<Field<S>> f = {
      {"status", {"status"}, [](const J& j, S& o) { return read_feed_status(j, o.status); }},
      {"tip", {"tip"}, [](const J& j, S& o) { return read_opt_tip(j, o.tip); }},
      {"blocks", {"blocks"}, [](const J& j, S& o) { return read_blocks(j, o.blocks); }},
  };
  return decode_record(v, s, f, "struct Feed");
}

template <class R>
vesk_core::Result<R, std::string> decode_text(std::string_view text, std::string (*read)(const J&, R&)) {
  if (text.size() > kMaxInput) return vesk_core::Err(std::string("input too large"));
  if (!valid_utf8(text)) return vesk_core::Err(std::string("invalid unicode in the input"));
  auto doc = Reader(text).document();
  if (!doc.ok()) return vesk_core::Err(doc.error());
  R r{};
  if (auto e = read(doc.value(), r); !e.empty()) return vesk_core::Err(e);
  return r;
}

}  // namespace

vesk_core::Result<NodeStatus, std::string> decode_node_status(std::string_view t) { return decode_text(t, read_node_status); }
vesk_core::Result<Feed, std::string> decode_feed(std::string_view t) { return decode_text(t, read_feed); }
vesk_core::Result<FeedStatus, std::string> decode_feed_status(std::string_view t) { return decode_text(t, read_feed_status); }
vesk_core::Result<FeedBlock, std::string> decode_feed_block(std::string_view t) { return decode_text(t, read_feed_block); }
vesk_core::Result<Tip, std::string> decode_tip(std::string_view t) { return decode_text(t, read_tip); }
vesk_core::Result<TipRoots, std::string> decode_tip_roots(std::string_view t) { return decode_text(t, read_roots); }

}  // namespace ormek_top::status_records
