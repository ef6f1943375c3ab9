#include "process/release_check_https.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "base/text.h"

namespace velmor::process::release_check {

namespace {

constexpr std::string_view SCHEME = "https://";
constexpr std::chrono::seconds STEP_LIMIT{4};
constexpr std::size_t CHUNK = 8192;
constexpr std::size_t HEAD_LIMIT = 65536;

using Tcp = asio::ip::tcp;
using TlsStream = asio::ssl::stream<Tcp::socket>;

bool is_ip_address(std::string_view host) {
  std::string text(host);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool is_label_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A DNS name in presentation form: dot-separated labels of 1 to 63 letters,
// digits, hyphens and underscores, no label starting or ending with a hyphen,
// at most 253 bytes (one trailing dot allowed), and a last label that is not
// all digits (which would be a mistyped IPv4 address).
bool is_dns_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  bool all_digits = true;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    all_digits = true;
    for (char c : label) {
      if (!is_label_byte(c)) return false;
      if (c < '0' || c > '9') all_digits = false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !all_digits;
}

// OpenSSL's queued error text, or a fallback.
std::string openssl_reason(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The text of a failed TLS or socket step. A refused certificate says why
// (hostname mismatch, unknown issuer, expiry…), which the bare handshake error
// does not.
std::string describe(const asio::error_code& ec, SSL* ssl) {
  std::string text = ec.message();
  if (ssl != nullptr && ec.category() == asio::error::get_ssl_category()) {
    long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) {
      text += ": ";
      text += X509_verify_cert_error_string(verdict);
    }
  }
  return text;
}

std::string endpoint_text(const Tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

// Runs the one asynchronous operation `start` begins on `io`, for at most
// STEP_LIMIT. When the limit passes first, the socket is closed (which ends
// the operation with operation_aborted) and the answer is timed_out. The loop
// is private to the calling thread, so nothing else waits behind it.
template <typename Start>
asio::error_code bounded(asio::io_context& io, Tcp::socket& socket, Start start) {
  bool done = false;
  asio::error_code result;
  start([&](const asio::error_code& ec) {
    done = true;
    result = ec;
  });
  io.restart();
  io.run_for(STEP_LIMIT);
  if (done) return result;
  asio::error_code ignored;
  socket.close(ignored);
  io.restart();
  io.run();
  return asio::error::timed_out;
}

std::variant<Head, Failure> fetch(const HeadTarget& target, const FetchSettings& settings) {
  // TLS set-up: the trusted roots, peer verification, and the server name
  // checked against the certificate (SNI only for DNS names, as TLS wants).
  const bool by_address = is_ip_address(target.host);
  if (!by_address && !is_dns_name(target.host)) {
    return Failure{"bad host '" + target.host + "': " + server_name_problem(target.host)};
  }
  asio::io_context io(1);
  asio::ssl::context context(asio::ssl::context::tls_client);
  asio::error_code ec;
  if (settings.roots_file.empty()) {
    context.set_default_verify_paths(ec);
  } else {
    context.load_verify_file(settings.roots_file, ec);
  }
  if (ec) return Failure{"TLS: " + ec.message()};
  context.set_verify_mode(asio::ssl::verify_peer, ec);
  if (ec) return Failure{"TLS: " + ec.message()};

  TlsStream stream(io, context);
  SSL* ssl = stream.native_handle();
  if (by_address) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str()) != 1) {
      return Failure{"TLS: " + openssl_reason("cannot check the certificate for this address")};
    }
  } else if (SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1 || SSL_set1_host(ssl, target.host.c_str()) != 1) {
    return Failure{"TLS: " + openssl_reason("cannot set the server name")};
  }

  // Resolution: the system resolver, in its order.
  Tcp::resolver resolver(io);
  Tcp::resolver::results_type addresses =
      resolver.resolve(target.host, std::to_string(target.port), Tcp::resolver::numeric_service, ec);
  if (ec) return Failure{"resolving " + target.host + ": " + ec.message()};

