// process::release_check (HTTPS part): the head of one HTTPS GET reply, for
// the release check only.
//
// `https_head` connects to the URL's host, verifies the server's certificate
// chain and host name against the trusted roots (the system's store unless a
// roots file is given), sends a minimal HTTP/1.0 request and returns the
// reply's status line and header lines. The body is never read, no TLS closing
// alert is sent, and every socket step (each connect attempt, the handshake,
// the write, each read) is bounded by 4 s; name resolution has no bound of its
// own. Memory is bounded by 64 KiB of head plus one 8 KiB chunk.
//
// This is the one translation unit that includes Asio's SSL stream and
// OpenSSL, so that no other file pays for those headers.
//
// Concurrency: runs entirely on the calling thread (the "update-check" thread)
// with an event loop of its own; it blocks that thread, never a worker's, and
// keeps no state between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "process/release_check.h"

namespace velmor::process::release_check {

// What the request goes to.
struct HeadTarget {
  std::string host;  // also the TLS server name and the Host line
  uint16_t port = 443;
  std::string path;  // begins with "/"; query and fragment kept as given
  bool operator==(const HeadTarget&) const = default;
};

// Splits an https URL (nothing trimmed or decoded). Failures: "'{}' is not an
// https:// URL" and "bad port in '{}'", both naming the whole URL.
std::variant<HeadTarget, Failure> parse_https_url(std::string_view url);

// Why `host` cannot be a TLS server name (neither a DNS name nor an IPv4 or
// IPv6 address text), or an empty text when it can.
std::string server_name_problem(std::string_view host);

// The request bytes: "GET {path} HTTP/1.0", "Host: {host}" (without the port),
// the User-Agent of this build and "Connection: close", CR LF after each, and
// an empty line.
std::string request_text(const HeadTarget& target);

struct Head {
  std::string text;  // up to, not including, the first CR LF CR LF; lossy UTF-8
};

struct FetchSettings {
  std::string roots_file;  // PEM file of trusted roots; empty: the system store
};

// The reply head, or a one-line failure text; see the header comment.
std::variant<Head, Failure> https_head(std::string_view url, const FetchSettings& settings);

}  // namespace velmor::process::release_check
