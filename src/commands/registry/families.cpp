// The handler of every command family that has landed, for the dispatcher
// (pipeline/dispatch.h). This is the one file that knows the families'
// headers: a new family adds its line here; a family without a line has no
// handler, and its commands answer the unknown-command error.
#include <array>

#include "commands/acl/acl.h"
#include "commands/arrays/arrays.h"
#include "commands/backup/backup.h"
#include "commands/bitmap/bitmap.h"
#include "commands/cluster/cluster.h"
#include "commands/cluster/migrate.h"
#include "commands/connection/connection.h"
#include "commands/geo/geo.h"
#include "commands/generics/generics.h"
#include "commands/hash/hash.h"
#include "commands/hotkeys/hotkeys.h"
#include "commands/hyperloglog/hyperloglog.h"
#include "commands/json/json.h"
#include "commands/latency/latency.h"
#include "commands/lists/lists.h"
#include "commands/memory/memory.h"
#include "commands/pubsub/pubsub.h"
#include "commands/search/search.h"
#include "commands/server/server.h"
#include "commands/sets/sets.h"
#include "commands/streams/streams.h"
#include "commands/slowlog/slowlog.h"
#include "commands/strings/strings.h"
#include "commands/ts/ts.h"
#include "commands/vset/vset.h"
#include "commands/zset/zset.h"
#include "pipeline/dispatch.h"

namespace velmor::pipeline {

namespace {

using command_table::Family;
using command_table::FAMILY_COUNT;

struct Landed {
  Family family;
  Handle handle;
};

constexpr Landed LANDED[] = {
    {Family::strings, &commands::strings::handle},
    {Family::bitmap, &commands::bitmap::handle},
    {Family::hyperloglog, &commands::hyperloglog::handle},
    {Family::generics, &commands::generics::handle},
    {Family::lists, &commands::lists::handle},
    {Family::sets, &commands::sets::handle},
    {Family::hash, &commands::hash::handle},
    {Family::server, &commands::server::handle},
    {Family::connection, &commands::connection::handle},
    {Family::zset, &commands::zset::handle},
    {Family::geo, &commands::geo::handle},
    {Family::streams, &commands::streams::handle},
    {Family::json, &commands::json::handle},
    {Family::ts, &commands::ts::handle},
    {Family::slowlog, &commands::slowlog::handle},
    {Family::latency, &commands::latency::handle},
    {Family::hotkeys, &commands::hotkeys::handle},
    {Family::memory, &commands::memory::handle},
    {Family::acl, &commands::acl::handle},
    {Family::array, &commands::arrays::handle},
    {Family::pubsub, &commands::pubsub::handle},
    {Family::vset, &commands::vset::handle},
    {Family::backup, &commands::backup::handle},
    {Family::cluster, &commands::cluster::handle},
    {Family::vector, &commands::search::handle},
    {Family::migrate, &commands::cluster::handle_migrate},
};

constexpr std::array<Handle, FAMILY_COUNT> handlers() {
  std::array<Handle, FAMILY_COUNT> table{};
  for (const Landed& l : LANDED) {
    Handle& slot = table[static_cast<std::size_t>(l.family)];
    // A family listed twice does not compile.
    if (slot != nullptr) throw "a family has one handler";
    slot = l.handle;
  }
  return table;
}

}  // namespace

constinit std::array<Handle, FAMILY_COUNT> FAMILY_HANDLERS = handlers();

}  // namespace velmor::pipeline
