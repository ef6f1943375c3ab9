#include "net/connection_level.h"

#include <initializer_list>

#include "base/text.h"

namespace velmor::net {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool ascii_eq_ignore_case(std::string_view a, std::string_view b) { return base::ascii_iequal(a, b); }

bool is_quit(std::string_view name) { return ascii_eq_ignore_case(name, "quit"); }

bool is_connection_level_name(std::string_view name) {
  // Most requests are ordinary commands: a length and first-letter test turns
  // them away before any comparison.
  auto any_of = [&](std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) {
      if (lower(name[0]) == n[0] && ascii_eq_ignore_case(name, n)) return true;
    }
    return false;
  };
  switch (name.size()) {
    case 4: return any_of({"sync", "exec", "auth", "wait"});
    case 5: return any_of({"psync", "multi", "watch", "reset", "hello"});
    case 7: return any_of({"discard", "unwatch", "waitaof", "monitor"});
    case 9: return any_of({"subscribe"});
    case 10: return any_of({"psubscribe", "ssubscribe"});
    case 11: return any_of({"unsubscribe"});
    case 12: return any_of({"punsubscribe", "sunsubscribe"});
    default: return false;
  }
}

bool allowed_before_login(std::string_view name) {
  return ascii_eq_ignore_case(name, "auth") || ascii_eq_ignore_case(name, "hello") ||
         ascii_eq_ignore_case(name, "reset");
}

}  // namespace velmor::net
