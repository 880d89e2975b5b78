// The reusable handle: one libcurl easy handle per Client, every request shape on it.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "line_splitter.hpp"
#include "peer_check.hpp"
#include "vesk_http_client/client.hpp"

namespace vesk_http_client {

// Each request runs on an easy handle of its own, made afresh: libcurl 7.88 keeps a pointer
// to the last answer's last header line across curl_easy_reset (fixed upstream in 8.1.0,
// curl#11103), and a peer whose next answer opens with a folded line makes it write through
// freed memory. The kept connections live in the share, so they outlast each easy handle.
struct Client::Handle {
  CURLSH* share = nullptr;
  CURL* curl = nullptr;  // of the request in flight or the last one
  curl_slist* headers = nullptr;  // of the request in flight
  curl_slist* resolve = nullptr;  // the test overrides, when set
  // Per request:
  detail::Attempt attempt;
  std::string content_type;
  std::string content_encoding;
  std::string body;
  std::size_t max_body = 0;
  bool body_too_long = false;
  bool body_started = false;
  const BodyReader* reader = nullptr;
  std::optional<std::uint64_t> body_left;  // of a reader's promised size
  std::string reader_error;
  std::exception_ptr thrown;  // from the caller's reader or line callback
  // Per line stream:
  const LineFn* on_line = nullptr;
  std::optional<detail::LineSplitter> lines;
  detail::LineSplitter::Step step = detail::LineSplitter::Step::more;
  bool not_read = false;  // line stream or file: the status was not 2xx
  // Per file download:
  int fd = -1;
  std::uint64_t file_bytes = 0;
  std::uint64_t max_file = 0;
  bool file_too_long = false;
  int write_errno = 0;
  char errbuf[CURL_ERROR_SIZE] = {};
  ~Handle() {
    if (headers) curl_slist_free_all(headers);
    if (resolve) curl_slist_free_all(resolve);
    if (curl) curl_easy_cleanup(curl);  // before the share it is attached to
    if (share) curl_share_cleanup(share);
  }
};

namespace {

std::mutex g_resolve_mu;
// Requests run on detached threads too, which may still make one while the process exits:
// the entries are never destroyed.
std::vector<std::string>& resolve_entries() {
  static std::vector<std::string>& e = *new std::vector<std::string>;
  return e;
}

// The value of a header line when its name is `name` (lower case), else nullopt.
std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::nullopt;
  std::string_view v = line.substr(name.size() + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t'))
    v.remove_suffix(1);
  return v;
}

// Keeps the head's size in check and picks out Content-Type and Content-Encoding. A new
// status line (after a 1xx, or the answer after a redirect) starts the head afresh.
size_t on_answer_header(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Client::Handle*>(user);
  const size_t len = size * n;
  h->attempt.head_bytes += len;
  if (h->attempt.head_bytes > h->attempt.max_head) {
    h->attempt.head_too_long = true;
    return 0;
  }
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    h->content_type.clear();
    h->content_encoding.clear();
    return len;
  }
  if (auto v = header_value(line, "content-type")) {
    h->content_type.assign(*v);
  } else if (auto e = header_value(line, "content-encoding")) {
    // Repeated lines form one list, as if sent on one line.
    if (!h->content_encoding.empty()) h->content_encoding += ", ";
    h->content_encoding.append(*e);
  }
  return len;
}

// Makes room for `need` bytes, doubling but never past `cap`. std::string's own growth
// (and reserve on a non-empty string) may round up past what was asked.
void grow_within(std::string& s, size_t need, size_t cap) {
  if (need <= s.capacity()) return;
  std::string bigger;
  bigger.reserve(std::min(cap, std::max(need, s.capacity() * 2)));
  bigger.append(s);
  s.swap(bigger);
}

size_t on_answer_body(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Client::Handle*>(user);
  const size_t len = size * n;
  if (h->body.size() + len > h->max_body) {
    h->body_too_long = true;
    return 0;
  }
  if (!h->body_started) {
    // A body whose length was announced gets one buffer of that size (it is within the cap:
    // a longer announcement was refused before any body byte).
    h->body_started = true;
    curl_off_t announced = -1;
    if (curl_easy_getinfo(h->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0 &&
        static_cast<std::uint64_t>(announced) <= h->max_body)
      grow_within(h->body, static_cast<size_t>(announced), h->max_body);
  }
  grow_within(h->body, h->body.size() + len, h->max_body);
  h->body.append(data, len);
  return len;
}

bool status_2xx(CURL* c) {
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status <= 299;
}

// A line stream's body: lines go to the caller's callback as they complete. A status other
// than 2xx ends the transfer at its first body byte.
size_t on_line_body(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Client::Handle*>(user);
  const size_t len = size * n;
  if (!status_2xx(h->curl)) {
    // Kept for the caller's error message, up to its cap; the stream is not read as lines.
    h->not_read = true;
    const size_t cap = std::min(h->max_body, kMaxErrorBody);
    const size_t take = std::min(len, cap - std::min(cap, h->body.size()));
    h->body.append(data, take);
    return take == len ? len : 0;
  }
  // The caller's exception must not unwind through libcurl: it is carried out and
  // rethrown once the transfer is over.
  try {
    h->step = h->lines->feed(std::string_view(data, len), *h->on_line);
  } catch (...) {
    h->thrown = std::current_exception();
    return 0;
  }
  return h->step == detail::LineSplitter::Step::more ? len : 0;
}

// A download's body, written as it comes; not 2xx ends the transfer at its first byte.
size_t on_file_body(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Client::Handle*>(user);
  const size_t len = size * n;
  if (!status_2xx(h->curl)) {
    h->not_read = true;
    return 0;
  }
  if (len > h->max_file - h->file_bytes) {
    h->file_too_long = true;
    return 0;
  }
  for (size_t off = 0; off < len;) {
    const ssize_t w = ::write(h->fd, data + off, len - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      h->write_errno = w < 0 ? errno : EIO;
      return 0;
    }
    off += static_cast<size_t>(w);
  }
  h->file_bytes += len;
  return len;
}

// A request body from the caller's reader, held to the size it promised: libcurl would
// otherwise send past it, or wait for the peer after a short body.
size_t on_read_body(char* buffer, size_t size, size_t n, void* user) {
  auto* h = static_cast<Client::Handle*>(user);
  size_t room = size * n;
  if (h->body_left) {
    if (*h->body_left == 0) return 0;
    room = static_cast<size_t>(std::min<std::uint64_t>(room, *h->body_left));
  }
  try {
    auto got = (*h->reader)(std::span<char>(buffer, room));
    if (!got.ok()) {
      h->reader_error = std::move(got).error();
      return CURL_READFUNC_ABORT;
    }
    if (got.value() > room) {
      h->reader_error = "the body reader returned more bytes than it was given room for";
      return CURL_READFUNC_ABORT;
    }
    if (h->body_left) {
      if (got.value() == 0) {
        h->reader_error = "the body reader ended " + std::to_string(*h->body_left) + " bytes before its size";
        return CURL_READFUNC_ABORT;
      }
      *h->body_left -= got.value();
    }
    return got.value();
  } catch (...) {
    h->thrown = std::current_exception();
    return CURL_READFUNC_ABORT;
  }
}

bool is_socks_url(std::string_view url) {
  auto starts = [&](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
  };
  return starts("socks5h://") || starts("socks5://");
}

// The scheme in lower case, the rest as given.
std::string lower_scheme(std::string_view url) {
  std::string out(url);
  for (size_t i = 0; i < out.size() && out[i] != ':'; ++i)
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

bool bad_header_text(std::string_view t) {
  return t.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool carries_body(const Request& r) { return r.method == Method::post || (r.method == Method::del && !r.body.empty()); }

// Checks the request and sets every option that all request shapes share; a text when the
// request is refused unsent.
std::string prepare(Client::Handle& h, const ClientOptions& options, const Request& r) {
  const std::string& url = r.url;
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return "url must start with http:// or https://";
  if (url.find('\0') != std::string::npos) return "url contains a NUL byte";
  if (bad_header_text(r.content_type)) return "header contains a line break or NUL";
  for (const auto& [k, v] : r.headers)
    if (k.empty() || bad_header_text(k) || k.find(':') != std::string::npos || bad_header_text(v))
      return "header contains a line break or NUL";
  if (r.reader && r.method != Method::post) return "only a POST takes its body from a reader";

  if (h.curl) curl_easy_cleanup(h.curl);  // its connection stays in the share
  h.curl = curl_easy_init();
  if (!h.curl) return "could not create an HTTP client";
  CURL* c = h.curl;
  curl_easy_setopt(c, CURLOPT_SHARE, h.share);
  h.attempt = detail::Attempt{};
  h.attempt.allow_private = options.allow_private;
  h.attempt.loopback_only = options.loopback_only;
  h.attempt.max_head = options.max_head;
  h.content_type.clear();
  h.content_encoding.clear();
  h.body.clear();
  h.max_body = options.max_body;
  h.body_too_long = false;
  h.body_started = false;
  h.reader = nullptr;
  h.body_left.reset();
  h.reader_error.clear();
  h.thrown = nullptr;
  h.on_line = nullptr;
  h.lines.reset();
  h.step = detail::LineSplitter::Step::more;
  h.not_read = false;
  h.fd = -1;
  h.file_bytes = 0;
  h.max_file = 0;
  h.file_too_long = false;
  h.write_errno = 0;
  h.errbuf[0] = '\0';

  if (h.headers) {
    curl_slist_free_all(h.headers);
    h.headers = nullptr;
  }
  auto add = [](curl_slist*& list, const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  };
  bool ok = true;
  for (const auto& [k, v] : r.headers) ok = ok && add(h.headers, k + ": " + v);
  if (carries_body(r)) {
    ok = ok && add(h.headers, r.content_type.empty() ? std::string("Content-Type:")
                                                     : "Content-Type: " + std::string(r.content_type));
    ok = ok && add(h.headers, "Expect:");  // no 100-continue round trip
  }
  if (h.resolve) {
    curl_slist_free_all(h.resolve);
    h.resolve = nullptr;
  }
  {
    std::lock_guard lock(g_resolve_mu);
    for (const auto& e : resolve_entries()) ok = ok && add(h.resolve, e);
  }
  if (!ok) return "out of memory building the request";

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (options.follow_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(options.follow_redirects));
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  switch (options.proxy) {
    case ProxyMode::off:
      curl_easy_setopt(c, CURLOPT_PROXY, "");  // not even from the environment
      break;
    case ProxyMode::system:
      break;  // libcurl reads the proxy variables of the environment itself
    case ProxyMode::socks:
      curl_easy_setopt(c, CURLOPT_PROXY, lower_scheme(options.proxy_url).c_str());
      break;
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h.errbuf);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Bodies come back as sent: the caller decodes a coding it asked for, under its own cap.
  curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  if (!options.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
  // Certificates are verified either way; ca_file only names which authorities to trust.
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  if (r.method == Method::post && r.reader) {
    h.reader = &r.reader;
    h.body_left = r.body_size;
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read_body);
    curl_easy_setopt(c, CURLOPT_READDATA, &h);
    // Without a size libcurl sends the body chunked.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, r.body_size ? static_cast<curl_off_t>(*r.body_size) : -1);
    // A reader's body cannot be sent twice, so libcurl could not retry it on a new
    // connection when a kept one turns out closed by the peer: it gets a new one at once.
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  } else if (carries_body(r)) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // Never a null pointer: libcurl would then read the body from a callback instead.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.empty() ? "" : r.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  } else if (r.method == Method::head) {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (r.method == Method::del) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
  if (h.resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, h.resolve);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, detail::open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &h.attempt);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_answer_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &h);
  return {};
}

Failure other(std::string why) { return Failure{FailKind::other, std::move(why)}; }

// The refusals that mean no answer was taken, whatever the request was.
std::optional<Failure> refused(const Client::Handle& h, const ClientOptions& options, CURLcode rc) {
  if (h.attempt.refused_not_loopback) return other(std::string(kNotLoopbackPeer));
  if (h.attempt.refused_private) return other(std::string(kPrivatePeer));
  if (h.attempt.head_too_long) return other("response head longer than " + std::to_string(options.max_head) + " bytes");
  if (!h.reader_error.empty()) return other(h.reader_error);
  // The first URL may be http:// (checked before sending); only a redirect meets this.
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && options.follow_redirects > 0) return other(std::string(kRedirectNotHttps));
  return std::nullopt;
}

Failure curl_failure(const Client::Handle& h, CURLcode rc) {
  std::string why = h.errbuf[0] ? std::string(h.errbuf) : std::string(curl_easy_strerror(rc));
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return Failure{FailKind::not_opened, std::move(why)};
    case CURLE_OPERATION_TIMEDOUT: {
      // Running out of connect_timeout (or of the whole time before a connection stood) is
      // a connection that never opened, not a slow answer.
      curl_off_t connected = 0;
      curl_easy_getinfo(h.curl, CURLINFO_CONNECT_TIME_T, &connected);
      return Failure{connected > 0 ? FailKind::timed_out : FailKind::not_opened, std::move(why)};
    }
    default:
      return Failure{FailKind::other, std::move(why)};
  }
}

