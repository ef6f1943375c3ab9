// A store with one client context that runs JSON commands straight through
// the family's handle (no pipeline), so replies compare byte for byte in
// either protocol.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command_context/context.h"
#include "family_harness.h"
#include "commands/json/json.h"
#include "store/store.h"

using namespace velmor;

namespace json_test {

class Family : public test_support::FamilyHarness {
 public:
  Family() : FamilyHarness({&commands::json::handle}, 2) {}
};

inline std::string bulk(std::string_view s) {
  return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n";
}
inline std::string err(std::string_view s) { return "-" + std::string(s) + "\r\n"; }
inline std::string integer(long long v) { return ":" + std::to_string(v) + "\r\n"; }
inline std::string arr(std::initializer_list<std::string> items) {
  std::string out = "*" + std::to_string(items.size()) + "\r\n";
  for (const auto& i : items) out += i;
  return out;
}
inline const std::string NIL = "$-1\r\n";
inline const std::string NULL3 = "_\r\n";
inline const std::string OK = "+OK\r\n";

}  // namespace json_test
