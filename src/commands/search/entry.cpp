// The FT entry: the database checks, the one resolution of the index a
// command names, the judgement of the rights on its documents, alias
// resolution and the switch to the handlers.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "acl/check.h"
#include "acl/users.h"
#include "base/text.h"
#include "cluster/ddl.h"
#include "cluster/search_fanout.h"
#include "command_table/table.h"
#include "commands/search/aggregate.h"
#include "commands/search/explain.h"
#include "commands/search/profile.h"
#include "commands/search/search.h"
#include "persistence/failpoints/failpoints.h"
#include "replication/state.h"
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

// A master that spreads FT.DROPINDEX ... DD without the reach of the index
// it judged.
constexpr std::string_view NO_REACH =
    "ERR another master's FT.DROPINDEX ... DD must name the reach of the index it judged";
// A coordinator that asks about an index without the reach of the one it
// judged (a node that predates the marks sends it among the words).
constexpr std::string_view NO_SEARCH_REACH = "ERR another master's search must name the reach of the index it judged";

std::string mode_error(Mode m, std::string_view name) {
  switch (m) {
    case Mode::AliasExists: return "ERR Alias does not exist";
    case Mode::AliasFree: return "ERR Alias already exists";
    default: return "SEARCH_INDEX_NOT_FOUND Index not found: " + std::string(name);
  }
}