std::string os_error_text(int e) {
  char buf[256];
  return std::string(strerror_r(e, buf, sizeof buf));
}

}  // namespace

Client::Client(ClientOptions options, Handle* handle) noexcept : options_(std::move(options)), handle_(handle) {}
Client::Client(Client&& o) noexcept : options_(std::move(o.options_)), handle_(std::exchange(o.handle_, nullptr)) {}
Client& Client::operator=(Client&& o) noexcept {
  if (this != &o) {
    delete handle_;
    options_ = std::move(o.options_);
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}
Client::~Client() { delete handle_; }

vesk_core::Result<Client, std::string> Client::create(ClientOptions options) {
  if (bad_header_text(options.user_agent))
    return vesk_core::Err(std::string("user agent contains a line break or NUL"));
  if (options.proxy == ProxyMode::socks && (!is_socks_url(options.proxy_url) || bad_header_text(options.proxy_url)))
    return vesk_core::Err(std::string("the proxy must be socks5h://host:port or socks5://host:port"));
  // A proxy on this machine could carry a loopback-only request anywhere.
  if (options.loopback_only && options.proxy != ProxyMode::off)
    return vesk_core::Err(std::string("a loopback-only client takes no proxy"));
  detail::global_init();
  auto handle = std::make_unique<Handle>();
  // One thread at a time uses a Client, so the share needs no lock callbacks.
  handle->share = curl_share_init();
  if (!handle->share || curl_share_setopt(handle->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK)
    return vesk_core::Err(std::string("could not create an HTTP client"));
  return Client(std::move(options), handle.release());
}

vesk_core::Result<Answer, Failure> Client::fetch(const Request& r) {
  if (!handle_) return vesk_core::Err(other("HTTP client was moved from"));
  Handle& h = *handle_;
  if (std::string bad = prepare(h, options_, r); !bad.empty()) return vesk_core::Err(other(std::move(bad)));
  CURL* c = h.curl;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_answer_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &h);
  // A body longer than the cap, announced up front, is refused before it is read (a HEAD's
  // announcement describes a body that never comes).
  if (r.method != Method::head)
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_body));

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  h.reader = nullptr;
  if (h.thrown) std::rethrow_exception(std::exchange(h.thrown, nullptr));
  if (auto no = refused(h, options_, rc)) return vesk_core::Err(std::move(*no));
  if (h.body_too_long || rc == CURLE_FILESIZE_EXCEEDED)
    return vesk_core::Err(other(std::string(kBodyTooLong) + " (" + std::to_string(options_.max_body) + " bytes)"));
  if (rc == CURLE_OK && status >= 100 && status <= 999) {
    Answer a;
    a.status = static_cast<std::uint16_t>(status);
    a.content_type = std::move(h.content_type);
    a.content_encoding = std::move(h.content_encoding);
    a.body = std::move(h.body);
    h.body = std::string();
    return a;
  }
  return vesk_core::Err(curl_failure(h, rc));
}

