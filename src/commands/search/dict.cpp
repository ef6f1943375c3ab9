// FT.DICTADD, FT.DICTDEL, FT.DICTDUMP: the store's custom dictionaries.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "commands/search/search.h"
#include "resp/write.h"
#include "search/catalogue.h"
#include "search/catalogue/catalogue.h"
#include "search/dicts/dictionaries.h"
#include "search/text/tokenize.h"

namespace velmor::commands::search {

namespace {

namespace rw = resp::write;

::velmor::search::dicts::Table& table_of(const CommandContext& ctx) {
  return ::velmor::search::catalogue_of(ctx.services.store)->dictionaries();
}

// The term words as dictionaries keep them: lower-cased with the full
// Unicode mapping, nothing else changed; a word that is not UTF-8 is left
// out without an error.
std::vector<std::string> terms_from(const Argv& argv) {
  std::vector<std::string> out;
  out.reserve(argv.size() - 2);
  for (std::size_t i = 2; i < argv.size(); ++i)
    if (base::is_valid_utf8(argv[i])) out.push_back(::velmor::search::text::lower(argv[i]));
  return out;
}

constexpr std::string_view BAD_NAME = "ERR dict name must be valid UTF-8";

// Whether every term is in the dictionary (`in`), or none is (a missing
// dictionary holds none).
bool holds(const CommandContext& ctx, bool in) {
  const std::optional<std::vector<std::string>> have = table_of(ctx).terms(ctx.argv[1]);
  if (!have) return !in;
  for (const std::string& t : terms_from(ctx.argv))
    if (std::binary_search(have->begin(), have->end(), t) != in) return false;
  return true;
}

// The pipeline's look after a spread: whether what the command made is
// still so here, changing nothing.
Reply probed(CommandContext& ctx, bool in) {
  ctx.schema_outcome = holds(ctx, in) ? SchemaOutcome::in_place : SchemaOutcome::done;
  return rw::resp_integer(0);
}

// `change` (the number of terms it added or removed) and its record, under
// the catalogue's write guard: schema records, dictionaries' included, go
// out in the order of their changes (record_change). The table's own lock
// is taken inside it.
template <class Change>
Reply changed(CommandContext& ctx, Change&& change) {
  const ::velmor::search::IndexesWriteGuard g = ctx.services.search->write();
  const uint64_t n = change(table_of(ctx));
  record_change(ctx);
  ctx.schema_outcome = SchemaOutcome::done;
  return rw::resp_integer(static_cast<int64_t>(n));
}

}  // namespace

MaybeReply ft_dictadd(CommandContext& ctx) {
  if (ctx.argv.size() < 3) return rw::resp_error("ERR syntax: FT.DICTADD dict term [term ...]");
  if (!base::is_valid_utf8(ctx.argv[1])) return rw::resp_error(BAD_NAME);
  if (ctx.schema_probe) return probed(ctx, true);
  return changed(ctx, [&](::velmor::search::dicts::Table& t) { return t.add(ctx.argv[1], terms_from(ctx.argv)); });
}

MaybeReply ft_dictdel(CommandContext& ctx) {
  if (ctx.argv.size() < 3) return rw::resp_error("ERR syntax: FT.DICTDEL dict term [term ...]");
  if (!base::is_valid_utf8(ctx.argv[1])) return rw::resp_error(BAD_NAME);
  if (ctx.schema_probe) return probed(ctx, false);
  return changed(ctx, [&](::velmor::search::dicts::Table& t) { return t.remove(ctx.argv[1], terms_from(ctx.argv)); });
}

MaybeReply ft_dictdump(CommandContext& ctx) {
  if (ctx.argv.size() != 2) return rw::resp_error("ERR syntax: FT.DICTDUMP dict");
  if (!base::is_valid_utf8(ctx.argv[1])) return rw::resp_error(BAD_NAME);
  std::vector<rw::Frame> out;
  if (auto terms = table_of(ctx).terms(ctx.argv[1])) {
    out.reserve(terms->size());
    for (const std::string& t : *terms) out.push_back(rw::resp_bulk(t));
  }
  return rw::resp_array(std::move(out));
}

}  // namespace velmor::commands::search
