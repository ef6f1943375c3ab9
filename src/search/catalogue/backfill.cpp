/*
 * Fills a live index from the documents already stored in a database. The fills run through walk,
 * which hands one matching document at a time to a callback that writes postings, words or
 * vectors. Each shard's keys are listed first and every value is looked up again afterwards, so
 * the store may change in between. When restored graphs are kept, a second pass over the graphs'
 * own keys takes out those that no longer have a vector in the store.
 */
#include "search/catalogue/backfill.h"

#include <optional>
#include <thread>
#include <utility>

#include "base/loglevel.h"
#include "base/thread_names.h"
#include "base/utf8.h"
#include "persistence/failpoints/failpoints.h"
#include "search/catalogue/hooks.h"
#include "search/catalogue/project.h"
#include "search/text/text_write.h"
#include "store/value_ref.h"
#include "sync/write_order.h"
#include "types/hash.h"
#include "types/json.h"
#include "types/key_bytes.h"
#include "types/value.h"
#include "vector/distance.h"

namespace velmor::search {

namespace {

// The document of one stored value as the index sees it; none for another kind.
std::optional<DocPairs> read_document(const store::shard_map::ValueRef& v, const IndexDef& d) {
  if (v.is_inline()) return std::nullopt;
  return document_of(v.value(), d.key_type, d.fields);
}

// Walks the database: f(key text, document pairs) for every matching key,
// each read under the key's write-order lock.
template <class F>
void walk(const store::Db& db, uint64_t db_number, const IndexDef& d, F&& f) {
  for (const auto& shard : *db) {
    // Keys are copied so that the shard's read ends before any document is indexed. A key added to
    // the shard after this listing is not visited by this walk.
    std::vector<std::string> keys;
    {
      const store::ShardRead r = shard->read();
      r.map().for_each_entry([&](const store::entry::Entry& e) {
        const std::string_view k = e.key();
        if (d.covers_key(k)) keys.emplace_back(k);
      });
    }
    for (const std::string& k : keys) {
      // Held until f returns, so a writer that takes the same lock cannot change the value between
      // its read and its indexing. The shard's read is opened inside it and closed again before f
      // runs.
      const sync::write_order::OrderGuard held = sync::write_order::lock_key_for_walk(db_number, k);
      std::optional<DocPairs> doc;
      {
        const store::ShardRead r = shard->read();
        const std::optional<store::shard_map::ValueRef> v = r.map().peek(k);
        if (!v) continue;
        doc = read_document(*v, d);
      }
      if (!doc) continue;
      persistence::failpoints::failpoint("index-walk-read");
      // The callbacks get the key in its text form; prune turns that form back into bytes before
      // it looks in the store.
      const types::key_bytes::MaybeOwned text = types::key_bytes::text_of(k);
      f(text.view(), *doc);
    }
  }
}

std::vector<postings::FieldValue> values_of(const DocPairs& doc) {
  std::vector<postings::FieldValue> v;
  v.reserve(doc.size());
  for (const auto& [n, x] : doc) v.push_back({n, x});
  return v;
}

// The result points into doc and lives only as long as doc does. Null means the field is absent,
// which differs from an empty value.
const std::string* value_of(const DocPairs& doc, std::string_view name) {
  for (const auto& [n, v] : doc)
    if (n == name) return &v;
  return nullptr;
}

}  // namespace

namespace {

// An HNSW field whose graph came with the snapshot (or was written before
// the refill): kept, and pruned of what the documents no longer hold.
struct KeptGraph {
  const SchemaField* field;
  std::shared_ptr<vector::HnswIndex> graph;
};

std::vector<KeptGraph> kept_graphs(const IndexDef& d) {
  std::vector<KeptGraph> out;
  for (const SchemaField& f : d.fields) {
    if (f.type != FieldType::Vector) continue;
    auto it = d.vectors.find(f.identifier);
    if (it == d.vectors.end() || it->second.kind != LiveIndex::Kind::Hnsw || !it->second.hnsw) continue;
    if (it->second.hnsw->changes() != 0) out.push_back({&f, it->second.hnsw});
  }
  return out;
}

// Removes from a kept graph every key whose document no longer gives the
// field a vector: a key outside the prefixes, gone, of another kind, or
// without a value that decodes. The walk replaced the nodes of changed
// vectors; this takes out those it could not see.
void prune(const store::Db& db, const IndexDef& d, const KeptGraph& k) {
  const LiveIndex live = LiveIndex::of(k.graph);
  for (const std::string& text : k.graph->key_list()) {
    const types::key_bytes::MaybeOwned bytes = types::key_bytes::bytes_of(text);
    const std::string_view key = bytes.view();
    // The shard is chosen from the key's bytes, as the text form may differ and lead to another
    // shard.
    const auto& shard = (*db)[store::shard_of(key, db->size())];
    const store::ShardRead r = shard->read();
    bool keep = false;
    if (d.covers_key(key)) {
      if (const std::optional<store::shard_map::ValueRef> v = r.map().peek(key)) {
        if (const std::optional<DocPairs> doc = read_document(*v, d)) {
          if (const std::string* blob = value_of(*doc, k.field->identifier))
            keep = ::velmor::vector::decode(static_cast<::velmor::vector::VectorType>(k.field->vector_type), *blob,
                                            k.field->dim)
                       .has_value();
        }
      }
    }
    // The shard read r is still in scope, so the removal happens within the same read as the
    // check.
    if (!keep) vector::unindex_vector(live, text);
  }
}

}  // namespace

void backfill_from_db_progress(const store::Db& db, const IndexDef& d, bool progress, bool keep_restored_graphs) {
  uint64_t counter = 0;
  const IndexMode mode = keep_restored_graphs ? IndexMode::WholeKeepHnsw : IndexMode::Whole;
  // Collected before the walk, because the walk can itself add vectors to a graph and make its
  // change count nonzero, and kept_graphs selects by that count.
  const std::vector<KeptGraph> kept = keep_restored_graphs ? kept_graphs(d) : std::vector<KeptGraph>{};
  walk(db, d.db, d, [&](std::string_view key, const DocPairs& doc) {
    ++counter;
    if (progress && counter % 50000 == 0 && base::loglevel::enabled(base::loglevel::VERBOSE))
      base::loglevel::write(base::loglevel::VERBOSE, "Index backfill `" + d.name + "`: processed ~" +
                                                         std::to_string(counter) + " matching keys…");
    const auto views = views_of(doc);
    index_fields(d, key, views, mode);
  });
  for (const KeptGraph& k : kept) prune(db, d, k);
}

void backfill_text_fields(const store::Db& db, const IndexDef& d, const std::vector<std::string>& names) {
  walk(db, d.db, d, [&](std::string_view key, const DocPairs& doc) {
    const text::Language lang = d.language_of(key, [&](std::string_view name) -> std::optional<std::string_view> {
      if (const std::string* v = value_of(doc, name)) return *v;
      return std::nullopt;
    });
    std::vector<text::FieldWords> list;
    for (const std::string& name : names) {
      const std::string* v = value_of(doc, name);
      if (!v || !base::utf8::valid(*v)) continue;
      // Counts the field's place among indexed text fields; other types and noindex fields do not
      // advance it. With title TEXT, price NUMERIC, raw TEXT NOINDEX and body TEXT, body gets 1.
      // The number goes to write_text together with d.fields, so both must follow the same
      // counting rule.
      uint16_t n = 0;
      const SchemaField* field = nullptr;
      for (const SchemaField& f : d.fields) {
        if (f.type != FieldType::Text || f.options.noindex) continue;
        if (f.identifier == name) {
          field = &f;
          break;
        }
        ++n;
      }
      if (!field) continue;
      list.emplace_back(n, text::index_words(d.stopwords.get(), text::FieldAnalysis::of(*field), lang, *v));
    }
    // Returns before an id is made, so a document without usable text in these fields gets no
    // postings entry from this call.
    if (list.empty()) return;
    // The postings guard ends with the block below, so the text write runs without it.
    uint32_t id;
    {
      postings::PostingsLock::WriteGuard w = d.postings->write();
      d.postings->apply(w);
      id = w->ensure(key);
    }
    text::write_text(*d.text, d.fields, id, list);
  });
}

void backfill_postings(const store::Db& db, const IndexDef& d, const std::vector<SchemaField>& fields, bool walk_keys) {
  {
    postings::PostingsLock::WriteGuard w = d.postings->write();
    d.postings->apply(w);
    w->add_fields(fields);
  }
  walk(db, d.db, d, [&](std::string_view key, const DocPairs& doc) {
    // Locked anew for each document, which lets other users of the postings in between documents.
    postings::PostingsLock::WriteGuard w = d.postings->write();
    d.postings->apply(w);
    if (walk_keys) {
      const std::vector<postings::FieldValue> values = values_of(doc);
      w->write(key, values, true);
    } else {
      // Without walk_keys no field values are written; the call only makes sure the key has an
      // entry.
      w->ensure(key);
    }
    d.postings->done(std::move(w));
  });
}

void backfill_vector_fields(const store::Db& db, const IndexDef& d, const std::vector<std::string>& identifiers) {
  struct Work {
    const SchemaField* field;
    LiveIndex live;
  };
  std::vector<Work> work;
  for (const std::string& id : identifiers) {
    const SchemaField* field = nullptr;
    for (const SchemaField& f : d.fields)
      if (f.type == FieldType::Vector && f.identifier == id) {
        field = &f;
        break;
      }
    auto it = d.vectors.find(id);
    // A name with no vector field or no live index is dropped here; if none is left, the database
    // is not walked at all.
    if (field && it != d.vectors.end()) work.push_back({field, it->second});
  }
  if (work.empty()) return;
  walk(db, d.db, d, [&](std::string_view key, const DocPairs& doc) {
    for (const Work& w : work) {
      const std::string* blob = value_of(doc, w.field->identifier);
      if (!blob) continue;
      std::optional<std::vector<float>> v =
          ::velmor::vector::decode(static_cast<::velmor::vector::VectorType>(w.field->vector_type), *blob, w.field->dim);
      // A blob that does not decode with the field's type and dimension is skipped, and this call
      // leaves the key's entry in that index as it was.
      if (!v) continue;
      if (w.live.kind == LiveIndex::Kind::Hnsw)
        vector::hnsw_insert_doc(*w.live.hnsw, std::string(key), std::move(*v), w.field->metric, postings::NO_ID);
      else
        w.live.flat->insert(std::string(key), std::move(*v));
    }
  });
}

// The callback runs under the key's write-order lock, and both its arguments live only for the
// call, so a caller must copy what it keeps.
void for_each_document(const store::Db& db, const IndexDef& d,
                       const std::function<void(std::string_view, const DocPairs&)>& f) {
  walk(db, d.db, d, f);
}

}  // namespace velmor::search
