// FT.TAGVALS: the distinct values the documents of an index hold in one TAG
// field, read from the documents themselves (not from the tag postings); in
// cluster mode merged with every other master's values.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "base/text.h"
#include "cluster/search_fanout.h"
#include "commands/search/search.h"
#include "pipeline/handler.h"
#include "resp/write.h"
#include "search/catalogue/catalogue.h"
#include "search/catalogue/project.h"
#include "search/postings/tag_postings.h"
#include "store/entry.h"
#include "store/store.h"
#include "types/hash.h"
#include "types/json.h"
#include "types/value.h"

namespace velmor::commands::search {

namespace fan = ::velmor::cluster::search;

namespace {

namespace rw = resp::write;
namespace s = ::velmor::search;

// What the walk needs of the index.
struct TagField {
  std::string identifier;
  std::string separator;
  bool case_sensitive = false;
  std::vector<std::string> prefixes;
  std::vector<s::SchemaField> fields;
  s::DocKind kind = s::DocKind::Hash;
  uint64_t db = 0;

  bool covers(std::string_view key) const {
    if (prefixes.empty()) return true;
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return key.starts_with(p); });
  }
};

// The value the document holds under the field's identifier, as projection
// hands it to indexing; none for a key of another kind or without it. The
// caller holds the shard's read lock; the value's own lock is taken here.
std::optional<std::string> field_value(const store::entry::Entry& e, const TagField& t) {
  if (e.kind() != store::entry::KIND_BOXED) return std::nullopt;
  const types::VelmorValue& value = e.boxed();
  if (t.kind == s::DocKind::Json) {
    if (value.kind() != types::Kind::Json) return std::nullopt;
    auto& obj = value.object<types::JsonInner>();
    s::DocPairs doc;
    {
      types::ReadGuard g(obj.lock);
      doc = s::project_json(t.fields, obj.value.doc);
    }
    for (auto& [name, v] : doc)
      if (name == t.identifier) return std::move(v);
    return std::nullopt;
  }
  if (value.kind() == types::Kind::Hash) {
    auto& obj = value.object<types::FieldMap>();
    types::ReadGuard g(obj.lock);
    for (const auto& f : obj.value)
      if (f.name.view() == t.identifier) return std::string(f.value.view());
    return std::nullopt;
  }
  if (value.kind() == types::Kind::ExpiringHash) {
    auto& obj = value.object<types::HashInner>();
    types::ReadGuard g(obj.lock);
    for (const auto& f : obj.value.fields)
      if (f.name.view() == t.identifier) return std::string(f.value.view());
  }
  return std::nullopt;
}

}  // namespace

MaybeReply ft_tagvals(CommandContext& ctx, const NamedIndex& index) {
  const Argv& argv = ctx.argv;
  if (argv.size() != 3) return rw::resp_error("ERR syntax: FT.TAGVALS index field");
  if (!base::is_valid_utf8(argv[1])) return rw::resp_error("ERR index name must be valid UTF-8");
  if (!base::is_valid_utf8(argv[2])) return rw::resp_error("ERR field name must be valid UTF-8");

  if (index.def == nullptr) return rw::resp_error("SEARCH_INDEX_NOT_FOUND Index not found: " + std::string(argv[1]));
  const s::IndexDef& d = *index.def;
  const s::SchemaField* f = s::IndexDef::field_by_attribute(d.fields, argv[2]);
  if (!f || f->type != s::FieldType::Tag) return rw::resp_error("ERR field is not a TAG field or does not exist in index");
  TagField t;
  t.identifier = f->identifier;
  t.separator = f->options.separator;
  t.case_sensitive = f->options.case_sensitive;
  t.prefixes = d.prefixes;
  t.fields = d.fields;
  t.kind = d.key_type;
  t.db = d.db;

  // The other masters' values. Asked before the local walk, so that a re-run
  // that finds their answers still on the way costs only a lookup; their
  // values are taken as they come (each master has already lower-cased its
  // own by the field's rules).
  absl::flat_hash_set<std::string> values;
  if (fan::coordinates(ctx)) {
    const std::vector<std::string> words(argv.begin(), argv.end());
    const fan::JudgedIndex judged = judged_for_peers(d);
    fan::FanOut fanned = fan::fan_out(ctx, words, &judged);
    if (fanned.held) return std::string(pipeline::HELD_MARKER);
    if (fanned.error) return rw::resp_error(*fanned.error);
    for (const fan::Reply& r : fanned.replies) {
      if (r.kind != fan::Reply::Kind::Array) continue;
      for (const fan::Reply& e : r.elements)
        if (std::optional<std::string> v = e.text()) values.insert(std::move(*v));
    }
  }
  if (t.db < ctx.services.store->size()) {
    // One shard's read lock at a time: writers elsewhere go on, so the
    // answer is not one moment's view of the whole database.
    for (const auto& shard : *store::db_of(ctx.services.store, t.db)) {
      const store::ShardRead r = shard->read();
      r.map().for_each_entry([&](const store::entry::Entry& e) {
        if (!t.covers(e.key())) return;
        const std::optional<std::string> v = field_value(e, t);
        if (!v || !base::is_valid_utf8(*v)) return;
        for (std::string& piece : s::postings::TagPostings::pieces(*v, t.separator, t.case_sensitive))
          values.insert(std::move(piece));
      });
    }
  }
  std::vector<std::string> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<rw::Frame> out;
  out.reserve(sorted.size());
  for (const std::string& v : sorted) out.push_back(rw::resp_bulk(v));
  return rw::resp_array(std::move(out));
}

}  // namespace velmor::commands::search