vesk_core::Result<LinesAnswer, Failure> Client::fetch_lines(const Request& r, const LineFn& on_line) {
  if (!handle_) return vesk_core::Err(other("HTTP client was moved from"));
  Handle& h = *handle_;
  if (std::string bad = prepare(h, options_, r); !bad.empty()) return vesk_core::Err(other(std::move(bad)));
  h.on_line = &on_line;
  h.lines.emplace(options_.max_line);
  CURL* c = h.curl;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_line_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &h);
  // A stream may idle for long stretches: keep-alive probes notice a peer that is gone.
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 60L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  h.on_line = nullptr;
  h.reader = nullptr;
  if (h.thrown) std::rethrow_exception(std::exchange(h.thrown, nullptr));
  if (auto no = refused(h, options_, rc)) return vesk_core::Err(std::move(*no));
  if (status < 100 || status > 999) return vesk_core::Err(curl_failure(h, rc));

  LinesAnswer a;
  a.status = static_cast<std::uint16_t>(status);
  a.content_type = std::move(h.content_type);
  using Step = detail::LineSplitter::Step;
  if (h.not_read || status < 200 || status > 299) {
    a.end = LinesEnd::not_read;
    a.error_body = std::move(h.body);
  } else if (rc == CURLE_OK) {
    h.step = h.lines->finish(on_line);  // outside libcurl: an exception may pass as it is
    a.end = h.step == Step::stop       ? LinesEnd::stopped
            : h.step == Step::too_long ? LinesEnd::line_too_long
                                       : LinesEnd::closed;
  } else if (h.step == Step::stop) {
    a.end = LinesEnd::stopped;
  } else if (h.step == Step::too_long) {
    a.end = LinesEnd::line_too_long;
  } else {
    a.end = LinesEnd::read_failed;
    a.why = curl_failure(h, rc).why;
  }
  h.lines.reset();  // gives the held line's memory back
  return a;
}

