#include "head.hpp"

#include <boost/beast/http/status.hpp>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace vesk_http::detail {

void add_fields(Response& response, std::span<const AddedField> fields) {
  for (const auto& f : fields) {
    if (f.replace)
      response.set_header(f.name, std::string(f.value));
    else
      response.headers.emplace_back(std::string(f.name), std::string(f.value));
  }
}

bool write_head(std::string& out, const Response& r, unsigned version, bool keep_alive, std::size_t length) {
  return write_head(out, r, {}, version, keep_alive, length);
}

namespace {

// A field as views, with a key that two names equal but for case share (their length and
// first letter folded to lower case): names differ in it as a rule, and an integer compare
// is cheaper than a name's. No initialisers: the few on the stack are written only as used.
struct Field {
  const char* name;
  const char* value;
  std::uint32_t name_n;
  std::uint32_t value_n;
  std::uint32_t key;
  std::string_view name_view() const { return {name, name_n}; }
};

constexpr std::uint32_t name_key(std::string_view name) {
  const std::uint32_t first = name.empty() ? 0u : (static_cast<unsigned char>(name[0]) | 0x20u);
  return static_cast<std::uint32_t>(name.size()) << 8 | first;
}

constexpr std::uint32_t kLengthKey = name_key("Content-Length");
constexpr std::uint32_t kTransferKey = name_key("Transfer-Encoding");
constexpr std::uint32_t kConnectionKey = name_key("Connection");

}  // namespace

bool write_head(std::string& out, const Response& r, std::span<const AddedField> added, unsigned version,
                bool keep_alive, std::size_t length) {
  unsigned code = r.status;
  if (code < 100 || code > 999) return false;
  bool bodiless = code < 200 || code == 204 || code == 304;
  if (bodiless && length > 0) return false;
  // The answer's fields with the added ones put on as add_fields would, as views.
  constexpr std::size_t kFew = 16;
  Field few_fields[kFew];
  std::vector<Field> many_fields;
  const std::size_t most = r.headers.size() + added.size();
  Field* h = few_fields;
  if (most > kFew) {
    many_fields.resize(most);
    h = many_fields.data();
  }
  // Fields too long for a 32-bit length are left to Beast.
  constexpr std::size_t kLong = std::uint32_t(-1);
  std::size_t count = 0;
  for (const auto& [name, value] : r.headers) {
    if (name.size() >= kLong || value.size() >= kLong) return false;
    const std::uint32_t key = name_key(name);
    if ((key == kLengthKey && iequals(name, "Content-Length")) ||
        (key == kTransferKey && iequals(name, "Transfer-Encoding")) ||
        (key == kConnectionKey && iequals(name, "Connection")))
      return false;
    h[count++] = {name.data(), value.data(), std::uint32_t(name.size()), std::uint32_t(value.size()), key};
  }
  for (const auto& f : added) {
    const std::uint32_t key = name_key(f.name);
    std::size_t at = count;
    if (f.replace)
      for (std::size_t i = 0; i < count && at == count; ++i)
        if (h[i].key == key && iequals(h[i].name_view(), f.name)) at = i;
    if (at < count) {
      h[at].value = f.value.data();
      h[at].value_n = std::uint32_t(f.value.size());
    } else {
      h[count++] = {f.name.data(), f.value.data(), std::uint32_t(f.name.size()), std::uint32_t(f.value.size()), key};
    }
  }
  std::string_view reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
  char digits[24];
  std::size_t digits_n = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, length).ptr - digits);
  std::string_view connection;
  // What Beast's keep_alive() adds when the answer names no Connection field itself.
  if (version < 11 && keep_alive) connection = "Connection: keep-alive\r\n";
  if (version >= 11 && !keep_alive) connection = "Connection: close\r\n";
  constexpr std::string_view kLength = "Content-Length: ";
  std::size_t total = 13 + reason.size() + 2 + kLength.size() + digits_n + 2 + connection.size() + 2;
  // Beast keeps fields of one name together: a repeated name goes right after the last
  // field of that name, not at the end. Each name's group is written at its first place.
  // `order` lists the fields in that order (none when no name repeats, the usual answer);
  // the head's size is known before it is written, so it is filled in one pass with no
  // growth.
  // Each field's group is named by its first field (names compared with their keys first,
  // and only against first fields); `order` is filled only when some name repeats.
  std::uint32_t few_groups[kFew];
  std::vector<std::uint32_t> many_groups;
  std::uint32_t* group = few_groups;
  if (count > kFew) {
    many_groups.resize(count);
    group = many_groups.data();
  }
  bool repeats = false;
  for (std::size_t i = 0; i < count; ++i) {
    group[i] = std::uint32_t(i);
    for (std::size_t j = 0; j < i; ++j)
      if (group[j] == j && h[j].key == h[i].key && iequals(h[j].name_view(), h[i].name_view())) {
        group[i] = std::uint32_t(j);
        repeats = true;
        break;
      }
  }
  std::size_t few[kFew];
  std::vector<std::size_t> many;
  std::size_t* order = nullptr;
  if (repeats) {
    order = few;
    if (count > kFew) {
      many.resize(count);
      order = many.data();
    }
    std::size_t placed = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (group[i] != i) continue;
      for (std::size_t k = i; k < count; ++k)
        if (group[k] == i) order[placed++] = k;
    }
  }
  for (std::size_t i = 0; i < count; ++i) total += h[i].name_n + 2 + h[i].value_n + 2;
  out.resize(total);
  char* p = out.data();
  auto put = [&p](const char* s, std::size_t n) {
    if (n == 0) return;  // an empty view may have no data pointer
    std::memcpy(p, s, n);
    p += n;
  };
  // The two-byte separators are stored, not copied with a call each.
  auto put2 = [&p](char a, char b) {
    p[0] = a;
    p[1] = b;
    p += 2;
  };
  char line[13] = {'H', 'T', 'T', 'P', '/', char('0' + version / 10), '.', char('0' + version % 10), ' ',
                   char('0' + code / 100), char('0' + code / 10 % 10), char('0' + code % 10), ' '};
  put(line, sizeof line);
  put(reason.data(), reason.size());
  put2('\r', '\n');
  for (std::size_t n = 0; n < count; ++n) {
    const Field& f = h[order ? order[n] : n];
    put(f.name, f.name_n);
    put2(':', ' ');
    put(f.value, f.value_n);
    put2('\r', '\n');
  }
  put(kLength.data(), kLength.size());
  put(digits, digits_n);
  put2('\r', '\n');
  put(connection.data(), connection.size());
  put2('\r', '\n');
  return true;
}

}  // namespace vesk_http::detail
