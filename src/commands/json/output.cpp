// JSON family output: JSON.GET's formatted text, JSON.RESP's reply shape, the
// heap figure of JSON.DEBUG MEMORY, type names and the depth measure.
#include <algorithm>

#include "commands/json/json_internal.h"
#include "types/json_text.h"

namespace velmor::commands::json {

namespace value_depth {

// Counts container levels: a scalar is 0, [] and [1] are 1, [[1]] is 2. The budget bounds the
// recursion, so the result is at most budget + 1; with a budget of 2, anything nested deeper than
// three levels still reports 3. Callers can compare against a limit below that cap but cannot read
// the true depth above it.
uint64_t go(const types::JsonDoc& v, uint64_t budget) noexcept {
  uint64_t deepest = 0;
  if (const auto* a = v.get_ptr<const types::JsonDoc::array_t*>()) {
    if (budget == 0 || a->empty()) return 1;
    for (const types::JsonDoc& e : *a) deepest = std::max(deepest, go(e, budget - 1));
    return 1 + deepest;
  }
  if (const auto* o = v.get_ptr<const types::JsonDoc::object_t*>()) {
    if (budget == 0 || o->empty()) return 1;
    for (const auto& m : *o) deepest = std::max(deepest, go(m.second, budget - 1));
    return 1 + deepest;
  }
  return 0;
}

}  // namespace value_depth

namespace detail {

// Indentation is written even when the newline string is empty, so the two settings work
// independently.
void Format::line(std::size_t depth, std::string& out) const {
  out.append(newline);
  for (std::size_t i = 0; i < depth; ++i) out.append(indent);
}

// Appends the value where the output stands, with no line break before it; the caller has already
// placed it. With a two-space indent, a newline and a one-space gap, {"a":[1]} puts "a": [ at
// depth 1, the 1 at depth 2, and each closing bracket at the depth of its opening line. Empty
// containers skip both branches and are written compactly, so they stay on one line.
void Format::write(const JsonDoc& v, std::size_t depth, std::string& out) const {
  if (const auto* a = v.get_ptr<const JsonDoc::array_t*>(); a && !a->empty()) {
    out.push_back('[');
    bool first = true;
    for (const JsonDoc& e : *a) {
      if (!first) out.push_back(',');
      first = false;
      line(depth + 1, out);
      write(e, depth + 1, out);
    }
    line(depth, out);
    out.push_back(']');
    return;
  }
  if (const auto* o = v.get_ptr<const JsonDoc::object_t*>(); o && !o->empty()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [name, m] : *o) {
      if (!first) out.push_back(',');
      first = false;
      line(depth + 1, out);
      types::json_text::write_string(name, out);
      out.push_back(':');
      out.append(space);
      write(m, depth + 1, out);
    }
    line(depth, out);
    out.push_back('}');
    return;
  }
  types::json_text::write_compact(v, out);
}

namespace {

void header(std::string& out, char type, std::size_t n) {
  out.push_back(type);
  resp::write::push_decimal(out, n);
  out.append("\r\n");
}

void bulk(std::string& out, std::string_view bytes) { resp::write::write_bulk(out, bytes); }

}  // namespace

// Appends to `out` and recurses, so one buffer collects the whole nested reply. The protocol
// matters only for how null is spelled; booleans and floats look the same under both.
void as_resp(const JsonDoc& v, uint8_t protocol, std::string& out) {
  switch (v.type()) {
    case JsonDoc::value_t::null: out.append(protocol >= 3 ? "_\r\n" : "$-1\r\n"); return;
    case JsonDoc::value_t::boolean: out.append(*v.get_ptr<const bool*>() ? "+true\r\n" : "+false\r\n"); return;
    case JsonDoc::value_t::number_integer: resp::write::write_integer(out, *v.get_ptr<const int64_t*>()); return;
    case JsonDoc::value_t::number_unsigned: {
      const uint64_t u = *v.get_ptr<const uint64_t*>();
      // A RESP integer is a signed 64-bit number, so a larger unsigned value is sent as its
      // decimal text in a bulk string.
      if (u <= static_cast<uint64_t>(INT64_MAX)) {
        resp::write::write_integer(out, static_cast<int64_t>(u));
        return;
      }
      bulk(out, types::json_text::to_compact(v));
      return;
    }
    case JsonDoc::value_t::number_float: bulk(out, types::json_text::to_compact(v)); return;
    case JsonDoc::value_t::string: bulk(out, *v.get_ptr<const std::string*>()); return;
    case JsonDoc::value_t::array: {
      const auto& a = *v.get_ptr<const JsonDoc::array_t*>();
      // The extra element is the "[" marker that tells an array from an object: [1,"a"] is sent as
      // three elements, the marker, 1 and "a".
      header(out, '*', a.size() + 1);
      out.append("+[\r\n");
      for (const JsonDoc& e : a) as_resp(e, protocol, out);
      return;
    }
    case JsonDoc::value_t::object: {
      const auto& o = *v.get_ptr<const JsonDoc::object_t*>();
      // Names and values are separate elements after the "{" marker, so {"a":1} has 2 * 1 + 1 = 3.
      // The count must match what the loop appends, or the client misreads the rest of the stream.
      header(out, '*', 2 * o.size() + 1);
      out.append("+{\r\n");
      for (const auto& [name, m] : o) {
        bulk(out, name);
        as_resp(m, protocol, out);
      }
      return;
    }
    default: out.append(protocol >= 3 ? "_\r\n" : "$-1\r\n"); return;
  }
}

// Arrays are charged by reserved slots, objects by members present. An array with capacity 4
// holding three numbers gives 72 * 4 = 288, as numbers add nothing of their own. Strings count
// capacity rather than length.
uint64_t value_heap(const JsonDoc& v) noexcept {
  if (const auto* s = v.get_ptr<const std::string*>()) return s->capacity();
  if (const auto* a = v.get_ptr<const JsonDoc::array_t*>()) {
    uint64_t n = 72 * a->capacity();
    for (const JsonDoc& e : *a) n += value_heap(e);
    return n;
  }
  if (const auto* o = v.get_ptr<const JsonDoc::object_t*>()) {
    uint64_t n = 0;
    for (const auto& [name, m] : *o) n += 113 + name.capacity() + value_heap(m);
    return n;
  }
  return 0;
}

std::string_view type_name(const JsonDoc& v) noexcept {
  switch (v.type()) {
    case JsonDoc::value_t::null: return "null";
    case JsonDoc::value_t::boolean: return "boolean";
    case JsonDoc::value_t::number_integer:
    case JsonDoc::value_t::number_unsigned: return "integer";
    // The stored form decides, not the value: 3.0 held as a float is a "number", while 3 is an
    // "integer".
    case JsonDoc::value_t::number_float: return "number";
    case JsonDoc::value_t::string: return "string";
    case JsonDoc::value_t::array: return "array";
    case JsonDoc::value_t::object: return "object";
    default: return "null";
  }
}

}  // namespace detail

}  // namespace velmor::commands::json
