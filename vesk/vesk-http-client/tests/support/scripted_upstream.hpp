// Test stand-ins for raw HTTP exchanges: a certificate authority made at start with OpenSSL
// (its PEM file is the client's trusted authority) and a scripted upstream on 127.0.0.1
// that reads each request whole (head and Content-Length or chunked body), writes the scripted reply
// bytes and then closes, or holds the connection open until the client closes it (a reply
// that stalls). Plain or TLS. Test-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vesk_http_client::testing {

// An authority and one server certificate it signed for `names` (subjectAltName text, e.g.
// "DNS:localhost,IP:127.0.0.1"). ca_file() holds the authority's certificate only.
class TestAuthority {
 public:
  explicit TestAuthority(const std::string& names = "DNS:localhost,IP:127.0.0.1") {
    static std::atomic<int> serial{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("vesk-test-ca-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    std::filesystem::create_directories(dir_);
    ca_key_ = EVP_EC_gen("P-256");
    key_ = EVP_EC_gen("P-256");
    if (!ca_key_ || !key_) throw std::runtime_error("key generation failed");
    ca_ = make_cert("vesk test authority", ca_key_, nullptr, ca_key_, "critical,CA:TRUE", "critical,keyCertSign", "");
    cert_ = make_cert("vesk test server", key_, ca_, ca_key_, "CA:FALSE", "critical,digitalSignature", names);
    FILE* f = std::fopen(ca_file().c_str(), "w");
    if (!f || PEM_write_X509(f, ca_) != 1) throw std::runtime_error("could not write the authority file");
    std::fclose(f);
  }
  ~TestAuthority() {
    X509_free(cert_);
    X509_free(ca_);
    EVP_PKEY_free(key_);
    EVP_PKEY_free(ca_key_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  // A server context presenting the signed certificate.
  SSL_CTX* server_context() const {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate(ctx, cert_) != 1 || SSL_CTX_use_PrivateKey(ctx, key_) != 1)
      throw std::runtime_error("TLS server context");
    return ctx;
  }

 private:
  static X509* make_cert(const char* cn, EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* issuer_key, const char* basic,
                         const char* usage, const std::string& names) {
    X509* c = X509_new();
    X509_set_version(c, 2);
    static std::atomic<long> serial{1};
    ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 2 * 86400);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(c, subject_key);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer ? issuer : c, c, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      if (!e) throw std::runtime_error("certificate extension");
      X509_add_ext(c, e, -1);
      X509_EXTENSION_free(e);
    };
    add(NID_basic_constraints, basic);
    add(NID_key_usage, usage);
    if (!names.empty()) add(NID_subject_alt_name, names.c_str());
    if (X509_sign(c, issuer_key, EVP_sha256()) == 0) throw std::runtime_error("certificate signing");
    return c;
  }

  std::filesystem::path dir_;
  EVP_PKEY* ca_key_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  X509* ca_ = nullptr;
  X509* cert_ = nullptr;
};

class ScriptedUpstream {
 public:
  // TLS with the authority's server certificate when `tls` is given; `max_tls` (such as
  // TLS1_1_VERSION) caps the versions it speaks, with the security level lowered so that an
  // old version can be offered at all.
  explicit ScriptedUpstream(const TestAuthority* tls = nullptr, int max_tls = 0) {
    // A client that went away is a failed write here, not the test process's death.
    ::signal(SIGPIPE, SIG_IGN);
    if (tls) ctx_ = tls->server_context();
    if (ctx_ && max_tls) {
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_cipher_list(ctx_, "DEFAULT:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx_, max_tls);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0)
      throw std::runtime_error("scripted upstream cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { run(fd_); });
    // The same port on ::1 too, where the machine has it: a name such as "localhost" that a
    // proxy resolves itself may come out as ::1 first (an installed Debian lists both), and
    // a proxy tries only the first address.
    fd6_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int only6 = 1;
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    a6.sin6_port = htons(port_);
    if (fd6_ >= 0 && ::setsockopt(fd6_, IPPROTO_IPV6, IPV6_V6ONLY, &only6, sizeof only6) == 0 &&
        ::bind(fd6_, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0 && ::listen(fd6_, 64) == 0) {
      accept6_ = std::thread([this] { run(fd6_); });
    } else if (fd6_ >= 0) {
      ::close(fd6_);
      fd6_ = -1;
    }
  }
  ~ScriptedUpstream() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    ::close(fd_);
    if (fd6_ >= 0) {
      ::shutdown(fd6_, SHUT_RDWR);
      accept6_.join();
      ::close(fd6_);
    }
    {
      std::lock_guard l(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
    if (ctx_) SSL_CTX_free(ctx_);
  }
  ScriptedUpstream(const ScriptedUpstream&) = delete;
  ScriptedUpstream& operator=(const ScriptedUpstream&) = delete;

  std::uint16_t port() const { return port_; }
  // The reply every later connection gets; `hold` keeps the connection open after it until
  // the client closes.
  void script(std::string reply, bool hold = false) {
    std::lock_guard l(mu_);
    reply_ = std::move(reply);
    hold_ = hold;
  }
  // The reply every later connection gets, then `tail` one byte every `every`, then the
  // close (a peer that trickles its reply, each byte well inside a read's time-out).
  void trickle(std::string reply, std::string tail, std::chrono::milliseconds every) {
    std::lock_guard l(mu_);
    reply_ = std::move(reply);
    hold_ = false;
    tail_ = std::move(tail);
    every_ = every;
  }
  // Every later connection is reset as soon as its first byte is in (a request cannot go out
  // whole). Waiting for that byte keeps the reset out of the client's connect step: a reset
  // landing before a loaded client has seen its connect finish would fail the connect.
  void reset_at_once() {
    std::lock_guard l(mu_);
    reset_ = true;
  }
  // Each connection's request as it arrived, in order.
  std::vector<std::string> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void run(int fd) {
    for (;;) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard l(mu_);
      open_.insert(c);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    bool reset = false;
    {
      std::lock_guard l(mu_);
      reset = reset_;
    }
    if (reset) {
      const timeval patience{30, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      char first = 0;
      (void)::recv(c, &first, 1, 0);
      const linger abort{1, 0};
      ::setsockopt(c, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      return finish(c, nullptr);
    }
    SSL* ssl = nullptr;
    if (ctx_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) != 1) return finish(c, ssl);
    }
    auto read_some = [&](char* buf, int n) -> int {
      return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(c, buf, static_cast<size_t>(n), 0));
    };
    std::string in;
    char buf[16384];
    size_t need = std::string::npos;
    size_t chunked_from = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
      if (need == std::string::npos) {
        const size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
          size_t length = 0;
          const size_t at = in.find("Content-Length: ");
          if (at != std::string::npos && at < end) length = std::strtoull(in.c_str() + at + 16, nullptr, 10);
          const size_t chunked = in.find("Transfer-Encoding: chunked\r\n");
          if (chunked != std::string::npos && chunked < end) {
            chunked_from = end + 2;  // the last chunk's "\r\n0\r\n\r\n" then ends the body
          } else {
            need = end + 4 + length;
            continue;
          }
        }
      }
      if (chunked_from != std::string::npos && in.find("\r\n0\r\n\r\n", chunked_from) != std::string::npos) break;
      const int n = read_some(buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string reply, tail;
    bool hold = false;
    std::chrono::milliseconds every{0};
    {
      std::lock_guard l(mu_);
      requests_.push_back(in);
      reply = reply_;
      hold = hold_;
      tail = tail_;
      every = every_;
    }
    size_t off = 0;
    while (off < reply.size()) {
      const int chunk = static_cast<int>(std::min<size_t>(reply.size() - off, 1 << 20));
      const int n = ssl ? SSL_write(ssl, reply.data() + off, chunk)
                        : static_cast<int>(::send(c, reply.data() + off, static_cast<size_t>(chunk), MSG_NOSIGNAL));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    for (char b : tail) {
      if (stopping_) break;
      std::this_thread::sleep_for(every);
      const int n = ssl ? SSL_write(ssl, &b, 1) : static_cast<int>(::send(c, &b, 1, MSG_NOSIGNAL));
      if (n <= 0) break;
    }
    if (hold)
      while (read_some(buf, sizeof buf) > 0) {
      }
    if (ssl && !hold) SSL_shutdown(ssl);
    finish(c, ssl);
  }

  void finish(int c, SSL* ssl) {
    if (ssl) SSL_free(ssl);
    std::lock_guard l(mu_);
    open_.erase(c);
    ::close(c);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_;
  int fd6_ = -1;
  std::thread accept6_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::set<int> open_;
  std::string reply_;
  bool hold_ = false;
  std::string tail_;
  std::chrono::milliseconds every_{0};
  bool reset_ = false;
  std::vector<std::string> requests_;
};

}  // namespace vesk_http_client::testing
