// The FT entry: the database checks, alias resolution and the switch to the
// handlers.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "acl/check.h"
#include "acl/users.h"
#include "base/text.h"
#include "command_table/table.h"
#include "commands/search/aggregate.h"
#include "commands/search/explain.h"
#include "commands/search/profile.h"
#include "commands/search/search.h"
#include "pipeline/handler.h"
#include "resp/write.h"
#include "search/catalogue/catalogue.h"

namespace velmor::commands::search {

namespace {

using ::velmor::search::IndexDef;
using ::velmor::search::IndexMap;

enum class Mode : uint8_t { Index, AliasExists, AliasFree };
struct NameCheck {
  std::size_t position;
  Mode mode;
};

std::string mode_error(Mode m, std::string_view arg) {
  switch (m) {
    case Mode::AliasExists: return "ERR Alias does not exist";
    case Mode::AliasFree: return "ERR Alias already exists";
    default: return "SEARCH_INDEX_NOT_FOUND Index not found: " + std::string(arg);
  }
}

std::vector<NameCheck> checks_for(std::string_view name, Argv argv) {
  if (name == "FT.DEBUG") {
    if (argv.size() >= 2) {
      const std::string sub = base::ascii_lower(argv[1]);
      if (sub == "page" || sub == "postings" || sub == "compact") return {{2, Mode::Index}};
    }
    return {};
  }
  if (name == "FT.CURSOR" || name == "FT.ALIASADD") return {{2, Mode::Index}};
  if (name == "FT.ALIASDEL") return {{1, Mode::AliasExists}};
  if (name == "FT.ALIASUPDATE") return {{1, Mode::AliasFree}, {2, Mode::Index}};
  if (takes_index_name(name)) return {{1, Mode::Index}};
  return {};
}

MaybeReply dispatch(CommandContext& ctx, std::string_view name) {
  switch (name.size()) {
    case 7:
      if (name == "FT.INFO") return ft_info(ctx);
      break;
    case 8:
      if (name == "FT._LIST") return ft_list(ctx);
      if (name == "FT.ALTER") return ft_alter(ctx);
      if (name == "FT.DEBUG") return ft_debug(ctx);
      break;
    case 9:
      if (name == "FT.CREATE") return ft_create(ctx);
      if (name == "FT.CONFIG") return ft_config(ctx);
      if (name == "FT.SEARCH") return ft_search(ctx);
      if (name == "FT.HYBRID") return ft_hybrid(ctx);
      if (name == "FT.CURSOR") return ft_cursor(ctx);
      break;
    case 10:
      if (name == "FT.DICTADD") return ft_dictadd(ctx);
      if (name == "FT.DICTDEL") return ft_dictdel(ctx);
      if (name == "FT.TAGVALS") return ft_tagvals(ctx);
      if (name == "FT.SYNDUMP") return ft_syndump(ctx);
      if (name == "FT.EXPLAIN") return ft_explain(ctx, false);
      if (name == "FT.PROFILE") return ft_profile(ctx);
      break;
    case 11:
      if (name == "FT.ALIASADD") return ft_aliasadd(ctx);
      if (name == "FT.ALIASDEL") return ft_aliasdel(ctx);
      if (name == "FT.DICTDUMP") return ft_dictdump(ctx);
      break;
    case 12:
      if (name == "FT.DROPINDEX") return ft_dropindex(ctx);
      if (name == "FT.AGGREGATE") return ft_aggregate(ctx);
      if (name == "FT.ALIASLIST") return ft_aliaslist(ctx);
      if (name == "FT.SYNUPDATE") return ft_synupdate(ctx);
      break;
    case 13:
      if (name == "FT.SPELLCHECK") return ft_spellcheck(ctx);
      if (name == "FT.EXPLAINCLI") return ft_explain(ctx, true);
      break;
    case 14:
      if (name == "FT.ALIASUPDATE") return ft_aliasupdate(ctx);
      break;
    default: break;
  }
  return std::nullopt;
}

// The index whose documents the command returns or deletes (its row says
// where the name is), and whether it deletes them; nothing for a command
// that reaches no documents.
struct DocsReached {
  std::string_view index;
  bool write = false;
};
std::optional<DocsReached> docs_reached(const command_table::CommandRow* row, Argv argv) {
  using command_table::IndexDocs;
  switch (row != nullptr ? row->facts.index_docs : IndexDocs::none) {
    case IndexDocs::none: return std::nullopt;
    case IndexDocs::read:
      if (argv.size() >= 2) return DocsReached{argv[1], false};
      return std::nullopt;
    case IndexDocs::cursor_read:
      if (argv.size() >= 3 && base::is_word(argv[1], "READ")) return DocsReached{argv[2], false};
      return std::nullopt;
    case IndexDocs::drop_dd:
      if (argv.size() == 3 && base::is_word(argv[2], "DD")) return DocsReached{argv[1], true};
      return std::nullopt;
  }
  return std::nullopt;
}

// A search returns what it reads from every document its index covers, and
// FT.DROPINDEX DD deletes them all, whatever the keys' names: the user must
// be allowed the keys of every prefix of the index (every key for an index
// without prefixes), as it would need to be to read or delete them one by
// one. Judged once, here, before the command runs or reaches other masters.
// The refusal, logged; nothing when the command may run.
std::optional<Reply> unreachable_docs(const CommandContext& ctx, std::string_view name) {
  // Internal sources, and connections not logged in (which run nothing
  // that gets here), are not checked.
  if (ctx.user.empty() || ctx.replicated) return std::nullopt;
  // While no connected client is restricted, this one's user holds every
  // command and every key.
  if (acl::RESTRICTED_KEY_CLIENTS.load(std::memory_order_relaxed) == 0 &&
      acl::RESTRICTED_CMD_CLIENTS.load(std::memory_order_relaxed) == 0)
    return std::nullopt;
  const command_table::CommandRow* row = command_table::find_command(name);
  const std::optional<DocsReached> docs = docs_reached(row, ctx.argv);
  if (!docs || !base::is_valid_utf8(docs->index)) return std::nullopt;
  std::optional<std::vector<std::string>> prefixes =
      ctx.services.search->read([&](const IndexMap& m) -> std::optional<std::vector<std::string>> {
        const IndexDef* d = ::velmor::search::index_in_db(m, docs->index, ctx.db);
        if (d == nullptr) return std::nullopt;
        return d->prefixes;
      });
  // No such index here: the handler says so, having read nothing.
  if (!prefixes) return std::nullopt;
  if (prefixes->empty()) prefixes->emplace_back();
  if (acl::may_reach_prefixes(*ctx.services.users, ctx.user, ctx.user_incarnation, row, name, ctx.argv, *prefixes,
                              docs->write))
    return std::nullopt;
  const acl::Denied denied{acl::Denied::Kind::index, std::string(docs->index)};
  return resp::write::resp_error(pipeline::logged_denial(ctx, denied));
}

}  // namespace

bool takes_index_name(std::string_view n) noexcept {
  static constexpr std::array<std::string_view, 14> NAMES = {
      "FT.INFO",    "FT.ALTER",   "FT.SEARCH",   "FT.HYBRID",    "FT.EXPLAIN",   "FT.EXPLAINCLI", "FT.PROFILE",
      "FT.TAGVALS", "FT.SYNDUMP", "FT.SYNUPDATE", "FT.DROPINDEX", "FT.AGGREGATE", "FT.ALIASLIST",  "FT.SPELLCHECK"};
  for (std::string_view x : NAMES)
    if (x == n) return true;
  return false;
}

std::optional<std::vector<std::string>> definition_for_peers(const CommandContext& ctx, std::string_view name) {
  return ctx.services.search->read([&](const IndexMap& m) -> std::optional<std::vector<std::string>> {
    const IndexDef* d = ::velmor::search::index_in_db(m, name, ctx.db);
    if (d == nullptr) return std::nullopt;
    return d->create_args();
  });
}

MaybeReply handle(CommandContext& ctx, std::string_view name) {
  if (name.size() < 3 || name.substr(0, 3) != "FT.") return std::nullopt;
  ::velmor::search::Indexes& catalogue = *ctx.services.search;
  const Argv argv = ctx.argv;
  for (const NameCheck& c : checks_for(name, argv)) {
    if (c.position >= argv.size() || !base::is_valid_utf8(argv[c.position])) continue;
    const bool foreign = catalogue.read([&](const IndexMap& m) {
      auto it = m.find(argv[c.position]);
      return it != m.end() && it->second.db != ctx.db;
    });
    if (foreign) return resp::write::resp_error(mode_error(c.mode, argv[c.position]));
  }
  if (std::optional<Reply> refused = unreachable_docs(ctx, name)) return refused;
  std::optional<std::string> target;
  if (takes_index_name(name) && argv.size() >= 2 && base::is_valid_utf8(argv[1]))
    target = catalogue.read([&](const IndexMap& m) { return ::velmor::search::alias_target(m, argv[1]); });
  if (!target) return dispatch(ctx, name);
  // The handler sees the index; the pipeline keeps the client's words.
  std::vector<std::string_view> words(argv.begin(), argv.end());
  words[1] = *target;
  CommandContext resolved = ctx;
  resolved.argv = words;
  MaybeReply reply = dispatch(resolved, name);
  ctx.left_unchanged = resolved.left_unchanged;
  return reply;
}

}  // namespace velmor::commands::search
