/*
 * Answers PING, ECHO and SELECT itself and passes DEBUG on to its own family, whose result it
 * returns unchanged. PING and ECHO only read the arguments, while SELECT changes the connection's
 * context.
 */
#include "replication/state.h"
#include "commands/connection/connection.h"

#include <cstdint>

#include "commands/debug/debug.h"
#include "base/names.h"
#include "base/text.h"
#include "resp/errors.h"
#include "resp/write.h"

namespace velmor::commands::connection {

namespace {

Reply ping(const CommandContext& ctx) {
  if (ctx.argv.size() > 2) return resp::write::resp_error(resp::errors::wrong_arity("ping"));
  if (ctx.argv.size() == 2) return resp::write::resp_bulk(ctx.argv[1]);
  return resp::write::resp_simple("PONG");
}

Reply echo(const CommandContext& ctx) {
  if (ctx.argv.size() != 2) return resp::write::resp_error(resp::errors::wrong_arity("echo"));
  return resp::write::resp_bulk(ctx.argv[1]);
}

Reply select(CommandContext& ctx) {
  if (ctx.argv.size() != 2) return resp::write::resp_error(resp::errors::wrong_arity("select"));
  const std::optional<uint64_t> index = base::read_unsigned(ctx.argv[1], UINT64_MAX);
  if (!index) return resp::write::resp_error("ERR invalid DB index");
  // The index must be below the number of databases: with 16 of them, 0 to 15 pass.
  if (*index >= ctx.services.store->size()) return resp::write::resp_error("ERR DB index is out of range");
  ctx.services.repl->note_database_selected(*index);
  ctx.db = *index;
  return resp::write::resp_simple("OK");
}

}  // namespace

MaybeReply handle(CommandContext& ctx, std::string_view name) {
  // Names are compared only within the case of their length, so a new command has to go under its
  // own length or it is never matched.
  switch (name.size()) {
    case 4:
      if (base::name_is(name, "PING")) return ping(ctx);
      if (base::name_is(name, "ECHO")) return echo(ctx);
      break;
    case 5:
      if (base::name_is(name, "DEBUG")) return commands::debug::handle(ctx);
      break;
    case 6:
      if (base::name_is(name, "SELECT")) return select(ctx);
      break;
  }
  return std::nullopt;
}

}  // namespace velmor::commands::connection
