#include "read_hint.hpp"

#include <boost/asio/version.hpp>

// Written against Asio 1.26 (Boost 1.81) and its epoll reactor; elsewhere the hint is off.
#if BOOST_ASIO_VERSION == 102600 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && \
    !defined(BOOST_ASIO_HAS_IOCP) && !defined(BOOST_ASIO_WINDOWS_RUNTIME)
#define VESK_HTTP_READ_HINT 1
#include <boost/asio/detail/epoll_reactor.hpp>

#include <cstdint>
#include <sys/epoll.h>
#endif

namespace vesk_http::detail {

#ifdef VESK_HTTP_READ_HINT
namespace read_hint_reach {

namespace adetail = boost::asio::detail;
using Reactor = adetail::epoll_reactor;
using State = Reactor::descriptor_state;
using Socket = boost::asio::ip::tcp::socket;

// The socket's implementation is a protected member of its base: reached through a class
// derived from it (never constructed), as a pointer to that member.
struct SocketReach : Socket {
  static constexpr auto impl() { return &SocketReach::impl_; }
};

// The reactor's per-socket members are private: an explicit instantiation may name them
// (access is not checked there), and hands their member pointers out through friends.
struct SpeculativeTag {
  using type = bool (State::*)[Reactor::max_ops];
};
struct EventsTag {
  using type = std::uint32_t State::*;
};
constexpr SpeculativeTag::type member(SpeculativeTag);
constexpr EventsTag::type member(EventsTag);
template <class Tag, typename Tag::type M>
struct Reach {
  friend constexpr typename Tag::type member(Tag) { return M; }
};
template struct Reach<SpeculativeTag, &State::try_speculative_>;
template struct Reach<EventsTag, &State::registered_events_>;

State* state_of(Socket& socket) { return (socket.*SocketReach::impl()).get_implementation().reactor_data_; }

}  // namespace read_hint_reach

// The flag is written by the reactor under the socket's mutex, and by the thread that runs
// the socket's io_context only (the callers' rule): that thread reads and writes it
// without the mutex.
bool reads_at_once(boost::asio::ip::tcp::socket& socket) {
  using namespace read_hint_reach;
  State* s = state_of(socket);
  return !s || (s->*member(SpeculativeTag{}))[Reactor::read_op];
}

void mark_read_drained(boost::asio::ip::tcp::socket& socket) {
  using namespace read_hint_reach;
  State* s = state_of(socket);
  // Only a socket epoll watches for input wakes the read (the reactor's own rule for
  // its flag).
  if (!s || (s->*member(EventsTag{}) & EPOLLIN) == 0) return;
  (s->*member(SpeculativeTag{}))[Reactor::read_op] = false;
}

bool read_hint_supported() { return true; }
#else
bool reads_at_once(boost::asio::ip::tcp::socket&) { return true; }
void mark_read_drained(boost::asio::ip::tcp::socket&) {}
bool read_hint_supported() { return false; }
#endif

}  // namespace vesk_http::detail