// How a check reads its argument: an index name as every command reads one;
// an alias name that is not valid UTF-8 is refused by each alias command,
// so it names nothing here.
std::optional<std::string_view> checked_name(Mode m, std::string_view arg) {
  if (m == Mode::Index) return index_name_text(arg);
  if (!base::is_valid_utf8(arg)) return std::nullopt;
  return arg;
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

// Where the index the handler works on is named: first for the commands
// that take an index name, after the subcommand for FT.CURSOR.
std::optional<std::size_t> index_position(std::string_view name, Argv argv) {
  if (takes_index_name(name)) return argv.size() >= 2 ? std::optional<std::size_t>(1) : std::nullopt;
  if (name == "FT.CURSOR") return argv.size() >= 3 ? std::optional<std::size_t>(2) : std::nullopt;
  return std::nullopt;
}

MaybeReply dispatch(CommandContext& ctx, std::string_view name, const NamedIndex& index) {
  switch (name.size()) {
    case 7:
      if (name == "FT.INFO") return ft_info(ctx, index);
      break;
    case 8:
      if (name == "FT._LIST") return ft_list(ctx);
      if (name == "FT.ALTER") return ft_alter(ctx, index);
      if (name == "FT.DEBUG") return ft_debug(ctx);
      break;
    case 9:
      if (name == "FT.CREATE") return ft_create(ctx);
      if (name == "FT.CONFIG") return ft_config(ctx);
      if (name == "FT.SEARCH") return ft_search(ctx, index);
      if (name == "FT.HYBRID") return ft_hybrid(ctx, index);
      if (name == "FT.CURSOR") return ft_cursor(ctx, index);
      break;
    case 10:
      if (name == "FT.DICTADD") return ft_dictadd(ctx);
      if (name == "FT.DICTDEL") return ft_dictdel(ctx);
      if (name == "FT.TAGVALS") return ft_tagvals(ctx, index);
      if (name == "FT.SYNDUMP") return ft_syndump(ctx);
      if (name == "FT.EXPLAIN") return ft_explain(ctx, false);
      if (name == "FT.PROFILE") return ft_profile(ctx, index);
      break;
    case 11:
      if (name == "FT.ALIASADD") return ft_aliasadd(ctx);
      if (name == "FT.ALIASDEL") return ft_aliasdel(ctx);
      if (name == "FT.DICTDUMP") return ft_dictdump(ctx);
      break;
    case 12:
      if (name == "FT.DROPINDEX") return ft_dropindex(ctx, index);
      if (name == "FT.AGGREGATE") return ft_aggregate(ctx, index);
      if (name == "FT.ALIASLIST") return ft_aliaslist(ctx);
      if (name == "FT.SYNUPDATE") return ft_synupdate(ctx);
      break;
    case 13:
      if (name == "FT.SPELLCHECK") return ft_spellcheck(ctx, index);
      if (name == "FT.EXPLAINCLI") return ft_explain(ctx, true);
      break;
    case 14:
      if (name == "FT.ALIASUPDATE") return ft_aliasupdate(ctx);
      break;
    default: break;
  }
  return std::nullopt;
}

// Whether the command returns, counts, takes in or deletes documents of the
// index it names (its row says which), and whether it deletes them. An
// index the command makes is judged by its handler, on the definition it
// builds.
struct DocsReached {
  bool write = false;
};
std::optional<DocsReached> docs_reached(const command_table::CommandRow* row, Argv argv) {
  using command_table::IndexDocs;
  switch (row != nullptr ? row->facts.index_docs : IndexDocs::none) {
    case IndexDocs::none:
    case IndexDocs::made: return std::nullopt;
    case IndexDocs::read:
      if (argv.size() >= 2) return DocsReached{false};
      return std::nullopt;
    case IndexDocs::cursor:
      if (argv.size() >= 3 && (base::is_word(argv[1], "READ") || base::is_word(argv[1], "DEL")))
        return DocsReached{false};
      return std::nullopt;
    case IndexDocs::drop_dd:
      if (argv.size() == 3 && base::is_word(argv[2], "DD")) return DocsReached{true};
      return std::nullopt;
  }
  return std::nullopt;
}

// A search returns what it reads from every document its index covers,
// FT.INFO counts them and their words, FT.ALTER takes more of each into the
// index, and FT.DROPINDEX DD deletes them all, whatever the keys' names: the
// user must be allowed the keys of every prefix of the index (every key for
// an index without prefixes), as it would need to be to read or delete them
// one by one. Judged once, here, on the definition the handler is then
// given, before the command runs or reaches other masters (FT.CREATE, by
// its handler, on the definition it is about to enter).
bool reaches_every_doc(const CommandContext& ctx, std::string_view name, Argv argv,
                       const command_table::CommandRow* row, const IndexDef& d, bool write) {
  // Internal sources, and connections not logged in (which run nothing
  // that gets here), are not checked.
  if (ctx.user.empty() || ctx.replicated) return true;
  // While no connected client is restricted, this one's user holds every
  // command and every key.
  if (acl::RESTRICTED_KEY_CLIENTS.load(std::memory_order_relaxed) == 0 &&
      acl::RESTRICTED_CMD_CLIENTS.load(std::memory_order_relaxed) == 0)
    return true;
  // An index without prefixes covers every key: the empty prefix.
  static const std::string EVERY_KEY[1] = {std::string()};
  const std::span<const std::string> prefixes =
      d.prefixes.empty() ? std::span<const std::string>(EVERY_KEY) : std::span<const std::string>(d.prefixes);
  return acl::may_reach_prefixes(*ctx.services.users, ctx.user, ctx.user_incarnation, row, name, argv, prefixes,
                                 write);
}

// The refusal, logged, naming the index as the client did; nothing when the
// command may run.
std::optional<Reply> unreachable_docs(const CommandContext& ctx, std::string_view name, Argv argv,
                                      const command_table::CommandRow* row, bool write, const IndexDef& d,
                                      std::string_view named) {
  if (reaches_every_doc(ctx, name, argv, row, d, write)) return std::nullopt;
  const acl::Denied denied{acl::Denied::Kind::index, std::string(named)};
  return resp::write::resp_error(pipeline::logged_denial(ctx, denied));
}

// What the connection's client record says of the caller, read from the
// registry at most once for a request and only when asked: whether it is
// another master's connection (a coordinator's, a spreading master's: one
// that proved it, cluster/peer_proof.h), and the marks that master added to
// the request. Only that is copied out.
class Caller {
 public:
  explicit Caller(const CommandContext& ctx) : ctx_(ctx) {}
  bool coordinator() { return record().coordinator; }
  bool spreading_master() { return record().spreading; }
  // Another master's marks (CLUSTER PEERMARKS); null on any other
  // connection, whatever marks it set itself. They live as long as this.
  const clients::PeerMarks* marks() {
    const Record& r = record();
    return r.coordinator || r.spreading ? &r.marks : nullptr;
  }

 private:
  struct Record {
    bool coordinator = false;
    bool spreading = false;
    clients::PeerMarks marks;
  };
  const Record& record() {
    if (!read_) {
      // Read in place under the registry's lock, the claim checked against
      // the node table once it is released; a client without a record is
      // no master's.
      struct Claimed {
        std::optional<cluster::peer_proof::Standing> coordinator, spreading;
        clients::PeerMarks marks;
      };
      Claimed claimed = ctx_.services.registry
                            ->update(ctx_.client_id,
                                     [](clients::ClientInfo& c) {
                                       Claimed r;
                                       r.coordinator = cluster::search::coordinator_claim(c);
                                       r.spreading = cluster::ddl::spreading_claim(c);
                                       if (r.coordinator || r.spreading) r.marks = c.peer_marks;
                                       return r;
                                     })
                            .value_or(Claimed{});
      const cluster::ClusterState& cluster = *ctx_.services.cluster;
      record_.coordinator = claimed.coordinator && cluster::peer_proof::is_a_node(cluster, *claimed.coordinator);
      record_.spreading = claimed.spreading && cluster::peer_proof::is_a_node(cluster, *claimed.spreading);
      if (record_.coordinator || record_.spreading) record_.marks = std::move(claimed.marks);
      read_ = true;
    }
    return record_;
  }
  const CommandContext& ctx_;
  bool read_ = false;
  Record record_;
};

// A request from another master (a coordinator's search, a spread
// FT.DROPINDEX ... DD) names the reach of the index that master judged as a
// mark, never among the command's words, which are all the client's. The
// reach only ever narrows what runs: the command is judged here all the
// same, by the rights of whoever sent it.
std::optional<std::string_view> peer_reach(const clients::PeerMarks* marks) {
  if (marks == nullptr || marks->reach.empty()) return std::nullopt;
  return marks->reach;
}

// The reach FT.DROPINDEX ... DD hands the other masters as a mark: that of
// the index judged here. Kept for the command's run.
thread_local std::string SPREAD_REACH;

void spread_reach(CommandContext& ctx, const IndexDef& judged) {
  SPREAD_REACH = reach_of(judged);
  ctx.spread_reach = SPREAD_REACH;
}

// 32 hexadecimal digits of the bytes' 128-bit digest.
std::string hex_digest(std::string_view bytes) {
  const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint64_t part : {h.high64, h.low64})
    for (int shift = 60; shift >= 0; shift -= 4) out.push_back(HEX[(part >> shift) & 0xf]);
  return out;
}

