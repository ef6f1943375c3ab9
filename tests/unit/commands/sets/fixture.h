// The string family's test store and context, running set commands straight
// through the set family's handle (no pipeline).
#pragma once

#include <string>
#include <vector>

#include "commands/sets/sets.h"
#include "commands/strings/fixture.h"

namespace sets_test {

using strings_test::bulk;
using strings_test::err;
using strings_test::integer;
using strings_test::NIL;
using strings_test::WRONGTYPE;

class Sets : public strings_test::Family {
 public:
  std::string run(const std::vector<std::string>& words) {
    std::vector<std::string_view> argv(words.begin(), words.end());
    std::string name(argv[0]);
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    command_context::CommandContext ctx = context(argv);
    auto reply = commands::sets::handle(ctx, name);
    return reply ? *reply : std::string("<not ours>");
  }
};

}  // namespace sets_test
