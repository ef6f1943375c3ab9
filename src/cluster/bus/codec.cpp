/*
 * Turns bus messages into RESP frames and back, and judges whether the values a peer sent may be
 * taken. Encoding picks the layout by the variant's alternative and appends to one string.
 * Decoding runs the other way: scan_array splits the buffer into views, decode matches the kind
 * word and the element count, and Fields converts the elements one by one into the message's own
 * members. A decoded message has only been read, not judged, so unfit_field is a separate step
 * that a reader runs after a decode that ended Done. Nothing is kept between calls: a frame that
 * needs more bytes is scanned again from its first byte next time.
 */
#include "cluster/bus/codec.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "base/utf8.h"
#include "resp/write.h"

namespace velmor::cluster::bus::message {

namespace {

// The position of a word is the index of its alternative in BusMessage, and also the case number
// in decode's switch. The three orders must change together.
constexpr std::string_view WORDS[] = {"MEET",   "PING",    "PONG",  "FAILOVER_AUTH_REQUEST", "FAILOVER_AUTH_ACK", "FAIL",
                                      "PUBLISH", "MFSTART", "MFACK", "OFFSET",                "OFFSET_ACK"};
// Catches a kind added without its word. It compares only the counts, so two words swapped here
// would still compile and send one kind under another's name.
static_assert(std::size(WORDS) == std::variant_size_v<BusMessage>);

std::string dec(uint64_t v) {
  std::string s;
  resp::write::push_decimal(s, v);
  return s;
}

// The line from `from` to the next CR LF; none when no CR LF has arrived.
// Header lines are a few digits long: a plain loop beats a library search.
inline std::optional<std::string_view> line_at(std::string_view in, std::size_t from) {
  const char* p = in.data();
  // The bound i + 1 < in.size() keeps the look at the second byte inside the input, and a `from`
  // at or past the end finds nothing. A CR not followed by LF does not end the line but stays in
  // its text, where the number parsers get to see it. The view leaves out the CR LF, so callers
  // add 2 to step over it.
  for (std::size_t i = from; i + 1 < in.size(); ++i)
    if (p[i] == '\r' && p[i + 1] == '\n') return std::string_view(p + from, i - from);
  return std::nullopt;
}

}  // namespace

std::string quoted_byte(unsigned char b) {
  std::string out = "'";
  switch (b) {
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    case 0: out += "\\0"; break;
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    case '\n': out += "\\n"; break;
    default: {
      // The byte read as the code point of the same number: printable ASCII
      // and the printable Latin-1 letters stand for themselves; control
      // characters, the no-break space and the soft hyphen are escaped.
      bool printable = (b >= 0x20 && b < 0x7f) || (b > 0xa0 && b != 0xad);
      // Byte 0xe9 becomes the two UTF-8 bytes of é, so the result is valid UTF-8 even for a byte
      // that is not.
      if (printable) {
        base::utf8::append_code_point(out, b);
      } else {
        static constexpr char HEX[] = "0123456789abcdef";
        out += "\\u{";
        if (b >= 0x10) out += HEX[b >> 4];
        out += HEX[b & 0xf];
        out += '}';
      }
    }
  }
  out += '\'';
  return out;
}

namespace {

// One array at the start of `in`: its extent, and (when `out` is given) its
// elements as views. Nested arrays are only measured: their text is the
// element, and whoever needs their items reads them afresh.
// With `entries` (the payload readers' shape, an array of arrays): a nested
// element's own elements go to `out` instead of its text, one span each, so
// the entries are read in the same pass that validates the whole array.
Status scan_array(std::string_view in, std::size_t depth, std::vector<std::string_view>* out,
                  std::size_t& used, std::string& error, std::vector<EntrySpan>* entries = nullptr) {
  // Tested before the input is looked at, so too deep a level is an error even when none of its
  // bytes have arrived. It also bounds the recursion: starting from depth 0, levels 1 to 3 are
  // scanned and the call for level 4 fails here.
  if (depth > MAX_DEPTH) {
    error = "bus message nests too deeply";
    return Status::Error;
  }
  if (in.empty()) return Status::NeedMore;
  if (in[0] != '*') {
    error = "expected '*', got " + quoted_byte(static_cast<unsigned char>(in[0]));
    return Status::Error;
  }
  // The shortest array, "*0" with its CR LF, has four bytes, so fewer than three can never be
  // complete.
  if (in.size() < 3) return Status::NeedMore;
  auto count_text = line_at(in, 1);
  if (!count_text) return Status::NeedMore;
  // A number is ASCII: the UTF-8 test only decides which error a text that
  // is not a number gets.
  uint64_t count = 0;
  if (!read_u64(*count_text, count)) {
    error = base::utf8::valid(*count_text) ? "array count parse" : "array count utf8";
    return Status::Error;
  }
  // Refused on the announced count alone, before any element is awaited. Otherwise a peer could
  // keep the reader waiting and buffering for an array that would be turned down in the end.
  if (count > MAX_ELEMENTS) {
    error = "array of " + dec(count) + " elements exceeds the bus limit";
    return Status::Error;
  }
  // Appending to a list that holds items already (an entry of an array of
  // arrays): the vector's own doubling does better than exact reserves.
  if (out != nullptr && out->empty()) out->reserve(std::min<uint64_t>(count, 64));
  // Steps over the '*', the digits and the CR LF: for "*3" that is 1 + 1 + 2, so the first element
  // starts at offset 4.
  std::size_t pos = 1 + count_text->size() + 2;
  for (uint64_t i = 0; i < count; ++i) {
    // Fewer elements than announced means the rest is still on its way, not that the frame is bad.
    // The test also keeps the read of in[pos] within the input.
    if (pos >= in.size()) return Status::NeedMore;
    const char c = in[pos];
    if (c == '$') {
      auto len_text = line_at(in, pos + 1);
      if (!len_text) return Status::NeedMore;
      uint64_t len = 0;
      if (!read_u64(*len_text, len)) {
        error = base::utf8::valid(*len_text) ? "bulk len parse" : "bulk len utf8";
        return Status::Error;
      }
      // Comes before the length is used in sums: with len at most MAX_BULK, len + 2 and the new
      // position cannot wrap around.
      if (len > MAX_BULK) {
        error = "bulk of " + dec(len) + " bytes exceeds the bus limit";
        return Status::Error;
      }
      // An element "$5" at offset 4 has its content at 4 + 1 + 1 + 2 = 8. It then needs 7 more
      // bytes, and the next element starts at 15. As line_at found the CR LF inside the input,
      // start is at most in.size() and the subtraction below cannot go under zero.
      const std::size_t start = pos + 1 + len_text->size() + 2;
      // Content plus its two terminator bytes, which are skipped unexamined.
      if (in.size() - start < len + 2) return Status::NeedMore;
      if (out != nullptr) out->push_back(in.substr(start, len));
      // A caller that passes `entries` must pass `out` too, since the spans are indexes into it.
      // They fit 32 bits: 20000 entries of 20000 elements each make 400 million items at most.
      if (entries != nullptr) entries->push_back(EntrySpan{static_cast<uint32_t>(out->size() - 1), 1, true});
      pos = start + len + 2;
    } else if (c == '*' && entries != nullptr) {
      // The nested call appends to the same list, so the size before and after it gives the
      // entry's span. An entry of three elements read when the list holds 8 items gets first 8 and
      // count 3.
      const auto first = static_cast<uint32_t>(out->size());
      std::size_t nested = 0;
      // `entries` is not handed down, so only one level is opened up: an array inside an entry
      // becomes a single item holding its whole text.
      const Status st = scan_array(in.substr(pos), depth + 1, out, nested, error);
      if (st != Status::Done) return st;
      entries->push_back(EntrySpan{first, static_cast<uint32_t>(out->size() - first), false});
      pos += nested;
    } else if (c == '*') {
      // With no list to fill, the nested call still checks each byte count and limit but stores
      // nothing. Its result is the length, which is what cuts the element's text out of the input.
      std::size_t nested = 0;
      const Status st = scan_array(in.substr(pos), depth + 1, nullptr, nested, error);
      // NeedMore from inside a nested array makes the whole frame wait, and an error there refuses
      // the whole frame.
      if (st != Status::Done) return st;
      if (out != nullptr) out->push_back(in.substr(pos, nested));
      pos += nested;
    } else {
      error = "expected '$' or '*' at element start, got " + quoted_byte(static_cast<unsigned char>(c));
      return Status::Error;
    }
  }
  // Set only when every element was complete, so a caller never sees a length for a partial array.
  used = pos;
  return Status::Done;
}

}  // namespace

// The lists are cleared but keep their capacity, which is what makes reusing one ArrayView cheap.
// The error text is not cleared, so it means something only together with Status::Error.
void view_resp_array_at_depth(std::string_view in, std::size_t depth, ArrayView& v) {
  v.elements.clear();
  v.used = 0;
  v.status = scan_array(in, depth, &v.elements, v.used, v.error);
  // A scan that stopped half way has already pushed some elements. They are dropped so that no
  // caller takes the start of a frame for all of it.
  if (v.status != Status::Done) {
    v.elements.clear();
    v.used = 0;
  }
}

// Here the lists are not emptied when the scan stops early, so items and entries may be read only
// after Status::Done.
void view_array_of_arrays(std::string_view in, ArrayOfArrays& v) {
  v.items.clear();
  v.entries.clear();
  std::size_t used = 0;
  v.status = scan_array(in, 0, &v.items, used, v.error, &v.entries);
}

// Copies each view into a string of its own, so this result may outlive the input buffer, which an
// ArrayView may not.
ArrayParse parse_resp_array_at_depth(std::string_view in, std::size_t depth) {
  ArrayView v;
  view_resp_array_at_depth(in, depth, v);
  ArrayParse r;
  r.status = v.status;
  r.used = v.used;
  r.error = std::move(v.error);
  r.elements.reserve(v.elements.size());
  for (std::string_view e : v.elements) r.elements.emplace_back(e);
  return r;
}

bool exceeds_size_limit(std::string_view buffered) noexcept {
  // MAX_BUFFERED is 1 MiB above MAX_BULK, so a frame with one bulk of the largest size still has
  // room for its framing and its other fields.
  if (buffered.size() > MAX_BUFFERED) return true;
  // The size test must come first: it guarantees that the 64 bytes memchr reads are there. With
  // exactly 64 bytes and no line feed the reader still waits; the 65th byte makes it a refusal.
  if (buffered.size() > FIRST_LINE_WINDOW &&
      std::memchr(buffered.data(), '\n', FIRST_LINE_WINDOW) == nullptr)
    return true;
  return false;
}

// ---- encoding -------------------------------------------------------------------

namespace {

using resp::write::write_bulk;

// The count includes the kind word and must equal the number of elements written after it. One too
// many leaves the receiver waiting, or taking the start of the next frame as part of this one.
void header(std::string& out, std::size_t count) {
  out.push_back('*');
  resp::write::push_decimal(out, count);
  out.append("\r\n", 2);
}

void bulk_number(std::string& out, uint64_t v) {
  // The largest 64-bit number has 20 digits, so the buffer suffices.
  char digits[24];
  std::size_t n = 0;
  // The loop runs at least once, so 0 is written as "0" and not as an empty bulk. Digits come out
  // lowest first, 305 as 5, 0, 3, and are then reversed.
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  std::reverse(digits, digits + n);
  write_bulk(out, std::string_view(digits, n));
}

// Writes elements 1 to 6 of a heartbeat, which with the kind word make the 7 that encode
// announces. The order is the one Fields::heartbeat reads by index, so both must change together.
void heartbeat_elements(std::string& out, const Heartbeat& h) {
  write_bulk(out, h.sender_id.view());
  write_bulk(out, endpoint_text(h.sender_ip, h.sender_client_port, h.sender_cluster_port, h.sender_config_epoch));
  std::string flags =
      flags_with_host(h.sender_flags, h.sender_hostname, h.sender_announced_client_port, h.sender_standing);
  // These additions travel as words inside the flag text rather than as elements of their own, so
  // the number of elements stays the same whether they are present or not.
  if (h.says_handover_epochs) append_handover_epochs(flags, h.slot_claims);
  append_moved_in(flags, h.moved_in);
  append_asked(flags, h.asked);
  write_bulk(out, flags);
  // No master is sent as an empty bulk: the element must be there, because the two after it are
  // found by position.
  write_bulk(out, h.sender_master_id ? h.sender_master_id->view() : std::string_view());
  append_gossip(out, h.gossip);
  append_slot_claims(out, h.slot_claims);
}

}  // namespace

std::string_view kind_word(const BusMessage& m) noexcept { return WORDS[m.index()]; }

const NodeId& sender_of(const BusMessage& m) noexcept {
  // The written return type matters: without it the lambda would return a copy, and the function a
  // reference to something already gone. The reference lives as long as the message.
  return std::visit([](const auto& v) -> const NodeId& { return v.sender_id; }, m);
}

std::string encode(const BusMessage& m) {
  std::string out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        const std::string_view word = kind_word(m);
        if constexpr (std::is_same_v<T, Meet>) {
          header(out, 3);
          write_bulk(out, word);
          write_bulk(out, v.sender_id.view());
          write_bulk(out, endpoint_text(v.sender_ip, v.sender_client_port, v.sender_cluster_port, v.sender_config_epoch));
        } else if constexpr (std::is_same_v<T, Ping> || std::is_same_v<T, Pong>) {
          // Room for the fixed part and a typical payload: one allocation.
          out.reserve(256 + v.gossip.size() * 160 + v.slot_claims.size() * 40);
          // Only Ping has the member `door`, hence the compile-time tests. The announced count and
          // the write below both follow this one flag, so they cannot disagree.
          bool door = false;
          if constexpr (std::is_same_v<T, Ping>) door = !v.door.empty();
          header(out, door ? 8 : 7);
          write_bulk(out, word);
          heartbeat_elements(out, v);
          if constexpr (std::is_same_v<T, Ping>)
            if (door) write_bulk(out, v.door);
        } else if constexpr (std::is_same_v<T, FailoverAuthRequest>) {
          // The fifth element exists only for a forced request; its absence is how the receiver
          // learns that the request is not forced.
          header(out, v.force ? 5 : 4);
          write_bulk(out, word);
          write_bulk(out, v.sender_id.view());
          // The endpoint text has one place for an epoch. Here it carries the epoch of the
          // election, while in MEET and the heartbeats it carries the sender's config epoch.
          write_bulk(out, endpoint_text(v.sender_ip, v.sender_client_port, v.sender_cluster_port, v.request_epoch));
          write_bulk(out, v.master_id.view());
          if (v.force) write_bulk(out, "force");
        } else if constexpr (std::is_same_v<T, FailoverAuthAck>) {
          header(out, 3);
          write_bulk(out, word);
          write_bulk(out, v.sender_id.view());
          bulk_number(out, v.request_epoch);
        } else if constexpr (std::is_same_v<T, Fail>) {
          header(out, 3);
          write_bulk(out, word);
          write_bulk(out, v.sender_id.view());
          write_bulk(out, v.failed_id.view());
        } else if constexpr (std::is_same_v<T, Publish>) {
          out.reserve(96 + v.channel.size() + v.payload.size());
          header(out, 5);
          write_bulk(out, word);
          write_bulk(out, v.sender_id.view());
          write_bulk(out, v.channel);
          write_bulk(out, v.payload);
          // The decoder accepts just these two letters and refuses the message for anything else.
          write_bulk(out, v.sharded ? "s" : "c");
        } else if constexpr (std::is_same_v<T, MfAck>) {
          header(out, 3);
          write_bulk(out, word);
          write_bulk(out, v.sender_id.view());
          bulk_number(out, v.target_offset);
        } else if constexpr (std::is_same_v<T, OffsetAck>) {
          header(out, 3);
          write_bulk(out, word);
          write_bulk(out, v.sender_id.view());
          bulk_number(out, v.offset);
        } else {  // MfStart, OffsetQuery
          // Any alternative without a branch above lands here and is sent with its sender id
          // alone. A new kind that has fields needs its own branch, as the compiler will not ask
          // for one.
          header(out, 2);
          write_bulk(out, word);
          write_bulk(out, v.sender_id.view());
        }
      },
      m);
  return out;
}

