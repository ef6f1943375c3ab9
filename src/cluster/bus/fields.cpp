/*
 * Writes the flag texts, endpoint texts, gossip arrays and slot-claim arrays of the cluster bus,
 * and reads them back. A flag text grows in steps: flags_with_host starts it, the append functions
 * add comma-joined words, and each reader picks out its own words by name or prefix and passes
 * over the rest. Gossip and slot claims are RESP arrays whose readers share each_entry and return
 * either the whole list or one error text. Hand-over epochs belong to the claims but travel in the
 * flag text, so the claim list must be filled before read_handover_epochs is called on it. No
 * state is kept between calls.
 */
#include "cluster/bus/fields.h"

#include <limits>
#include <span>
#include <utility>

#include "base/sha256.h"
#include "base/utf8.h"
#include "cluster/bus/codec.h"
#include "resp/write.h"

namespace velmor::cluster::bus::message {

std::optional<uint64_t> parse_u64(std::string_view text) noexcept {
  uint64_t v = 0;
  if (!read_u64(text, v)) return std::nullopt;
  return v;
}

std::optional<uint16_t> parse_u16(std::string_view text) noexcept {
  // Reads at full width first, so that 65536 is seen as too large and refused instead of wrapping
  // to 0 in the cast.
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
  // Only the first three colons split the text, and whatever follows the third is the epoch part.
  // With "h:7000:17000:5" the parts are "h", "7000", "17000" and "5"; with one colon fewer the
  // third search fails and the whole text is refused.
  for (int i = 0; i < 3; ++i) {
    auto colon = rest.find(':');
    if (colon == std::string_view::npos) return "bad endpoint: " + std::string(text);
    parts[i] = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  parts[3] = rest;
  EndpointParts e;
  // The ip is taken without any check, so an empty one passes; the three numbers are what can
  // still fail here.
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

std::string flags_with_host(uint32_t flags, std::string_view hostname, uint16_t announced_client_port,
                            const Standing& standing) {
  std::string out;
  // Puts the comma before a word, never after, so a caller may go on appending to the word just
  // written. The cport= and grant= values below rely on this: their digits are pushed straight
  // onto `out`.
  auto word = [&](std::string_view w) {
    if (!out.empty()) out += ',';
    out += w;
  };
  if ((flags & node::flags::MASTER) != 0) word("master");
  if ((flags & node::flags::REPLICA) != 0) word("replica");
  if ((flags & node::flags::PFAIL) != 0) word("pfail");
  if ((flags & node::flags::FAIL) != 0) word("fail");
  if (!hostname.empty()) word("host=" + std::string(hostname));
  // Port 0 stands for no announced port and is left out; cport_of gives the same 0 when the word
  // is absent.
  if (announced_client_port != 0) {
    word("cport=");
    resp::write::push_decimal(out, announced_client_port);
  }
  // The grant and its basis are written together or not at all, because standing_of ranks a node
  // only on a basis it can read. An epoch of 7 gives "grant=7,by=" and the basis word.
  if (standing.ranked) {
    word("grant=");
    resp::write::push_decimal(out, standing.grant_epoch);
    word("by=" + std::string(node::basis_word(standing.epoch_basis)));
  }
  // Independent of the rank: an unranked standing can still say nodata.
  if (standing.no_data) word("nodata");
  return out;
}

namespace {

// Calls `f(piece)` for each comma-separated piece until it returns false.
template <typename F>
void each_piece(std::string_view text, F&& f) {
  while (true) {
    // Without a comma, `comma` is npos and substr takes all that is left, so the last piece needs
    // no case of its own. An empty text still makes one call, with an empty piece, which the
    // callbacks must tolerate.
    auto comma = text.find(',');
    if (!f(text.substr(0, comma))) return;
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

uint32_t parse_flags(std::string_view text) {
  uint32_t f = 0;
  // The callback never stops the scan, so the bits of all known words are combined: "master,fail?"
  // gives MASTER and PFAIL. The words are compared whole, so "fail" does not match inside "pfail"
  // or "host=fail".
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

Standing standing_of(std::string_view text) {
  // Must start from UNRANKED, since a default Standing has `ranked` set and a text without by=
  // would then pass as ranked.
  Standing st = UNRANKED;
  each_piece(text, [&](std::string_view w) {
    if (w.starts_with("grant=")) {
      st.grant_epoch = parse_u64(w.substr(6)).value_or(0);
    } else if (w.starts_with("by=")) {
      // A basis word this node does not know leaves the standing unranked; it is not an error.
      if (const std::optional<EpochBasis> b = node::parse_basis(w.substr(3))) {
        st.epoch_basis = *b;
        st.ranked = true;
      }
    } else if (w == "nodata") {
      st.no_data = true;
    }
    return true;
  });
  // A grant without a readable basis means nothing, so it is dropped: "grant=7" alone compares
  // equal to UNRANKED.
  if (!st.ranked) st.grant_epoch = 0;
  return st;
}

void append_handover_epochs(std::string& flag_text, const std::vector<SlotClaim>& claims) {
  if (!flag_text.empty()) flag_text += ',';
  flag_text += "handover=";
  // One number per claim, zeros included, because the reader matches epochs to claims by position
  // alone. With three claims at epochs 5, 0 and 7, the first and last unannounced, the text gains
  // "handover=5/0/7,withheld=0/2".
  for (std::size_t i = 0; i < claims.size(); ++i) {
    if (i != 0) flag_text += '/';
    resp::write::push_decimal(flag_text, claims[i].handover_epoch);
  }
  bool first = true;
  for (std::size_t i = 0; i < claims.size(); ++i) {
    if (claims[i].handover_announced) continue;
    // The word itself is written only on meeting the first unannounced claim, so a list that is
    // fully announced has no withheld= at all.
    flag_text += first ? ",withheld=" : "/";
    first = false;
    resp::write::push_decimal(flag_text, i);
  }
}

bool read_handover_epochs(std::string_view flag_text, std::vector<SlotClaim>& claims) {
  // Optional, to tell a missing word from an empty one: "handover=" with no claims is a valid
  // match and returns true.
  std::optional<std::string_view> said;
  each_piece(flag_text, [&](std::string_view w) {
    if (!w.starts_with("handover=")) return true;
    said = w.substr(9);
    return false;
  });
  if (!said) return false;
  std::string_view rest = *said;
  std::size_t i = 0;
  bool fits = true;
  // No claim: nothing after the '='.
  if (!rest.empty())
    while (fits) {
      const std::size_t slash = rest.find('/');
      // The bound is tested before the claim is indexed, so a surplus number ends the loop: for
      // two claims, "5/7/9" fails at i = 2. Too few numbers get through the loop and are caught by
      // the count below.
      fits = i < claims.size() && read_u64(rest.substr(0, slash), claims[i].handover_epoch);
      ++i;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  if (!fits || i != claims.size()) {
    // The loop writes straight into the claims, so a failure part way leaves some already set. All
    // are zeroed so that no caller sees a mix of told and untold epochs.
    for (SlotClaim& c : claims) c.handover_epoch = 0;
    return false;
  }
  std::optional<std::string_view> withheld;
  each_piece(flag_text, [&](std::string_view w) {
    if (!w.starts_with("withheld=")) return true;
    withheld = w.substr(9);
    return false;
  });
  if (!withheld || withheld->empty()) return true;
  // Positions are collected first and applied only once the whole list has read well, so a bad
  // entry late in the list leaves every claim as it was.
  std::vector<std::size_t> positions;
  for (std::string_view list = *withheld;;) {
    const std::size_t slash = list.find('/');
    uint64_t at = 0;
    // Positions must rise strictly, which also rules out duplicates: for three claims "0/2" is
    // taken, while "2/1", "1/1" and "3" make the word count for nothing. The result is still true,
    // as the epochs themselves were read.
    if (!read_u64(list.substr(0, slash), at) || at >= claims.size() || (!positions.empty() && at <= positions.back()))
      return true;
    positions.push_back(static_cast<std::size_t>(at));
    if (slash == std::string_view::npos) break;
    list.remove_prefix(slash + 1);
  }
  for (const std::size_t at : positions) claims[at].handover_announced = false;
  return true;
}

void append_moved_in(std::string& flag_text, const std::vector<std::pair<uint16_t, uint16_t>>& ranges) {
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // The word is opened by the first range and later ones join with a slash, so no ranges means
    // no word. Ranges 5-5 and 10-12 give "movedin=5/10-12".
    flag_text += i == 0 ? (flag_text.empty() ? "movedin=" : ",movedin=") : "/";
    resp::write::push_decimal(flag_text, ranges[i].first);
    if (ranges[i].second != ranges[i].first) {
      flag_text += '-';
      resp::write::push_decimal(flag_text, ranges[i].second);
    }
  }
}

void append_asked(std::string& flag_text, const std::vector<migration::OpenTakeover>& asked) {
  // Each take-over gets a word of its own, so one that cannot be read does not cost the receiver
  // the others. Within a word, colons separate the parts and slashes the ranges, and a single slot
  // is written in full, as "7-7".
  for (const migration::OpenTakeover& t : asked) {
    flag_text += flag_text.empty() ? "asked=" : ",asked=";
    flag_text += t.id;
    flag_text += ':';
    flag_text += t.dest.view();
    flag_text += ':';
    for (std::size_t i = 0; i < t.ranges.size(); ++i) {
      if (i != 0) flag_text += '/';
      resp::write::push_decimal(flag_text, t.ranges[i].first);
      flag_text += '-';
      resp::write::push_decimal(flag_text, t.ranges[i].second);
    }
    // The asker is a fourth part that is simply absent when there is none; the reader tells the
    // two forms apart by counting parts.
    if (t.asker) {
      flag_text += ':';
      flag_text += t.asker->view();
    }
  }
}

std::vector<migration::OpenTakeover> asked_of(std::string_view flag_text) {
  std::vector<migration::OpenTakeover> out;
  each_piece(flag_text, [&](std::string_view w) {
    // Returning true at any point in this callback skips just the current word and goes on to the
    // next; nothing is added to `out` until the word has been read in full.
    if (!w.starts_with("asked=")) return true;
    w.remove_prefix(6);
    std::string_view part[4];
    std::size_t parts = 0;
    while (parts < 4) {
      const std::size_t colon = w.find(':');
      part[parts++] = w.substr(0, colon);
      if (colon == std::string_view::npos) break;
      w.remove_prefix(colon + 1);
      if (parts == 4) return true;  // more than four parts: not one
    }
    if (parts < 3 || !base::is_hex_lower(part[0], node::ID_LEN)) return true;
    const std::optional<NodeId> dest = node::parse_written_node_id(part[1]);
    if (!dest) return true;
    migration::OpenTakeover t{std::string(part[0]), *dest, {}, std::nullopt};
    if (parts == 4) {
      t.asker = node::parse_written_node_id(part[3]);
      // An asker that is present but unreadable drops the word. Keeping it would turn an inherited
      // take-over into one that looks like the sender's own.
      if (!t.asker) return true;
    }
    for (std::string_view list = part[2];;) {
      const std::size_t slash = list.find('/');
      const std::optional<migration::Range> range = migration::range_of(list.substr(0, slash));
      if (!range) return true;
      t.ranges.push_back(*range);
      if (slash == std::string_view::npos) break;
      list.remove_prefix(slash + 1);
    }
    out.push_back(std::move(t));
    return true;
  });
  return out;
}

std::vector<std::pair<uint16_t, uint16_t>> moved_in_of(std::string_view flag_text) {
  std::optional<std::string_view> said;
  each_piece(flag_text, [&](std::string_view w) {
    if (!w.starts_with("movedin=")) return true;
    said = w.substr(8);
    return false;
  });
  std::vector<std::pair<uint16_t, uint16_t>> out;
  if (!said || said->empty()) return out;
  for (std::string_view list = *said;;) {
    const std::size_t slash = list.find('/');
    const std::string_view range = list.substr(0, slash);
    const std::size_t dash = range.find('-');
    uint64_t first = 0;
    uint64_t last = 0;
    // A piece without a dash is one slot, so `last` is copied from `first`. Each range must start
    // after the end of the one before: "5/10-12" and "10-12/13" pass, "10-12/12" does not. One bad
    // range voids the whole list, unlike asked_of, which loses only the word concerned.
    if (!read_u64(range.substr(0, dash), first) ||
        !(dash == std::string_view::npos ? (last = first, true) : read_u64(range.substr(dash + 1), last)) ||
        first > last || last >= SLOTS || (!out.empty() && first <= out.back().second))
      return {};
    out.emplace_back(static_cast<uint16_t>(first), static_cast<uint16_t>(last));
    if (slash == std::string_view::npos) break;
    list.remove_prefix(slash + 1);
  }
  return out;
}

uint16_t cport_of(std::string_view text) {
  uint16_t port = 0;
  each_piece(text, [&](std::string_view w) {
    if (!w.starts_with("cport=")) return true;
    // An unreadable port becomes 0, the value for none, and the scan stops there all the same.
    port = parse_u16(w.substr(6)).value_or(0);
    return false;
  });
  return port;
}

namespace {

void array_header(std::string& out, std::size_t count) {
  out.push_back('*');
  resp::write::push_decimal(out, count);
  out.append("\r\n", 2);
}

// "$<n>\r\n<digits>\r\n" built in a scratch and appended at once.
void bulk_decimal(std::string& out, uint64_t v) {
  // Twenty digits hold the largest 64-bit value. They are filled from the end backwards, and the
  // do-while makes sure that 0 still yields one digit.
  char digits[20];
  char* end = digits + sizeof(digits);
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  const auto n = static_cast<std::size_t>(end - p);
  // The longest frame is 27 bytes: the dollar sign, two length digits, twenty digits and two line
  // ends. For 16383, n is 5 and the frame is "$5\r\n16383\r\n"; a length of 10 or more takes the
  // extra digit below.
  char frame[32];
  std::size_t k = 0;
  frame[k++] = '$';
  if (n >= 10) frame[k++] = static_cast<char>('0' + n / 10);
  frame[k++] = static_cast<char>('0' + n % 10);
  frame[k++] = '\r';
  frame[k++] = '\n';
  for (char* q = p; q < end; ++q) frame[k++] = *q;
  frame[k++] = '\r';
  frame[k++] = '\n';
  out.append(frame, k);
}

}  // namespace

void append_gossip(std::string& out, const std::vector<GossipEntry>& entries) {
  array_header(out, entries.size());
  for (const auto& g : entries) {
    array_header(out, 4);
    resp::write::write_bulk(out, g.id.view());
    resp::write::write_bulk(out, endpoint_text(g.ip, g.client_port, g.cluster_port, g.config_epoch));
    // The `false` is no_data: a gossip entry has no field for it, so nodata is never passed on
    // about another node.
    resp::write::write_bulk(out, flags_with_host(g.flags, g.hostname, g.announced_client_port,
                                                 Standing{g.grant_epoch, g.epoch_basis, false, g.ranked}));
    resp::write::write_bulk(out, g.master_id ? g.master_id->view() : std::string_view());
  }
}

std::string encode_gossip(const std::vector<GossipEntry>& entries) {
  std::string out;
  append_gossip(out, entries);
  return out;
}

namespace {

// The array `bytes` holds, read afresh from depth 0; `what` names it in errors.
// Calls `f(elements)` for each entry of the payload array `bytes`, in order,
// until it returns an error; `outer` and `entry` name the two levels in
// errors. The whole array is validated before any entry is looked at, so an
// error of the array wins over an error of one of its entries.
template <typename F>
std::optional<std::string> each_entry(std::string_view bytes, std::string_view outer, std::string_view entry, F&& f) {
  ArrayOfArrays all;
  view_array_of_arrays(bytes, all);
  if (all.status == Status::Error) return std::string(outer) + ": " + all.error;
  if (all.status == Status::NeedMore) return std::string(outer) + " incomplete";
  // Refilled for each entry that comes as a bulk string, and `elements` may point into it, so a
  // callback must copy what it wants to keep beyond its own call.
  ArrayView inner;
  for (const EntrySpan& e : all.entries) {
    std::span<const std::string_view> elements;
    if (e.bulk) {
      // The same text as a bulk string reads the same way, from depth 0.
      view_resp_array_at_depth(all.items[e.first], 0, inner);
      if (inner.status == Status::Error) return std::string(entry) + ": " + inner.error;
      if (inner.status == Status::NeedMore) return std::string(entry) + " incomplete";
      elements = inner.elements;
    } else {
      // The elements of nested arrays lie one after another in `all.items`; `first` and `count`
      // cut out this entry's share.
      elements = std::span<const std::string_view>(all.items).subspan(e.first, e.count);
    }
    if (std::optional<std::string> err = f(elements)) return err;
  }
  return std::nullopt;
}

std::string count_text(std::size_t n) {
  std::string s;
  resp::write::push_decimal(s, n);
  return s;
}

}  // namespace

Parsed<std::vector<GossipEntry>> parse_gossip(std::string_view element) {
  std::vector<GossipEntry> out;
  std::optional<std::string> error =
      each_entry(element, "gossip array", "gossip entry", [&](std::span<const std::string_view> f) -> std::optional<std::string> {
        if (f.size() < 4) return "gossip entry expects 4 fields, got " + count_text(f.size());
        GossipEntry g;
        auto id = node::parse_node_id(f[0]);
        if (!id) return std::string("bad gossip node id");
        g.id = *id;
        // Checked before parsing because the endpoint errors quote the text they refuse, and would
        // otherwise carry invalid bytes into the message.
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
        const Standing st = standing_of(f[2]);
        g.grant_epoch = st.grant_epoch;
        g.epoch_basis = st.epoch_basis;
        g.ranked = st.ranked;
        g.master_id = node::parse_node_id(f[3]);
        out.push_back(std::move(g));
        return std::nullopt;
      });
  if (error) return std::move(*error);
  return out;
}

void append_slot_claims(std::string& out, const std::vector<SlotClaim>& claims) {
  array_header(out, claims.size());
  for (const auto& c : claims) {
    // Exactly three elements, since parse_slot_claims refuses any other number. This is why
    // further facts about a claim, such as its hand-over epoch, go into the flag text.
    out.append("*3\r\n", 4);
    bulk_decimal(out, c.start);
    bulk_decimal(out, c.end);
    bulk_decimal(out, c.epoch);
  }
}

std::string encode_slot_claims(const std::vector<SlotClaim>& claims) {
  std::string out;
  append_slot_claims(out, claims);
  return out;
}

namespace {

// The claims exactly as nodes write them ("*n", then "*3" and three decimal
// bulks per claim, nothing after), read straight off the bytes in one pass.
// Every heartbeat carries them, and a master that took slots in many pieces
// has dozens. False at the first deviation: the general reader then decides,
// with its error texts, so the result never depends on which path read it.
bool read_canonical_claims(std::string_view in, std::vector<SlotClaim>& out) {
  std::size_t pos = 0;
  const std::size_t size = in.size();
  auto byte = [&](char c) {
    if (pos >= size || in[pos] != c) return false;
    ++pos;
    return true;
  };
  // Stops at 19 digits, the most that can never overflow 64 bits. A twentieth digit is then found
  // where the line end should be, and the read fails.
  auto line_number = [&](uint64_t& v) {
    const std::size_t start = pos;
    v = 0;
    while (pos < size && in[pos] >= '0' && in[pos] <= '9' && pos - start < 19) v = v * 10 + static_cast<uint64_t>(in[pos++] - '0');
    return pos > start && byte('\r') && byte('\n');
  };
  auto bulk_number = [&](uint64_t& v, uint64_t max) {
    uint64_t len = 0;
    // The announced length is compared with the bytes that remain, line end included, before any
    // is read, so the digit loop cannot run past the input. `pos` never exceeds `size`, so the
    // subtraction does not wrap. An epoch of 20 digits is valid but is left to the general reader,
    // which checks for overflow.
    if (!byte('$') || !line_number(len) || len == 0 || len > 19 || size - pos < len + 2) return false;
    v = 0;
    for (std::size_t i = 0; i < len; ++i) {
      const char c = in[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    pos += len;
    return v <= max && byte('\r') && byte('\n');
  };
  uint64_t count = 0;
  if (!byte('*') || !line_number(count) || count > MAX_ELEMENTS) return false;
  // The count is only the sender's word until the claims have been read, so at most 64 places are
  // reserved for it; a longer list grows as it is filled.
  out.reserve(std::min<uint64_t>(count, 64));
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t three = 0, start = 0, end = 0, epoch = 0;
    if (!byte('*') || !line_number(three) || three != 3) return false;
    if (!bulk_number(start, 65535) || !bulk_number(end, 65535) || !bulk_number(epoch, UINT64_MAX)) return false;
    out.push_back(SlotClaim{static_cast<uint16_t>(start), static_cast<uint16_t>(end), epoch});
  }
  // Bytes left over after the last claim are a deviation too, and are left for the general reader
  // to judge.
  return pos == size;
}

}  // namespace

Parsed<std::vector<SlotClaim>> parse_slot_claims(std::string_view element) {
  std::vector<SlotClaim> out;
  if (read_canonical_claims(element, out)) return out;
  // The fast path may have stored some claims before it gave up; without this they would appear
  // twice in the result.
  out.clear();
  std::optional<std::string> error = each_entry(
      element, "slot_claims array", "slot_claim entry", [&](std::span<const std::string_view> f) -> std::optional<std::string> {
        // An exact count, where a gossip entry may have more than its four fields.
        if (f.size() != 3) return "slot_claim expects 3 fields, got " + count_text(f.size());
        // A number is ASCII: the UTF-8 test only decides which error a text
        // that is not a number gets.
        uint64_t start = 0, end = 0, epoch = 0;
        // The bound is that of the 16-bit field, so the cast below loses nothing; it is not the
        // number of slots. The fields are tested in order, so a claim with several bad ones
        // reports the first.
        if (!read_u64(f[0], start) || start > 65535)
          return std::string(base::utf8::valid(f[0]) ? "slot_claim start parse" : "slot_claim start utf8");
        if (!read_u64(f[1], end) || end > 65535)
          return std::string(base::utf8::valid(f[1]) ? "slot_claim end parse" : "slot_claim end utf8");
        if (!read_u64(f[2], epoch))
          return std::string(base::utf8::valid(f[2]) ? "slot_claim epoch parse" : "slot_claim epoch utf8");
        out.push_back(SlotClaim{static_cast<uint16_t>(start), static_cast<uint16_t>(end), epoch});
        return std::nullopt;
      });
  if (error) return std::move(*error);
  return out;
}

}  // namespace velmor::cluster::bus::message
