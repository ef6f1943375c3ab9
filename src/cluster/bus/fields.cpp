#include "cluster/bus/fields.h"

#include <limits>
#include <utility>

#include "base/utf8.h"
#include "cluster/bus/codec.h"
#include "resp/write.h"

namespace velmor::cluster::bus::message {

std::optional<uint64_t> parse_u64(std::string_view text) noexcept {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<uint16_t> parse_u16(std::string_view text) noexcept {
  auto v = parse_u64(text);
  if (!v || *v > std::numeric_limits<uint16_t>::max()) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

std::string endpoint_text(std::string_view ip, uint16_t client_port, uint16_t bus_port, uint64_t epoch) {
  std::string out;
  out.reserve(ip.size() + 32);
  out += ip;
  out += ':';
  resp::write::push_decimal(out, client_port);
  out += ':';
  resp::write::push_decimal(out, bus_port);
  out += ':';
  resp::write::push_decimal(out, epoch);
  return out;
}

Parsed<EndpointParts> parse_endpoint(std::string_view text) {
  std::string_view parts[4];
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return "bad endpoint: " + std::string(text);
    parts[i] = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  parts[3] = rest;
  EndpointParts e;
  e.ip = std::string(parts[0]);
  auto cport = parse_u16(parts[1]);
  if (!cport) return "bad client port: " + std::string(parts[1]);
  auto bport = parse_u16(parts[2]);
  if (!bport) return "bad cluster port: " + std::string(parts[2]);
  auto epoch = parse_u64(parts[3]);
  if (!epoch) return "bad epoch: " + std::string(parts[3]);
  e.client_port = *cport;
  e.bus_port = *bport;
  e.epoch = *epoch;
  return e;
}

std::string flags_with_host(uint32_t flags, std::string_view hostname, uint16_t announced_client_port) {
  std::string out;
  auto word = [&](std::string_view w) {
    if (!out.empty()) out += ',';
    out += w;
  };
  if ((flags & node::flags::MASTER) != 0) word("master");
  if ((flags & node::flags::REPLICA) != 0) word("replica");
  if ((flags & node::flags::PFAIL) != 0) word("pfail");
  if ((flags & node::flags::FAIL) != 0) word("fail");
  if (!hostname.empty()) word("host=" + std::string(hostname));
  if (announced_client_port != 0) {
    word("cport=");
    resp::write::push_decimal(out, announced_client_port);
  }
  return out;
}

namespace {

// Calls `f(piece)` for each comma-separated piece until it returns false.
template <typename F>
void each_piece(std::string_view text, F&& f) {
  while (true) {
    auto comma = text.find(',');
    if (!f(text.substr(0, comma))) return;
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

uint32_t parse_flags(std::string_view text) {
  uint32_t f = 0;
  each_piece(text, [&](std::string_view w) {
    if (w == "master") f |= node::flags::MASTER;
    else if (w == "replica" || w == "slave") f |= node::flags::REPLICA;
    else if (w == "pfail" || w == "fail?") f |= node::flags::PFAIL;
    else if (w == "fail") f |= node::flags::FAIL;
    return true;
  });
  return f;
}

std::string host_of(std::string_view text) {
  std::string host;
  each_piece(text, [&](std::string_view w) {
    if (!w.starts_with("host=")) return true;
    host = std::string(w.substr(5));
    return false;
  });
  return host;
}

uint16_t cport_of(std::string_view text) {
  uint16_t port = 0;
  each_piece(text, [&](std::string_view w) {
    if (!w.starts_with("cport=")) return true;
    port = parse_u16(w.substr(6)).value_or(0);
    return false;
  });
  return port;
}

std::string encode_gossip(const std::vector<GossipEntry>& entries) {
  std::vector<resp::write::Frame> el;
  el.reserve(entries.size());
  for (const auto& g : entries) {
    std::vector<resp::write::Frame> e;
    e.reserve(4);
    e.push_back(resp::write::resp_bulk(g.id.view()));
    e.push_back(resp::write::resp_bulk(endpoint_text(g.ip, g.client_port, g.cluster_port, g.config_epoch)));
    e.push_back(resp::write::resp_bulk(flags_with_host(g.flags, g.hostname, g.announced_client_port)));
    e.push_back(resp::write::resp_bulk(g.master_id ? g.master_id->view() : std::string_view()));
    el.push_back(resp::write::resp_array(std::move(e)));
  }
  return resp::write::resp_array(std::move(el));
}

namespace {

// The array `bytes` holds, read afresh from depth 0; `what` names it in errors.
std::variant<std::vector<std::string>, std::string> payload_array(std::string_view bytes, std::string_view what) {
  ArrayParse a = parse_resp_array_at_depth(bytes, 0);
  if (a.status == Status::Error) return std::string(what) + ": " + a.error;
  if (a.status == Status::NeedMore) return std::string(what) + " incomplete";
  return std::move(a.elements);
}

std::string count_text(std::size_t n) {
  std::string s;
  resp::write::push_decimal(s, n);
  return s;
}

}  // namespace

Parsed<std::vector<GossipEntry>> parse_gossip(std::string_view element) {
  auto outer = payload_array(element, "gossip array");
  if (auto* e = std::get_if<std::string>(&outer)) return std::move(*e);
  std::vector<GossipEntry> out;
  for (const auto& item : std::get<0>(outer)) {
    auto inner = payload_array(item, "gossip entry");
    if (auto* e = std::get_if<std::string>(&inner)) return std::move(*e);
    const auto& f = std::get<0>(inner);
    if (f.size() < 4) return "gossip entry expects 4 fields, got " + count_text(f.size());
    GossipEntry g;
    auto id = node::parse_node_id(f[0]);
    if (!id) return std::string("bad gossip node id");
    g.id = *id;
    if (!base::utf8::valid(f[1])) return std::string("bad gossip endpoint utf8");
    auto ep = parse_endpoint(f[1]);
    if (auto* e = std::get_if<std::string>(&ep)) return std::move(*e);
    auto& endpoint = std::get<EndpointParts>(ep);
    g.ip = std::move(endpoint.ip);
    g.client_port = endpoint.client_port;
    g.cluster_port = endpoint.bus_port;
    g.config_epoch = endpoint.epoch;
    if (!base::utf8::valid(f[2])) return std::string("bad flags utf8");
    g.flags = parse_flags(f[2]);
    g.hostname = host_of(f[2]);
    g.announced_client_port = cport_of(f[2]);
    g.master_id = node::parse_node_id(f[3]);
    out.push_back(std::move(g));
  }
  return out;
}

std::string encode_slot_claims(const std::vector<SlotClaim>& claims) {
  std::vector<resp::write::Frame> el;
  el.reserve(claims.size());
  for (const auto& c : claims) {
    std::vector<resp::write::Frame> e;
    e.reserve(3);
    e.push_back(resp::write::resp_bulk(count_text(c.start)));
    e.push_back(resp::write::resp_bulk(count_text(c.end)));
    e.push_back(resp::write::resp_bulk(count_text(c.epoch)));
    el.push_back(resp::write::resp_array(std::move(e)));
  }
  return resp::write::resp_array(std::move(el));
}

Parsed<std::vector<SlotClaim>> parse_slot_claims(std::string_view element) {
  auto outer = payload_array(element, "slot_claims array");
  if (auto* e = std::get_if<std::string>(&outer)) return std::move(*e);
  std::vector<SlotClaim> out;
  out.reserve(std::get<0>(outer).size());
  for (const auto& item : std::get<0>(outer)) {
    auto inner = payload_array(item, "slot_claim entry");
    if (auto* e = std::get_if<std::string>(&inner)) return std::move(*e);
    const auto& f = std::get<0>(inner);
    if (f.size() != 3) return "slot_claim expects 3 fields, got " + count_text(f.size());
    SlotClaim c;
    if (!base::utf8::valid(f[0])) return std::string("slot_claim start utf8");
    auto start = parse_u16(f[0]);
    if (!start) return std::string("slot_claim start parse");
    if (!base::utf8::valid(f[1])) return std::string("slot_claim end utf8");
    auto end = parse_u16(f[1]);
    if (!end) return std::string("slot_claim end parse");
    if (!base::utf8::valid(f[2])) return std::string("slot_claim epoch utf8");
    auto epoch = parse_u64(f[2]);
    if (!epoch) return std::string("slot_claim epoch parse");
    c.start = *start;
    c.end = *end;
    c.epoch = *epoch;
    out.push_back(c);
  }
  return out;
}

}  // namespace velmor::cluster::bus::message
