// The strict JSON reader and the compact writer (json_text.h).
#include "types/json_text.h"

#include <absl/container/flat_hash_map.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace velmor::types::json_text {

namespace {

using Object = JsonDoc::object_t;
using Array = JsonDoc::array_t;
using Members = std::vector<std::pair<const std::string, JsonDoc>>;

// Objects with more members than this detect repeated names through a hash
// table instead of a linear scan, so a large object reads in linear time.
constexpr std::size_t LINEAR_MEMBERS = 16;

// Recursive-descent reader over t_ with one cursor, i_. Each parsing method starts on the first
// character of its construct and, on success, leaves i_ just past the last one; callers skip the
// white space around it. A false return travels straight up to document with i_ and the output
// half-way, so a Reader is good for one document.
class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}

  bool document(JsonDoc& out) {
    skip_ws();
    if (!value(out, MAX_NESTING)) return false;
    skip_ws();
    // Anything left over is refused: "1 2" fails here, and so does "01", because number stops
    // after the leading zero.
    return i_ == t_.size();
  }

 private:
  void skip_ws() noexcept {
    while (i_ < t_.size()) {
      const char c = t_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++i_;
    }
  }
  bool eat(char c) noexcept {
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool word(std::string_view w) noexcept {
    // substr cuts at the end of the text, so a truncated "tru" compares unequal instead of reading
    // past the end. In "truex" the x is left for document or the enclosing container to refuse.
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  bool value(JsonDoc& out, std::size_t budget) {
    if (i_ >= t_.size()) return false;
    switch (t_[i_]) {
      case '{': return object(out, budget);
      case '[': return array(out, budget);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = JsonDoc(std::move(s));
        return true;
      }
      case 't':
        if (!word("true")) return false;
        out = JsonDoc(true);
        return true;
      case 'f':
        if (!word("false")) return false;
        out = JsonDoc(false);
        return true;
      case 'n':
        if (!word("null")) return false;
        out = JsonDoc(nullptr);
        return true;
      default: return number(out);
    }
  }

  bool array(JsonDoc& out, std::size_t budget) {
    // Each level works on its own copy of the budget, so siblings do not use up each other's. The
    // outermost container goes from 128 to 127, the 127th nested one from 2 to 1, and the 128th
    // reaches 0 and is refused.
    if (--budget == 0) return false;
    ++i_;  // '['
    out = JsonDoc(JsonDoc::value_t::array);
    Array& arr = *out.get_ptr<Array*>();
    skip_ws();
    // The empty array is accepted only here. After a comma the loop demands a value, so "[1,]"
    // fails when number meets the bracket.
    if (eat(']')) return true;
    for (;;) {
      skip_ws();
      JsonDoc elem;
      if (!value(elem, budget)) return false;
      arr.push_back(std::move(elem));
      skip_ws();
      if (eat(']')) return true;
      if (!eat(',')) return false;
    }
  }

  bool object(JsonDoc& out, std::size_t budget) {
    if (--budget == 0) return false;
    ++i_;  // '{'
    out = JsonDoc(JsonDoc::value_t::object);
    // The library's ordered object is a vector of pairs with a name lookup on top. Appending
    // through the plain vector skips the linear search its own insertion does, so the check below
    // has to keep the names unique.
    Members& members = *out.get_ptr<Object*>();
    absl::flat_hash_map<std::string, std::size_t> index;
    skip_ws();
    if (eat('}')) return true;
    for (;;) {
      skip_ws();
      if (i_ >= t_.size() || t_[i_] != '"') return false;
      std::string name;
      if (!string(name)) return false;
      skip_ws();
      if (!eat(':')) return false;
      skip_ws();
      JsonDoc v;
      if (!value(v, budget)) return false;
      // A repeated name keeps its first place and takes the last value.
      std::size_t at = members.size();
      if (members.size() <= LINEAR_MEMBERS) {
        for (std::size_t k = 0; k < members.size(); ++k)
          if (members[k].first == name) {
            at = k;
            break;
          }
        // The seventeenth distinct name moves the object over to the hash table: the 16 present
        // names go in with their positions, the new one with 16, the place emplace_back gives it
        // below. Later members take the other branch, which relies on the table holding every
        // name. A repeat at 16 members builds nothing, as the size stays 16.
        if (at == members.size() && members.size() == LINEAR_MEMBERS) {
          for (std::size_t k = 0; k < members.size(); ++k) index.emplace(members[k].first, k);
          index.emplace(name, members.size());
        }
      } else {
        // A new name is recorded with the position it is about to get; a known one leaves the
        // table as it is and yields its earlier position. The table takes a copy, since name is
        // still moved into members afterwards.
        auto [it, fresh] = index.emplace(name, members.size());
        if (!fresh) at = it->second;
      }
      if (at < members.size()) {
        members[at].second = std::move(v);
      } else {
        members.emplace_back(std::move(name), std::move(v));
      }
      skip_ws();
      if (eat('}')) return true;
      if (!eat(',')) return false;
    }
  }

  // REQUIRES: t_[i_] == '"'. The text was checked as UTF-8 as a whole.
  bool string(std::string& out) {
    ++i_;
    for (;;) {
      // Plain bytes are copied in runs up to the next quote, backslash or control byte. The
      // comparison needs unsigned char: where char is signed, bytes of 0x80 and above would count
      // as below 0x20 and be refused.
      const std::size_t start = i_;
      while (i_ < t_.size()) {
        const unsigned char c = static_cast<unsigned char>(t_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      out.append(t_.data() + start, i_ - start);
      if (i_ >= t_.size()) return false;
      const char c = t_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c != '\\') return false;  // a raw control byte
      // decode_escape needs a character to look at, so a text ending in the backslash is refused
      // first. It moves i_ past the whole escape, where the next run starts.
      if (++i_ >= t_.size()) return false;
      if (decode_escape(t_, i_, EscapeRules{}, out) != Escape::ok) return false;
    }
  }

  bool digits() noexcept {
    const std::size_t s = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    return i_ > s;
  }

  // Checks the JSON grammar by hand before converting, since from_chars alone would also take
  // forms such as "01", "1." or "inf".
  bool number(JsonDoc& out) {
    const std::size_t s = i_;
    const bool neg = eat('-');
    if (i_ >= t_.size()) return false;
    if (t_[i_] == '0') {
      ++i_;
    } else if (t_[i_] >= '1' && t_[i_] <= '9') {
      digits();
    } else {
      return false;
    }
    bool integral = true;
    if (eat('.')) {
      integral = false;
      if (!digits()) return false;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    const char* b = t_.data() + s;
    const char* e = t_.data() + i_;
    if (integral) {
      if (!neg) {
        uint64_t u = 0;
        auto r = std::from_chars(b, e, u);
        // Fails only when the integer does not fit; control then reaches the double conversion
        // below. 18446744073709551615 stays an unsigned integer, while 18446744073709551616
        // becomes the double 1.8446744073709552e+19.
        if (r.ec == std::errc() && r.ptr == e) {
          out = JsonDoc(u);
          return true;
        }
      } else if (e - b == 2 && b[1] == '0') {
        out = JsonDoc(-0.0);
        return true;
      } else {
        int64_t v = 0;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) {
          out = JsonDoc(v);
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(b, e, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as the nearest double (zero or a subnormal); overflow
      // is refused. strtod tells the two apart.
      std::string copy(b, e);
      // strtod wants a terminated string, which a view into the text is not. For 1e400 it gives
      // infinity, caught by isfinite below; for 1e-400 it gives zero, which is kept.
      d = std::strtod(copy.c_str(), nullptr);
    } else if (r.ec != std::errc() || r.ptr != e) {
      return false;
    }
    if (!std::isfinite(d)) return false;
    out = JsonDoc(d);
    return true;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

constexpr char HEX[] = "0123456789abcdef";

}  // namespace

std::optional<JsonDoc> read(std::string_view text) {
  if (!base::utf8::valid(text)) return std::nullopt;
  JsonDoc out;
  Reader r(text);
  if (!r.document(out)) return std::nullopt;
  return out;
}

void write_string(std::string_view s, std::string& out) {
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Plain bytes are only passed over; they go out in one append at the next escape or at the
    // end.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\f': out.append("\\f"); break;
      case '\r': out.append("\\r"); break;
      default:
        out.append("\\u00");
        out.push_back(HEX[c >> 4]);
        out.push_back(HEX[c & 0xF]);
    }
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

void write_double(double v, std::string& out) {
  if (v == 0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  // The shortest round-trip digits, in scientific form "d.ddde±x".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t p = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    p = 1;
  }
  // A finite value has its 'e' in scientific form; infinity would print without one and leave epos
  // useless, hence the precondition.
  const std::size_t epos = sci.find('e');
  std::string digits;
  for (std::size_t k = p; k < epos; ++k)
    if (sci[k] != '.') digits.push_back(sci[k]);
  int exp = 0;
  // from_chars refuses a leading plus but takes a minus: for "e+03" it starts at the 0, for "e-05"
  // at the minus sign.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  const int n = static_cast<int>(digits.size());
  // exp is the power of ten of the first digit, so the point belongs after exp + 1 digits. 0.00012
  // has digits "12" and exp -4 and takes three zeros after "0."; 1200 has the same digits and exp
  // 3 and takes two zeros and ".0"; 1234.5 has digits "12345" and exp 3 and is split after the
  // fourth.
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out.append(digits);
    } else if (n <= exp + 1) {
      out.append(digits);
      out.append(static_cast<std::size_t>(exp + 1 - n), '0');
      out.append(".0");
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exp + 1));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(exp + 1));
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  char eb[8];
  auto er = std::to_chars(eb, eb + sizeof eb, exp < 0 ? -exp : exp);
  out.append(eb, er.ptr);
}

void write_number(const JsonDoc& v, std::string& out) {
  // The longest 64-bit integers, signed or unsigned, take 20 characters, so to_chars cannot run
  // out of room.
  char buf[24];
  switch (v.type()) {
    case JsonDoc::value_t::number_unsigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, *v.get_ptr<const JsonDoc::number_unsigned_t*>());
      out.append(buf, r.ptr);
      return;
    }
    case JsonDoc::value_t::number_integer: {
      auto r = std::to_chars(buf, buf + sizeof buf, *v.get_ptr<const JsonDoc::number_integer_t*>());
      out.append(buf, r.ptr);
      return;
    }
    default: write_double(*v.get_ptr<const JsonDoc::number_float_t*>(), out);
  }
}

