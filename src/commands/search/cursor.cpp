// FT.CURSOR READ index id [COUNT n], DEL index id, GC [index]: the
// aggregation cursors of search::aggregate::CursorTable.
//
// The index argument is the one the FT entry resolved (an alias names its
// index); the cursor table is locked only after the catalogue's lock is
// released: the two are never held together. An index that no longer
// resolves takes its cursors with it, and a cursor opened on an earlier
// index of the same name, or by another login, is not found.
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

MaybeReply ft_cursor(CommandContext& ctx, const NamedIndex& index) {
  const Argv argv = ctx.argv;
  if (argv.size() < 2) return rw::resp_error(CURSOR_ARITY);
  const bool read = base::is_word(argv[1], "READ");
  const bool del = base::is_word(argv[1], "DEL");
  const bool gc = base::is_word(argv[1], "GC");
  if (!read && !del && !gc) return rw::resp_error("Unknown subcommand");
  agg::CursorTable& table = agg::CursorTable::process();
  if (argv.size() >= 3 && index.def == nullptr) {
    table.forget_index(index.name);
    return rw::resp_error("SEARCH_INDEX_NOT_FOUND Index not found: " + std::string(index.name));
  }
  if (gc) return rw::resp_integer(static_cast<int64_t>(table.collect()));
  if (argv.size() < 4) return rw::resp_error(CURSOR_ARITY);
  const std::optional<uint64_t> id = base::is_valid_utf8(argv[3]) ? agg::read_count(argv[3]) : std::nullopt;
  if (!id) return rw::resp_error(CURSOR_ARITY);
  const agg::CursorIndex of{index.def->name, index.def->order};
  const agg::CursorOwner owner{ctx.user, ctx.user_incarnation};
  if (del) return table.del(of, owner, *id);
  return table.read(ctx.protocol, of, owner, *id, read_count_arg(argv));
}

}  // namespace velmor::commands::search
