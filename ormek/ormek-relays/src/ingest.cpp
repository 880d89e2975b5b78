#include "ormek_relays/ingest.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "ormek_narwhal_mempool/backend.hpp"
#include "ormek_pipeline/snapshot.hpp"
#include "ormek_tx/tx_json.hpp"
#include "vesk_codec/json_text.hpp"
#include "vesk_core/env.hpp"
#include "vesk_core/thread_name.hpp"
#include "vesk_http/raw_server.hpp"

namespace ormek_relays::ingest {

std::string err(const std::string& message) {
  std::string out = "{\"error\":";
  vesk_codec::append_json_string(out, message);
  out += ",\"ok\":false}";
  return out;
}

namespace {

constexpr uint8_t kHeadEnd[4] = {'\r', '\n', '\r', '\n'};

std::optional<size_t> head_end(ByteSpan b) {
  if (b.size() < 4) return std::nullopt;
  auto it = std::search(b.begin(), b.end(), std::begin(kHeadEnd), std::end(kHeadEnd));
  if (it == b.end()) return std::nullopt;
  return size_t(it - b.begin());
}

// UTF-8 with every invalid sequence replaced by U+FFFD (one per maximal bad prefix).
std::string utf8_lossy(ByteSpan b) {
  std::string out;
  out.reserve(b.size());
  size_t i = 0;
  while (i < b.size()) {
    const uint8_t c = b[i];
    size_t need = 0;
    uint32_t lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out.push_back(char(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k <= need && i + k < b.size(); ++k) {
      const uint8_t d = b[i + k];
      const uint32_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (d < l || d > h) break;
    }
    if (k == need + 1) {
      out.append(reinterpret_cast<const char*>(b.data() + i), need + 1);
      i += need + 1;
    } else {
      out += "\xEF\xBF\xBD";
      i += k;  // the valid prefix of a broken sequence goes with it
    }
  }
  return out;
}

std::string lower(std::string s) {
  for (auto& ch : s) ch = char(std::tolower((unsigned char)ch));
  return s;
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

uint64_t announced_length(ByteSpan head) {
  const std::string text = lower(utf8_lossy(head));
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    if (line.starts_with("content-length:")) {
      return vesk_core::parse_unsigned(trim(line.substr(15))).value_or(0);
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return 0;
}

Bytes json_answer(const std::string& body, const char* status = "200 OK") {
  const std::string s = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status,
      body.size(), body);
  return Bytes(s.begin(), s.end());
}

}  // namespace

bool request_complete(ByteSpan received) {
  if (auto i = head_end(received)) {
    const uint64_t want = std::min<uint64_t>(announced_length(received.first(*i)), kMaxRequest);
    if (received.size() - (*i + 4) >= want) return true;
  }
  return received.size() > kMaxRequest;
}

Request split_request(ByteSpan received) {
  const std::string text = utf8_lossy(received);
  Request r;
  const size_t head = text.find("\r\n\r\n");
  if (head != std::string::npos) r.body = text.substr(head + 4);
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  size_t p = line.find_first_not_of(" \t");
  auto word = [&]() -> std::optional<std::string> {
    if (p == std::string::npos || p >= line.size()) return std::nullopt;
    size_t e = line.find_first_of(" \t", p);
    std::string w = line.substr(p, e == std::string::npos ? std::string::npos : e - p);
    p = e == std::string::npos ? e : line.find_first_not_of(" \t", e);
    return w;
  };
  r.method = word().value_or("");
  r.path = word().value_or("/");
  if (auto q = r.path.find('?'); q != std::string::npos) r.path.resize(q);
  return r;
}

namespace {

Bytes post_tx(const Request& req, const Deps& deps) {
  const ByteSpan body = vesk_core::as_bytes(req.body);
  auto tx = ormek_tx::tx_json::parse_signed(body);
  if (!tx.ok()) return json_answer(err("bad SignedTx JSON: " + tx.error().message));
  std::vector<ormek_tx::SignedTx> one;
  one.push_back(std::move(*tx));
  const auto report = deps.mempool->ingest(std::move(one));
  if (report.accepted != 0) {
    ormek_tx::RelayedTx relayed{ormek_tx::RelayedSignedJson{Bytes(body.begin(), body.end())}};
    if (auto m = dandelion_relay::wrap(relayed))
      (void)deps.relay.send(ormek_dandelion::Local{std::move(m->second), m->first});
  }
  return json_answer(fmt::format("{{\"ok\":true,\"accepted\":{},\"invalid\":{},\"dupe\":{}}}", report.accepted,
                                 report.rejected + report.over_limit, report.duplicates));
}

Bytes post_batch(const Request& req, const Deps& deps) {
  auto batch = ormek_tx::tx_json::parse_batch(vesk_core::as_bytes(req.body));
  if (!batch.ok()) return json_answer(err("bad AuthorizedBatch JSON: " + batch.error().message));
  auto r = deps.mempool->ingest_batch(std::move(*batch));
  if (!r.ok()) return json_answer(err("batch rejected: " + r.error().display()));
  return json_answer(fmt::format("{{\"ok\":true,\"accepted_ops\":{}}}", *r));
}

// The snapshot goes out from its open file in bounded pieces: the server never holds it in
// memory. The descriptor keeps the file it measured, even if a new snapshot replaces the
// name meanwhile.
vesk_http::RawAnswer get_snapshot(const Deps& deps) {
  const std::filesystem::path path = deps.snapshot_dir / "state-snapshot.bin";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    return json_answer(err("no snapshot available on this node yet"), "404 Not Found");
  }
  const std::string head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      uint64_t(st.st_size));
  vesk_http::RawAnswer a(Bytes(head.begin(), head.end()));
  a.file = fd;
  a.file_length = uint64_t(st.st_size);
  return a;
}

}  // namespace

vesk_http::RawAnswer answer(const Request& req, const Deps& deps) {
  if (req.method == "GET" && req.path == "/health") return json_answer("{\"ok\":true,\"service\":\"ormek-ingest\"}");
  if (req.method == "GET" && req.path == "/mempool")
    return json_answer(fmt::format("{{\"ok\":true,\"txs\":{},\"batches\":{},\"batch_ops\":{}}}", deps.mempool->len(),
                                   deps.mempool->batch_count(), deps.mempool->pending_batch_ops()));
  if (req.method == "POST" && req.path == "/tx") return post_tx(req, deps);
  if (req.method == "POST" && req.path == "/batch") return post_batch(req, deps);
  if (req.method == "GET" && req.path == "/snapshot") return get_snapshot(deps);
  return json_answer(err("not found"));
}

Bytes respond(const Request& req, const Deps& deps) {
  vesk_http::RawAnswer a = answer(req, deps);
  Bytes out = std::move(a.bytes);
  if (a.file >= 0) {
    const size_t head = out.size();
    out.resize(head + size_t(a.file_length));
    size_t got = 0;
    while (got < a.file_length) {
      const ssize_t n = ::pread(a.file, out.data() + head + got, size_t(a.file_length) - got, off_t(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    out.resize(head + got);
  }
  return out;
}

vesk_http::RawListener::ThreadedLimits limits() {
  vesk_http::RawListener::ThreadedLimits l;
  // The whole request within 10 s; a request cut by it closes unanswered, as a request
  // only the client's end of stream or its completeness hands over.
  l.receive_time = std::chrono::milliseconds(10'000);
  l.request_time = std::chrono::milliseconds(10'000);
  l.answer_cut = false;
  l.answer_time = std::chrono::milliseconds(60'000);
  l.answer_rate = 1'048'576;
  l.chunk = 8192;
  l.max_in_flight = kConnections;
  l.displace_after = kDisplaceAfter;
  return l;
}

void serve(vesk_http::RawListener listener, Deps deps, std::shared_ptr<vesk_http::RawStop> stop) {
  auto shared = std::make_shared<const Deps>(std::move(deps));
  listener.serve_threaded(
      request_complete,
      [shared](Bytes request, int) -> std::optional<vesk_http::RawAnswer> {
        return answer(split_request(request), *shared);
      },
      limits(), std::move(stop));
}

void spawn(std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> mempool, dandelion_relay::CmdSender relay,
           const std::string& host, uint16_t port) {
  Deps deps{std::move(mempool), std::move(relay), ormek_pipeline::snapshot::snapshot_dir()};
  try {
    std::thread([deps = std::move(deps), host, port]() mutable {
      vesk_core::set_current_thread_name("ormek-ingest");
      auto listener = vesk_http::RawListener::bind_ipv4(host, port);
      auto stop = vesk_http::RawStop::make();  // never raised: the server lives as long as the node
      if (!listener.ok() || !stop.ok()) {
        std::fprintf(stderr, "\xE2\x9A\xA0 ingest: bind :%u failed: %s\n", unsigned(port),
                     (listener.ok() ? stop.error() : listener.error()).c_str());
        return;
      }
      serve(std::move(listener).value(), std::move(deps), std::move(stop).value());
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the node runs without the ingest server.
  }
}

}  // namespace ormek_relays::ingest