namespace {

// An upper bound of the compact text's length, cheap to compute: exact for
// strings, integers and punctuation, 24 for a double. Reserving it once
// spares a large document the copies and fresh pages of repeated growth.
std::size_t string_bound(std::string_view s) noexcept {
  std::size_t n = 2 + s.size();
  for (unsigned char c : s) n += c >= 0x20 && c != '"' && c != '\\' ? 0 : 5;
  return n;
}

std::size_t size_bound(const JsonDoc& v) noexcept {
  switch (v.type()) {
    case JsonDoc::value_t::string: return string_bound(*v.get_ptr<const std::string*>());
    case JsonDoc::value_t::number_unsigned:
    case JsonDoc::value_t::number_integer:
    // The longest double takes 24 characters, as in -1.7976931348623157e+308.
    case JsonDoc::value_t::number_float: return 24;
    case JsonDoc::value_t::array: {
      std::size_t n = 2;
      for (const JsonDoc& e : *v.get_ptr<const Array*>()) n += 1 + size_bound(e);
      return n;
    }
    case JsonDoc::value_t::object: {
      std::size_t n = 2;
      // The two extra bytes are the colon and the comma.
      for (const auto& [name, m] : *v.get_ptr<const Object*>()) n += 2 + string_bound(name) + size_bound(m);
      return n;
    }
    default: return 5;
  }
}

void emit(const JsonDoc& v, std::string& out);

}  // namespace

