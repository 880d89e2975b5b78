#include "compression.hpp"

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <thread>

namespace vesk_http::detail {
namespace {

// Quality settings: zlib's and zstd's defaults; brotli at 4, where its output is still
// smaller than gzip's at a fraction of the time of its maximum (11), which would cost
// more CPU per answer than the request itself.
constexpr int kZlibLevel = Z_DEFAULT_COMPRESSION;
constexpr int kBrotliQuality = 4;
constexpr int kZstdLevel = 3;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// A qvalue in thousandths: "0" ["." up to 3 digits] or "1" ["." up to 3 zeros];
// -1 when malformed.
int parse_qvalue(std::string_view v) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return -1;
  int whole = v[0] - '0';
  if (v.size() == 1) return whole * 1000;
  if (v[1] != '.' || v.size() > 5) return -1;
  int frac = 0, scale = 100;
  for (std::size_t i = 2; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return -1;
    frac += (v[i] - '0') * scale;
    scale /= 10;
  }
  if (whole == 1 && frac != 0) return -1;
  return whole * 1000 + frac;
}

// Indices into the table of q-values gathered from the header.
enum Slot { kIdentity, kDeflate, kGzip, kBr, kZstd, kStar, kSlots };

int slot_of(std::string_view coding) {
  if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) return kGzip;
  if (iequals(coding, "deflate")) return kDeflate;
  if (iequals(coding, "br")) return kBr;
  if (iequals(coding, "zstd")) return kZstd;
  if (iequals(coding, "identity")) return kIdentity;
  if (coding == "*") return kStar;
  return -1;
}

// Collects the q-value of each known entry (the first mention of a coding counts).
void read_entries(std::string_view text, std::array<int, kSlots>& q) {
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view entry = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    std::size_t semi = entry.find(';');
    int slot = slot_of(trim(entry.substr(0, semi)));
    if (slot < 0 || q[static_cast<std::size_t>(slot)] >= 0) continue;
    int weight = 1000;
    std::string_view params = semi == std::string_view::npos ? std::string_view() : entry.substr(semi + 1);
    while (!params.empty() && weight >= 0) {
      std::size_t next = params.find(';');
      std::string_view param = trim(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
      if (param.size() >= 2 && lower(param[0]) == 'q' && param[1] == '=') weight = parse_qvalue(param.substr(2));
    }
    if (weight >= 0) q[static_cast<std::size_t>(slot)] = weight;
  }
}

std::optional<std::string> deflate_like(std::string_view body, int window_bits) {
  // zlib counts in 32 bits; a body that large is sent as it is.
  if (body.size() > (std::size_t{1} << 31)) return std::nullopt;
  z_stream z{};
  if (deflateInit2(&z, kZlibLevel, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::unique_ptr<z_stream, int (*)(z_streamp)> guard(&z, deflateEnd);
  std::string out(deflateBound(&z, static_cast<uLong>(body.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // deflateBound leaves room for the whole stream, so one call finishes it.
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) return std::nullopt;
  out.resize(z.total_out);
  return out;
}

std::optional<std::string> brotli(std::string_view body) {
  std::size_t cap = BrotliEncoderMaxCompressedSize(body.size());
  if (cap == 0) return std::nullopt;
  std::string out(cap, '\0');
  std::size_t n = cap;
  if (!BrotliEncoderCompress(kBrotliQuality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, body.size(),
                             reinterpret_cast<const uint8_t*>(body.data()), &n, reinterpret_cast<uint8_t*>(out.data())))
    return std::nullopt;
  out.resize(n);
  return out;
}

// Bodies from this size up are compressed by worker threads in parallel jobs: one thread
// takes about 15 ms a megabyte, so a whole-epoch answer of tens of megabytes held its
// connection for most of a second. The frame stays one standard zstd frame. Jobs of 1 MiB
// (the library's default is four windows, 8 MiB at this level) give a 45 MB body enough
// jobs for every core; the output does not depend on the number of workers, and the
// smaller jobs cost no size (their overlap keeps the matches).
constexpr std::size_t kZstdParallelFrom = std::size_t{4} << 20;
constexpr int kZstdJobBytes = 1 << 20;
constexpr unsigned kZstdMaxWorkers = 16;

int zstd_workers() {
  static const int n = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, kZstdMaxWorkers));
  return n;
}

std::optional<std::string> zstd(std::string_view body) {
  // One context per thread: creating one costs more than compressing a small answer.
  thread_local std::unique_ptr<ZSTD_CCtx, std::size_t (*)(ZSTD_CCtx*)> ctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  if (!ctx) return std::nullopt;
  std::string out(ZSTD_compressBound(body.size()), '\0');
  std::size_t n = 0;
  if (body.size() >= kZstdParallelFrom) {
    ZSTD_CCtx_reset(ctx.get(), ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_compressionLevel, kZstdLevel);
    // A library built without threads refuses the setting and compresses on this thread.
    ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_nbWorkers, zstd_workers());
    ZSTD_CCtx_setParameter(ctx.get(), ZSTD_c_jobSize, kZstdJobBytes);
    n = ZSTD_compress2(ctx.get(), out.data(), out.size(), body.data(), body.size());
    ZSTD_CCtx_reset(ctx.get(), ZSTD_reset_session_and_parameters);
  } else {
    n = ZSTD_compressCCtx(ctx.get(), out.data(), out.size(), body.data(), body.size(), kZstdLevel);
  }
  if (ZSTD_isError(n)) return std::nullopt;
  out.resize(n);
  return out;
}

// Whether the answer's content type is one the layer leaves alone.
bool excluded_type(std::string_view type) {
  type = trim(type);
  if (istarts_with(type, "application/grpc")) return true;
  if (istarts_with(type, "text/event-stream")) return true;
  if (istarts_with(type, "image/")) return !istarts_with(type, "image/svg+xml");
  return false;
}

bool mentions_accept_encoding(std::string_view vary) {
  while (!vary.empty()) {
    std::size_t comma = vary.find(',');
    std::string_view item = trim(vary.substr(0, comma));
    if (iequals(item, "accept-encoding") || item == "*") return true;
    vary = comma == std::string_view::npos ? std::string_view() : vary.substr(comma + 1);
  }
  return false;
}

}  // namespace

