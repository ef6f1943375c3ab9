/*
 * Judges a connection by its peer text and two process-wide flags. An address that cannot be
 * parsed counts as remote, so it is refused like one while the flags hold and no password is set.
 */
#include "net/protected_mode.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace velmor::net::protected_mode {

static_assert(DENIED_REPLY.size() == 608);

bool is_loopback_peer(std::string_view peer) {
  std::string ip;
  if (!peer.empty() && peer.front() == '[') {
    std::size_t close = peer.find(']');
    if (close == std::string_view::npos) return false;
    ip.assign(peer.substr(1, close - 1));
    in6_addr a6{};
    if (inet_pton(AF_INET6, ip.c_str(), &a6) != 1) return false;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  std::size_t colon = peer.rfind(':');
  ip.assign(peer.substr(0, colon == std::string_view::npos ? peer.size() : colon));
  in_addr a4{};
  if (inet_pton(AF_INET, ip.c_str(), &a4) != 1) return false;
  return (ntohl(a4.s_addr) >> 24) == 127;
}

bool in_force() {
  return ON.load(std::memory_order_relaxed) && !BIND_EXPLICIT.load(std::memory_order_relaxed);
}

bool refuses(std::string_view peer, bool default_user_has_password) {
  return in_force() && !is_loopback_peer(peer) && !default_user_has_password;
}

}  // namespace velmor::net::protected_mode
