// FT.DEBUG: switches two fast paths of the queries off and on per index
// (POSTINGS, PAGE), asks for an HNSW graph's compaction (COMPACT), HELP. Not
// a write: nothing is propagated or saved.
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "commands/search/search.h"
#include "resp/write.h"
#include "search/catalogue/catalogue.h"
#include "search/catalogue/compaction_host.h"

namespace velmor::commands::search {

// Each subcommand checks its arguments, takes a copy of the index's definition from the catalogue
// and acts through it. POSTINGS and PAGE set their switch at once, under the write lock of the
// index's postings, while COMPACT only queues a request, so its OK does not mean that the graph
// has been compacted.
MaybeReply ft_debug(CommandContext& ctx) {
  using resp::write::resp_error;
  const Argv argv = ctx.argv;
  if (argv.size() < 2) return resp_error("ERR syntax: FT.DEBUG <subcommand> [args...]");
  // A subcommand that is not UTF-8 becomes empty and falls through to the unknown subcommand
  // error, as does HELP with further words.
  const std::string sub = base::is_valid_utf8(argv[1]) ? base::ascii_upper(argv[1]) : std::string();
  if (sub == "HELP" && argv.size() == 2)
    return resp::write::resp_array({resp::write::resp_bulk("COMPACT"), resp::write::resp_bulk("POSTINGS"),
                                    resp::write::resp_bulk("PAGE"), resp::write::resp_bulk("HELP")});
  if (sub == "POSTINGS" || sub == "PAGE") {
    const std::string syntax = "ERR syntax: FT.DEBUG " + sub + " <index> ON|OFF";
    if (argv.size() != 4) return resp_error(syntax);
    // The stored flags mean "off", so OFF sets them to true and ON clears them.
    const bool off = base::ascii_iequal(argv[3], "OFF");
    if (!off && !base::ascii_iequal(argv[3], "ON")) return resp_error(syntax);
    const std::string name = base::to_utf8_lossy(argv[2]);
    std::optional<::velmor::search::IndexDef> d = ctx.services.search->copy_of(name);
    if (!d) return resp_error("SEARCH_INDEX_NOT_FOUND Index not found: " + name);
    {
      ::velmor::search::postings::PostingsLock::WriteGuard w = d->postings->write();
      // Runs before the switch is changed, under the same write guard, so no other holder of the
      // lock comes between the two steps.
      d->postings->apply(w);
      (sub == "POSTINGS" ? w->postings_off : w->page_off) = off;
    }
    return resp::write::resp_simple("OK");
  }
  if (sub == "COMPACT") {
    if (argv.size() != 4) return resp_error("ERR syntax: FT.DEBUG COMPACT <index> <field>");
    if (!base::is_valid_utf8(argv[2])) return resp_error("ERR index name must be valid UTF-8");
    if (!base::is_valid_utf8(argv[3])) return resp_error("ERR field name must be valid UTF-8");
    const std::string name(argv[2]);
    std::optional<::velmor::search::IndexDef> d = ctx.services.search->copy_of(name);
    if (!d) return resp_error("SEARCH_INDEX_NOT_FOUND Index not found: " + name);
    auto it = d->vectors.find(argv[3]);
    if (it == d->vectors.end()) return resp_error("ERR no such vector field on index");
    // FLAT fields are in the same map but have no graph to compact, so the kind is checked before
    // anything is queued.
    if (it->second.kind != ::velmor::search::LiveIndex::Kind::Hnsw) return resp_error("ERR FT.DEBUG COMPACT only supported on HNSW fields");
    // The worker decides for itself; a full queue drops the request.
    (void)::velmor::search::compaction_queue().try_send({name, std::string(argv[3])});
    return resp::write::resp_simple("OK");
  }
  return resp_error("ERR unknown FT.DEBUG subcommand '" + sub + "'");
}

}  // namespace velmor::commands::search
