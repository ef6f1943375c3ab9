#include "persistence/rdb/json_value.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "json_fpha/json_fpha.h"
#include "persistence/snapshot/values.h"
#include "types/json_text.h"

namespace velmor::persistence::rdb {

namespace {

class Decoder {
 public:
  explicit Decoder(std::string_view b) noexcept : b_(reinterpret_cast<const unsigned char*>(b.data())), size_(b.size()) {}

  bool at_end() const noexcept { return pos_ == size_; }
  const Error& error() const noexcept { return err_; }

  // One item at `depth`; `nest` is the container depth of what it gives.
  bool item(uint64_t depth, types::JsonDoc& out, uint64_t& nest) {
    if (depth > CBOR_MAX_DEPTH) return fail("CBOR nested too deeply");
    if (pos_ == size_) return malformed();
    const uint8_t ib = b_[pos_++];
    const uint8_t major = ib >> 5, a = ib & 0x1F;
    nest = 0;
    if (major == 7) return simple(a, out);
    uint64_t arg = 0;
    bool indefinite = false;
    if (!argument(a, arg, indefinite)) return false;
    switch (major) {
      case 0:
        if (indefinite) return malformed();
        out = arg;
        return true;
      case 1:
        if (indefinite || arg > uint64_t{INT64_MAX}) return malformed();
        out = static_cast<int64_t>(-1 - static_cast<int64_t>(arg));
        return true;
      case 2:
        return fail("CBOR byte strings have no JSON form");
      case 3:
        return text(depth, arg, indefinite, out);
      case 4:
        return array(depth, arg, indefinite, out, nest);
      case 5:
        return map(depth, arg, indefinite, out, nest);
      default:
        return tag(depth, arg, indefinite, out, nest);
    }
  }

 private:
  bool fail(std::string_view m) {
    err_ = rdb_invalid(m);
    return false;
  }
  bool malformed() { return fail("malformed CBOR"); }

  bool be(int n, uint64_t& v) {
    if (size_ - pos_ < static_cast<std::size_t>(n)) return malformed();
    v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | b_[pos_++];
    return true;
  }

  bool argument(uint8_t a, uint64_t& v, bool& indefinite) {
    if (a < 24) {
      v = a;
      return true;
    }
    switch (a) {
      case 24: return be(1, v);
      case 25: return be(2, v);
      case 26: return be(4, v);
      case 27: return be(8, v);
      case 31:
        indefinite = true;
        return true;
      default:
        return malformed();
    }
  }

