// The string family's test store and context, running list commands straight
// through the list family's handle (no pipeline).
#pragma once

#include <string>
#include <vector>

#include "commands/lists/lists.h"
#include "commands/strings/fixture.h"

namespace lists_test {

using strings_test::bulk;
using strings_test::err;
using strings_test::integer;
using strings_test::NIL;
using strings_test::WRONGTYPE;

class Lists : public strings_test::Family {
 public:
  std::string run(std::initializer_list<std::string_view> words) {
    std::vector<std::string_view> argv(words.begin(), words.end());
    std::string name(argv[0]);
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    command_context::CommandContext ctx = context(argv);
    auto reply = commands::lists::handle(ctx, name);
    return reply ? *reply : std::string("<not ours>");
  }
};

inline std::string array(std::initializer_list<std::string_view> items) {
  std::string out = "*" + std::to_string(items.size()) + "\r\n";
  for (auto i : items) out += bulk(i);
  return out;
}

}  // namespace lists_test
