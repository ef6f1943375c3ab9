// Shared helpers of the RESP codec tests: a parse outcome copied into owned
// values so tables can state the expected result in one line.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "resp/parse.h"

using namespace velmor;

namespace resp_test {

inline std::string printable(std::string_view s) {
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : s) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

struct Parsed {
  resp::parse::Status status = resp::parse::Status::NeedMore;
  std::string error;
  uint64_t consumed = 0;
  std::vector<std::string> args;

  friend bool operator==(const Parsed&, const Parsed&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Parsed& p) {
    switch (p.status) {
      case resp::parse::Status::NeedMore: return os << "NeedMore";
      case resp::parse::Status::Error: return os << "Error(" << p.error << ")";
      case resp::parse::Status::Complete: break;
    }
    os << "Complete(" << p.consumed << ", [";
    for (std::size_t i = 0; i < p.args.size(); ++i) os << (i ? ", " : "") << '"' << printable(p.args[i]) << '"';
    if (p.args.size() > 8) os << "... " << p.args.size() << " args";
    return os << "])";
  }
};

inline Parsed complete(uint64_t consumed, std::vector<std::string> args) {
  return {resp::parse::Status::Complete, {}, consumed, std::move(args)};
}
inline Parsed need_more() { return {}; }
inline Parsed fail(std::string text) { return {resp::parse::Status::Error, std::move(text), 0, {}}; }

// The outcome with its arguments copied out. `input` is the buffer the views
// must lie in.
inline Parsed capture(const resp::parse::Outcome& o, const resp::parse::Request& r, std::string_view input) {
  Parsed p;
  p.status = o.status;
  if (o.is_error()) p.error = o.error;
  if (o.is_complete()) {
    p.consumed = r.consumed;
    for (std::string_view a : r.args) {
      // An argument outside the input would be a parser fault; make it visible.
      if (a.data() < input.data() || a.data() + a.size() > input.data() + input.size()) {
        p.args.push_back("<outside the input>");
      } else {
        p.args.emplace_back(a);
      }
    }
  }
  return p;
}

}  // namespace resp_test