void write_compact(const JsonDoc& v, std::string& out) {
  // The reservation is made once for the whole tree: emit recurses into itself and not through
  // here, or each nested container would be measured again. out may already hold text, so its size
  // is added.
  if (v.is_structured()) out.reserve(out.size() + size_bound(v));
  emit(v, out);
}

namespace {

void emit(const JsonDoc& v, std::string& out) {
  switch (v.type()) {
    case JsonDoc::value_t::null: out.append("null"); return;
    case JsonDoc::value_t::boolean: out.append(*v.get_ptr<const bool*>() ? "true" : "false"); return;
    case JsonDoc::value_t::string: write_string(*v.get_ptr<const std::string*>(), out); return;
    case JsonDoc::value_t::number_integer:
    case JsonDoc::value_t::number_unsigned:
    case JsonDoc::value_t::number_float: write_number(v, out); return;
    case JsonDoc::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const JsonDoc& e : *v.get_ptr<const Array*>()) {
        if (!first) out.push_back(',');
        first = false;
        emit(e, out);
      }
      out.push_back(']');
      return;
    }
    case JsonDoc::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, member] : *v.get_ptr<const Object*>()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(name, out);
        out.push_back(':');
        emit(member, out);
      }
      out.push_back('}');
      return;
    }
    default: out.append("null"); return;
  }
}

}  // namespace

