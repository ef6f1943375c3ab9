// A reply as the aggregation tests read it back: enough of RESP (arrays,
// maps, bulk and simple strings, errors, integers) to look inside a frame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace aggregate_reply {

struct Reply {
  char type = 0;              // the RESP type byte
  std::string text;           // bulk, simple and error text
  int64_t integer = 0;        // integers; the item count of containers
  std::vector<Reply> items;   // arrays; maps as name, value, name, value ...
};

inline Reply parse_at(std::string_view s, std::size_t& at) {
  Reply r;
  r.type = s.at(at);
  const std::size_t eol = s.find("\r\n", at);
  const std::string head(s.substr(at + 1, eol - at - 1));
  at = eol + 2;
  switch (r.type) {
    case '+':
    case '-': r.text = head; break;
    case ':': r.integer = std::stoll(head); break;
    case '$': {
      const std::size_t n = std::stoull(head);
      r.text = std::string(s.substr(at, n));
      at += n + 2;
      break;
    }
    case '*':
    case '%': {
      r.integer = std::stoll(head);
      const int64_t items = r.type == '%' ? 2 * r.integer : r.integer;
      for (int64_t i = 0; i < items; ++i) r.items.push_back(parse_at(s, at));
      break;
    }
    default: break;
  }
  return r;
}

inline Reply parse(std::string_view frame) {
  std::size_t at = 0;
  return parse_at(frame, at);
}

}  // namespace aggregate_reply