// The digest of an index's declared definition, each word with its length
// before it. Fields two masters were given at once may stand in either
// order: they are taken in the order of their words.
std::string definition_of(const IndexDef& d) {
  const auto add = [](std::string& to, const std::string& w) {
    to += std::to_string(w.size());
    to += ':';
    to += w;
  };
  std::vector<std::string> fields;
  for (const ::velmor::search::SchemaField& f : d.fields) {
    std::string one;
    for (const std::string& w : ::velmor::search::field_create_args(f)) add(one, w);
    fields.push_back(std::move(one));
  }
  std::sort(fields.begin(), fields.end());
  std::string bytes;
  for (const std::string& w : d.head_args()) add(bytes, w);
  for (const std::string& f : fields) add(bytes, f);
  return hex_digest(bytes);
}

// Where a spread schema command names the index it changes, for those that
// may name it through an alias: a master resolves the alias once and hands
// the other masters the index it stood for (`PeerMarks::index`), so that an
// alias moved or removed there meanwhile cannot make them change, or look
// at, another index than this one, or none.
std::optional<std::size_t> spread_index_position(std::string_view name) {
  if (name == "FT.DROPINDEX" || name == "FT.ALTER" || name == "FT.SYNUPDATE") return 1;
  if (name == "FT.ALIASADD" || name == "FT.ALIASUPDATE") return 2;
  return std::nullopt;
}

// The marks above, kept for the command's run.
thread_local std::string SPREAD_INDEX;
thread_local std::string SPREAD_DEFINITION;

}  // namespace

bool takes_index_name(std::string_view n) noexcept {
  static constexpr std::array<std::string_view, 14> NAMES = {
      "FT.INFO",    "FT.ALTER",   "FT.SEARCH",   "FT.HYBRID",    "FT.EXPLAIN",   "FT.EXPLAINCLI", "FT.PROFILE",
      "FT.TAGVALS", "FT.SYNDUMP", "FT.SYNUPDATE", "FT.DROPINDEX", "FT.AGGREGATE", "FT.ALIASLIST",  "FT.SPELLCHECK"};
  for (std::string_view x : NAMES)
    if (x == n) return true;
  return false;
}

std::string_view index_name_text(std::string_view arg) noexcept {
  return base::is_valid_utf8(arg) ? arg : std::string_view();
}