// ---- decoding -------------------------------------------------------------------

namespace {

// Converts elements by index and keeps the text of the failure. The indexes are not checked here:
// decode must have compared the element count first. `el` refers to the list held by decode's
// ArrayView, so a Fields must not outlive it.
struct Fields {
  const std::vector<std::string_view>& el;
  std::string error;

  // Returns false so that a failing reader can record its reason and leave in one statement. Calls
  // are chained with &&, so the first failure stops the chain and its text is the one reported.
  bool fail(std::string text) {
    error = std::move(text);
    return false;
  }
  bool id(std::size_t i, NodeId& out, const char* err) {
    auto parsed = node::parse_node_id(el[i]);
    if (!parsed) return fail(err);
    out = *parsed;
    return true;
  }
  bool number(std::size_t i, uint64_t& out, const char* utf8_err, const char* parse_err) {
    // Tested first only to tell the two failures apart: bytes that are not text get one error,
    // text that is not a number the other.
    if (!base::utf8::valid(el[i])) return fail(utf8_err);
    auto v = parse_u64(el[i]);
    if (!v) return fail(parse_err);
    out = *v;
    return true;
  }
  bool endpoint(std::size_t i, std::string& ip, uint16_t& cport, uint16_t& bport, uint64_t& epoch) {
    if (!base::utf8::valid(el[i])) return fail("bad endpoint utf8");
    auto parsed = parse_endpoint(el[i]);
    // The parser gives either the parts or an error text. The caller's fields are assigned only
    // after this test, so a bad endpoint changes none of them.
    if (auto* e = std::get_if<std::string>(&parsed)) return fail(std::move(*e));
    auto& ep = std::get<EndpointParts>(parsed);
    ip = std::move(ep.ip);
    cport = ep.client_port;
    bport = ep.bus_port;
    epoch = ep.epoch;
    return true;
  }
  bool heartbeat(Heartbeat& h) {
    if (!id(1, h.sender_id, "bad sender id")) return false;
    if (!endpoint(2, h.sender_ip, h.sender_client_port, h.sender_cluster_port, h.sender_config_epoch)) return false;
    // The one test that can refuse the flag text. The readers of el[3] below have no way to fail
    // the message.
    if (!base::utf8::valid(el[3])) return fail("bad flags utf8");
    h.sender_flags = parse_flags(el[3]);
    h.sender_hostname = host_of(el[3]);
    h.sender_announced_client_port = cport_of(el[3]);
    h.sender_standing = standing_of(el[3]);
    // An id that does not parse reads as "no master": an older peer may write
    // a placeholder here.
    if (!el[4].empty()) h.sender_master_id = node::parse_node_id(el[4]);
    auto gossip = parse_gossip(el[5]);
    if (auto* e = std::get_if<std::string>(&gossip)) return fail(std::move(*e));
    h.gossip = std::move(std::get<0>(gossip));
    auto claims = parse_slot_claims(el[6]);
    if (auto* e = std::get_if<std::string>(&claims)) return fail(std::move(*e));
    h.slot_claims = std::move(std::get<0>(claims));
    // Must follow the parsing of element 6: it works on the claims just stored in h, together with
    // the flag text.
    h.says_handover_epochs = read_handover_epochs(el[3], h.slot_claims);
    h.moved_in = moved_in_of(el[3]);
    h.asked = asked_of(el[3]);
    return true;
  }
};

// For frames whose form is wrong. `message` stays default-made, which is a Meet, so its kind says
// nothing about the frame; refused_field stays false to tell readers so.
Decoded decode_error(std::string text) {
  Decoded d;
  d.status = Status::Error;
  d.error = std::move(text);
  return d;
}

}  // namespace