  // The break byte ends an open indefinite item (consumed).
  bool take_break() {
    if (pos_ < size_ && b_[pos_] == 0xFF) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool text(uint64_t depth, uint64_t n, bool indefinite, types::JsonDoc& out) {
    if (!indefinite) {
      if (n > size_ - pos_) return malformed();
      std::string_view s(reinterpret_cast<const char*>(b_ + pos_), static_cast<std::size_t>(n));
      if (!base::utf8::valid(s)) return malformed();
      pos_ += static_cast<std::size_t>(n);
      out = std::string(s);
      return true;
    }
    std::string joined;
    for (;;) {
      if (pos_ == size_) return malformed();
      if (take_break()) break;
      types::JsonDoc chunk;
      uint64_t ignored;
      if (!item(depth + 1, chunk, ignored)) return false;
      if (!chunk.is_string()) return malformed();
      joined += chunk.get_ref<const std::string&>();
    }
    if (!base::utf8::valid(joined)) return malformed();
    out = std::move(joined);
    return true;
  }

  bool array(uint64_t depth, uint64_t n, bool indefinite, types::JsonDoc& out, uint64_t& nest) {
    out = types::JsonDoc::array();
    uint64_t deepest = 0;
    for (uint64_t i = 0; indefinite || i < n; ++i) {
      if (indefinite && take_break()) break;
      types::JsonDoc e;
      uint64_t d;
      if (!item(depth + 1, e, d)) return false;
      deepest = std::max(deepest, d);
      out.push_back(std::move(e));
    }
    nest = 1 + deepest;
    return true;
  }

  bool map(uint64_t depth, uint64_t n, bool indefinite, types::JsonDoc& out, uint64_t& nest) {
    out = types::JsonDoc::object();
    // The depth of each member's value, by position: a repeated key replaces
    // its value, and the replaced value's depth no longer counts.
    std::vector<uint64_t> depths;
    for (uint64_t i = 0; indefinite || i < n; ++i) {
      if (indefinite && take_break()) break;
      types::JsonDoc key, value;
      uint64_t d;
      if (!item(depth + 1, key, d)) return false;
      if (!key.is_string()) return fail("CBOR map key is not text");
      if (!item(depth + 1, value, d)) return false;
      const std::string& name = key.get_ref<const std::string&>();
      // A repeated key keeps its first place and takes the later value.
      auto& members = out.get_ref<types::JsonDoc::object_t&>();
      if (auto it = members.find(name); it != members.end()) {
        it->second = std::move(value);
        depths[static_cast<std::size_t>(it - members.begin())] = d;
      } else {
        members.emplace(name, std::move(value));
        depths.push_back(d);
      }
    }
    uint64_t deepest = 0;
    for (uint64_t d : depths) deepest = std::max(deepest, d);
    nest = 1 + deepest;
    return true;
  }

  bool tag(uint64_t depth, uint64_t number, bool indefinite, types::JsonDoc& out, uint64_t& nest) {
    if (indefinite) return malformed();
    if (number >= 64 && number <= 87) {
      std::string_view bytes;
      bool found = false;
      if (!byte_string(bytes, found)) return false;
      if (!found) return malformed();
      std::optional<types::JsonDoc> a = typed_array(number, bytes);
      if (!a) return malformed();
      out = std::move(*a);
      nest = 1;
      return true;
    }
    return item(depth + 1, out, nest);
  }

  // A definite-length byte string at the position, or `found` false (the
  // position unmoved) when none starts there.
  bool byte_string(std::string_view& out, bool& found) {
    found = false;
    if (pos_ == size_) return malformed();
    const uint8_t ib = b_[pos_];
    if (ib < 0x40 || ib > 0x5F) return true;
    const uint8_t a = ib & 0x1F;
    if (a >= 28) return true;
    std::size_t at = pos_ + 1;
    uint64_t len = a;
    if (a >= 24) {
      const std::size_t n = std::size_t{1} << (a - 24);
      if (size_ - at < n) return malformed();
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = len << 8 | b_[at++];
    }
    if (len > size_ - at) return malformed();
    out = std::string_view(reinterpret_cast<const char*>(b_ + at), static_cast<std::size_t>(len));
    pos_ = at + static_cast<std::size_t>(len);
    found = true;
    return true;
  }

  bool simple(uint8_t a, types::JsonDoc& out) {
    uint64_t bits = 0;
    double v;
    switch (a) {
      case 20: out = false; return true;
      case 21: out = true; return true;
      case 22:
      case 23: out = nullptr; return true;
      case 25:
        if (!be(2, bits)) return false;
        v = static_cast<double>(json_fpha::f16_bits_to_f32(static_cast<uint16_t>(bits)));
        break;
      case 26: {
        if (!be(4, bits)) return false;
        const auto w = static_cast<uint32_t>(bits);
        float f;
        std::memcpy(&f, &w, 4);
        v = static_cast<double>(f);
        break;
      }
      case 27:
        if (!be(8, bits)) return false;
        std::memcpy(&v, &bits, 8);
        break;
      default:
        return malformed();
    }
    if (!std::isfinite(v)) return malformed();
    out = v;
    return true;
  }

  const unsigned char* b_;
  std::size_t size_;
  std::size_t pos_ = 0;
  Error err_;
};

}  // namespace

bool cbor_to_json(std::string_view bytes, JsonResult& out, Error& err) {
  Decoder d(bytes);
  if (!d.item(0, out.doc, out.depth)) {
    err = d.error();
    return false;
  }
  if (!d.at_end()) {
    err = rdb_invalid("bytes after the CBOR document");
    return false;
  }
  return true;
}

bool json_text_to_json(std::string_view text, JsonResult& out, Error& err) {
  const bool utf8 = base::utf8::valid(text);
  // Our reader refuses 128 levels itself; the depth gets its own refusal.
  if (utf8 && snapshot::json_text_depth(text) >= types::json_text::MAX_NESTING) {
    err = rdb_invalid("RedisJSON document nested too deeply");
    return false;
  }
  std::optional<types::JsonDoc> doc = types::json_text::read(text);
  if (!doc) {
    err = rdb_invalid(utf8 ? "RedisJSON: the text is not one JSON value" : "RedisJSON: the text is not UTF-8");
    return false;
  }
  out.doc = std::move(*doc);
  out.depth = snapshot::json_text_depth(text);
  return true;
}

std::optional<types::JsonDoc> typed_array(uint64_t tag, std::string_view bytes) {
  const uint64_t f = tag - 64;
  const bool is_float = f & 16, is_signed = f & 8, little = f & 4;
  const unsigned l = f & 3;
  const std::size_t size = is_float ? std::size_t{2} << l : std::size_t{1} << l;
  if (bytes.size() % size != 0) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  types::JsonDoc out = types::JsonDoc::array();
  out.get_ref<types::JsonDoc::array_t&>().reserve(bytes.size() / size);
  for (std::size_t at = 0; at < bytes.size(); at += size) {
    if (size > 8) return std::nullopt;
    uint64_t v = 0;
    if (little && size > 1) {
      for (std::size_t i = size; i-- > 0;) v = v << 8 | b[at + i];
    } else {
      for (std::size_t i = 0; i < size; ++i) v = v << 8 | b[at + i];
    }
    if (is_float) {
      double d;
      if (size == 2) {
        d = static_cast<double>(json_fpha::f16_bits_to_f32(static_cast<uint16_t>(v)));
      } else if (size == 4) {
        const auto w = static_cast<uint32_t>(v);
        float fl;
        std::memcpy(&fl, &w, 4);
        d = static_cast<double>(fl);
      } else {
        std::memcpy(&d, &v, 8);
      }
      if (!std::isfinite(d)) return std::nullopt;
      out.push_back(d);
    } else if (is_signed) {
      const unsigned bits = static_cast<unsigned>(size * 8);
      int64_t s;
      if (bits == 64) {
        s = static_cast<int64_t>(v);
      } else {
        const uint64_t sign = uint64_t{1} << (bits - 1);
        s = static_cast<int64_t>(v ^ sign) - static_cast<int64_t>(sign);
      }
      if (s < 0)
        out.push_back(s);
      else
        out.push_back(static_cast<uint64_t>(s));
    } else {
      out.push_back(v);
    }
  }
  return out;
}

}  // namespace velmor::persistence::rdb
