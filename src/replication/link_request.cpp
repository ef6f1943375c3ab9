/*
 * Turns two kinds of text into typed values: the arguments of a replica's request and the address
 * of its connection. An address first gets a strict reading that checks and normalises the IP;
 * only when that gives nothing is it merely cut at its last colon. Nothing here keeps state, so
 * calls need no order.
 */
#include "replication/link_request.h"

#include <asio/ip/address.hpp>

#include "base/text.h"

namespace velmor::replication {

std::optional<PsyncRequest> PsyncRequest::parse(std::span<const std::string_view> args) {
  if (args.size() < 3) return std::nullopt;
  const std::string_view id = args[1];
  if (!base::is_valid_utf8(id) || id.size() != 40) return std::nullopt;
  const std::string_view off = args[2];
  if (!base::is_valid_utf8(off)) return std::nullopt;
  const std::optional<uint64_t> offset = base::read_unsigned(off, UINT64_MAX);
  if (!offset || *offset == 0) return std::nullopt;
  return PsyncRequest{std::string(id), *offset};
}

namespace {

// Digits only (no sign), at most 65535: the port of a socket address.
std::optional<uint16_t> strict_port(std::string_view text) {
  if (text.empty() || text[0] == '+') return std::nullopt;
  const std::optional<uint64_t> p = base::read_unsigned(text, 65535);
  if (!p) return std::nullopt;
  return static_cast<uint16_t>(*p);
}

// The text as a socket address: "a.b.c.d:port" or "[v6]:port".
std::optional<std::pair<std::string, uint16_t>> socket_address(std::string_view text) {
  // The last colon, because an IPv6 host has colons of its own: "[::1]:6379" splits into "[::1]"
  // and 6379.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::optional<uint16_t> port = strict_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  asio::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    const asio::ip::address_v6 a = asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return std::nullopt;
    // The zone index is no part of the name a replica is shown under.
    const asio::ip::address_v6 plain(a.to_bytes());
    std::string ip = "[";
    ip += plain.to_string();
    ip += ']';
    return std::make_pair(std::move(ip), *port);
  }
  // Without brackets only IPv4 passes, so "::1:6379" gives none here and peer_ip_port then cuts it
  // as plain text into "::1" and 6379.
  const asio::ip::address_v4 a = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return std::make_pair(a.to_string(), *port);
}

}  // namespace

std::pair<std::string, uint16_t> peer_ip_port(std::string_view text) {
  if (auto sa = socket_address(text)) return *sa;
  const std::size_t colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    if (std::optional<uint64_t> p = base::read_unsigned(text.substr(colon + 1), 65535))
      return {std::string(text.substr(0, colon)), static_cast<uint16_t>(*p)};
  }
  // Also reached when what follows the last colon is no port: "host:99999" stays whole, with port
  // 0.
  return {std::string(text), 0};
}

}  // namespace velmor::replication