  // Connection: the first address that answers within the limit.
  Tcp::socket& socket = stream.next_layer();
  std::string connect_failure = "no address for " + target.host;
  bool connected = false;
  for (const auto& entry : addresses) {
    const Tcp::endpoint endpoint = entry.endpoint();
    asio::error_code failed = bounded(io, socket, [&](auto done) { socket.async_connect(endpoint, done); });
    if (!failed) {
      connected = true;
      break;
    }
    asio::error_code ignored;
    socket.close(ignored);
    connect_failure = "connecting to " + endpoint_text(endpoint) + ": " + failed.message();
  }
  if (!connected) return Failure{connect_failure};

  // Request: the handshake (with the certificate check) and the write. Asio
  // sends with MSG_NOSIGNAL (SO_NOSIGPIPE on the BSDs), so a page that drops
  // the connection mid-write costs an error here, not the process: start-up
  // only ignores SIGPIPE later, while this thread may still be writing.
  asio::error_code failed = bounded(io, socket, [&](auto done) { stream.async_handshake(TlsStream::client, done); });
  if (failed) return Failure{"sending: " + describe(failed, ssl)};
  const std::string request = request_text(target);
  failed = bounded(io, socket, [&](auto done) {
    asio::async_write(stream, asio::buffer(request), [done](const asio::error_code& e, std::size_t) { done(e); });
  });
  if (failed) return Failure{"sending: " + describe(failed, ssl)};

  // Head: read until CR LF CR LF; the body and the closing alert are skipped.
  std::string collected;
  char chunk[CHUNK];
  while (true) {
    if (collected.size() >= 4) {
      std::size_t end = collected.find("\r\n\r\n");
      if (end != std::string::npos) return Head{base::to_utf8_lossy(std::string_view(collected).substr(0, end))};
    }
    std::size_t got = 0;
    failed = bounded(io, socket, [&](auto done) {
      stream.async_read_some(asio::buffer(chunk), [done, &got](const asio::error_code& e, std::size_t n) {
        got = n;
        done(e);
      });
    });
    if (failed == asio::error::eof || failed == asio::ssl::error::stream_truncated || (!failed && got == 0)) {
      return Failure{"no HTTP header in the reply"};
    }
    if (failed) return Failure{"reading: " + describe(failed, ssl)};
    collected.append(chunk, got);
    if (collected.size() > HEAD_LIMIT) return Failure{"reply too large"};
  }
}

}  // namespace

std::variant<HeadTarget, Failure> parse_https_url(std::string_view url) {
  if (url.size() < SCHEME.size() || url.substr(0, SCHEME.size()) != SCHEME) {
    return Failure{"'" + std::string(url) + "' is not an https:// URL"};
  }
  std::string_view rest = url.substr(SCHEME.size());
  HeadTarget target;
  std::string_view authority = rest;
  target.path = "/";
  if (std::size_t slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    target.path.append(rest.substr(slash + 1));
  }
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) {
    target.host = std::string(authority);
    return target;
  }
  std::optional<uint64_t> port = base::read_unsigned(authority.substr(colon + 1), 65535);
  if (!port) return Failure{"bad port in '" + std::string(url) + "'"};
  target.host = std::string(authority.substr(0, colon));
  target.port = static_cast<uint16_t>(*port);
  return target;
}

std::string server_name_problem(std::string_view host) {
  if (is_ip_address(host) || is_dns_name(host)) return {};
  return "invalid dns name";
}

std::string request_text(const HeadTarget& target) {
  return "GET " + target.path + " HTTP/1.0\r\nHost: " + target.host + "\r\nUser-Agent: velmor/" +
         std::string(RUNNING_VERSION) + "\r\nConnection: close\r\n\r\n";
}

std::variant<Head, Failure> https_head(std::string_view url, const FetchSettings& settings) {
  std::variant<HeadTarget, Failure> parsed = parse_https_url(url);
  if (Failure* failure = std::get_if<Failure>(&parsed)) return std::move(*failure);
  // Asio reports a context it cannot build by throwing; the check turns that,
  // like every other trouble, into its failure line.
  try {
    return fetch(std::get<HeadTarget>(parsed), settings);
  } catch (const std::exception& e) {
    return Failure{std::string("TLS: ") + e.what()};
  }
}

}  // namespace velmor::process::release_check
