// FT.AGGREGATE: options, selection of the document rows, KNN narrowing, the
// cluster roles, the pipeline and the reply.
#include "commands/search/aggregate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/text.h"
#include "cluster/search_fanout.h"
#include "cluster/slot.h"
#include "cluster/state.h"
#include "commands/search/page.h"
#include "commands/search/search.h"
#include "commands/search/search_args.h"
#include "numbers/numbers.h"
#include "pipeline/handler.h"
#include "resp/write.h"
#include "search/aggregate/cursors.h"
#include "search/aggregate/output.h"
#include "search/catalogue/catalogue.h"
#include "search/query/deadline.h"
#include "search/query/eval.h"
#include "search/query/filter_walk.h"
#include "search/query/parser.h"
#include "search/score/score.h"
#include "search/settings/settings.h"
#include "search/text/stem.h"
#include "search/vector/filtered.h"
#include "types/key_bytes.h"

namespace velmor::commands::search {

namespace {

namespace rw = resp::write;
namespace agg = ::velmor::search::aggregate;
namespace sq = ::velmor::search::query;
namespace sc = ::velmor::search::score;
namespace cs = ::velmor::cluster::search;
using ::velmor::search::FieldType;
using ::velmor::search::IndexDef;
using ::velmor::search::SchemaField;

constexpr std::string_view ARITY = "ERR wrong number of arguments for 'ft.aggregate' command";

bool is_name_byte(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string_view without_ats(std::string_view w) {
  while (!w.empty() && w.front() == '@') w.remove_prefix(1);
  return w;
}

// The first argument from `from` on that equals `word`.
std::optional<std::size_t> find_anywhere(Argv args, std::string_view word, std::size_t from = 0) {
  for (std::size_t i = from; i < args.size(); ++i)
    if (base::is_word(args[i], word)) return i;
  return std::nullopt;
}

// The first clause start from argument 3 on that equals `word`: words inside
// other clauses are never read as options.
std::optional<std::size_t> find_at_clause_start(Argv args, std::string_view word) {
  for (std::size_t i = 3; i < args.size(); i = std::max(agg::clause_end(args, i), i + 1))
    if (base::is_word(args[i], word)) return i;
  return std::nullopt;
}

// A positive count (WITHCURSOR COUNT and MAXIDLE).
std::optional<uint64_t> positive_at(Argv args, std::size_t i) {
  if (i >= args.size() || !base::is_valid_utf8(args[i])) return std::nullopt;
  const std::optional<uint64_t> n = agg::read_count(args[i]);
  if (!n || *n == 0) return std::nullopt;
  return n;
}

struct CursorRequest {
  uint64_t batch = agg::DEFAULT_CURSOR_BATCH;
  uint64_t idle_ms = 0;
};

// WITHCURSOR [COUNT n] [MAXIDLE ms], found anywhere; the error text on a bad
// value.
std::variant<std::optional<CursorRequest>, std::string> cursor_request(Argv args) {
  const std::optional<std::size_t> at = find_anywhere(args, "WITHCURSOR");
  if (!at) return std::optional<CursorRequest>();
  CursorRequest c;
  c.idle_ms = ::velmor::search::settings::config_number("CURSOR_MAX_IDLE", 300000);
  for (std::size_t i = *at + 1; i < args.size(); i += 2) {
    if (base::is_word(args[i], "COUNT")) {
      const std::optional<uint64_t> n = positive_at(args, i + 1);
      if (!n) return std::string("Bad arguments for COUNT: Expected a positive integer");
      c.batch = *n;
    } else if (base::is_word(args[i], "MAXIDLE")) {
      const std::optional<uint64_t> n = positive_at(args, i + 1);
      if (!n) return std::string("Bad arguments for MAXIDLE: Expected a positive integer");
      // A client may shorten the idle limit, never lengthen it.
      c.idle_ms = std::min(c.idle_ms, *n);
    } else {
      break;
    }
  }
  return std::optional<CursorRequest>(c);
}

// A score as "__score" shows it: integers plainly (below 10^15), others in
// their shortest digits written positionally. A big integer is no exception:
// past 2^53 its exact binary digits are not what reads back shortest (2^70 is
// 1180591620717411300000).
std::string row_score_text(double v) {
  if (std::trunc(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<int64_t>(v));
  if (std::isfinite(v)) return numbers::format_float_text(v);
  return v < 0 ? "-inf" : std::isnan(v) ? "nan" : "inf";
}

// IEEE 754 total order of doubles as an unsigned key.
uint64_t total_key(double v) noexcept {
  const uint64_t b = std::bit_cast<uint64_t>(v);
  return (b >> 63) != 0 ? ~b : (b | (uint64_t{1} << 63));
}

agg::Row to_row(cs::Row pairs) {
  agg::Row row;
  row.reserve(pairs.size());
  for (auto& [name, value] : pairs) row.insert_or_assign(std::move(name), std::move(value));
  return row;
}

std::vector<cs::Row> to_pairs(agg::Rows rows) {
  std::vector<cs::Row> out;
  out.reserve(rows.size());
  for (agg::Row& r : rows) {
    cs::Row pairs;
    pairs.reserve(r.size());
    for (auto& [name, value] : r) pairs.emplace_back(name, std::move(value));
    out.push_back(std::move(pairs));
  }
  return out;
}

struct Selection {
  agg::Rows rows;
  bool timed_out = false;
};

// Steps 10 to 12: the matching documents of this node as rows.
Selection select_rows(const CommandContext& ctx, const IndexDef& d, const sq::Filter& filter, sc::Scorer scorer,
                      bool addscores, const RowFields& wanted, std::optional<uint64_t> cap,
                      std::optional<int64_t> deadline) {
  const ::velmor::search::IndexSchema schema = d.schema();
  const sc::Index scored{&schema, d.text, d.postings};
  const sc::Scoring scoring = sc::Scoring::make(scored, filter, scorer, sc::Checks{sq::eval, sq::matches});
  // DOCSCORE and HAMMING read no per-document statistics: no id look-up.
  const bool needs_id = scorer != sc::Scorer::Docscore && scorer != sc::Scorer::Hamming;

  std::optional<cs::SlotSet> served;
  if (const ::velmor::cluster::ClusterState* cluster = cluster_when_enabled(ctx)) served = cs::served_slots(*cluster);

  // A JSON index names a projected field by its alias, else by its path.
  absl::flat_hash_map<std::string_view, std::string_view, agg::RowNameHash, agg::RowNameEq> json_names;
  if (d.key_type == ::velmor::search::DocKind::Json)
    for (const SchemaField& f : d.fields)
      json_names.try_emplace(f.identifier, f.options.attribute ? std::string_view(*f.options.attribute)
                                                               : std::string_view(f.identifier));

  Selection out;
  out.timed_out = sq::filter_each_while(
      ctx.services.store, ctx.db, d, filter, nullptr, deadline,
      [&](std::string_view key, const sq::DocFields& fields, const nlohmann::ordered_json* json) {
        if (served) {
          const types::key_bytes::MaybeOwned bytes = types::key_bytes::bytes_of(key);
          if (!cs::has_slot(*served, ::velmor::cluster::key_hash_slot(bytes.view()))) return;
        }
        agg::Row row;
        if (addscores) {
          std::optional<uint32_t> id;
          if (needs_id && d.postings) {
            auto g = d.postings->read_plain();
            id = g->key_ids().get(key);
          }
          const double score = scoring.score_id(scored, id, fields, json);
          if (score == -std::numeric_limits<double>::infinity()) return;
          row.try_emplace(std::string(agg::SCORE_FIELD), row_score_text(score));
        }
        row.try_emplace(std::string(agg::KEY_FIELD), key);
        // The command's own fields win over document fields of the same
        // name, so a document cannot pose as another key.
        fields.each([&](std::string_view name, std::string_view value) {
          if (!base::is_valid_utf8(value)) return;
          if (json) {
            const auto it = json_names.find(name);
            if (it != json_names.end()) name = it->second;
          }
          if (!wanted.wants(name)) return;
          row.try_emplace(std::string(name), value);
        });
        out.rows.push_back(std::move(row));
      },
      [&] { return !cap || out.rows.size() < *cap; });
  return out;
}

// Step 13: only the k nearest rows stay, nearest first, each with its
// distance; true when the measuring met the deadline.
bool narrow_to_knn(const sq::Knn& knn, const SchemaField& field, const ::velmor::search::LiveIndex& index,
                   std::optional<int64_t> deadline, agg::Rows& rows) {
  auto [nearest, timed_out] =
      ::velmor::search::vector::knn_filtered(index, knn.vector, knn.k, field.metric, rows, deadline);
  absl::flat_hash_map<std::string_view, std::pair<std::size_t, float>, agg::RowNameHash, agg::RowNameEq> rank;
  rank.reserve(nearest.size());
  for (std::size_t i = 0; i < nearest.size(); ++i) rank.try_emplace(nearest[i].key, i, nearest[i].distance);
  std::vector<std::pair<std::size_t, agg::Row>> kept;
  kept.reserve(nearest.size());
  for (agg::Row& r : rows) {
    const auto key = r.find(agg::KEY_FIELD);
    if (key == r.end()) continue;
    const auto it = rank.find(key->second);
    if (it == rank.end()) continue;
    const std::size_t position = it->second.first;
    r.insert_or_assign(knn.alias, distance_text(it->second.second));
    kept.emplace_back(position, std::move(r));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  rows.clear();
  rows.reserve(kept.size());
  for (auto& [position, r] : kept) rows.push_back(std::move(r));
  return timed_out;
}

struct Request {
  const IndexDef* def;  // the FT entry's copy
  sq::Query query;
  sc::Scorer scorer = sc::Scorer::Bm25Std;
  bool addscores = false;
  std::optional<CursorRequest> cursor;
  std::optional<int64_t> deadline;
};

// Steps 1 to 8: the request, or the error text.
std::variant<Request, std::string> read_request(const CommandContext& ctx, const NamedIndex& index) {
  const Argv args = ctx.argv;
  if (args.size() < 3) return std::string(ARITY);
  if (!base::is_valid_utf8(args[1])) return std::string("ERR index name must be valid UTF-8");
  if (!base::is_valid_utf8(args[2])) return std::string("ERR query must be valid UTF-8");
  if (index.def == nullptr) return "SEARCH_INDEX_NOT_FOUND Index not found: " + std::string(args[1]);
  const IndexDef& found = *index.def;

  const sq::Params params = params_of(args, /*lossy_names=*/true);

  bool verbatim = false;
  std::optional<::velmor::search::text::Language> language;
  sc::Scorer scorer = sc::default_scorer();
  if (args.size() >= 4) {
    verbatim = find_at_clause_start(args, "VERBATIM").has_value();
    if (const std::optional<std::size_t> at = find_at_clause_start(args, "LANGUAGE")) {
      if (*at + 1 < args.size() && base::is_valid_utf8(args[*at + 1]))
        language = ::velmor::search::text::parse_language(args[*at + 1]);
      if (!language) return std::string("No such language");
    }
    if (const std::optional<std::size_t> at = find_at_clause_start(args, "SCORER")) {
      std::optional<sc::Scorer> named;
      std::string_view given;
      if (*at + 1 < args.size() && base::is_valid_utf8(args[*at + 1])) {
        given = args[*at + 1];
        named = sc::parse_scorer(given);
      }
      if (!named) return "No such scorer " + std::string(given);
      scorer = *named;
    }
  }

  std::variant<sq::Query, std::string> parsed =
      sq::parse_query(args[2], params, found.schema(), sq::ParseOptions{verbatim, language});
  if (auto* e = std::get_if<std::string>(&parsed)) return std::move(*e);

  Request r{&found, std::move(std::get<sq::Query>(parsed)), scorer, false, std::nullopt, std::nullopt};
  r.addscores = find_anywhere(args, "ADDSCORES").has_value();

  auto cursor = cursor_request(args);
  if (auto* e = std::get_if<std::string>(&cursor)) return std::move(*e);
  r.cursor = std::get<std::optional<CursorRequest>>(cursor);

  std::optional<uint64_t> timeout_ms;
  if (args.size() >= 4) {
    if (const std::optional<std::size_t> at = find_at_clause_start(args, "TIMEOUT")) {
      if (*at + 1 < args.size() && base::is_valid_utf8(args[*at + 1])) timeout_ms = agg::read_count(args[*at + 1]);
      if (!timeout_ms) return std::string("Bad arguments for TIMEOUT: expected a non-negative integer");
    }
  }
  r.deadline = sq::search_deadline(timeout_ms);
  return r;
}

}  // namespace

RowFields fields_read(Argv args, bool steps_all_run) {
  RowFields out;
  if (agg::output_fields(args, false).whole_row && !(steps_all_run && agg::runs_groupby(args, 3))) {
    out.all = true;
    return out;
  }
  for (std::size_t i = 3; i < args.size(); ++i) {
    const std::string_view w = args[i];
    // LOAD * and COLLECT FIELDS * read every field; COLLECT without FIELDS too.
    if (w == "*" || base::is_word(w, "COLLECT")) {
      out.all = true;
      return out;
    }
    out.names.emplace(without_ats(w));
    for (std::size_t at = w.find('@'); at != std::string_view::npos; at = w.find('@', at + 1)) {
      std::size_t end = at + 1;
      while (end < w.size() && is_name_byte(w[end])) ++end;
      out.names.emplace(w.substr(at + 1, end - at - 1));
    }
  }
  return out;
}

std::optional<uint64_t> rows_wanted(Argv args) {
  std::size_t i = 3;
  while (i < args.size()) {
    const std::string_view w = args[i];
    if (base::is_word(w, "LIMIT")) {
      const uint64_t offset = agg::count_at(args, i + 1);
      const std::optional<uint64_t> n =
          i + 2 < args.size() && base::is_valid_utf8(args[i + 2]) ? agg::read_count(args[i + 2]) : std::nullopt;
      if (!n) return std::nullopt;
      const uint64_t most = std::numeric_limits<uint64_t>::max();
      return offset > most - *n ? most : offset + *n;
    }
    if (base::is_word(w, "APPLY") || base::is_word(w, "FILTER") || base::is_word(w, "SORTBY") ||
        base::is_word(w, "GROUPBY"))
      return std::nullopt;
    const bool own_clause = base::is_word(w, "LOAD") || base::is_word(w, "PARAMS") || base::is_word(w, "SCORER") ||
                            base::is_word(w, "DIALECT") || base::is_word(w, "TIMEOUT") ||
                            base::is_word(w, "LANGUAGE") || base::is_word(w, "WITHCURSOR");
    i = own_clause ? std::max(agg::clause_end(args, i), i + 1) : i + 1;
  }
  return std::nullopt;
}

void merge_shard_rows(agg::Rows& rows, bool& timed_out, std::span<const cs::Reply> replies,
                      const std::optional<KnnCut>& knn) {
  for (const cs::Reply& reply : replies) {
    cs::Rows part = cs::decode_rows(reply);
    timed_out = timed_out || part.timed_out;
    for (cs::Row& r : part.rows) rows.push_back(to_row(std::move(r)));
  }
  if (!knn) return;
  auto distance = [&](const agg::Row& r) {
    const auto it = r.find(knn->score_field);
    std::optional<double> v;
    if (it != r.end()) v = numbers::parse_float_text(it->second);
    return total_key(v ? *v : std::numeric_limits<double>::infinity());
  };
  std::vector<std::pair<uint64_t, agg::Row>> keyed;
  keyed.reserve(rows.size());
  for (agg::Row& r : rows) {
    const uint64_t k = distance(r);
    keyed.emplace_back(k, std::move(r));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (keyed.size() > knn->k) keyed.resize(static_cast<std::size_t>(knn->k));
  rows.clear();
  rows.reserve(keyed.size());
  for (auto& [k, r] : keyed) rows.push_back(std::move(r));
}

MaybeReply ft_aggregate(CommandContext& ctx, const NamedIndex& index) {
  const Argv args = ctx.argv;
  std::variant<Request, std::string> read = read_request(ctx, index);
  if (auto* e = std::get_if<std::string>(&read)) return rw::resp_error(*e);
  Request& r = std::get<Request>(read);
  const IndexDef& d = *r.def;

  // The KNN field is checked before anything runs, here or on other masters.
  const SchemaField* knn_field = nullptr;
  const ::velmor::search::LiveIndex* knn_index = nullptr;
  if (r.query.knn) {
    const auto f = std::find_if(d.fields.begin(), d.fields.end(),
                                [&](const SchemaField& x) { return x.identifier == r.query.knn->field; });
    if (f == d.fields.end() || f->type != FieldType::Vector)
      return rw::resp_error("The vector field is gone from the index");
    const auto live = d.vectors.find(r.query.knn->field);
    if (live == d.vectors.end()) return rw::resp_error("The vector field has no index");
    knn_field = &*f;
    knn_index = &live->second;
  }

  const bool forwarded = cs::is_forwarded(ctx);
  // The other masters are asked first: on a worker the command runs again
  // once they have answered, and a re-run that finds them busy costs one
  // look-up, not a selection.
  std::optional<cs::FanOut> others;
  if (!forwarded && cs::coordinates(ctx)) {
    const std::vector<std::string> words(args.begin(), args.end());
    clients::PeerMarks asks;
    asks.timeout_flag = true;
    const cs::JudgedIndex judged = judged_for_peers(d);
    others = cs::fan_out(ctx, words, &judged, asks);
    if (others->held) return Reply(pipeline::HELD_MARKER);
    if (others->error) return rw::resp_error(*others->error);
  }

  const bool fails = sq::on_timeout_fails();
  // Every node reads its own settings: only a lone node knows the steps
  // after a GROUPBY cannot be cut short by another's deadline.
  const bool steps_all_run = (!r.deadline || fails) && cluster_when_enabled(ctx) == nullptr;
  const RowFields wanted = fields_read(args, steps_all_run);
  // Without KNN, rows past what a leading LIMIT returns are never looked at.
  const std::optional<uint64_t> cap = r.query.knn ? std::nullopt : rows_wanted(args);
  Selection sel = select_rows(ctx, d, r.query.filter, r.scorer, r.addscores, wanted, cap, r.deadline);
  bool timed_out = sel.timed_out;
  agg::Rows rows = std::move(sel.rows);
  if (r.query.knn && narrow_to_knn(*r.query.knn, *knn_field, *knn_index, r.deadline, rows)) timed_out = true;

  if (forwarded) {
    const std::optional<bool> flag =
        cs::wants_timeout_flag(ctx.peer_marks) ? std::optional<bool>(timed_out) : std::nullopt;
    const std::vector<cs::Row> pairs = to_pairs(std::move(rows));
    return cs::encode_rows(pairs, flag);
  }
  if (others) {
    std::optional<KnnCut> cut;
    if (r.query.knn) cut = KnnCut{r.query.knn->alias, r.query.knn->k};
    merge_shard_rows(rows, timed_out, others->replies, cut);
  }

  if (timed_out && fails) return rw::resp_error("Timeout limit was reached");
  agg::RunResult ran = agg::run_within(std::move(rows), args, 3, r.deadline);
  if (ran.timed_out && fails) return rw::resp_error("Timeout limit was reached");
  timed_out = timed_out || ran.timed_out;

  const agg::OutputFields shown = agg::output_fields(args, r.addscores);
  const uint64_t total = ran.rows.size();
  std::vector<agg::PairList> lists = agg::pair_lists(std::move(ran.rows), shown);
  if (r.cursor)
    return agg::CursorTable::process().open(ctx.protocol, {d.name, d.order}, {ctx.user, ctx.user_incarnation},
                                            std::move(lists), r.cursor->batch, r.cursor->idle_ms, timed_out);
  return agg::rows_reply(ctx.protocol, total, lists, timed_out);
}

}  // namespace velmor::commands::search
