// FT.HYBRID: one text query and one nearest-neighbour query on an index,
// fused into one ranked list (search/aggregate/hybrid_fuse.h).
//
// Road: read the request; under the catalogue's read lock find the index,
// its VECTOR field and decode the query vector, and copy the definition;
// then, with no catalogue lock, parse the text query, run the vector leg,
// walk the text matches into a collector bounded by the fusion window,
// fuse, order, page, build one row per result and write the reply.
//
// The command runs on this node only and without a deadline: every text
// match is scored (the collector keeps the best WINDOW of them and the
// scores of the vector leg's keys, not the whole list).
//
// Concurrency: the catalogue's read lock for the look-up only; the legs run
// on the copied definition, whose postings, text and vector indexes are
// shared with writers under their own locks. Each document read for SORTBY
// or LOAD (documents.h) takes its shard's read lock for the look-up and the
// value's read lock while its fields are read. A document may change between
// the legs and the rows.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/functional/function_ref.h"
#include "base/text.h"
#include "commands/search/documents.h"
#include "commands/search/scored.h"
#include "commands/search/search.h"
#include "numbers/numbers.h"
#include "resp/write.h"
#include "search/aggregate/hybrid_fuse.h"
#include "search/aggregate/hybrid_request.h"
#include "search/aggregate/pipeline.h"
#include "search/aggregate/value.h"
#include "search/aggregate/value_reply.h"
#include "search/catalogue/catalogue.h"
#include "search/query/parser.h"
#include "search/score/score.h"
#include "search/vector/flat.h"
#include "search/vector/hnsw.h"
#include "store/store.h"
#include "types/json_text.h"
#include "types/key_bytes.h"
#include "vector/distance.h"

