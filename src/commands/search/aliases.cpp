// FT.ALIASADD, FT.ALIASUPDATE, FT.ALIASDEL, FT.ALIASLIST and FT._LIST.
#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/text.h"
#include "commands/search/search.h"
#include "resp/write.h"
#include "search/catalogue/catalogue.h"

namespace velmor::commands::search {

namespace {

using ::velmor::search::IndexMap;
using resp::write::resp_error;

std::string not_found(std::string_view name) { return "SEARCH_INDEX_NOT_FOUND Index not found: " + std::string(name); }

// (alias, index) of FT.ALIASADD and FT.ALIASUPDATE, or the error reply.
std::variant<std::pair<std::string_view, std::string_view>, Reply> alias_args(Argv argv, std::string_view command) {
  if (argv.size() != 3) return resp_error("ERR wrong number of arguments for '" + std::string(command) + "' command");
  if (!base::is_valid_utf8(argv[1])) return resp_error("ERR alias must be valid UTF-8");
  if (!base::is_valid_utf8(argv[2])) return resp_error("ERR index name must be valid UTF-8");
  return std::pair{argv[1], argv[2]};
}

// Whether `alias` is an alias of the index `index` stands for.
bool points_at(const IndexMap& m, std::string_view alias, std::string_view index) {
  auto it = m.find(alias);
  if (it == m.end() || ::velmor::search::is_index_entry(alias, it->second)) return false;
  const std::optional<std::string> target = ::velmor::search::resolve_index_name(m, index);
  return target && it->second.name == *target;
}

Reply set_alias(CommandContext& ctx, std::string_view command, bool update) {
  auto args = alias_args(ctx.argv, command);
  if (auto* r = std::get_if<Reply>(&args)) return std::move(*r);
  const auto [alias, index] = std::get<0>(args);
  if (ctx.schema_probe) {
    const bool so = ctx.services.search->read([&](const IndexMap& m) { return points_at(m, alias, index); });
    ctx.schema_outcome = so ? SchemaOutcome::in_place : SchemaOutcome::done;
    return resp::write::resp_simple("OK");
  }
  ::velmor::search::IndexesWriteGuard g = ctx.services.search->write();
  IndexMap& m = g.map();
  // An alias already naming that index is in place; one naming another is
  // no change here or elsewhere, for FT.ALIASADD.
  const bool so = points_at(m, alias, index);
  ctx.schema_outcome = SchemaOutcome::failed;
  if (auto it = m.find(alias); it != m.end()) {
    if (!update) {
      if (so) ctx.schema_outcome = SchemaOutcome::in_place;
      return resp_error("ERR Alias already exists");
    }
    if (::velmor::search::is_index_entry(alias, it->second)) return resp_error("ERR Alias already exists as an index name");
  }
  const std::optional<std::string> target = ::velmor::search::resolve_index_name(m, index);
  if (!target) return resp_error(not_found(index));
  const ::velmor::search::IndexDef stub = ::velmor::search::alias_stub(m.find(*target)->second);
  m.insert_or_assign(std::string(alias), stub.clone());
  record_change(ctx);
  ctx.schema_outcome = so ? SchemaOutcome::in_place : SchemaOutcome::done;
  return resp::write::resp_simple("OK");
}

}  // namespace

MaybeReply ft_aliasadd(CommandContext& ctx) { return set_alias(ctx, "FT.ALIASADD", false); }
MaybeReply ft_aliasupdate(CommandContext& ctx) { return set_alias(ctx, "FT.ALIASUPDATE", true); }

MaybeReply ft_aliasdel(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() != 2) return resp_error("ERR wrong number of arguments for 'FT.ALIASDEL' command");
  if (!base::is_valid_utf8(argv[1])) return resp_error("ERR alias must be valid UTF-8");
  // No alias of the name (none at all, or an index's name) is in place.
  const auto gone = [&](const IndexMap& m) {
    auto it = m.find(argv[1]);
    return it == m.end() || ::velmor::search::is_index_entry(argv[1], it->second);
  };
  if (ctx.schema_probe) {
    ctx.schema_outcome = ctx.services.search->read(gone) ? SchemaOutcome::in_place : SchemaOutcome::done;
    return resp::write::resp_simple("OK");
  }
  std::optional<::velmor::search::IndexDef> dropped;
  {
    ::velmor::search::IndexesWriteGuard g = ctx.services.search->write();
    IndexMap& m = g.map();
    if (gone(m)) {
      ctx.schema_outcome = SchemaOutcome::in_place;
      return resp_error("ERR Alias does not exist");
    }
    auto it = m.find(argv[1]);
    dropped = std::move(it->second);
    m.erase(it);
    record_change(ctx);
  }
  ctx.schema_outcome = SchemaOutcome::done;
  return resp::write::resp_simple("OK");
}

MaybeReply ft_aliaslist(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() != 2) return resp_error("ERR wrong number of arguments for 'FT.ALIASLIST' command");
  if (!base::is_valid_utf8(argv[1])) return resp_error("ERR index name must be valid UTF-8");
  const std::string_view name = argv[1];
  std::optional<std::vector<std::string>> aliases = ctx.services.search->read(
      [&](const IndexMap& m) -> std::optional<std::vector<std::string>> {
        auto it = m.find(name);
        if (it == m.end() || !::velmor::search::is_index_entry(name, it->second) || it->second.db != ctx.db)
          return std::nullopt;
        std::vector<std::string> out;
        for (const auto& [k, d] : m)
          if (d.name == name && k != name) out.push_back(k);
        return out;
      });
  if (!aliases) return resp_error(not_found(name));
  std::sort(aliases->begin(), aliases->end());
  std::vector<resp::write::Frame> items;
  items.reserve(aliases->size());
  for (const std::string& a : *aliases) items.push_back(resp::write::resp_bulk(a));
  return resp::write::resp_set_for(ctx.protocol, std::move(items));
}

MaybeReply ft_list(CommandContext& ctx) {
  std::vector<resp::write::Frame> items = ctx.services.search->read([&](const IndexMap& m) {
    std::vector<resp::write::Frame> out;
    for (const auto& [k, d] : m)
      if (::velmor::search::is_index_entry(k, d) && d.db == ctx.db) out.push_back(resp::write::resp_bulk(k));
    return out;
  });
  return resp::write::resp_array(std::move(items));
}

}  // namespace velmor::commands::search
