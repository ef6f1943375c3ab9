// pipeline::dispatch: hands a checked command to the family its row names
// (command_table/table.h) and builds the unknown-command reply.
//
// The pipeline calls dispatch once per command, with the gate and key locks
// held, on the row it found for the name; the family's answer is returned
// unchanged. A command without a row, or whose family has no handler yet,
// gets nothing, so it ends with the unknown-command error. CLUSTER SYNCSLOTS
// also calls the dispatcher directly.
//
// The handlers live above the pipeline: FAMILY_HANDLERS is declared here and
// defined, filled with every landed family's `handle`, by commands/registry/families.cpp
// (the one file that includes the family headers). It is constant-initialised,
// so it is complete before any code runs. Tests may put a family of their own
// in a family's place (`testing::FamilyOverride`), which is how the pipeline is
// exercised before the real families land, and route a test-only name to a
// family (`testing::ExtraName`).
//
// Concurrency: the handler table is changed only by tests, before and after
// their threads run.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "command_table/table.h"
#include "pipeline/command.h"

namespace velmor::pipeline {

using Family = command_table::Family;

// The entry point of each family, indexed by Family; null while the family has
// not landed. Defined by commands/registry/families.cpp.
extern constinit std::array<Handle, command_table::FAMILY_COUNT> FAMILY_HANDLERS;

namespace detail {
// A name routed by testing::ExtraName; none outside tests.
struct ExtraRoute {
  std::string_view name;
  Family family;
};
extern const ExtraRoute* EXTRA_ROUTE;
MaybeReply dispatch_unlisted(CommandContext& ctx, std::string_view name);
}  // namespace detail

// The reply of the family of `row` (the command's find_command row), or
// nothing when there is no row or the family has no handler.
inline MaybeReply dispatch(CommandContext& ctx, const command_table::CommandRow* row, std::string_view name) {
  if (row == nullptr) return detail::dispatch_unlisted(ctx, name);
  const Handle handle = FAMILY_HANDLERS[static_cast<std::size_t>(row->family)];
  if (handle == nullptr) return std::nullopt;
  return handle(ctx, name);
}

// The same by the upper-cased name.
MaybeReply dispatch_command_handlers(CommandContext& ctx, std::string_view name);

// "ERR unknown command '<name>', with args beginning with: <args>" with the
// name and at most 128 characters of arguments quoted (see the .cpp), as a
// counted error reply. Accepts any bytes.
std::string unknown_command(Argv argv);

namespace testing {
// Puts `handle` in place of `family` for its lifetime (tests only; set it
// before the threads that run commands start).
class FamilyOverride {
 public:
  FamilyOverride(Family family, Handle handle);
  ~FamilyOverride();
  FamilyOverride(const FamilyOverride&) = delete;
  FamilyOverride& operator=(const FamilyOverride&) = delete;

 private:
  Family family_;
  Handle previous_;
};

// Hands the command `upper_name`, which has no row, to `family` for its
// lifetime (tests only, one at a time; set it before the threads that run
// commands start). The command keeps every trait of a name without a row: no
// count check, no keys, no flags.
class ExtraName {
 public:
  ExtraName(std::string_view upper_name, Family family);
  ~ExtraName();
  ExtraName(const ExtraName&) = delete;
  ExtraName& operator=(const ExtraName&) = delete;

 private:
  detail::ExtraRoute route_;
};
}  // namespace testing

}  // namespace velmor::pipeline
