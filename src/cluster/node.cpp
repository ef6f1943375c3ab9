/*
 * Turns ids, flags, epoch bases, endpoint types and addresses into text and back, and merges what
 * is said of a node's rank into its entry. Ids read or generated here end in NodeId::from_valid,
 * which stops the process on bad text; the parsers check their input first, so a caller sees an
 * empty optional instead. The address helpers build on one another: an IPv4-mapped address is
 * unwrapped first and then judged as plain IPv4.
 */
#include "cluster/node.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/text.h"

namespace velmor::cluster::node {

namespace {

constexpr char HEX[] = "0123456789abcdef";

bool is_hex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// The length is checked before the loop, so text[i] never reads past the end. Upper-case digits
// abort too: ids compare byte by byte, and two spellings of one id would count as two nodes.
NodeId NodeId::from_valid(std::string_view text) {
  NodeId id;
  if (text.size() != ID_LEN) {
    std::fputs("NodeId is ASCII\n", stderr);
    std::abort();
  }
  for (std::size_t i = 0; i < ID_LEN; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      std::fputs("NodeId is ASCII\n", stderr);
      std::abort();
    }
    id.bytes_[i] = c;
  }
  return id;
}

NodeId generate_node_id() {
  unsigned char raw[20];
  // OpenSSL's generator is seeded from the system's entropy and reseeds
  // itself; it fails only when no entropy can be had at all, and an id that
  // peers could guess is not one to run with.
  if (RAND_bytes(raw, sizeof raw) != 1) {
    std::fputs("no entropy for a node id\n", stderr);
    std::abort();
  }
  char text[ID_LEN];
  for (std::size_t i = 0; i < sizeof raw; ++i) {
    // Two characters per byte: 0xa7 gives 'a' from its high four bits and '7' from its low four,
    // so 20 bytes fill the text exactly.
    text[2 * i] = HEX[raw[i] >> 4];
    text[2 * i + 1] = HEX[raw[i] & 15];
  }
  return NodeId::from_valid(std::string_view(text, ID_LEN));
}

std::optional<NodeId> parse_node_id(std::string_view bytes) {
  if (bytes.size() != ID_LEN) return std::nullopt;
  char text[ID_LEN];
  for (std::size_t i = 0; i < ID_LEN; ++i) {
    const char c = bytes[i];
    if (!is_hex(c)) return std::nullopt;
    text[i] = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return NodeId::from_valid(std::string_view(text, ID_LEN));
}

std::optional<NodeId> parse_written_node_id(std::string_view bytes) {
  std::optional<NodeId> id = parse_node_id(bytes);
  // Parsing folds case, so a difference from the input means that it held upper-case digits: an id
  // with "AB" in it parses to "ab" and is refused.
  if (id && id->view() != bytes) return std::nullopt;
  return id;
}

std::string flags_debug(uint32_t f) {
  static constexpr std::pair<uint32_t, const char*> NAMES[] = {
      {flags::MYSELF, "MYSELF"}, {flags::MASTER, "MASTER"},       {flags::REPLICA, "REPLICA"}, {flags::PFAIL, "PFAIL"},
      {flags::FAIL, "FAIL"},     {flags::HANDSHAKE, "HANDSHAKE"}, {flags::NOADDR, "NOADDR"},
  };
  std::string out = "NodeFlags(";
  bool first = true;
  // Named bits are cleared from `rest` as they are printed, so what remains has no name: 0x82
  // prints as NodeFlags(MASTER | 0x80).
  uint32_t rest = f;
  for (const auto& [bit, name] : NAMES) {
    if ((f & bit) == 0) continue;
    if (!first) out += " | ";
    out += name;
    first = false;
    rest &= ~bit;
  }
  if (rest != 0 || f == 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%#x", rest);
    if (!first) out += " | ";
    out += rest == 0 ? "0x0" : buf;
  }
  out += ')';
  return out;
}

namespace {

// The table decides both the order of the words and which bits count. A set bit outside it adds
// nothing, so a value with only such bits still gives "noflags".
std::string words(uint32_t f, std::initializer_list<std::pair<uint32_t, const char*>> table) {
  std::string out;
  for (const auto& [bit, word] : table) {
    if ((f & bit) == 0) continue;
    if (!out.empty()) out += ',';
    out += word;
  }
  return out.empty() ? std::string("noflags") : out;
}

}  // namespace

std::string flag_words_for_nodes(uint32_t f) {
  return words(f, {{flags::MYSELF, "myself"},
                   {flags::MASTER, "master"},
                   {flags::REPLICA, "slave"},
                   {flags::PFAIL, "fail?"},
                   {flags::FAIL, "fail"},
                   {flags::HANDSHAKE, "handshake"},
                   {flags::NOADDR, "noaddr"}});
}

// PFAIL and FAIL are not in this table, so a node with MASTER and FAIL set is written as just
// "master".
std::string flag_words_for_file(uint32_t f) {
  return words(f, {{flags::MYSELF, "myself"},
                   {flags::MASTER, "master"},
                   {flags::REPLICA, "slave"},
                   {flags::HANDSHAKE, "handshake"},
                   {flags::NOADDR, "noaddr"}});
}

std::string_view basis_word(EpochBasis b) noexcept {
  switch (b) {
    case EpochBasis::moved: return "move";
    case EpochBasis::took_over: return "takeover";
    case EpochBasis::handed_over: return "handover";
    case EpochBasis::voted: return "vote";
  }
  return "move";
}

// Compares with basis_word's own output, so the two stay inverse to each other. A new basis must
// join this list as well, or its word would not parse.
std::optional<EpochBasis> parse_basis(std::string_view word) noexcept {
  for (const EpochBasis b : {EpochBasis::moved, EpochBasis::took_over, EpochBasis::handed_over, EpochBasis::voted})
    if (word == basis_word(b)) return b;
  return std::nullopt;
}

void ClusterNode::raise_rank(const Rank& r, bool said) noexcept {
  if (!said) {
    config_epoch = std::max(config_epoch, r.config);
    return;
  }
  ranked = true;
  // A basis changes only with the epochs it came with: the word of the newer
  // pair stands, and of two words about one pair (a peer that does not say
  // reads as "moved") the stronger.
  const auto theirs = std::pair(r.config, r.grant);
  // Both pairs are taken before the epochs are raised below; read afterwards, a newer pair could
  // look equal. The config epoch is compared first here, whereas Rank orders by grant first. An
  // entry at (7, 5) by vote that hears (8, 5) "moved" becomes "moved", but hearing (7, 5) "moved"
  // it keeps its vote.
  const auto ours = std::pair(config_epoch, grant_epoch);
  if (theirs > ours) {
    epoch_basis = r.basis;
  } else if (theirs == ours) {
    epoch_basis = std::max(epoch_basis, r.basis);
  }
  // Each epoch takes its own maximum, so neither can fall: (7, 5) given (8, 4) ends as (8, 5).
  config_epoch = std::max(config_epoch, r.config);
  grant_epoch = std::max(grant_epoch, r.grant);
}

}  // namespace velmor::cluster::node

namespace velmor::cluster {

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  const std::string t = base::ascii_lower(text);
  if (t == "ip") return Endpoint::Ip;
  if (t == "hostname") return Endpoint::Hostname;
  if (t == "unknown-endpoint") return Endpoint::UnknownEndpoint;
  return std::nullopt;
}

std::string_view endpoint_name(Endpoint e) noexcept {
  switch (e) {
    case Endpoint::Ip: return "ip";
    case Endpoint::Hostname: return "hostname";
    case Endpoint::UnknownEndpoint: return "unknown-endpoint";
  }
  return "ip";
}

bool valid_hostname(std::string_view text) noexcept {
  if (text.size() > 255) return false;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool valid_address(std::string_view text) noexcept {
  // Host names take in every IPv4 literal; of the rest only IPv6 ones remain.
  if (valid_hostname(text)) return true;
  // inet_pton reads up to a NUL: one inside the text would end it early.
  if (text.size() >= INET6_ADDRSTRLEN || text.find(':') == std::string_view::npos ||
      text.find('\0') != std::string_view::npos)
    return false;
  char copy[INET6_ADDRSTRLEN];
  text.copy(copy, text.size());
  copy[text.size()] = '\0';
  unsigned char bytes[16];
  return ::inet_pton(AF_INET6, copy, bytes) == 1;
}

std::optional<std::string> ipv4_form(std::string_view text) {
  if (text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return std::nullopt;
  char copy[INET6_ADDRSTRLEN];
  text.copy(copy, text.size());
  copy[text.size()] = '\0';
  unsigned char bytes[16];
  const unsigned char* v4 = nullptr;
  if (::inet_pton(AF_INET, copy, bytes) == 1) {
    v4 = bytes;
  } else if (::inet_pton(AF_INET6, copy, bytes) == 1) {
    static constexpr unsigned char MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, MAPPED, sizeof MAPPED) != 0) return std::nullopt;
    v4 = bytes + sizeof MAPPED;
  } else {
    return std::nullopt;
  }
  char out[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, v4, out, sizeof out) == nullptr) return std::nullopt;
  return std::string(out);
}

std::optional<std::string> learnable_own_address(std::string_view text) {
  std::optional<std::string> v4 = ipv4_form(text);
  if (!v4) return std::nullopt;
  unsigned char b[4];
  if (::inet_pton(AF_INET, v4->c_str(), b) != 1) return std::nullopt;
  if (b[0] == 127 || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0)) return std::nullopt;
  return v4;
}

}  // namespace velmor::cluster
