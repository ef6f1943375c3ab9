// FT.SYNUPDATE and FT.SYNDUMP: an index's synonym groups.
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "commands/search/search.h"
#include "resp/write.h"
#include "search/catalogue/catalogue.h"
#include "search/text/tokenize.h"

namespace velmor::commands::search {

namespace {

namespace rw = resp::write;
namespace s = ::velmor::search;

}  // namespace

// Arguments are checked before any lock is taken, so a malformed command never touches the index
// map. A probe call then stops after a read, while a real one looks the index up again under the
// write guard.
MaybeReply ft_synupdate(CommandContext& ctx) {
  const Argv& argv = ctx.argv;
  if (argv.size() < 4) return rw::resp_error("ERR syntax: FT.SYNUPDATE index group_id term [term ...]");
  if (!base::is_valid_utf8(argv[1])) return rw::resp_error("ERR index name must be valid UTF-8");
  if (!base::is_valid_utf8(argv[2])) return rw::resp_error("ERR group ID must be valid UTF-8");
  // SKIPINITIALSCAN is accepted anywhere among the terms and means nothing
  // here: groups act when a query is read, never on stored documents.
  std::vector<std::string> terms;
  for (std::size_t i = 3; i < argv.size(); ++i) {
    if (!base::is_valid_utf8(argv[i]) || base::ascii_iequal(argv[i], "SKIPINITIALSCAN")) continue;
    // Terms are stored lower-cased, so "Car" and "CAR" count as one term; the group id keeps its
    // spelling. Words that are not UTF-8 are dropped without an error, and the command fails only
    // if no term is left.
    terms.push_back(s::text::lower(argv[i]));
  }
  if (terms.empty()) return rw::resp_error("ERR at least one term is required");

  // Every term already in the group.
  const auto grouped = [&](const s::IndexDef& d) {
    auto group = d.synonyms.find(std::string(argv[2]));
    if (group == d.synonyms.end()) return false;
    for (const std::string& t : terms)
      if (std::find(group->second.begin(), group->second.end(), t) == group->second.end()) return false;
    return true;
  };
  // The probe changes nothing: it reports in_place only when the index exists in this database and
  // the group already holds every term. The reply is OK either way, even for a missing index; the
  // answer lies in schema_outcome.
  if (ctx.schema_probe) {
    const bool so = ctx.services.search->read([&](const s::IndexMap& m) {
      auto it = m.find(argv[1]);
      return it != m.end() && s::is_index_entry(it->first, it->second) && it->second.db == ctx.db &&
             grouped(it->second);
    });
    ctx.schema_outcome = so ? SchemaOutcome::in_place : SchemaOutcome::done;
    return rw::resp_simple("OK");
  }
  // Held until return, so the lookup, the additions and record_change all happen under one write
  // guard.
  s::IndexesWriteGuard g = ctx.services.search->write();
  auto it = g.map().find(argv[1]);
  if (it == g.map().end() || !s::is_index_entry(it->first, it->second) || it->second.db != ctx.db) {
    ctx.schema_outcome = SchemaOutcome::failed;
    return rw::resp_error("SEARCH_INDEX_NOT_FOUND Index not found: " + std::string(argv[1]));
  }
  // An unknown id creates an empty group here; a known one is extended, never replaced.
  std::vector<std::string>& group = it->second.synonyms[std::string(argv[2])];
  // The search also sees terms added a moment ago, so repeats within one command collapse: group
  // [car] given "Auto auto CAR" becomes [car, auto].
  for (std::string& t : terms)
    if (std::find(group.begin(), group.end(), t) == group.end()) group.push_back(std::move(t));
  record_change(ctx);
  ctx.schema_outcome = SchemaOutcome::done;
  return rw::resp_simple("OK");
}

MaybeReply ft_syndump(CommandContext& ctx) {
  const Argv& argv = ctx.argv;
  if (argv.size() != 2) return rw::resp_error("ERR syntax: FT.SYNDUMP index");
  if (!base::is_valid_utf8(argv[1])) return rw::resp_error("ERR index name must be valid UTF-8");
  // The groups are copied out under the read lock, so turning them round and building the reply
  // run without it. An index of another database counts as not found.
  std::optional<s::StringMap> groups = ctx.services.search->read([&](const s::IndexMap& map) -> std::optional<s::StringMap> {
    auto it = map.find(argv[1]);
    if (it == map.end() || !s::is_index_entry(it->first, it->second) || it->second.db != ctx.db) return std::nullopt;
    return it->second.synonyms;
  });
  if (!groups) return rw::resp_error("SEARCH_INDEX_NOT_FOUND Index not found: " + std::string(argv[1]));
  // term → ids of the groups holding it (a group holds a term once).
  std::map<std::string_view, std::vector<std::string_view>> by_term;
  // The map holds views into `groups`, which must stay alive and unchanged until the reply is
  // built. Groups g1 [car, auto] and g2 [car] become auto: [g1], car: [g1, g2].
  for (const auto& [id, terms] : *groups)
    for (const std::string& t : terms) by_term[t].push_back(id);
  std::vector<rw::Frame> out;
  // Two frames per term, the term and then the array of its ids, in one flat array.
  out.reserve(by_term.size() * 2);
  for (auto& [term, ids] : by_term) {
    std::sort(ids.begin(), ids.end());
    out.push_back(rw::resp_bulk(term));
    std::vector<rw::Frame> id_frames;
    id_frames.reserve(ids.size());
    for (std::string_view id : ids) id_frames.push_back(rw::resp_bulk(id));
    out.push_back(rw::resp_array(std::move(id_frames)));
  }
  return rw::resp_array(std::move(out));
}

}  // namespace velmor::commands::search