std::string_view coding_name(Coding c) noexcept {
  switch (c) {
    case Coding::deflate:
      return "deflate";
    case Coding::gzip:
      return "gzip";
    case Coding::br:
      return "br";
    case Coding::zstd:
      return "zstd";
    case Coding::identity:
      break;
  }
  return "identity";
}

Coding choose_coding(std::string_view accept_encoding) {
  std::array<int, kSlots> q;
  q.fill(-1);
  read_entries(accept_encoding, q);
  auto weight = [&](Slot s) { return q[s] >= 0 ? q[s] : (q[kStar] >= 0 ? q[kStar] : 0); };
  // The server's order on ties, most preferred first.
  constexpr std::pair<Slot, Coding> order[] = {
      {kZstd, Coding::zstd}, {kBr, Coding::br}, {kGzip, Coding::gzip}, {kDeflate, Coding::deflate}};
  Coding best = Coding::identity;
  int best_q = 0;
  for (auto [slot, coding] : order) {
    int w = weight(slot);
    if (w > best_q) {
      best = coding;
      best_q = w;
    }
  }
  if (best != Coding::identity && q[kIdentity] > best_q) return Coding::identity;
  return best;
}

Coding choose_coding(const Request& request) {
  std::string joined;
  bool any = false;
  for (const auto& [k, v] : request.headers) {
    if (!iequals(k, "Accept-Encoding")) continue;
    if (any) joined += ',';
    joined += v;
    any = true;
  }
  return choose_coding(joined);
}

std::optional<std::string> encode(Coding c, std::string_view body) {
  switch (c) {
    case Coding::deflate:
      return deflate_like(body, MAX_WBITS);
    case Coding::gzip:
      return deflate_like(body, MAX_WBITS + 16);
    case Coding::br:
      return brotli(body);
    case Coding::zstd:
      return zstd(body);
    case Coding::identity:
      break;
  }
  return std::string(body);
}

void compress_response(Response& response, Coding coding) {
  if (response.stream) return;
  if (response.header("Content-Encoding")) return;
  if (response.body_size() < kMinCompressSize) return;
  if (auto type = response.header("Content-Type"); type && excluded_type(*type)) return;
  bool varied = false;
  for (const auto& [k, v] : response.headers)
    if (iequals(k, "Vary") && mentions_accept_encoding(v)) varied = true;
  if (!varied) response.headers.emplace_back("Vary", "accept-encoding");
  if (coding == Coding::identity) return;  // shared pieces go out as they are
  response.join_shared();
  auto packed = encode(coding, response.body);
  if (!packed) return;  // the codec failed: the plain body is still a correct answer
  response.body = std::move(*packed);
  std::erase_if(response.headers, [](const auto& h) {
    return iequals(h.first, "Content-Length") || iequals(h.first, "Accept-Ranges");
  });
  response.headers.emplace_back("Content-Encoding", std::string(coding_name(coding)));
}

}  // namespace vesk_http::detail