std::string reach_of(const IndexDef& d) {
  // Each prefix with its length before it, so that no two lists of
  // prefixes give the same bytes.
  std::string bytes(1, static_cast<char>(d.key_type));
  for (const std::string& p : d.prefixes) {
    bytes += std::to_string(p.size());
    bytes += ':';
    bytes += p;
  }
  return hex_digest(bytes);
}

cluster::search::JudgedIndex judged_for_peers(const IndexDef& d) { return {d.create_args(), reach_of(d)}; }

std::optional<Reply> refused_index(const CommandContext& ctx, std::string_view name, const IndexDef& d) {
  return unreachable_docs(ctx, name, ctx.argv, command_table::find_command(name), false, d, d.name);
}

void record_change(CommandContext& ctx, std::span<const std::string_view> words, uint64_t db) {
  if (ctx.schema_probe || !replication::write_is_observed(ctx)) return;
  const uint64_t selected = ctx.db;
  ctx.db = db;
  replication::replicate_one_write(ctx, words);
  ctx.db = selected;
}

MaybeReply run_on_index(CommandContext& ctx, std::string_view name, const NamedIndex& index) {
  return dispatch(ctx, name, index);
}

MaybeReply handle(CommandContext& ctx, std::string_view name) {
  if (name.size() < 3 || name.substr(0, 3) != "FT.") return std::nullopt;
  const Argv argv = ctx.argv;
  Caller caller(ctx);
  // The pipeline's look, after a spread, at whether what the command made
  // is still so here: its caller was judged when it ran, and it changes
  // nothing now.
  const bool probe = ctx.schema_probe;
  // Only the nodes of a cluster mark what they ask of each other.
  const bool clustered = ctx.services.cluster && ctx.services.cluster->enabled.load(std::memory_order_relaxed);
  const clients::PeerMarks* marks = probe || !clustered ? nullptr : caller.marks();
  // The index another master resolved the command's name to, when it named
  // it through an alias: the command changes that one here, and the look
  // after the spread looks at that one, here (the connection's marks) and
  // on the master that spread it (the marks it sent, which the pipeline
  // shows in the context).
  const std::optional<std::size_t> mark_at = spread_index_position(name);
  const clients::PeerMarks* index_marks = nullptr;
  if (clustered && mark_at && *mark_at < argv.size())
    index_marks = !probe ? marks : ctx.peer_marks != nullptr ? ctx.peer_marks : caller.marks();
  const std::string_view index_mark = index_marks != nullptr ? std::string_view(index_marks->index) : "";
  const std::string_view definition_mark =
      index_marks != nullptr && !probe ? std::string_view(index_marks->definition) : "";
  // The handlers read the marks from the context while this request runs
  // here; they live in `caller`.
  struct MarksShown {
    CommandContext& ctx;
    ~MarksShown() { ctx.peer_marks = nullptr; }
  } shown{ctx};
  ctx.peer_marks = marks;
  const std::optional<std::string_view> reach = peer_reach(marks);
  const std::vector<NameCheck> checks = checks_for(name, argv);
  const std::optional<std::size_t> at = index_position(name, argv);
  const std::string_view named = at ? index_name_text(argv[*at]) : std::string_view();

  // The checks and the resolution under one read, so that they agree on
  // what every name stands for.
  std::optional<Reply> refused;
  std::optional<IndexDef> copy;
  // The index an alias the client named stood for here, for the other
  // masters; the definition's digest for a drop.
  std::optional<std::string> resolved;
  std::string definition;
  ctx.services.search->read([&](const IndexMap& m) {
    for (const NameCheck& c : checks) {
      if (c.position >= argv.size()) continue;
      const std::optional<std::string_view> checked = checked_name(c.mode, argv[c.position]);
      if (!checked) continue;
      auto it = m.find(*checked);
      if (it != m.end() && it->second.db != ctx.db) {
        refused = resp::write::resp_error(mode_error(c.mode, *checked));
        return;
      }
    }
    if (!index_mark.empty()) {
      // The index by its own name only, never an alias of that name.
      auto it = m.find(index_mark);
      if (at && it != m.end() && ::velmor::search::is_index_entry(index_mark, it->second) && it->second.db == ctx.db)
        copy = it->second.clone();
      return;
    }
    if (mark_at && *mark_at == 2 && *mark_at < argv.size()) {
      const std::optional<std::string_view> asked = checked_name(Mode::Index, argv[2]);
      if (const IndexDef* d = asked ? ::velmor::search::index_in_db(m, *asked, ctx.db) : nullptr)
        if (d->name != *asked) resolved = d->name;
    }
    if (!at) return;
    if (const IndexDef* d = ::velmor::search::index_in_db(m, named, ctx.db)) {
      copy = d->clone();
      if (mark_at && d->name != named) {
        resolved = d->name;
        if (name == "FT.DROPINDEX") definition = definition_of(*d);
      }
    }
  });
  if (refused) return refused;
  const NamedIndex index{named, copy ? &*copy : nullptr};
  // An alias first is replaced by its index (for the writers too, which
  // find the index again under the catalogue's write lock); an index
  // another master named is the one the command runs on, found or not.
  std::optional<std::string_view> target;
  std::size_t target_at = 1;
  if (!index_mark.empty()) {
    target = index_mark;
    target_at = *mark_at;
  } else if (copy && *at == 1 && copy->name != index.name) {
    target = copy->name;
  }
  // A drop another master made through an alias removes this index only if
  // it is the one that master dropped; else this master did not take it.
  if (!definition_mark.empty() && copy && definition_of(*copy) != definition_mark)
    return resp::write::resp_error("ERR the index '" + copy->name + "' has another definition on this master");
  // What the spread hands the other masters, unless this command came from
  // one.
  if (resolved && !probe && index_mark.empty()) {
    SPREAD_INDEX = std::move(*resolved);
    ctx.spread_index = SPREAD_INDEX;
    if (!definition.empty()) {
      SPREAD_DEFINITION = std::move(definition);
      ctx.spread_definition = SPREAD_DEFINITION;
    }
    // The index an alias in the second place stood for (FT.ALIASADD,
    // FT.ALIASUPDATE) is the one the alias is made to name, here as on the
    // other masters.
    if (!target && *mark_at == 2) {
      target = SPREAD_INDEX;
      target_at = 2;
    }
  }

  // A coordinator judged the index it asks about, and says which.
  if (at && !reach && marks != nullptr && caller.coordinator()) return resp::write::resp_error(NO_SEARCH_REACH);
  if (reach && copy && *reach != reach_of(*copy))
    return resp::write::resp_error("ERR the index '" + copy->name + "' covers other keys on this master");

  const command_table::CommandRow* row = command_table::find_command(name);
  // A DD this master could not judge (the name stands for no index here)
  // asks nothing of the other masters: no reach was judged that they could
  // be told, and their index of the name covers keys nobody judged.
  bool unjudged_dd = false;
  // A look asked on a caller's behalf tells it only what the command would:
  // its rights on the documents are judged as the command's would be.
  const std::optional<DocsReached> docs =
      probe && !ctx.schema_probe_judges ? std::nullopt : docs_reached(row, argv);
  if (docs) {
    // No such index here: the handler says so, having read nothing.
    if (copy)
      if (std::optional<Reply> denied = unreachable_docs(ctx, name, argv, row, docs->write, *copy, index.name))
        return denied;
  }
  if (docs && !probe) {
    if (docs->write) {
      // A master spreading a DD names the reach it judged; without one
      // there is nothing here to match it with.
      const bool spread_here = caller.spreading_master();
      if (spread_here && !reach) return resp::write::resp_error(NO_REACH);
      if (copy) spread_reach(ctx, *copy);
      // A spreading master that judged the index asks this one, which
      // lacks it, to remove what is gone.
      unjudged_dd = !copy && !spread_here;
    }
    // Tests hold a command here, between the judgement and the run, to
    // change what its name stands for meanwhile.
    if (copy) persistence::failpoints::failpoint("index-docs-judged");
  }

  MaybeReply reply;
  if (!target) {
    reply = dispatch(ctx, name, index);
  } else {
    // The handler sees the index, and records its change by it
    // (record_change): what this node changed is what its replicas and its
    // log record, the index an alias or another master's mark stood for
    // here, by its own name, never a name they would resolve again (by
    // then, or in the order their stream holds, it may stand for another
    // index). MONITOR and the spread keep the client's words.
    std::vector<std::string_view> words(argv.begin(), argv.end());
    words[target_at] = *target;
    CommandContext resolved = ctx;
    resolved.argv = words;
    reply = dispatch(resolved, name, index);
    ctx.left_unchanged = resolved.left_unchanged;
    ctx.schema_outcome = resolved.schema_outcome;
  }
  if (unjudged_dd) ctx.schema_outcome = SchemaOutcome::failed;
  return reply;
}

}  // namespace velmor::commands::search
