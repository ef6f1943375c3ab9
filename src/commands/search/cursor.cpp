// FT.CURSOR READ index id [COUNT n], DEL index id, GC [index]: the
// aggregation cursors of search::aggregate::CursorTable.
//
// The index argument is resolved (an alias names its index) under the
// catalogue's read lock, which is released before the cursor table is
// locked: the two are never held together. An index that no longer resolves
// takes its cursors with it.
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "commands/search/search.h"
#include "resp/write.h"
#include "search/aggregate/cursors.h"
#include "search/aggregate/pipeline.h"
#include "search/catalogue/catalogue.h"

namespace velmor::commands::search {

namespace {

namespace rw = resp::write;
namespace agg = ::velmor::search::aggregate;

constexpr std::string_view CURSOR_ARITY = "ERR wrong number of arguments for 'FT.CURSOR' command";

// The index a name designates in the client's database, if any.
std::optional<std::string> cursor_index(const CommandContext& ctx, std::string_view name) {
  return ctx.services.search->read([&](const ::velmor::search::IndexMap& m) -> std::optional<std::string> {
    const ::velmor::search::IndexDef* d = ::velmor::search::index_in_db(m, name, ctx.db);
    if (d == nullptr) return std::nullopt;
    return d->name;
  });
}

agg::ReadCount read_count_arg(Argv argv) {
  agg::ReadCount rc;
  if (argv.size() < 5) return rc;
  if (!base::is_word(argv[4], "COUNT")) {
    rc.error = "Unknown argument `" + base::to_utf8_lossy(argv[4]) + "`";
    return rc;
  }
  const std::optional<uint64_t> n =
      argv.size() >= 6 && base::is_valid_utf8(argv[5]) ? agg::read_count(argv[5]) : std::nullopt;
  if (!n || *n == 0) {
    rc.error = "Bad arguments for COUNT: Expected a positive integer";
    return rc;
  }
  rc.count = n;
  return rc;
}

}  // namespace

MaybeReply ft_cursor(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() < 2) return rw::resp_error(CURSOR_ARITY);
  const bool read = base::is_word(argv[1], "READ");
  const bool del = base::is_word(argv[1], "DEL");
  const bool gc = base::is_word(argv[1], "GC");
  if (!read && !del && !gc) return rw::resp_error("Unknown subcommand");
  agg::CursorTable& table = agg::CursorTable::process();
  std::optional<std::string> index;
  if (argv.size() >= 3) {
    index = cursor_index(ctx, argv[2]);
    if (!index) {
      const std::string name = base::is_valid_utf8(argv[2]) ? std::string(argv[2]) : std::string();
      table.forget_index(name);
      return rw::resp_error("SEARCH_INDEX_NOT_FOUND Index not found: " + name);
    }
  }
  if (gc) return rw::resp_integer(static_cast<int64_t>(table.collect()));
  if (argv.size() < 4) return rw::resp_error(CURSOR_ARITY);
  const std::optional<uint64_t> id = base::is_valid_utf8(argv[3]) ? agg::read_count(argv[3]) : std::nullopt;
  if (!id) return rw::resp_error(CURSOR_ARITY);
  if (del) return table.del(*index, *id);
  return table.read(ctx.protocol, *index, *id, read_count_arg(argv));
}

}  // namespace velmor::commands::search
