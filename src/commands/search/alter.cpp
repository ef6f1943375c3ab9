// FT.ALTER index [SKIPINITIALSCAN] SCHEMA ADD field ...: adds fields to the
// index the FT entry resolved and judged, and fills them from the existing
// documents before replying.
#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "base/text.h"
#include "commands/search/schema_parse.h"
#include "commands/search/search.h"
#include "resp/write.h"
#include "search/catalogue/backfill.h"
#include "search/catalogue/catalogue.h"

namespace velmor::commands::search {

namespace {

using ::velmor::search::FieldType;
using ::velmor::search::SchemaField;

const std::string& key_of(const SchemaField& f) { return f.options.attribute ? *f.options.attribute : f.identifier; }

}  // namespace

MaybeReply ft_alter(CommandContext& ctx, const NamedIndex& index) {
  using resp::write::resp_error;
  const Argv argv = ctx.argv;
  const std::string syntax = "ERR syntax: FT.ALTER index SCHEMA ADD field type ...";
  if (argv.size() < 6) return resp_error("ERR wrong number of arguments for 'ft.alter' command");
  if (!base::is_valid_utf8(argv[1])) return resp_error("ERR index name must be valid UTF-8");
  bool skip_scan = false;
  std::size_t pos = 2;
  for (;; ++pos) {
    if (pos >= argv.size()) return resp_error(syntax);
    if (!base::is_valid_utf8(argv[pos])) return resp_error("ERR invalid argument");
    if (base::ascii_iequal(argv[pos], "SCHEMA")) break;
    if (base::ascii_iequal(argv[pos], "SKIPINITIALSCAN")) skip_scan = true;
  }
  ++pos;
  if (pos >= argv.size() || !base::is_valid_utf8(argv[pos]) || !base::ascii_iequal(argv[pos], "ADD"))
    return resp_error(syntax);
  ++pos;
  auto parsed = parse_schema_fields(argv, pos);
  if (auto* e = std::get_if<std::string>(&parsed)) return resp_error(*e);
  std::vector<SchemaField>& added = std::get<std::vector<SchemaField>>(parsed);
  if (added.empty()) return resp_error("ERR no fields specified");

  const std::string name(argv[1]);
  // Every field it adds already there as it would add it: the change is in
  // place (a repeat after a spread that failed elsewhere).
  const auto already_added = [&](const ::velmor::search::IndexDef& d) {
    for (const SchemaField& n : added)
      if (std::find(d.fields.begin(), d.fields.end(), n) == d.fields.end()) return false;
    return true;
  };
  if (ctx.schema_probe) {
    const bool so = ctx.services.search->read([&](const ::velmor::search::IndexMap& m) {
      auto it = m.find(name);
      return it != m.end() && ::velmor::search::is_index_entry(name, it->second) && it->second.db == ctx.db &&
             already_added(it->second);
    });
    ctx.schema_outcome = so ? SchemaOutcome::in_place : SchemaOutcome::done;
    return resp::write::resp_simple("OK");
  }
  std::vector<std::string> new_text, new_vectors;
  std::vector<SchemaField> new_postings;
  std::optional<::velmor::search::IndexDef> copy;
  std::vector<::velmor::search::LiveIndex> replaced;
  {
    ::velmor::search::IndexesWriteGuard g = ctx.services.search->write();
    auto it = g.map().find(name);
    // Altering an index this master lacks is no change already in place:
    // the other masters are not asked.
    ctx.schema_outcome = SchemaOutcome::failed;
    // Only the index the client was judged on is widened: one made again
    // under the name since (over other keys, perhaps) is not it.
    if (index.def == nullptr || it == g.map().end() || !::velmor::search::is_index_entry(name, it->second) ||
        it->second.db != ctx.db || it->second.order != index.def->order)
      return resp_error("SEARCH_INDEX_NOT_FOUND Index not found: " + name);
    ::velmor::search::IndexDef& d = it->second;
    if (already_added(d)) {
      ctx.schema_outcome = SchemaOutcome::in_place;
      return resp_error("Duplicate field in schema - " + key_of(added.front()));
    }
    absl::flat_hash_set<std::string_view> ids, keys;
    for (const SchemaField& old : d.fields) {
      ids.insert(old.identifier);
      keys.insert(key_of(old));
    }
    for (const SchemaField& n : added)
      if (ids.contains(n.identifier) || keys.contains(key_of(n)))
        return resp_error("Duplicate field in schema - " + key_of(n));
    std::size_t text_fields = 0;
    for (const SchemaField& f : d.fields) text_fields += f.type == FieldType::Text && !f.options.noindex;
    for (const SchemaField& f : added) text_fields += f.type == FieldType::Text && !f.options.noindex;
    // Text records number fields in 16 bits.
    if (text_fields > 65536) return resp_error("Too many TEXT fields (at most 65536)");
    for (const SchemaField& f : added) {
      if (f.type == FieldType::Text && !f.options.noindex) {
        new_text.push_back(f.identifier);
      } else if (f.type == FieldType::Vector) {
        auto [at, inserted] = d.vectors.try_emplace(f.identifier, ::velmor::search::live_index_for(f));
        if (!inserted) replaced.push_back(std::exchange(at->second, ::velmor::search::live_index_for(f)));
        new_vectors.push_back(f.identifier);
      } else if (f.type == FieldType::Tag || f.type == FieldType::Numeric) {
        new_postings.push_back(f);
      }
    }
    for (SchemaField& f : added) d.fields.push_back(std::move(f));
    copy = d.clone();
    ctx.schema_outcome = SchemaOutcome::done;
    // Recorded before the documents are taken in: a replica, or a restart
    // from the log, takes them in itself.
    record_change(ctx);
  }
  const store::Store& s = ctx.services.store;
  if (copy->db < s->size()) {
    const store::Db& db = store::db_of(s, copy->db);
    if (!skip_scan && !new_vectors.empty()) ::velmor::search::backfill_vector_fields(db, *copy, new_vectors);
    if (!skip_scan && !new_text.empty()) ::velmor::search::backfill_text_fields(db, *copy, new_text);
    if (!new_postings.empty()) ::velmor::search::backfill_postings(db, *copy, new_postings, !skip_scan);
  } else if (!new_postings.empty()) {
    // Registers the new fields' postings all the same.
    ::velmor::search::backfill_postings(store::Db(std::make_shared<const std::vector<std::shared_ptr<store::ShardLock>>>()),
                                        *copy, new_postings, false);
  }
  return resp::write::resp_simple("OK");
}

}  // namespace velmor::commands::search
