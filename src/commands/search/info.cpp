// FT.INFO, the document count and the score text it shares with the queries.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "cluster/search_fanout.h"
#include "cluster/slot.h"
#include "cluster/state.h"
#include "commands/search/search.h"
#include "numbers/numbers.h"
#include "pipeline/handler.h"
#include "resp/write.h"
#include "search/catalogue/catalogue.h"
#include "store/value_ref.h"
#include "types/value.h"

namespace velmor::commands::search {

namespace fan = ::velmor::cluster::search;

using ::velmor::search::DocKind;
using ::velmor::search::FieldType;
using ::velmor::search::IndexDef;
using ::velmor::search::SchemaField;
using resp::write::Frame;
using resp::write::resp_bulk;
using resp::write::resp_integer;

// Counts by walking the keyspace, not by asking the index, so the cost grows with the number of
// keys in the database. Each shard's read guard lives for one turn of the loop, so shards are
// locked one after another. With a null `cluster` no slot test is made and every covered key
// counts; otherwise only keys in the slots this node serves count, which keeps the sum over
// several masters from counting a key twice.
uint64_t count_docs(const store::Db& db, const IndexDef& d, const ::velmor::cluster::ClusterState* cluster) {
  std::optional<fan::SlotSet> served;
  if (cluster) served = fan::served_slots(*cluster);
  uint64_t n = 0;
  for (const auto& shard : *db) {
    const store::ShardRead r = shard->read();
    r.map().for_each_entry([&](const store::entry::Entry& e) {
      // The kind test comes first because boxed() is read just below, and only boxed entries can
      // be a hash or a JSON value.
      if (e.kind() != store::entry::KIND_BOXED) return;
      const types::Kind k = e.boxed().kind();
      // An ExpiringHash is a hash to the index as well; comparing with Hash alone would lose those
      // documents from the count.
      const bool fits = d.key_type == DocKind::Json ? k == types::Kind::Json
                                                    : (k == types::Kind::Hash || k == types::Kind::ExpiringHash);
      if (!fits || !d.covers_key(e.key())) return;
      // The slot is hashed last, so keys that the type or prefix test has already dropped don't
      // pay for it.
      if (served && !fan::has_slot(*served, ::velmor::cluster::key_hash_slot(e.key()))) return;
      ++n;
    });
  }
  return n;
}

// Gives null both when there is no cluster state and when cluster mode is off, so callers have a
// single case to test; count_docs reads null as "count everything".
const ::velmor::cluster::ClusterState* cluster_when_enabled(const CommandContext& ctx) noexcept {
  const ::velmor::cluster::ClusterState* c = ctx.services.cluster.get();
  return c && c->enabled.load(std::memory_order_relaxed) ? c : nullptr;
}

// Writes whole numbers as integers and other values from their shortest round-trip digits, then
// picks positional or exponent form from where those digits lie. encode_page uses it for scores in
// both protocols, so a change here shows in FT.SEARCH replies too.
std::string score_text(double v) {
  // NaN and the infinities must leave before the parsing below, which looks for an 'e' that their
  // text doesn't have.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Both zeros compare equal to 0, and the integer branch would lose the minus sign, so the sign
  // bit is read here.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // The bound is 2^62, well inside int64_t, so the cast can't overflow. 3.0 gives "3"; whole
  // numbers beyond the bound go on to the digit rules.
  if (std::trunc(v) == v && std::fabs(v) <= 4611686018427387904.0) return std::to_string(static_cast<int64_t>(v));
  // The shortest digits that read back as v, and the exponent of the first.
  char sci[64];
  // Without a precision argument to_chars gives the shortest form that round-trips. For a double
  // that is at most 24 characters, so the buffer can't run out.
  const auto [end, ec] = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const std::string_view s(sci, static_cast<std::size_t>(end - sci));
  const std::size_t epos = s.find('e');
  const std::string_view mantissa = s.substr(0, epos);
  int x = 0;
  // from_chars accepts a leading '-' but not a '+', so the plus is stepped over: "1e+20" gives x =
  // 20 and "1e-07" gives x = -7.
  std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+' ? 1 : 0), s.data() + s.size(), x);
  int d = 0;
  // Counts digits only, leaving out the point and any minus sign, so "-1.25e-05" gives d = 3.
  for (char c : mantissa)
    if (c >= '0' && c <= '9') ++d;
  // For 1.25e-05, x = -5 and d = 3, so low = -7: the final 5 stands at 10^-7.
  const int low = x - d + 1;  // the power of ten of the last digit
  bool scientific = false;
  // The cases run in order. 1e20 has d = 1 and x = 20 >= 8, so it is written "1e+20", while 2^70
  // has d = 17 and x = 21 < 24 and stays positional. 0.00125 has low = -5 and stays positional;
  // 1.25e-05 has low = -7 and |x| = 5, so it takes the exponent form. The last case tests |x|, so
  // 12345.12345678 (x = 4, low = -8) takes it too.
  if (x == 0) scientific = false;
  else if (low >= 0) scientific = x >= d + 7;
  else if (low >= -6) scientific = false;
  else scientific = std::abs(x) >= 4;
  // Positionally, beyond the shortest digits every place is a zero, not the
  // binary value's exact digits: 2^70 is 1180591620717411300000.
  if (!scientific) return numbers::format_float_text(v);
  // The exponent is rebuilt from x rather than copied, which drops to_chars' zero padding: "1e-07"
  // becomes "1e-7". x is never 0 here, so a sign is always present.
  return std::string(mantissa) + "e" + (x > 0 ? "+" : "") + std::to_string(x);
}

namespace {

// Whatever isn't Text, Tag or Numeric is named VECTOR, so a new field type needs its own case
// here.
std::string_view field_type_word(FieldType t) {
  switch (t) {
    case FieldType::Text: return "TEXT";
    case FieldType::Tag: return "TAG";
    case FieldType::Numeric: return "NUMERIC";
    default: return "VECTOR";
  }
}

std::string_view metric_text(::velmor::search::Metric m) {
  switch (m) {
    case ::velmor::search::Metric::Cosine: return "COSINE";
    case ::velmor::search::Metric::Ip: return "IP";
    default: return "L2";
  }
}

// An empty list gives an array with no elements, not a null.
Frame bulk_list(const std::vector<std::string>& words) {
  std::vector<Frame> f;
  f.reserve(words.size());
  for (const std::string& w : words) f.push_back(resp_bulk(w));
  return resp::write::resp_array(std::move(f));
}

// Builds one entry of "attributes" as a flat list: name and value pairs first, then the field's
// option words, which have no name in front of them.
Frame attribute(const SchemaField& f) {
  // A field without an alias reports its identifier twice, as "identifier" and as "attribute".
  std::vector<Frame> a{resp_bulk("identifier"), resp_bulk(f.identifier), resp_bulk("attribute"),
                       resp_bulk(f.options.attribute ? *f.options.attribute : f.identifier), resp_bulk("type"),
                       resp_bulk(field_type_word(f.type))};
  if (f.type == FieldType::Vector) {
    const bool hnsw = f.algorithm == ::velmor::search::Algorithm::Hnsw;
    a.push_back(resp_bulk("algo"));
    a.push_back(resp_bulk(hnsw ? "HNSW" : "FLAT"));
    a.push_back(resp_bulk("data_type"));
    a.push_back(resp_bulk(::velmor::search::vector_type_name(f.vector_type)));
    a.push_back(resp_bulk("dim"));
    a.push_back(resp_integer(static_cast<int64_t>(f.dim)));
    a.push_back(resp_bulk("distance_metric"));
    a.push_back(resp_bulk(metric_text(f.metric)));
    // M and ef_construction apply to the HNSW graph only, so a FLAT field's entry ends its pairs
    // at the distance metric.
    if (hnsw) {
      a.push_back(resp_bulk("M"));
      a.push_back(resp_integer(static_cast<int64_t>(f.m)));
      a.push_back(resp_bulk("ef_construction"));
      a.push_back(resp_integer(static_cast<int64_t>(f.ef_construction)));
    }
  }
  for (const std::string& w : f.options.words(f.type)) a.push_back(resp_bulk(w));
  return resp::write::resp_array(std::move(a));
}

// The one-line form of a field, such as "title (TEXT)" or "emb (VECTOR HNSW(M=16,ef=200) DIM=768
// COSINE)".
std::string field_description(const SchemaField& f) {
  std::string d(field_type_word(f.type));
  if (f.type == FieldType::Vector) {
    const std::string algo = f.algorithm == ::velmor::search::Algorithm::Hnsw
                                 ? "HNSW(M=" + std::to_string(f.m) + ",ef=" + std::to_string(f.ef_construction) + ")"
                                 : std::string("FLAT");
    d = "VECTOR " + algo + " ";
    // Float32 goes unnamed in this form; another element type is written before DIM. attribute()
    // names the type in either case.
    if (f.vector_type != ::velmor::search::VectorType::Float32)
      d += std::string(::velmor::search::vector_type_name(f.vector_type)) + " ";
    d += "DIM=" + std::to_string(f.dim) + " " + std::string(metric_text(f.metric));
  }
  return f.identifier + " (" + d + ")";
}

// The share of tombstones among all nodes, to four places: 3 live and 1 dead give "0.2500". An
// empty graph gives "0.0000" instead of dividing zero by zero.
std::string ratio_text(uint64_t live, uint64_t dead) {
  const double r = live + dead == 0 ? 0.0 : static_cast<double>(dead) / static_cast<double>(live + dead);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4f", r);
  return buf;
}

// Another master's "num_docs": the integer after the first element whose
// text is that name; anything else (an error, a negative count, no such
// element) adds nothing.
uint64_t num_docs_of(const fan::Reply& r) {
  if (r.kind != fan::Reply::Kind::Array) return 0;
  for (std::size_t i = 0; i < r.elements.size(); ++i) {
    if (r.elements[i].text() != "num_docs") continue;
    if (i + 1 >= r.elements.size()) return 0;
    const fan::Reply& v = r.elements[i + 1];
    // The sign is checked before the cast, since a negative count turned unsigned would become a
    // huge number in the sum.
    return v.kind == fan::Reply::Kind::Integer && v.integer > 0 ? static_cast<uint64_t>(v.integer) : 0;
  }
  return 0;
}

}  // namespace

// Checks the arguments, gathers the other masters' counts, then fills one flat list of names and
// values from this node's index. Only the document count spans the cluster; term, postings and
// graph figures describe this node alone.
MaybeReply ft_info(CommandContext& ctx, const NamedIndex& index) {
  const Argv argv = ctx.argv;
  if (argv.size() < 2) return resp::write::resp_error("ERR wrong number of arguments for 'FT.INFO' command");
  if (index.def == nullptr)
    return resp::write::resp_error("SEARCH_INDEX_NOT_FOUND Index not found: " + std::string(index.name));
  const IndexDef& d = *index.def;
  // The other masters are asked before this node counts, so that a re-run
  // that finds their answers still on the way costs only a lookup.
  uint64_t elsewhere = 0;
  if (fan::coordinates(ctx)) {
    const std::vector<std::string> words(argv.begin(), argv.end());
    // The client was judged to read every document of the index, so a
    // master that lacks it may be given it.
    const fan::JudgedIndex judged = judged_for_peers(d);
    fan::FanOut fanned = fan::fan_out(ctx, words, &judged);
    // Held means the answers aren't in yet. Nothing has been counted or written so far, so the
    // command can start again from the top.
    if (fanned.held) return std::string(pipeline::HELD_MARKER);
    if (fanned.error) return resp::write::resp_error(*fanned.error);
    // A reply that num_docs_of can't use adds 0, so a single master's error lowers the total
    // without failing the command. Only an error of the fan-out itself is passed to the client.
    for (const fan::Reply& r : fanned.replies) elsewhere += num_docs_of(r);
  }
  // Changes that found the postings lock busy wait in its queue; taking the
  // read side applies them, so the figures count every write acknowledged
  // before this command. Released before the text index's lock is taken.
  if (d.postings) {
    const ::velmor::search::postings::PostingsLock::ReadGuard applied = d.postings->read();
  }
  uint64_t docs = elsewhere;
  // The index's database number may lie beyond the databases the store has; this node then adds
  // nothing.
  if (d.db < ctx.services.store->size())
    docs += count_docs(store::db_of(ctx.services.store, d.db), d, cluster_when_enabled(ctx));

  std::vector<Frame> items;
  // Each entry goes in through this lambda, which keeps names and values strictly paired, as the
  // map built at the end needs.
  const auto item = [&](std::string_view key, Frame value) {
    items.push_back(resp_bulk(key));
    items.push_back(std::move(value));
  };
  item("index_name", resp_bulk(d.name));
  item("index_options", resp::write::resp_array({}));
  {
    std::vector<Frame> def{resp_bulk("key_type"), resp_bulk(d.key_type == DocKind::Json ? "JSON" : "HASH"),
                           resp_bulk("prefixes"), bulk_list(d.prefixes)};
    // The optional parts of the definition appear only when they differ from the defaults: a
    // language other than English, a nonzero score, or a field that was set.
    if (d.language.default_language != ::velmor::search::text::Language::English) {
      def.push_back(resp_bulk("default_language"));
      def.push_back(resp_bulk(::velmor::search::language_name(static_cast<uint8_t>(d.language.default_language))));
    }
    if (d.language.language_field) {
      def.push_back(resp_bulk("language_field"));
      def.push_back(resp_bulk(*d.language.language_field));
    }
    if (d.default_score != 0.0) {
      def.push_back(resp_bulk("default_score"));
      def.push_back(resp_bulk(score_text(d.default_score)));
    }
    if (d.score_field) {
      def.push_back(resp_bulk("score_field"));
      def.push_back(resp_bulk(*d.score_field));
    }
    item("index_definition", resp::write::resp_map_for(ctx.protocol, std::move(def)));
  }
  {
    std::vector<Frame> attrs;
    for (const SchemaField& f : d.fields) attrs.push_back(attribute(f));
    item("attributes", resp::write::resp_array(std::move(attrs)));
  }
  item("num_docs", resp_integer(static_cast<int64_t>(docs)));
  item("max_doc_id", resp_integer(static_cast<int64_t>(docs)));
  // Declared outside the block so that the lock is released before the reply items are built.
  uint64_t terms = 0, records = 0, terms_bytes = 0, postings_bytes = 0, docs_bytes = 0;
  {
    // Held for the whole walk, so that the terms, their sets and the records belong to one state
    // of the index.
    types::ReadGuard g(d.text->lock);
    terms = d.text->index.plain_terms();
    records = d.text->index.entries();
    // An estimate from fixed weights per slot. It uses capacity where room is reserved, so spare
    // space counts; the bytes of the words are added in the loop.
    terms_bytes = 48 * d.text->index.terms().capacity() + 4 * d.text->index.free_ids().capacity() + 5 * d.text->index.terms().size();
    for (const auto& term : d.text->index.terms()) {
      terms_bytes += term.word.size();
      // A term "cat" whose field_sets has capacity 2 adds 3 to terms_bytes, and 80 plus its sets'
      // heap bytes to postings_bytes.
      postings_bytes += 40 * term.field_sets.capacity();
      for (const auto& [field, set] : term.field_sets) postings_bytes += set.heap_bytes();
    }
    docs_bytes = 16 * d.text->index.record_slots();
    // Visits every record slot, so the lock is held for a time that grows with the index. A record
    // of 5 elements adds 20 bytes to the 16 already counted for its slot.
    for (uint64_t i = 0; i < d.text->index.record_slots(); ++i) docs_bytes += 4 * d.text->index.record(static_cast<uint32_t>(i)).size();
  }
  item("num_terms", resp_integer(static_cast<int64_t>(terms)));
  item("num_records", resp_integer(static_cast<int64_t>(records)));
  item("text_terms_bytes", resp_integer(static_cast<int64_t>(terms_bytes)));
  item("text_postings_bytes", resp_integer(static_cast<int64_t>(postings_bytes)));
  item("text_docs_bytes", resp_integer(static_cast<int64_t>(docs_bytes)));
  bool tag_or_numeric = false;
  for (const SchemaField& f : d.fields) tag_or_numeric |= f.type == FieldType::Tag || f.type == FieldType::Numeric;
  // Without a tag or numeric field these five items are absent from the reply, not zero. Inside
  // the branch d.postings is used without a null test, so an index with such a field must have its
  // postings.
  if (tag_or_numeric) {
    uint64_t key_count = 0, tag_values = 0, ids_bytes = 0, tag_bytes = 0, numeric_bytes = 0;
    {
      // A fresh guard: the one taken earlier to apply queued changes has ended, and so has the
      // text lock, so the two are never held together here.
      const ::velmor::search::postings::PostingsLock::ReadGuard p = d.postings->read();
      key_count = p->key_count();
      ids_bytes = 16 * p->keys().size() + 2 * p->slots().size() + 4 * p->free_ids().capacity();
      // A six-byte key adds 22 here to the 16 counted for it above.
      for (const auto& k : p->keys()) ids_bytes += k.view().size() + 16;
      for (std::size_t s = 0; s < ::velmor::search::postings::KeyIds::SHARDS; ++s)
        ids_bytes += 24 * p->key_ids().shard_size(s);
      for (const auto& fp : p->fields()) {
        // A field that is neither tag nor numeric adds to no figure.
        if (const auto* tag = fp.tag()) {
          tag_values += tag->value_count();
          tag_bytes += 24 * tag->value_ids().size();
          // The value's length is counted twice. "red" adds 6 + 24 here and 24 in the line above,
          // 54 in all.
          for (const auto& [value, id] : tag->value_ids()) tag_bytes += 2 * value.size() + 24;
        } else if (const auto* num = fp.numeric()) {
          numeric_bytes += 26 * num->value_count();
        }
      }
    }
    item("doc_ids", resp_integer(static_cast<int64_t>(key_count)));
    item("tag_values", resp_integer(static_cast<int64_t>(tag_values)));
    item("postings_ids_bytes", resp_integer(static_cast<int64_t>(ids_bytes)));
    item("postings_tag_bytes", resp_integer(static_cast<int64_t>(tag_bytes)));
    item("postings_numeric_bytes", resp_integer(static_cast<int64_t>(numeric_bytes)));
  }
  item("indexing", resp_integer(0));
  item("percent_indexed", resp_bulk("1"));
  item("hash_indexing_failures", resp_integer(0));
  // Shown only if the index has its own list; a list that is set but empty still appears, as an
  // empty array.
  if (d.stopwords) item("stopwords_list", bulk_list(*d.stopwords));
  item("index_on", resp_bulk(d.key_type == DocKind::Json ? "json" : "hash"));
  item("prefixes", bulk_list(d.prefixes));
  // Sent as a bulk string, unlike the integer counts above.
  item("num_fields", resp_bulk(std::to_string(d.fields.size())));
  {
    std::vector<std::string> f;
    for (const SchemaField& s : d.fields) f.push_back(field_description(s));
    item("fields", bulk_list(f));
  }
  // Holds borrowed pointers into the definition, so they are good only while it stays unchanged.
  // Walking the fields rather than d.vectors lists the graphs in schema order.
  std::vector<std::pair<const SchemaField*, const ::velmor::search::vector::HnswIndex*>> graphs;
  if (!d.vectors.empty())
    for (const SchemaField& f : d.fields)
      if (auto it = d.vectors.find(f.identifier); it != d.vectors.end() && it->second.kind == ::velmor::search::LiveIndex::Kind::Hnsw)
        graphs.emplace_back(&f, it->second.hnsw.get());
  if (!graphs.empty()) {
    // The top-level hnsw_ figures come from the first graph alone; hnsw_indexes below has an entry
    // for each one.
    const auto* g = graphs.front().second;
    item("hnsw_live_count", resp_bulk(std::to_string(g->live())));
    item("hnsw_tombstone_count", resp_bulk(std::to_string(g->tombstones())));
    item("hnsw_tombstone_ratio", resp_bulk(ratio_text(g->live(), g->tombstones())));
    item("hnsw_compaction_in_progress", resp_bulk(g->compacting.load() ? "1" : "0"));
    std::vector<Frame> entries;
    for (const auto& [f, graph] : graphs)
      entries.push_back(resp::write::resp_array(
          {resp_bulk("field"), resp_bulk(f->identifier), resp_bulk("live_count"), resp_bulk(std::to_string(graph->live())),
           resp_bulk("tombstone_count"), resp_bulk(std::to_string(graph->tombstones())), resp_bulk("tombstone_ratio"),
           resp_bulk(ratio_text(graph->live(), graph->tombstones())), resp_bulk("compaction_in_progress"),
           resp_bulk(graph->compacting.load() ? "1" : "0")}));
    item("hnsw_indexes", resp::write::resp_array(std::move(entries)));
  }
  return resp::write::resp_map_for(ctx.protocol, std::move(items));
}

}  // namespace velmor::commands::search