// ---- escapes ------------------------------------------------------------------

namespace {

template <class C>
int hex_digit(C c) noexcept {
  if (c >= C('0') && c <= C('9')) return static_cast<int>(c - C('0'));
  if (c >= C('a') && c <= C('f')) return static_cast<int>(c - C('a') + 10);
  if (c >= C('A') && c <= C('F')) return static_cast<int>(c - C('A') + 10);
  return -1;
}

// The four hex digits at `at` (not moved), when they are there.
template <class C>
std::optional<uint32_t> hex4(std::basic_string_view<C> text, std::size_t at) noexcept {
  // Comparing the size with at first keeps the subtraction from wrapping.
  if (text.size() < at || text.size() - at < 4) return std::nullopt;
  uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int h = hex_digit(text[at + k]);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(h);
  }
  return v;
}

// Steps past the escape letter at once, but past hex digits only when they are accepted. Nothing
// is appended to out unless the result is ok.
template <class C>
Escape decode(std::basic_string_view<C> text, std::size_t& at, EscapeRules rules, std::string& out) {
  const C e = text[at++];
  switch (e) {
    case C('b'): out.push_back('\b'); return Escape::ok;
    case C('f'): out.push_back('\f'); return Escape::ok;
    case C('n'): out.push_back('\n'); return Escape::ok;
    case C('r'): out.push_back('\r'); return Escape::ok;
    case C('t'): out.push_back('\t'); return Escape::ok;
    case C('u'): {
      std::optional<uint32_t> cp = hex4(text, at);
      if (!cp) return Escape::bad_unicode;
      if (*cp >= 0xD800 && *cp <= 0xDFFF) {
        // Only a high surrogate escape directly followed by a low one.
        if (!rules.surrogate_pairs || *cp >= 0xDC00) return Escape::bad_unicode;
        const std::size_t next = at + 4;
        if (text.size() - next < 2 || text[next] != C('\\') || text[next + 1] != C('u')) return Escape::bad_unicode;
        const std::optional<uint32_t> lo = hex4(text, next + 2);
        if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return Escape::bad_unicode;
        *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00);
        // Puts at on the low half's digits, so the shared step of four below ends a pair and a
        // single escape alike.
        at = next + 2;
      }
      at += 4;
      base::utf8::append_code_point(out, *cp);
      return Escape::ok;
    }
    case C('"'):
    case C('\\'):
    case C('/'):
      out.push_back(static_cast<char>(e));
      return Escape::ok;
    default:
      if (!rules.any_character) return Escape::refused;
      base::utf8::append_code_point(out, static_cast<char32_t>(e));
      return Escape::ok;
  }
}

}  // namespace

Escape decode_escape(std::string_view text, std::size_t& at, EscapeRules rules, std::string& out) {
  return decode(text, at, rules, out);
}

Escape decode_escape(std::u32string_view text, std::size_t& at, EscapeRules rules, std::string& out) {
  return decode(text, at, rules, out);
}

}  // namespace velmor::types::json_text
