// The ingest server: a small plain HTTP/1.1 server, apart from the node's API, through
// which clients hand in signed transactions and authorised batches, read the mempool's
// counts and download the state snapshot. A transaction the mempool accepts here enters
// the Dandelion relay.
//
// Threads: the "ormek-ingest" thread accepts; up to `kConnections` connections are read
// and answered at once, each on a thread of its own (the threaded raw mode of the HTTP
// server base). Per connection the whole request must arrive within 10 s and holds at
// most 8 MiB (and one read beyond), and the whole answer must be taken within 60 s plus
// a second per MiB. When every slot is taken and another client waits, the connection
// held longest gives way once it has been held `kDisplaceAfter`: clients that stall
// (never finish a request, never read an answer), however often they reconnect, keep
// another client waiting about that long for each slot-full of their connections queued
// ahead of it, never the 10 s a stalled request may hold its slot. The snapshot is sent
// from its file in bounded pieces. The mempool backend locks internally and the relay
// sender never blocks; the handlers share nothing else.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ormek_relays/dandelion_relay.hpp"
#include "vesk_core/bytes.hpp"
#include "vesk_http/raw_server.hpp"

namespace ormek_narwhal_mempool {
class MempoolBackend;
}

namespace ormek_relays::ingest {

using vesk_core::ByteSpan;
using vesk_core::Bytes;

inline constexpr size_t kMaxRequest = 8'388'608;
inline constexpr size_t kConnections = 32;
inline constexpr std::chrono::milliseconds kDisplaceAfter{250};

// {"error":<message>,"ok":false}
std::string err(const std::string& message);

// Whether the bytes received so far are a whole request: the head ends at the first
// CR LF CR LF and the body holds min(content-length, 8 MiB) bytes (the head's
// "content-length:" line, compared in lower case; absent or unparsable counts 0); or,
// head or not, more than 8 MiB arrived.
bool request_complete(ByteSpan received);

struct Request {
  std::string method;  // first word of the first line ("" when missing)
  std::string path;    // second word, cut at "?" ("/" when missing)
  std::string body;    // everything after the first CR LF CR LF
};
// Splits a received request after decoding it as UTF-8 (invalid sequences replaced).
Request split_request(ByteSpan received);

struct Deps {
  std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> mempool;
  dandelion_relay::CmdSender relay;
  std::filesystem::path snapshot_dir;
};

// The answer for one request; a snapshot answer carries the open file after its head.
vesk_http::RawAnswer answer(const Request& req, const Deps& deps);
// The same answer as one byte string (head and body, the file read in).
Bytes respond(const Request& req, const Deps& deps);

// The bounds of one connection, as the header's threading note gives them.
vesk_http::RawListener::ThreadedLimits limits();

// Serves on `listener` on the calling thread until `stop` is raised (then the listener
// closes; connections being served finish on their own threads).
void serve(vesk_http::RawListener listener, Deps deps, std::shared_ptr<vesk_http::RawStop> stop);

// Starts the "ormek-ingest" thread on `host`:`port` (an IPv4 address, the node's listen
// host) and returns at once; a failed bind prints "⚠ ingest: bind :{} failed: {}" and
// ends the thread. The snapshot directory is ormek_pipeline::snapshot::snapshot_dir().
void spawn(std::shared_ptr<ormek_narwhal_mempool::MempoolBackend> mempool, dandelion_relay::CmdSender relay,
           const std::string& host, uint16_t port);

}  // namespace ormek_relays::ingest