vesk_core::Result<FileAnswer, Failure> Client::fetch_to_file(const Request& r, const std::string& path,
                                                             std::uint64_t max_bytes) {
  if (!handle_) return vesk_core::Err(other("HTTP client was moved from"));
  Handle& h = *handle_;
  if (std::string bad = prepare(h, options_, r); !bad.empty()) return vesk_core::Err(other(std::move(bad)));
  if (path.empty() || path.find('\0') != std::string::npos) return vesk_core::Err(other("not a file path"));
  // A file already there (or a link planted in its place) is never written through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return vesk_core::Err(other("cannot create " + path + ": " + os_error_text(errno)));
  h.fd = fd;
  h.max_file = max_bytes;
  CURL* c = h.curl;
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_file_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &h);
  if (max_bytes < static_cast<std::uint64_t>(INT64_MAX))
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  h.fd = -1;
  std::optional<Failure> failed;
  if (auto no = refused(h, options_, rc)) {
    failed = std::move(no);
  } else if (h.file_too_long || rc == CURLE_FILESIZE_EXCEEDED) {
    failed = other(std::string(kBodyTooLong) + " (" + std::to_string(max_bytes) + " bytes)");
  } else if (h.write_errno != 0) {
    failed = other("writing " + path + ": " + os_error_text(h.write_errno));
  } else if (!h.not_read && !(rc == CURLE_OK && status >= 100 && status <= 999)) {
    failed = curl_failure(h, rc);
  } else if (!h.not_read && status >= 200 && status <= 299 && ::fsync(fd) != 0) {
    failed = other("writing " + path + ": " + os_error_text(errno));
  }
  const bool written = !failed && !h.not_read && status >= 200 && status <= 299;
  if (::close(fd) != 0 && written) failed = other("writing " + path + ": " + os_error_text(errno));
  if (failed || !written) ::unlink(path.c_str());
  if (h.thrown) std::rethrow_exception(std::exchange(h.thrown, nullptr));
  if (failed) return vesk_core::Err(std::move(*failed));
  FileAnswer a;
  a.status = static_cast<std::uint16_t>(status);
  a.content_type = std::move(h.content_type);
  a.bytes = written ? h.file_bytes : 0;
  return a;
}