namespace velmor::commands::search {

namespace {

namespace rw = resp::write;
namespace s = ::velmor::search;
namespace ag = ::velmor::search::aggregate;
namespace sq = ::velmor::search::query;
namespace sc = ::velmor::search::score;

// What the request needs of the index the FT entry resolved.
struct HybridTarget {
  const s::IndexDef& def;
  s::SchemaField field;        // the VECTOR field
  std::vector<float> vector;   // the decoded query vector
};

std::variant<HybridTarget, std::string> find_target(const NamedIndex& index, const ag::HybridQuery& q) {
  if (index.def == nullptr) return "SEARCH_INDEX_NOT_FOUND Index not found: " + q.index;
  const s::IndexDef& d = *index.def;
  const auto f = std::find_if(d.fields.begin(), d.fields.end(), [&](const s::SchemaField& x) {
    return x.identifier == q.vector_field && x.type == s::FieldType::Vector;
  });
  if (f == d.fields.end()) return "ERR no such vector field '" + q.vector_field + "'";
  const std::string& blob = q.params.find(q.vector_param)->second;
  const auto type = static_cast<::velmor::vector::VectorType>(f->vector_type);
  std::optional<std::vector<float>> v = ::velmor::vector::decode(type, blob, f->dim);
  if (!v) {
    return "ERR vector param wrong size: expected " + std::to_string(f->dim * ::velmor::vector::element_size(type)) +
           " bytes, got " + std::to_string(blob.size());
  }
  return HybridTarget{d, *f, std::move(*v)};
}

// The K nearest documents of the whole index, nearest first.
std::vector<ag::VectorHit> vector_leg(const s::LiveIndex& live, const HybridTarget& t, const ag::HybridQuery& q) {
  std::vector<s::vector::KnnResult> found;
  if (live.kind == s::LiveIndex::Kind::Flat) {
    found = s::vector::knn_flat(*live.flat, t.vector, q.k, t.field.metric);
  } else {
    const uint64_t ef = std::max<uint64_t>({q.ef_runtime.value_or(t.field.ef_runtime), q.k, 50});
    found = s::vector::knn_hnsw(*live.hnsw, t.vector, q.k, ef, t.field.metric);
  }
  std::vector<ag::VectorHit> out;
  out.reserve(found.size());
  for (s::vector::KnnResult& r : found) out.push_back({std::move(r.key), static_cast<double>(r.distance)});
  return out;
}

// Walks every text match of the client's database into `top`, scored by the
// DEFAULT_SCORER setting's scorer.
void text_search(const CommandContext& ctx, const s::IndexDef& def, const sq::Filter& filter, ag::TextTop& top) {
  filter_each_scored(ctx.services.store, ctx.db, def, filter, nullptr, std::nullopt, sc::default_scorer(),
                     [&](std::string_view key, const sq::DocFields&, double score) { top.offer(key, score); });
}

// Calls f(fields) with the document of a key (text form) in the client's
// database as the index sees it, the way FT.SEARCH reads its hits: a hash
// field past its own deadline is not there. Nothing when the key is missing,
// past its deadline or not a document of the index's kind. The read counts
// as an access.
void with_doc(const CommandContext& ctx, const s::IndexDef& def, std::string_view key_text,
              absl::FunctionRef<void(const FieldViews&)> f) {
  read_document(ctx.services.store, ctx.db, def, key_text, [&](const FieldViews& fields, const types::JsonDoc*) {
    f(fields);
  });
}

std::optional<std::string_view> doc_value(const FieldViews& doc, std::string_view name) {
  for (const auto& [n, v] : doc)
    if (n == name) return v;
  return std::nullopt;
}

// A SORTBY or LOAD name as a document field: the schema field whose
// attribute (AS name, else identifier) it is gives its identifier; with none
// the name itself.
std::string_view field_name_of(const s::IndexDef& def, std::string_view name) {
  const s::SchemaField* f = s::IndexDef::field_by_attribute(def.fields, name);
  return f ? std::string_view(f->identifier) : name;
}

// The value each result sorts by under SORTBY `name`: a score, or a
// document field read as a number (minus infinity when missing).
std::vector<double> sort_values(const CommandContext& ctx, const s::IndexDef& def, const ag::HybridQuery& q,
                                const std::vector<ag::HybridResult>& results, std::string_view name) {
  std::vector<double> out;
  out.reserve(results.size());
  if (name == q.fused_name()) {
    for (const ag::HybridResult& r : results) out.push_back(r.fused);
  } else if (name == q.text_name()) {
    for (const ag::HybridResult& r : results) out.push_back(r.text);
  } else if (name == q.vector_name()) {
    for (const ag::HybridResult& r : results) out.push_back(r.distance);
  } else {
    const std::string_view field = field_name_of(def, name);
    for (const ag::HybridResult& r : results) {
      double v = -INFINITY;
      with_doc(ctx, def, r.key, [&](const FieldViews& doc) {
        const std::optional<std::string_view> text = doc_value(doc, field);
        if (text && base::is_valid_utf8(*text)) v = numbers::parse_float_text(*text).value_or(-INFINITY);
      });
      out.push_back(v);
    }
  }
  return out;
}

// LOAD into one row: the requested fields (or every field) of the document
// that the row does not hold yet.
void load_fields(const CommandContext& ctx, const s::IndexDef& def, const ag::LoadState& load, ag::Row& row,
                 std::string_view key) {
  with_doc(ctx, def, key, [&](const FieldViews& doc) {
    if (const auto* names = std::get_if<std::vector<std::string>>(&load)) {
      for (const std::string& name : *names) {
        if (row.contains(name)) continue;
        const std::optional<std::string_view> v = doc_value(doc, field_name_of(def, name));
        if (v) row.emplace(name, base::is_valid_utf8(*v) ? std::string(*v) : std::string());
      }
      return;
    }
    for (const auto& [field, value] : doc) {
      std::string_view name = field;
      if (def.key_type == s::DocKind::Json) {
        const auto f = std::find_if(def.fields.begin(), def.fields.end(),
                                    [&](const s::SchemaField& x) { return x.identifier == field; });
        if (f != def.fields.end() && f->options.attribute) name = *f->options.attribute;
      }
      if (row.contains(name) || !base::is_valid_utf8(value)) continue;
      row.emplace(std::string(name), std::string(value));
    }
  });
}

ag::Row row_of(const ag::HybridQuery& q, const ag::HybridResult& r) {
  ag::Row row;
  row.insert_or_assign(std::string(ag::KEY_FIELD), r.key);
  row.insert_or_assign(std::string(q.fused_name()), ag::six_digits(r.fused));
  row.insert_or_assign(std::string(q.text_name()), ag::six_digits(r.text));
  row.insert_or_assign(std::string(q.vector_name()), ag::six_digits(r.distance));
  return row;
}

// The fields of a row as name, value pairs; names beginning "__" are
// internal and left out. With `nested` a nested value (0x01, then JSON that
// reads) goes out as that JSON's reply, else every value is a bulk string.
rw::Frame row_fields(const ag::Row& row, bool nested, rw::Protocol protocol) {
  std::vector<rw::Frame> pairs;
  pairs.reserve(row.size() * 2);
  for (const auto& [name, value] : row) {
    if (name.starts_with("__")) continue;
    pairs.push_back(rw::resp_bulk(name));
    if (nested && value.starts_with(ag::NESTED)) {
      if (const std::optional<types::JsonDoc> doc = types::json_text::read(std::string_view(value).substr(1))) {
        pairs.push_back(ag::value_reply::write(*doc, protocol));
        continue;
      }
    }
    pairs.push_back(rw::resp_bulk(value));
  }
  return rw::resp_array(std::move(pairs));
}

// [count, then per row: key and fields (keyed), or fields alone (keyless)].
rw::Frame rows_answer(const ag::Rows& rows, bool keyed, rw::Protocol protocol) {
  std::vector<rw::Frame> out;
  out.reserve(1 + rows.size() * 2);
  out.push_back(rw::resp_integer(static_cast<int64_t>(rows.size())));
  for (const ag::Row& row : rows) {
    if (keyed) {
      const auto key = row.find(ag::KEY_FIELD);
      out.push_back(key == row.end() ? rw::resp_bulk("")
                                     : rw::resp_bulk(types::key_bytes::bytes_of(key->second).view()));
    }
    out.push_back(row_fields(row, !keyed, protocol));
  }
  return rw::resp_array(std::move(out));
}

}  // namespace

MaybeReply ft_hybrid(CommandContext& ctx, const NamedIndex& index) {
  std::variant<ag::HybridQuery, std::string> parsed = ag::parse_hybrid(ctx.argv);
  if (auto* e = std::get_if<std::string>(&parsed)) return rw::resp_error(*e);
  const ag::HybridQuery& q = std::get<ag::HybridQuery>(parsed);

  std::variant<HybridTarget, std::string> found = find_target(index, q);
  if (auto* e = std::get_if<std::string>(&found)) return rw::resp_error(*e);
  const HybridTarget& t = std::get<HybridTarget>(found);
  const s::IndexDef& def = t.def;

  std::variant<sq::Query, std::string> query = sq::parse_query(q.query, q.params, def.schema(), sq::ParseOptions{});
  if (auto* e = std::get_if<std::string>(&query)) return rw::resp_error(*e);
  const auto live = def.vectors.find(t.field.identifier);
  if (live == def.vectors.end()) return rw::resp_error("ERR vector field has no live index");

  // The vector leg first: the text walk must keep the score of each of its
  // keys, wherever that key ranks among the text matches.
  const std::vector<ag::VectorHit> vector_hits = vector_leg(live->second, t, q);
  const uint64_t window = std::visit([](const auto& f) { return f.window; }, q.fusion);
  ag::TextTop top(window, vector_hits);
  text_search(ctx, def, std::get<sq::Query>(query).filter, top);

  const std::vector<ag::TextHit> text_hits = top.ranked();
  std::vector<ag::FusedHit> fused;
  if (const auto* rrf = std::get_if<ag::RrfFusion>(&q.fusion)) {
    fused = ag::rrf_fuse(text_hits, vector_hits, rrf->window, rrf->constant);
  } else {
    const auto& lin = std::get<ag::LinearFusion>(q.fusion);
    fused = ag::linear_fuse(text_hits, vector_hits, lin.alpha, lin.beta, lin.window);
  }
  std::vector<ag::HybridResult> results = ag::hybrid_results(std::move(fused), top.scores(), vector_hits);

  if (const auto* by = std::get_if<ag::HybridSort>(&q.sort)) {
    const std::vector<double> values = sort_values(ctx, def, q, results, by->field);
    ag::order_results(results, values, by->descending);
  }
  ag::page_results(results, q.offset, q.count);

  ag::Rows rows;
  rows.reserve(results.size());
  for (const ag::HybridResult& r : results) {
    rows.push_back(row_of(q, r));
    if (!std::holds_alternative<std::monostate>(q.load)) load_fields(ctx, def, q.load, rows.back(), r.key);
  }
  if (!q.pipeline_start) return rows_answer(rows, true, ctx.protocol);
  // The aggregation tail runs over the rows with no time limit; GROUPBY
  // drops "__key", and a reply whose first row has none is keyless.
  rows = ag::run_within(std::move(rows), ctx.argv, *q.pipeline_start, std::nullopt).rows;
  const bool keyed = rows.empty() || rows.front().contains(ag::KEY_FIELD);
  return rows_answer(rows, keyed, ctx.protocol);
}

}  // namespace velmor::commands::search
