// commands::handler (dispatch): hands a checked command to the command families
// and builds the unknown-command reply.
//
// The pipeline calls dispatch_command_handlers once per command, with the gate
// and key locks held. The families are asked one after the other, by a short
// chain chosen by the first letter of the name, then by the full chain of all
// families with the dispatcher's own SLOWLOG, LATENCY, HOTKEYS and BACKUP fronts
// between them; the first answer is returned unchanged. The chains are fixed
// here; CLUSTER SYNCSLOTS also calls the dispatcher directly.
//
// Families that do not exist yet answer nothing, so their commands end with the
// unknown-command error. Tests may put a family of their own in a family's
// place (`testing::FamilyOverride`), which is how the pipeline is exercised
// before the real families land.
//
// Concurrency: keeps no state; the family table is changed only by tests,
// before and after their threads run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pipeline/command.h"

namespace velmor::pipeline {

// The command families the chains call, by module.
enum class Family : uint8_t {
  strings, bitmap, hyperloglog, generics, sets, lists, hash, zset, geo, streams, pubsub,
  server, memory, acl, cluster, migrate, json, ts, vector, vset, array, connection,
  count_,
};

// The reply of the first family or front that answers, or nothing.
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
}  // namespace testing

}  // namespace velmor::pipeline
