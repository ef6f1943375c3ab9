// The command table's name index: every row is found by its exact name, no
// other name finds a row, and the derived flags.
#include "command_table/table.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using namespace velmor;

namespace {

using command_table::CommandRow;
namespace flag = command_table::flag;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// A name finds its own row or none, never a row of another name.
void expect_exact(std::string_view name) {
  if (const CommandRow* r = command_table::find(name)) {
    EXPECT_EQ(r->name, name);
  }
}

TEST(CommandTable, EveryRowIsFoundByItsNameAndNoLookalikeIs) {
  for (const CommandRow& r : command_table::ROWS) {
    const std::string name(r.name);
    EXPECT_EQ(command_table::find(name), &r) << name;
    EXPECT_EQ(command_table::find_any_case(lower(name)), &r) << name;
    EXPECT_EQ(command_table::find_command(name), r.has(flag::SUBCOMMAND) ? nullptr : &r) << name;
    // Same length and first (or last) bytes, one byte longer or shorter,
    // lower case: the probe must compare the whole name.
    std::string changed_last = name;
    changed_last.back() = changed_last.back() == 'Z' ? 'Y' : 'Z';
    std::string changed_first = name;
    changed_first.front() = changed_first.front() == 'Z' ? 'Y' : 'Z';
    std::string changed_middle = name;
    changed_middle[name.size() / 2] ^= 0x20;
    for (const std::string& n : {changed_last, changed_first, changed_middle, name + "X", name + '\0',
                                 name.substr(0, name.size() - 1), lower(name)})
      expect_exact(n);
  }
  EXPECT_EQ(command_table::find(""), nullptr);
  EXPECT_EQ(command_table::find(std::string(command_table::LONGEST_NAME + 1, 'A')), nullptr);
  EXPECT_EQ(command_table::find_any_case(""), nullptr);
  EXPECT_EQ(command_table::find_any_case("G\xC3\x89T"), nullptr);
}

TEST(CommandTable, ContainersAndSubcommandsAreDerived) {
  struct Case {
    std::string_view name;
    bool container;
    bool subcommand;
  };
  for (const Case& c : std::vector<Case>{{"CLIENT", true, false},
                                         {"CLIENT|KILL", false, true},
                                         {"XINFO", true, false},
                                         {"XINFO|STREAM", false, true},
                                         {"GET", false, false},
                                         {"FT.SEARCH", false, false}}) {
    const CommandRow* r = command_table::find(c.name);
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(r->has(flag::CONTAINER), c.container) << c.name;
    EXPECT_EQ(r->has(flag::SUBCOMMAND), c.subcommand) << c.name;
  }
  // A subcommand belongs to its container's family.
  EXPECT_EQ(command_table::find("CLIENT|KILL")->family, command_table::find("CLIENT")->family);
}

}  // namespace
