/*
 * Turns finished aggregation rows into reply frames in three stages. `output_fields` scans the
 * command words for the names the reply shows, `pair_lists` applies that selection to the rows,
 * and `rows_reply` or `cursor_reply` encodes the lists for the protocol in use. The scan is
 * lenient: it reports no errors, steps over words it does not know and clamps counts to the words
 * present. Nested values stay in their text form until encoding, because their frames depend on
 * the protocol.
 */
#include "search/aggregate/output.h"

#include <algorithm>
#include <optional>

#include "absl/container/flat_hash_set.h"
#include "base/names.h"
#include "base/text.h"
#include "search/aggregate/value_reply.h"
#include "types/json_text.h"
#include "types/key_bytes.h"

namespace velmor::search::aggregate {

namespace {

namespace rw = resp::write;

// Strips every leading "@" and returns a view of its input. Callers pass a temporary string, so
// they must copy the result within the same expression.
std::string_view no_ats(std::string_view w) {
  while (!w.empty() && w.front() == '@') w.remove_prefix(1);
  return w;
}

// The arguments as the field walk reads them: text, invalid bytes replaced.
std::string lossy_at(ArgList args, std::size_t i) {
  return i < args.size() ? base::to_utf8_lossy(args[i]) : std::string();
}

std::size_t clause_stop(ArgList args, std::size_t at) {
  const uint64_t n = count_at(args, at + 1);
  // Words left after the keyword and its count. With 8 words, the keyword at 3 and a count of 10,
  // the room is 3 and the stop is 8. Clamping before the addition also keeps a huge count from
  // overflowing.
  const uint64_t room = args.size() - std::min<std::size_t>(args.size(), at + 2);
  return at + 2 + static_cast<std::size_t>(std::min<uint64_t>(n, room));
}

// Appends exactly one frame on every path; the alternation of names and values in `encode_pairs`
// depends on that.
void encode_value(std::string_view name, const std::string& value, rw::Protocol protocol,
                  std::vector<rw::Frame>& out) {
  if (name == KEY_FIELD) {
    out.push_back(rw::resp_bulk(types::key_bytes::bytes_of(value).view()));
    return;
  }
  if (!value.empty() && value.front() == NESTED) {
    if (const std::optional<types::JsonDoc> doc = types::json_text::read(std::string_view(value).substr(1))) {
      out.push_back(value_reply::write(*doc, protocol));
      return;
    }
  }
  // Plain values, and nested ones whose JSON does not read; the latter go out with their marker
  // byte still in front.
  out.push_back(rw::resp_bulk(value));
}

std::vector<rw::Frame> encode_pairs(const PairList& pairs, rw::Protocol protocol) {
  std::vector<rw::Frame> out;
  out.reserve(pairs.size() * 2);
  for (const auto& [name, value] : pairs) {
    out.push_back(rw::resp_bulk(name));
    encode_value(name, value, protocol, out);
  }
  return out;
}

}  // namespace

OutputFields output_fields(ArgList args, bool addscores) {
  OutputFields o;
  o.addscores = addscores;
  // Added before the walk because the list order is the reply order.
  if (addscores) o.fields.push_back({std::string(SCORE_FIELD), std::string(SCORE_FIELD)});
  std::size_t i = 3;
  while (i < args.size()) {
    const std::string w = base::ascii_upper(base::to_utf8_lossy(args[i]));
    if (w == "LOAD") {
      if (i + 1 < args.size() && args[i + 1] == "*") {
        o.whole_row = true;
        i += 2;
        continue;
      }
      const std::size_t end = clause_stop(args, i);
      std::size_t j = i + 2;
      while (j < end) {
        const std::string source(no_ats(lossy_at(args, j)));
        // The count includes AS and the alias, so both must lie inside the clause. "LOAD 3 @a AS
        // b" shows `a` as `b`; with a count of 1 the clause ends after `@a`, which keeps its own
        // name.
        if (j + 2 < end && base::is_word(args[j + 1], "AS")) {
          o.fields.push_back({source, std::string(no_ats(lossy_at(args, j + 2)))});
          j += 3;
        } else {
          o.fields.push_back({source, source});
          j += 1;
        }
      }
      i = std::max(end, i + 2);
    } else if (w == "APPLY") {
      // Without AS the expression's own text becomes the name. If AS is the last word, `lossy_at`
      // yields an empty name.
      const std::string name = i + 2 < args.size() && base::is_word(args[i + 2], "AS")
                                   ? std::string(no_ats(lossy_at(args, i + 3)))
                                   : lossy_at(args, i + 1);
      o.fields.push_back({name, name});
      // Skips the expression so that its text is not taken for a clause word; AS and the name are
      // then stepped over as ordinary words.
      i += 2;
    } else if (w == "SORTBY") {
      const std::size_t end = clause_stop(args, i);
      for (std::size_t j = i + 2; j < end; ++j) {
        const std::string word = lossy_at(args, j);
        // Only "@" words name fields; ASC, DESC and the like are passed over.
        if (word.starts_with('@')) o.fields.push_back({word.substr(1), word.substr(1)});
      }
      i = std::max(end, i + 2);
    } else if (w == "GROUPBY") {
      o.groupby = true;
      o.whole_row = true;
      ++i;
    } else {
      ++i;
    }
  }
  return o;
}

std::vector<PairList> pair_lists(Rows rows, const OutputFields& fields) {
  std::vector<PairList> out;
  out.reserve(rows.size());
  for (Row& row : rows) {
    PairList pairs;
    if (fields.whole_row) {
      if (fields.addscores && !fields.groupby) {
        // Moving the value out is fine because the loop below skips "__" names and so does not
        // read it again.
        if (auto it = row.find(SCORE_FIELD); it != row.end()) pairs.emplace_back(it->first, std::move(it->second));
      }
      const std::size_t first_visible = pairs.size();
      for (auto& [name, value] : row)
        if (!std::string_view(name).starts_with("__")) pairs.emplace_back(name, std::move(value));
      // Sorting starts after the score, which stays in front: fields b, a and the score come out
      // as score, a, b.
      std::sort(pairs.begin() + static_cast<std::ptrdiff_t>(first_visible), pairs.end(),
                [](const Pair& a, const Pair& b) { return a.first < b.first; });
    } else {
      // Holds views into `fields`, which outlives the set.
      absl::flat_hash_set<std::string_view> written;
      for (const OutputFields::Field& f : fields.fields) {
        if (written.contains(f.output)) continue;
        const auto it = row.find(f.source);
        if (it == row.end()) continue;
        // Two outputs may read one source: copy, do not move.
        pairs.emplace_back(f.output, it->second);
        // Marked only once a value was found. If two entries share an output name and the row
        // lacks the first source, the second can still fill it; otherwise the first wins.
        written.insert(f.output);
      }
    }
    out.push_back(std::move(pairs));
    row = Row();  // the row's memory goes as its pair list comes
  }
  return out;
}

rw::Frame rows_reply(rw::Protocol protocol, uint64_t total, std::span<const PairList> lists, bool timed_out) {
  if (protocol >= 3) {
    std::vector<rw::Frame> results;
    results.reserve(lists.size());
    for (const PairList& pairs : lists) {
      results.push_back(rw::resp_map({rw::resp_bulk("extra_attributes"), rw::resp_map(encode_pairs(pairs, protocol)),
                                      rw::resp_bulk("values"), rw::resp_array({})}));
    }
    std::vector<rw::Frame> warning;
    if (timed_out) warning.push_back(rw::resp_bulk("Timeout limit was reached"));
    return rw::resp_map({rw::resp_bulk("attributes"), rw::resp_array({}), rw::resp_bulk("format"),
                         rw::resp_bulk("STRING"), rw::resp_bulk("results"), rw::resp_array(std::move(results)),
                         rw::resp_bulk("total_results"), rw::resp_integer(static_cast<int64_t>(total)),
                         rw::resp_bulk("warning"), rw::resp_array(std::move(warning))});
  }
  std::vector<rw::Frame> items;
  items.reserve(lists.size() + 1);
  // The total is the caller's number and need not equal the number of lists. `timed_out` does not
  // alter this form of the reply.
  items.push_back(rw::resp_integer(static_cast<int64_t>(total)));
  for (const PairList& pairs : lists) items.push_back(rw::resp_array(encode_pairs(pairs, protocol)));
  return rw::resp_array(std::move(items));
}

// The total covers this batch alone: two lists under RESP2 give [[2, row, row], id].
rw::Frame cursor_reply(rw::Protocol protocol, std::span<const PairList> lists, uint64_t cursor_id, bool timed_out) {
  return rw::resp_array({rows_reply(protocol, lists.size(), lists, timed_out),
                         rw::resp_integer(static_cast<int64_t>(cursor_id))});
}

}  // namespace velmor::search::aggregate
