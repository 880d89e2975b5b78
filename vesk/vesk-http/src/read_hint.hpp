// Whether a socket's next read is tried at once, and telling the reactor that a socket
// has been read dry so its next read waits for readiness instead.
//
// Asio (epoll) tries a read the moment one is started, and counts a socket as drained only
// after a read of 0 bytes (its end), so on a keep-alive connection the read started after
// each answer is a system call that finds nothing. A read that took less than it had room
// for has emptied the socket: any byte that comes after it wakes epoll (edge-triggered),
// so the next read can wait for that without trying first, one `recvfrom` a request
// instead of two. (Waiting with async_wait instead re-arms epoll with an epoll_ctl each
// time, which costs more.)
//
// Only safe when nothing can take the socket's next readiness event between the short read
// and mark_read_drained: a read made in place (read_some), or one that waited for the
// reactor (reads_at_once was false when it started) and so completed in line, on a
// single-threaded io_context, with no other operation of the socket completed beside it.
// Both calls are made only on the thread that runs the socket's io_context, the one other
// writer of the flag (the reactor), so they take no lock. The flag is not public: with an
// Asio other than the one this was written against, or another reactor, reads_at_once
// always answers true and mark_read_drained does nothing (every read is tried at once, as
// before).
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace vesk_http::detail {

// True when a read started now would be tried at once (the reactor's flag for the socket).
bool reads_at_once(boost::asio::ip::tcp::socket& socket);

// The next read waits for readiness without trying first. See the rule above.
void mark_read_drained(boost::asio::ip::tcp::socket& socket);

// Whether this build can tell the reactor (false: the two calls above do nothing).
bool read_hint_supported();

}  // namespace vesk_http::detail
