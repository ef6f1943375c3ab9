#include "net/read_hint.h"

#include <asio/version.hpp>

#if ASIO_VERSION == 102201 && defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IO_URING_AS_DEFAULT)
#define VELMOR_READ_HINT 1
#include <asio/detail/epoll_reactor.hpp>
#endif

namespace velmor::net::read_hint {

#if VELMOR_READ_HINT

namespace {

using Socket = asio::ip::tcp::socket;
using Reactor = asio::detail::epoll_reactor;
using DescriptorState = std::remove_pointer_t<Reactor::per_descriptor_data>;
using Marks = bool[Reactor::max_ops];

// The socket's implementation is a protected member of its base: a derived
// class may name a pointer to it.
struct SocketAccess : Socket {
  static constexpr auto IMPL = &SocketAccess::impl_;
};

// The per-descriptor marks are private to the event loop's descriptor state.
// An explicit instantiation may name a private member; the friend function it
// defines hands the member pointer out.
struct MarksTag {
  using Pointer = Marks DescriptorState::*;
  friend Pointer marks_member(MarksTag);
};
template <typename Tag, typename Tag::Pointer MEMBER>
struct Expose {
  friend typename Tag::Pointer marks_member(Tag) { return MEMBER; }
};
template struct Expose<MarksTag, &DescriptorState::try_speculative_>;

}  // namespace

bool* of(Socket& socket) noexcept {
  DescriptorState* state = (socket.*SocketAccess::IMPL).get_implementation().reactor_data_;
  if (state == nullptr) return nullptr;
  return &(state->*marks_member(MarksTag{}))[Reactor::read_op];
}

#else

bool* of(asio::ip::tcp::socket&) noexcept { return nullptr; }

#endif

}  // namespace velmor::net::read_hint
