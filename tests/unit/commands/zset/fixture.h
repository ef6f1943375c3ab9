// A store with one client context that runs sorted-set and geo commands
// straight through the families' handles (no pipeline), so replies can be
// compared byte for byte in either protocol.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command_context/context.h"
#include "family_harness.h"
#include "commands/geo/geo.h"
#include "commands/zset/zset.h"
#include "store/store.h"

using namespace velmor;

namespace zset_test {

class Family : public test_support::FamilyHarness {
 public:
  Family() : FamilyHarness({&commands::zset::handle, &commands::geo::handle}, 4) {}
};

inline std::string bulk(std::string_view s) {
  std::string out("$");
  out.append(std::to_string(s.size())).append("\r\n").append(s).append("\r\n");
  return out;
}
inline std::string dbl(std::string_view s) { return std::string(",").append(s).append("\r\n"); }
inline std::string err(std::string_view s) { return std::string("-").append(s).append("\r\n"); }
inline std::string integer(long long v) { return std::string(":").append(std::to_string(v)).append("\r\n"); }
inline std::string arr(std::initializer_list<std::string> items) {
  std::string out("*");
  out.append(std::to_string(items.size())).append("\r\n");
  for (const auto& i : items) out += i;
  return out;
}
inline const std::string NIL = "$-1\r\n";
inline const std::string NULL3 = "_\r\n";
inline const std::string EMPTY = "*0\r\n";
inline const std::string WRONGTYPE = "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n";
inline const std::string SYNTAX = "-ERR syntax error\r\n";
inline const std::string NOT_INT = "-ERR value is not an integer or out of range\r\n";

}  // namespace zset_test
