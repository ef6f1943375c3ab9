// The reply writers of the range queries. Rows are appended straight into one
// buffer: a long range is the hot case, and a frame per value would cost an
// allocation each.
#include <cmath>

#include "commands/ts_query/ts_query.h"
#include "resp/write.h"

namespace velmor::commands::ts_query {

namespace w = resp::write;

namespace {

// Writes the type byte, the count and CRLF, so header(out, '*', 3) appends "*3\r\n". For '*' the
// count is elements, for '%' it is name and value pairs.
void header(std::string& out, char c, std::size_t n) {
  out.push_back(c);
  w::push_decimal(out, n);
  out.append("\r\n", 2);
}

// Indexed by the tag in lower_name, so the order here must follow the tag numbers.
constexpr std::string_view LOWER_NAMES[types::TsAggregation::TAGS] = {
    "avg",      "first", "last",  "min",   "max",   "sum",   "range", "count",
    "countnan", "countall", "std.p", "std.s", "var.p", "var.s", "twa",
};

}  // namespace

// The modulo keeps the index inside the table whatever the tag holds.
std::string_view lower_name(types::TsAggregation a) noexcept { return LOWER_NAMES[a.tag % types::TsAggregation::TAGS]; }

void append_timestamp(std::string& out, uint64_t t) {
  out.push_back(':');
  w::push_decimal(out, t);
  out.append("\r\n", 2);
}

std::string value_text(double v) {
  // The shared double text writes negative zero as "0"; a sample keeps its sign.
  if (v == 0 && std::signbit(v)) return "-0";
  return w::format_redis_double(v);
}

void append_value(std::string& out, uint8_t protocol, double v) {
  if (protocol >= 3) {
    out += w::resp_double_resp3(v);
    return;
  }
  // RESP2 has no double type, so the value goes out as a simple string.
  out.push_back('+');
  out += value_text(v);
  out.append("\r\n", 2);
}

Reply rows_reply(uint8_t protocol, const std::vector<Row>& rows) {
  std::string out;
  // Only a starting size: rows with many values make the string grow.
  out.reserve(16 + rows.size() * 32);
  header(out, '*', rows.size());
  for (const Row& r : rows) {
    // The timestamp counts as an element: a row with two values opens with "*3".
    header(out, '*', 1 + r.values.size());
    append_timestamp(out, r.t);
    for (double v : r.values) append_value(out, protocol, v);
  }
  return out;
}

Reply sample_reply(uint8_t protocol, uint64_t t, double v) {
  std::string out;
  out.append("*2\r\n", 4);
  append_timestamp(out, t);
  append_value(out, protocol, v);
  return out;
}

// An entry with two parts is, in RESP3, its name as map key and then "*2"; in RESP2 it is "*3"
// with the name first. The parts are finished replies and are appended unchanged.
Reply series_reply(uint8_t protocol, std::vector<Entry> entries) {
  std::string out;
  header(out, protocol >= 3 ? '%' : '*', entries.size());
  for (Entry& e : entries) {
    if (protocol >= 3) {
      w::write_bulk(out, e.name);
      header(out, '*', e.parts.size());
    } else {
      header(out, '*', 1 + e.parts.size());
      w::write_bulk(out, e.name);
    }
    for (const Reply& p : e.parts) out += p;
  }
  return out;
}

Reply labels_reply(uint8_t protocol, const OptLabelList& labels) {
  std::string out;
  if (protocol >= 3) {
    header(out, '%', labels.size());
    for (const auto& [name, value] : labels) {
      w::write_bulk(out, name);
      if (value) {
        w::write_bulk(out, *value);
      } else {
        // The RESP3 null, which keeps a missing value apart from an empty one.
        out.append("_\r\n", 3);
      }
    }
    return out;
  }
  header(out, '*', labels.size());
  for (const auto& [name, value] : labels) {
    out.append("*2\r\n", 4);
    w::write_bulk(out, name);
    if (value) {
      w::write_bulk(out, *value);
    } else {
      // The RESP2 null bulk string; an empty value would be "$0" instead.
      out.append("$-1\r\n", 5);
    }
  }
  return out;
}

}  // namespace velmor::commands::ts_query
