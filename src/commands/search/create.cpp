// FT.CREATE and the field declarations it shares with FT.ALTER.
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "base/text.h"
#include "commands/search/schema_parse.h"
#include "commands/search/search.h"
#include "persistence/failpoints/failpoints.h"
#include "resp/write.h"
#include "search/catalogue/backfill.h"
#include "search/catalogue/catalogue.h"
#include "search/text/tokenize.h"
#include "vector/distance.h"

namespace velmor::commands::search {

namespace {

using ::velmor::search::Algorithm;
using ::velmor::search::FieldType;
using ::velmor::search::SchemaField;

// A word as text: the empty string when it is not valid UTF-8.
std::string_view text_or_empty(std::string_view w) { return base::is_valid_utf8(w) ? w : std::string_view(); }

// A word that is not valid UTF-8 comes out empty here, so it matches none of the keywords it is
// compared with and ends in the caller's error for an unknown or missing word.
std::string upper(std::string_view w) {
  return base::ascii_upper(text_or_empty(w));
}

// The limit is the whole 64-bit range, so callers set their own bounds: read_vector wants a count
// of at least 6 and a DIM above 0, counted_list compares with the words that are left.
std::optional<uint64_t> unsigned_number(std::string_view w) { return base::read_unsigned(w, UINT64_MAX); }

// A field option word: the field types it belongs to.
std::optional<std::string_view> field_option_owner(std::string_view word) {
  // Asked only after a word has failed to be followed by a field type, so an option word can still
  // name a field: `SCHEMA sortable TEXT` is accepted.
  const std::string u = upper(word);
  if (u == "UNF" || u == "NOINDEX" || u == "SORTABLE") return "TEXT, TAG and NUMERIC";
  if (u == "WEIGHT" || u == "NOSTEM" || u == "PHONETIC") return "TEXT";
  if (u == "SEPARATOR" || u == "CASESENSITIVE") return "TAG";
  if (u == "INDEXEMPTY" || u == "WITHSUFFIXTRIE") return "TEXT and TAG";
  // The phrase is spliced into misplaced_option's "it is an option of ... fields", as are the type
  // lists above.
  if (u == "INDEXMISSING") return "every type of";
  return std::nullopt;
}

std::string_view type_word(FieldType t) {
  switch (t) {
    case FieldType::Text: return "TEXT";
    case FieldType::Tag: return "TAG";
    case FieldType::Numeric: return "NUMERIC";
    // Every value not named above reads as VECTOR; a new field type needs its own case, or error
    // messages will call it VECTOR.
    default: return "VECTOR";
  }
}

const std::string& attribute_of(const SchemaField& f) {
  return f.options.attribute ? *f.options.attribute : f.identifier;
}

// Builds the error for an option word found where a field name was due. read_options leaves a word
// that does not suit the type, so in `price NUMERIC NOSTEM` the word NOSTEM is next read as a
// field name, and the message blames `price`, the field before it.
std::string misplaced_option(std::string_view word, std::string_view owner, const SchemaField* previous) {
  const std::string w = upper(word);
  if (previous)
    return "Unsupported option `" + w + "` for " + std::string(type_word(previous->type)) + " field `" +
           attribute_of(*previous) + "`: it is an option of " + std::string(owner) + " fields";
  // With no field before it there is nothing to blame the option on.
  return "`" + w + "` is a field option, not a field name";
}

// Vector parameters after the type word VECTOR.
std::optional<std::string> read_vector(Argv argv, std::size_t& pos, SchemaField& f) {
  const std::string& id = f.identifier;
  if (pos >= argv.size()) return "VECTOR field `" + id + "` is missing its algorithm";
  // Kept unchecked until the parameters are read: the TYPE error quotes it, and an unknown
  // algorithm is reported only once DIM has been found.
  const std::string algorithm = upper(argv[pos++]);
  if (pos >= argv.size()) return "VECTOR field `" + id + "`: the attribute count must be a number";
  const std::optional<uint64_t> count = unsigned_number(text_or_empty(argv[pos]));
  if (!count) return "VECTOR field `" + id + "`: the attribute count must be a number";
  // Six words are the three name and value pairs listed in the message.
  if (*count < 6) return "VECTOR field `" + id + "` requires at least 6 attribute words (TYPE, DIM, DISTANCE_METRIC)";
  ++pos;
  // A name without a value after it is not a pair, so at least two words must remain.
  if (pos + 1 >= argv.size()) return "VECTOR field `" + id + "` is missing DIM";
  std::optional<uint64_t> dim;
  // Reads name and value pairs; a repeated name keeps its last value. In `TYPE FLOAT32 DIM 4
  // DISTANCE_METRIC COSINE title TEXT` three pairs are taken and `title` ends the loop, with pos
  // left on it for read_options and then for the next field.
  while (pos + 1 < argv.size()) {
    const std::string word = upper(argv[pos]);
    const std::string value = upper(argv[pos + 1]);
    // Run only by the branch of the numeric parameters, since the values of TYPE and
    // DISTANCE_METRIC are words.
    const auto number = [&]() -> std::variant<uint64_t, std::string> {
      if (std::optional<uint64_t> n = unsigned_number(value)) return *n;
      return "VECTOR field `" + id + "`: " + word + " must be a number, got `" + value + "`";
    };
    if (word == "TYPE") {
      const std::optional<::velmor::search::VectorType> t = ::velmor::search::parse_vector_type(value);
      if (!t) return "Bad arguments for vector similarity " + algorithm + " index `TYPE`: Unknown argument";
      f.vector_type = *t;
    } else if (word == "DISTANCE_METRIC") {
      const std::optional<::velmor::vector::DistanceMetric> m = ::velmor::vector::metric_from_str(value);
      if (!m) return "VECTOR field `" + id + "`: invalid DISTANCE_METRIC `" + value + "` (use L2, COSINE or IP)";
      f.metric = *m;
    } else if (word == "DIM" || word == "M" || word == "EF_CONSTRUCTION" || word == "EF_RUNTIME") {
      auto n = number();
      if (auto* e = std::get_if<std::string>(&n)) return *e;
      const uint64_t v = std::get<uint64_t>(n);
      // DIM stays in a local until the loop is over, so that a missing one can be told from a
      // given one; M and the EF values go straight into the field and keep the defaults of
      // SchemaField when left out.
      if (word == "DIM") dim = v;
      else if (word == "M") f.m = v;
      else if (word == "EF_CONSTRUCTION") f.ef_construction = v;
      else f.ef_runtime = v;
    } else if (word == "EPSILON" || word == "INITIAL_CAP" || word == "BLOCK_SIZE") {
      // Accepted and ignored.
    } else {
      break;
    }
    // Ignored parameters arrive here too, so their values are skipped with them and not taken for
    // the next name.
    pos += 2;
  }
  // DIM 0 is answered like a DIM that was not given.
  if (!dim || *dim == 0) return "VECTOR field `" + id + "` is missing DIM";
  f.dim = *dim;
  if (algorithm == "FLAT") {
    f.algorithm = Algorithm::Flat;
  } else if (algorithm == "HNSW") {
    f.algorithm = Algorithm::Hnsw;
  } else {
    return "VECTOR field `" + id + "`: unknown algorithm `" + algorithm + "` (use FLAT or HNSW)";
  }
  // A graph of fewer than 2 links per node has an infinite level factor; a
  // huge count makes each node's link record huge.
  if (f.algorithm == Algorithm::Hnsw && (f.m < 2 || f.m > 512))
    return "VECTOR field `" + id + "`: M must be between 2 and 512, got `" + std::to_string(f.m) + "`";
  return std::nullopt;
}

// Field options from argv[pos], as far as they are options of the field's type.
std::optional<std::string> read_options(Argv argv, std::size_t& pos, SchemaField& f) {
  // Copying every remaining word for each field would make a long schema quadratic: 1000 fields of
  // two words each would copy about a million words. With the window a field normally copies at
  // most 64.
  constexpr std::size_t WINDOW = 64;
  for (;;) {
    // Relies on pos never passing the end of argv, as the subtraction is unsigned; at the end,
    // rest is 0 and no words are offered.
    const std::size_t rest = argv.size() - pos;
    const bool whole = rest <= WINDOW;
    std::vector<std::string> words(argv.begin() + static_cast<std::ptrdiff_t>(pos),
                                   argv.begin() + static_cast<std::ptrdiff_t>(pos + (whole ? rest : WINDOW)));
    ::velmor::search::FieldOptions trial = f.options;
    // Parsed into a copy, because this attempt may be thrown away below and f.options must then
    // still be as it was, with the AS name already in it.
    auto [taken, error] = trial.consume(f.identifier, f.type, words);
    // An error may come only from the cut, and with 63 or 64 of 64 words taken the last option may
    // go on beyond it; in both cases the result cannot be relied on.
    if (!whole && (error || taken + 1 >= words.size())) {
      // An option may continue past the window: read the rest whole.
      words.assign(argv.begin() + static_cast<std::ptrdiff_t>(pos), argv.end());
      // Starts again from the field's own options, so that nothing of the cut attempt is carried
      // over or applied twice.
      trial = f.options;
      std::tie(taken, error) = trial.consume(f.identifier, f.type, words);
    }
    if (error) return error;
    // Reached only without an error: the field's options and pos move forward together.
    f.options = std::move(trial);
    pos += taken;
    return std::nullopt;
  }
}

}  // namespace

// Reads fields up to the end of argv: name, optional AS, type, vector parameters if any, then
// options. pos starts at the first field name. On an error the text is returned, and pos stays
// wherever reading stopped. No words at all give an empty list, which ft_create refuses itself.
std::variant<std::vector<SchemaField>, std::string> parse_schema_fields(Argv argv, std::size_t& pos) {
  std::vector<SchemaField> fields;
  absl::flat_hash_set<std::string> attributes;
  while (pos < argv.size()) {
    SchemaField f;
    if (!base::is_valid_utf8(argv[pos])) return std::string("Field names must be valid UTF-8");
    f.identifier = std::string(argv[pos++]);
    // Tested before the type is read, in either case of letters: `$.price AS price NUMERIC` has
    // identifier `$.price` and attribute `price`.
    if (pos < argv.size() && argv[pos].size() == 2 && ascii_upper(argv[pos][0]) == 'A' &&
        ascii_upper(argv[pos][1]) == 'S') {
      if (pos + 1 >= argv.size()) return "Field `" + f.identifier + "`: AS needs a name";
      f.options.attribute = std::string(text_or_empty(argv[pos + 1]));
      pos += 2;
    }
    // Points into the vector, so it holds only until the push_back at the end of this turn.
    const SchemaField* previous = fields.empty() ? nullptr : &fields.back();
    if (pos >= argv.size()) {
      if (std::optional<std::string_view> owner = field_option_owner(f.identifier))
        return misplaced_option(f.identifier, *owner, previous);
      return "Field `" + f.identifier + "` does not have a type";
    }
    const std::string type = upper(argv[pos++]);
    if (type == "TEXT") {
      f.type = FieldType::Text;
    } else if (type == "TAG") {
      f.type = FieldType::Tag;
    } else if (type == "NUMERIC") {
      f.type = FieldType::Numeric;
    } else if (type == "VECTOR") {
      f.type = FieldType::Vector;
      if (std::optional<std::string> e = read_vector(argv, pos, f)) return *e;
    } else if (type == "GEO" || type == "GEOSHAPE") {
      return "Field `" + f.identifier + "`: " + type + " fields are not supported";
    } else {
      // The word after the name is no type; if the name is itself an option word, the likelier
      // mistake is an option on the wrong field, and the message says so.
      if (std::optional<std::string_view> owner = field_option_owner(f.identifier))
        return misplaced_option(f.identifier, *owner, previous);
      return "Invalid field type `" + type + "` for field `" + f.identifier + "`";
    }
    // Runs for VECTOR fields as well, from the word where read_vector stopped.
    if (std::optional<std::string> e = read_options(argv, pos, f)) return *e;
    // Uniqueness goes by attribute and not by identifier: `a TEXT a AS b TAG` passes, `a TEXT b AS
    // a TAG` does not. It must come before the move below, which empties f.
    if (!attributes.insert(attribute_of(f)).second) return "Duplicate field in schema - " + attribute_of(f);
    fields.push_back(std::move(f));
  }
  return fields;
}

namespace {

// PREFIX and STOPWORDS: the count, then that many words.
std::variant<std::vector<std::string>, std::string> counted_list(Argv argv, std::size_t& pos, std::string_view keyword) {
  const std::optional<uint64_t> count =
      pos + 1 < argv.size() ? unsigned_number(text_or_empty(argv[pos + 1])) : std::nullopt;
  // Covers both a keyword that ends the command and a count that is not a number.
  if (!count) return "Bad arguments for " + std::string(keyword) + ": expected a count";
  // A count was read, so at least pos + 2 words exist and the subtraction cannot wrap. Adding the
  // count to pos instead could overflow, and the check also bounds the reserve below.
  if (*count > argv.size() - pos - 2)
    return "Bad arguments for " + std::string(keyword) + ": " + std::to_string(*count) + " values were announced";
  std::vector<std::string> list;
  list.reserve(*count);
  for (uint64_t i = 0; i < *count; ++i) list.emplace_back(text_or_empty(argv[pos + 2 + i]));
  // Steps over the keyword, the count and the words: `PREFIX 2 a: b:` moves pos by 4.
  pos += 2 + *count;
  return list;
}

bool read_score(std::string_view text, double& out) {
  std::string t(text);
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!t.empty() && space(t.back())) t.pop_back();
  std::size_t b = 0;
  while (b < t.size() && space(t[b])) ++b;
  t.erase(0, b);
  // strtod reads nothing from an empty text and would leave end at its very end, which the next
  // check would take for a full number.
  if (t.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // The whole text must be used up: `0.5x` stops early, and so does a text with a zero byte
  // inside.
  if (end != t.c_str() + t.size()) return false;
  // strtod also reads hexadecimal numbers, which are not decimal scores.
  if (t.find_first_of("xX") != std::string::npos) return false;
  out = v;
  return true;
}

}  // namespace

// Parses the options and the fields, checks the client's rights, then enters the definition under
// the catalogue's write guard and indexes existing documents after the guard is released. Nothing
// is entered before all parsing has succeeded.
MaybeReply ft_create(CommandContext& ctx) {
  using resp::write::resp_error;
  const Argv argv = ctx.argv;
  if (argv.size() < 4) return resp_error("ERR wrong number of arguments for 'FT.CREATE' command");
  if (!base::is_valid_utf8(argv[1])) return resp_error("Index names must be valid UTF-8");
  ::velmor::search::IndexSchema schema;
  schema.name = std::string(argv[1]);
  schema.db = ctx.db;
  bool skip_scan = false;
  bool found_schema = false;
  std::size_t pos = 2;
  const auto value_missing = [&](std::string_view w) {
    return resp_error("Bad arguments for " + std::string(w) + ": expected a value");
  };
  // Options come in any order before SCHEMA, and a repeated one replaces the earlier value.
  // Everything after SCHEMA belongs to the fields, so an index option placed there is read as a
  // field.
  while (pos < argv.size()) {
    const std::string w = upper(argv[pos]);
    if (w == "SCHEMA") {
      ++pos;
      found_schema = true;
      break;
    }
    if (w == "ON") {
      const std::string v = pos + 1 < argv.size() ? upper(argv[pos + 1]) : std::string();
      if (v == "HASH") schema.kind = ::velmor::search::DocKind::Hash;
      else if (v == "JSON") schema.kind = ::velmor::search::DocKind::Json;
      else return resp_error("Invalid rule type: use ON HASH or ON JSON");
      pos += 2;
    } else if (w == "PREFIX" || w == "STOPWORDS") {
      auto list = counted_list(argv, pos, w);
      if (auto* e = std::get_if<std::string>(&list)) return resp_error(*e);
      auto& words = std::get<std::vector<std::string>>(list);
      if (w == "PREFIX") {
        schema.prefixes = std::move(words);
      } else {
        // Lower-cased here, before they are stored in the schema.
        for (std::string& s : words) s = ::velmor::search::text::lower(s);
        schema.stopwords = std::move(words);
      }
    } else if (w == "FILTER") {
      return resp_error("FILTER is not supported by FT.CREATE");
    } else if (w == "LANGUAGE") {
      if (pos + 1 >= argv.size()) return value_missing(w);
      const std::optional<uint8_t> l = ::velmor::search::parse_language(text_or_empty(argv[pos + 1]));
      if (!l) return resp_error("Invalid language");
      schema.language = *l;
      pos += 2;
    } else if (w == "LANGUAGE_FIELD" || w == "SCORE_FIELD") {
      if (pos + 1 >= argv.size()) return value_missing(w);
      (w == "SCORE_FIELD" ? schema.score_field : schema.language_field) = std::string(text_or_empty(argv[pos + 1]));
      pos += 2;
    } else if (w == "SCORE") {
      if (pos + 1 >= argv.size()) return value_missing(w);
      double v = 0;
      if (!read_score(text_or_empty(argv[pos + 1]), v) || v > 1 || v < 0) return resp_error("Invalid score");
      schema.score = v;
      pos += 2;
    } else if (w == "PAYLOAD_FIELD" || w == "TEMPORARY") {
      if (pos + 1 >= argv.size()) return value_missing(w);
      // The value is stepped over unread; the option has no effect on the index.
      pos += 2;
    } else if (w == "NOOFFSETS" || w == "NOHL" || w == "NOFIELDS" || w == "NOFREQS" || w == "MAXTEXTFIELDS") {
      ++pos;
    } else if (w == "SKIPINITIALSCAN") {
      skip_scan = true;
      ++pos;
    } else {
      return resp_error("Unknown argument `" + std::string(text_or_empty(argv[pos])) + "` at position " +
                        std::to_string(pos) + " for <main>");
    }
  }
  if (!found_schema) return resp_error("No schema found");
  auto parsed = parse_schema_fields(argv, pos);
  if (auto* e = std::get_if<std::string>(&parsed)) return resp_error(*e);
  schema.fields = std::move(std::get<std::vector<SchemaField>>(parsed));
  if (schema.fields.empty()) return resp_error("Fields arguments are missing");
  std::size_t text_fields = 0;
  for (const SchemaField& f : schema.fields)
    if (f.type == FieldType::Text && !f.options.noindex) ++text_fields;
  // Text records number fields in 16 bits.
  if (text_fields > 65536) return resp_error("Too many TEXT fields (at most 65536)");

  ::velmor::search::IndexDef def = ::velmor::search::into_def(std::move(schema));
  // The index counts its documents and their words for whoever asks (FT.INFO):
  // it is made only for a client who may read every key it covers, judged
  // before it is entered, filled or spread to the other masters.
  if (MaybeReply refused = refused_index(ctx, "FT.CREATE", def)) return refused;
  ::velmor::search::Indexes& catalogue = *ctx.services.search;
  // An index of the name that is what this one would be is in place; any
  // other entry of the name is none (an index of another definition, or an
  // alias), here or on another master.
  const auto made = [&](const ::velmor::search::IndexMap& m) {
    auto it = m.find(def.name);
    return it != m.end() && ::velmor::search::is_index_entry(def.name, it->second) && it->second.db == def.db &&
           it->second.create_args() == def.create_args();
  };
  // A probe only reports whether this very index is in place: it enters nothing, records nothing
  // and walks no documents.
  if (ctx.schema_probe) {
    ctx.schema_outcome = catalogue.read(made) ? SchemaOutcome::in_place : SchemaOutcome::done;
    return resp::write::resp_simple("OK");
  }
  {
    auto entered = catalogue.write_to_add();
    if (auto* refusal = std::get_if<std::string>(&entered)) {
      ctx.schema_outcome = SchemaOutcome::failed;
      return resp_error(*refusal);
    }
    auto& guard = std::get<::velmor::search::IndexesWriteGuard>(entered);
    // Aliases are entries of the same map, so a name taken by an alias is refused too. The test
    // and the insertion share one guard, so no other creation can come between them.
    if (guard.map().contains(def.name)) {
      ctx.schema_outcome = made(guard.map()) ? SchemaOutcome::in_place : SchemaOutcome::failed;
      return resp_error("Index already exists");
    }
    // A clone is entered because def itself is still needed for the walk, which runs without the
    // guard.
    guard.map().emplace(def.name, def.clone());
    // Recorded before the documents are indexed: a replica, or a restart
    // from the log, indexes them itself.
    record_change(ctx);
  }
  ctx.schema_outcome = SchemaOutcome::done;
  // An index may be bound to a database number this server does not have; there is then nothing to
  // walk.
  if (!skip_scan && def.db < ctx.services.store->size())
    ::velmor::search::backfill_from_db_progress(store::db_of(ctx.services.store, def.db), def, false, false);
  persistence::failpoints::failpoint("ft-create-walked");
  return resp::write::resp_simple("OK");
}

}  // namespace velmor::commands::search