Decoded decode(std::string_view buffer) {
  ArrayView a;
  view_resp_array_at_depth(buffer, 0, a);
  // A default Decoded already says NeedMore with no bytes used, so the reader keeps its buffer and
  // tries again.
  if (a.status == Status::NeedMore) return Decoded{};
  if (a.status == Status::Error) return decode_error(std::move(a.error));
  const auto& el = a.elements;
  const std::size_t n = el.size();
  // "*0" is a complete and valid array, but there is no kind word to look at.
  if (n == 0) return decode_error("empty bus message");
  // The word is quoted in the error for an unknown kind, so bytes that are not text are turned
  // away before that.
  if (!base::utf8::valid(el[0])) return decode_error("bad msg type");
  // One past the last index stands for "not found" and returns below, so the switch sees only real
  // kinds.
  std::size_t kind = std::size(WORDS);
  for (std::size_t k = 0; k < std::size(WORDS); ++k)
    if (el[0] == WORDS[k]) kind = k;
  if (kind == std::size(WORDS)) return decode_error("unknown bus message type: " + std::string(el[0]));

  // Returned from the switch before any field is read, which protects the indexing in Fields. The
  // number includes the kind word: a MEET without its endpoint reads "MEET expects 3 fields, got
  // 2".
  auto count_error = [&](std::string_view expects) {
    return decode_error(std::string(el[0]) + " expects " + std::string(expects) + " fields, got " + dec(n));
  };
  Fields f{el, {}};
  Decoded d;
  bool ok = false;
  switch (kind) {
    case 0: {  // MEET
      if (n != 3) return count_error("3");
      Meet m;
      ok = f.id(1, m.sender_id, "bad sender id") &&
           f.endpoint(2, m.sender_ip, m.sender_client_port, m.sender_cluster_port, m.sender_config_epoch);
      // Stored even when a field failed, here and in the other cases, because the refusal needs
      // the message's kind. Its fields may then be only partly filled.
      d.message = std::move(m);
      break;
    }
    case 1:
    case 2: {  // PING, PONG; later elements are a newer peer's additions
      // A minimum rather than an exact count, so that elements added at the end do not make this
      // node drop the heartbeats of a newer peer.
      if (n < 7) return count_error("7");
      if (kind == 1) {
        Ping p;
        ok = f.heartbeat(p);
        // The eighth element is the receiver's key; anything further is a
        // newer peer's.
        if (n >= 8) p.door = std::string(el[7]);
        d.message = std::move(p);
      } else {
        Pong p;
        ok = f.heartbeat(p);
        d.message = std::move(p);
      }
      break;
    }
    case 3: {  // FAILOVER_AUTH_REQUEST
      if (n != 4 && n != 5) return count_error("4 or 5");
      FailoverAuthRequest r;
      ok = f.id(1, r.sender_id, "bad sender id") &&
           f.endpoint(2, r.sender_ip, r.sender_client_port, r.sender_cluster_port, r.request_epoch) &&
           f.id(3, r.master_id, "bad master id");
      // A fifth element with any other text is not refused; the request then counts as not forced.
      r.force = n == 5 && el[4] == "force";
      d.message = std::move(r);
      break;
    }
    case 4: {  // FAILOVER_AUTH_ACK
      if (n != 3) return count_error("3");
      FailoverAuthAck a2;
      ok = f.id(1, a2.sender_id, "bad sender id") && f.number(2, a2.request_epoch, "bad epoch utf8", "bad epoch parse");
      d.message = std::move(a2);
      break;
    }
    case 5: {  // FAIL
      if (n != 3) return count_error("3");
      Fail m;
      ok = f.id(1, m.sender_id, "bad sender id") && f.id(2, m.failed_id, "bad failed id");
      d.message = std::move(m);
      break;
    }
    case 6: {  // PUBLISH
      if (n != 5) return count_error("5");
      Publish p;
      ok = f.id(1, p.sender_id, "bad sender id");
      if (ok) {
        p.channel = std::string(el[2]);
        p.payload = std::string(el[3]);
        if (el[4] == "c" || el[4] == "s")
          p.sharded = el[4] == "s";
        else
          ok = f.fail("bad PUBLISH kind");
      }
      d.message = std::move(p);
      break;
    }
    case 7: {  // MFSTART
      if (n != 2) return count_error("2");
      MfStart m;
      ok = f.id(1, m.sender_id, "bad sender id");
      d.message = std::move(m);
      break;
    }
    case 8: {  // MFACK
      if (n != 3) return count_error("3");
      MfAck m;
      ok = f.id(1, m.sender_id, "bad sender id") && f.number(2, m.target_offset, "bad offset utf8", "bad offset parse");
      d.message = std::move(m);
      break;
    }
    case 9: {  // OFFSET
      // More elements than needed are accepted here and in OFFSET_ACK, whereas MFSTART and MFACK
      // want their exact count.
      if (n < 2) return count_error("2");
      OffsetQuery m;
      ok = f.id(1, m.sender_id, "bad sender id");
      d.message = std::move(m);
      break;
    }
    // Reached only by index 10. A word added to WORDS without a case of its own would be read as
    // an OFFSET_ACK.
    default: {  // OFFSET_ACK
      if (n < 3) return count_error("3");
      OffsetAck m;
      ok = f.id(1, m.sender_id, "bad sender id") && f.number(2, m.offset, "bad offset utf8", "bad offset parse");
      d.message = std::move(m);
      break;
    }
  }
  if (!ok) {
    // The frame's form held: what is refused is the value of one of its
    // fields, and the message keeps its kind for the refusal to name.
    d.status = Status::Error;
    d.error = std::move(f.error);
    d.refused_field = true;
    return d;
  }
  d.status = Status::Done;
  // Set on success alone: after an error `used` is 0, so a reader cannot step over the bad frame
  // with it.
  d.used = a.used;
  return d;
}