namespace {

std::string flatten(vesk_core::Result<Answer, Failure>&& r, Answer& out) {
  if (!r.ok()) return std::move(r).error().why;
  out = std::move(r).value();
  return {};
}

}  // namespace

vesk_core::Result<Answer, std::string> Client::get(const std::string& url, const Headers& headers) {
  Request r;
  r.url = url;
  r.headers = headers;
  Answer a;
  if (std::string why = flatten(fetch(r), a); !why.empty()) return vesk_core::Err(std::move(why));
  return a;
}

vesk_core::Result<Answer, std::string> Client::post(const std::string& url, std::string_view body,
                                                    std::string_view content_type, const Headers& headers) {
  Request r;
  r.method = Method::post;
  r.url = url;
  r.headers = headers;
  r.body = body;
  r.content_type = content_type;
  Answer a;
  if (std::string why = flatten(fetch(r), a); !why.empty()) return vesk_core::Err(std::move(why));
  return a;
}

vesk_core::Result<LinesAnswer, std::string> Client::get_lines(const std::string& url, const Headers& headers,
                                                              const LineFn& on_line) {
  Request r;
  r.url = url;
  r.headers = headers;
  auto got = fetch_lines(r, on_line);
  if (!got.ok()) return vesk_core::Err(std::move(got).error().why);
  return std::move(got).value();
}

void set_resolve_for_tests(std::vector<std::string> entries) {
  std::lock_guard lock(g_resolve_mu);
  resolve_entries() = std::move(entries);
}

}  // namespace vesk_http_client