// ---- what a node takes from a peer ----------------------------------------------

namespace {

// What a refusal shows of a peer's text: its start, escaped, in quotes.
constexpr std::size_t SHOWN_BYTES = 64;

std::string shown(std::string_view text) {
  // If a two-byte letter fills bytes 63 and 64, the cut at 64 would fall on its second byte. It
  // moves back to 63, and the letter is left out whole.
  std::size_t cut = std::min(text.size(), SHOWN_BYTES);
  // Not inside a UTF-8 sequence: the text is valid UTF-8 (decode saw to it).
  while (cut < text.size() && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  std::string out = "\"" + base::escape_for_log(text.substr(0, cut)) + "\"";
  // Gives the length of the peer's full text, counted before escaping.
  if (cut < text.size()) out += "... (" + dec(text.size()) + " bytes)";
  return out;
}

// The fields a message gives about node `about` (its sender, or one it gossips).
std::optional<std::string> unfit_node(std::string_view kind, const NodeId& sender, const NodeId& about,
                                      std::string_view ip, std::string_view hostname) {
  const bool own = about == sender;
  // These are functions rather than strings so that a fitting node costs no allocation; a
  // heartbeat runs through here once for its sender and once for each gossiped node.
  const auto whose = [&] { return own ? std::string("its") : about.str() + "'s"; };
  const auto lead = [&] { return "a " + std::string(kind) + " from " + sender.str() + " gives " + whose(); };
  if (!valid_address(ip))
    return lead() + " address as " + shown(ip) + ", which is neither an IP address nor a host name";
  if (!valid_hostname(hostname))
    return lead() + " host name as " + shown(hostname) +
           ", which is not 255 bytes at most of letters, digits, '-' and '.'";
  return std::nullopt;
}

// An epoch the message gives (`what`, of the sender or of a node it
// gossips) that could not be raised by one: taken, it would leave this node
// unable to take any epoch above it, for an election or a hand-over.
std::optional<std::string> unraisable(std::string_view kind, const NodeId& sender, std::string_view what,
                                      uint64_t epoch) {
  if (node::raisable(epoch)) return std::nullopt;
  return "a " + std::string(kind) + " from " + sender.str() + " gives " + std::string(what) + " as " + dec(epoch) +
         ", which no epoch can follow";
}

// `h` is null unless the message is a PING or PONG. The first epoch that fails decides the reason,
// in the order config, grant, claims, gossip.
std::optional<std::string> unfit_epoch(std::string_view kind, const BusMessage& m, const Heartbeat* h) {
  if (const auto* meet = std::get_if<Meet>(&m))
    return unraisable(kind, meet->sender_id, "its config epoch", meet->sender_config_epoch);
  if (const auto* r = std::get_if<FailoverAuthRequest>(&m))
    return unraisable(kind, r->sender_id, "the epoch of its election", r->request_epoch);
  if (const auto* a = std::get_if<FailoverAuthAck>(&m))
    return unraisable(kind, a->sender_id, "the epoch of its vote", a->request_epoch);
  if (h == nullptr) return std::nullopt;
  if (auto why = unraisable(kind, h->sender_id, "its config epoch", h->sender_config_epoch)) return why;
  if (auto why = unraisable(kind, h->sender_id, "its grant epoch", h->sender_standing.grant_epoch)) return why;
  // The texts are made only for a refusal: heartbeats come every second.
  for (const SlotClaim& c : h->slot_claims) {
    const auto slots = [&] { return dec(c.start) + "-" + dec(c.end); };
    // The plain test runs first and unraisable repeats it, since calling it straight away would
    // build the slot text for every claim. Inside the branch it therefore always returns a reason.
    if (!node::raisable(c.epoch))
      return unraisable(kind, h->sender_id, "the epoch of its claim of slots " + slots(), c.epoch);
    if (!node::raisable(c.handover_epoch))
      return unraisable(kind, h->sender_id, "the hand-over epoch of slots " + slots(), c.handover_epoch);
  }
  for (const GossipEntry& g : h->gossip) {
    if (!node::raisable(g.config_epoch)) return unraisable(kind, h->sender_id, g.id.str() + "'s config epoch", g.config_epoch);
    if (!node::raisable(g.grant_epoch)) return unraisable(kind, h->sender_id, g.id.str() + "'s grant epoch", g.grant_epoch);
  }
  return std::nullopt;
}

}  // namespace

// Epochs are judged before addresses, so a message that breaks both rules is reported for its
// epoch.
std::optional<std::string> unfit_field(const BusMessage& m) {
  const std::string_view kind = kind_word(m);
  const Heartbeat* h = nullptr;
  // Ping and Pong both derive from Heartbeat, so one pointer serves the checks they share.
  if (const auto* p = std::get_if<Ping>(&m)) h = p;
  if (const auto* p = std::get_if<Pong>(&m)) h = p;
  if (auto why = unfit_epoch(kind, m, h)) return why;
  if (const auto* meet = std::get_if<Meet>(&m))
    return unfit_node(kind, meet->sender_id, meet->sender_id, meet->sender_ip, {});
  if (h == nullptr) return std::nullopt;
  if (auto why = unfit_node(kind, h->sender_id, h->sender_id, h->sender_ip, h->sender_hostname)) return why;
  for (const GossipEntry& g : h->gossip)
    if (auto why = unfit_node(kind, h->sender_id, g.id, g.ip, g.hostname)) return why;
  return std::nullopt;
}

// Call it only when refused_field is set. For other errors the message is a default one and the
// reason would name MEET whatever the peer sent.
std::string refused_field_reason(const Decoded& d) {
  // The decoder's text may quote the peer's bytes.
  const std::string_view text = d.error;
  // The cut comes before the escaping, so the limit of 160 counts the decoder's bytes, and the
  // logged text can be longer.
  const std::string_view cut = text.substr(0, 160);
  std::string out = "a " + std::string(kind_word(d.message)) + " gives a field this node cannot read: " +
                    base::escape_for_log(cut);
  if (cut.size() < text.size()) out += "... (" + dec(text.size()) + " bytes)";
  return out;
}

// ---- diagnostics ----------------------------------------------------------------

namespace {

// The first call opens the brace and later ones write commas. debug_string closes the brace
// without a test, which holds because sender_id is written for every kind.
void field(std::string& out, bool& first, std::string_view name, std::string_view value) {
  out += first ? " { " : ", ";
  first = false;
  out += name;
  out += ": ";
  out += value;
}
// A peer's bytes as one line of the log may show them (a vote's unexpected
// answer is logged with this form).
std::string quoted(std::string_view s) {
  std::string text;
  // Replaces what is not valid UTF-8 first, so that the escaping works on text; channel and
  // payload may hold any bytes.
  base::utf8::append_lossy(text, s);
  return "\"" + base::escape_for_log(text) + "\"";
}
std::string opt_id(const std::optional<NodeId>& id) { return id ? "Some(" + quoted(id->view()) + ")" : "None"; }

}  // namespace

std::string debug_string(const BusMessage& m) {
  // Follows the order of BusMessage as WORDS does, but with no assertion to guard its length: a
  // new kind must be added here by hand, or the lookup below reads past the end.
  static constexpr std::string_view NAMES[] = {"Meet",  "Ping",    "Pong",  "FailoverAuthRequest", "FailoverAuthAck",
                                                "Fail",  "Publish", "MfStart", "MfAck",            "OffsetQuery",
                                                "OffsetAck"};
  std::string out(NAMES[m.index()]);
  bool first = true;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        field(out, first, "sender_id", quoted(v.sender_id.view()));
        // MfStart and OffsetQuery match no branch and show their sender id only.
        if constexpr (std::is_same_v<T, Meet>) {
          field(out, first, "sender_ip", quoted(v.sender_ip));
          field(out, first, "sender_client_port", dec(v.sender_client_port));
          field(out, first, "sender_cluster_port", dec(v.sender_cluster_port));
          field(out, first, "sender_config_epoch", dec(v.sender_config_epoch));
        } else if constexpr (std::is_same_v<T, Ping> || std::is_same_v<T, Pong>) {
          field(out, first, "sender_ip", quoted(v.sender_ip));
          field(out, first, "sender_client_port", dec(v.sender_client_port));
          field(out, first, "sender_cluster_port", dec(v.sender_cluster_port));
          field(out, first, "sender_config_epoch", dec(v.sender_config_epoch));
          field(out, first, "sender_flags", node::flags_debug(v.sender_flags));
          field(out, first, "sender_master_id", opt_id(v.sender_master_id));
          field(out, first, "sender_hostname", quoted(v.sender_hostname));
          field(out, first, "sender_announced_client_port", dec(v.sender_announced_client_port));
          // Gossip is given as a count to keep the line short, while the claims below are written
          // out.
          field(out, first, "gossip", "[" + dec(v.gossip.size()) + " entries]");
          std::string claims = "[";
          for (std::size_t i = 0; i < v.slot_claims.size(); ++i) {
            if (i > 0) claims += ", ";
            // Slots 0 to 5460 claimed at epoch 7 read "0-5460@7", and "0-5460@7/3" when the
            // heartbeat also says a hand-over epoch of 3. Without that word the number would be a
            // mere default, so it is left out.
            claims += dec(v.slot_claims[i].start) + "-" + dec(v.slot_claims[i].end) + "@" + dec(v.slot_claims[i].epoch);
            if (v.says_handover_epochs) claims += "/" + dec(v.slot_claims[i].handover_epoch);
          }
          field(out, first, "slot_claims", claims + "]");
        } else if constexpr (std::is_same_v<T, FailoverAuthRequest>) {
          field(out, first, "sender_ip", quoted(v.sender_ip));
          field(out, first, "sender_client_port", dec(v.sender_client_port));
          field(out, first, "sender_cluster_port", dec(v.sender_cluster_port));
          field(out, first, "request_epoch", dec(v.request_epoch));
          field(out, first, "master_id", quoted(v.master_id.view()));
          field(out, first, "force", v.force ? "true" : "false");
        } else if constexpr (std::is_same_v<T, FailoverAuthAck>) {
          field(out, first, "request_epoch", dec(v.request_epoch));
        } else if constexpr (std::is_same_v<T, Fail>) {
          field(out, first, "failed_id", quoted(v.failed_id.view()));
        } else if constexpr (std::is_same_v<T, Publish>) {
          field(out, first, "channel", quoted(v.channel));
          field(out, first, "payload", quoted(v.payload));
          field(out, first, "sharded", v.sharded ? "true" : "false");
        } else if constexpr (std::is_same_v<T, MfAck>) {
          field(out, first, "target_offset", dec(v.target_offset));
        } else if constexpr (std::is_same_v<T, OffsetAck>) {
          field(out, first, "offset", dec(v.offset));
        }
      },
      m);
  out += " }";
  return out;
}

}  // namespace velmor::cluster::bus::message
