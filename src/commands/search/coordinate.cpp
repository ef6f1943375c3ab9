// The cluster-wide FT.SEARCH: the shard request, the reading of partial
// pages, the merge and the final page.
#include "commands/search/coordinate.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "cluster/peer_link.h"
#include "numbers/total_order.h"
#include "pipeline/handler.h"
#include "search/query/deadline.h"
#include "search/settings/settings.h"
#include "types/key_bytes.h"

namespace velmor::commands::search {

namespace {

using Wire = cluster::search::Reply;
using Kind = Wire::Kind;

constexpr std::string_view OTHER_SHAPE = "ERR a master answered the search with something else";

bool dropped_option(std::string_view name) {
  return name == "WITHSCORES" || name == "WITHPAYLOADS" || name == "WITHSORTKEYS" || name == "LIMIT";
}

std::optional<double> read_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double v = 0;
  const char* first = text.data();
  if (*first == '+') ++first;  // from_chars takes no plus sign
  const auto [end, ec] = std::from_chars(first, text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

SortKey sort_key_of_element(const Wire& e) {
  if (e.kind != Kind::Bulk || e.nil) return SortKey::missing();
  const std::string text = base::to_utf8_lossy(e.bytes);
  if (text.starts_with('$')) return SortKey::of_text(text.substr(1));
  if (text.starts_with('#')) {
    if (const std::optional<double> v = read_number(std::string_view(text).substr(1))) return SortKey::of_number(*v);
  }
  return SortKey::missing();
}

FieldList fields_of_element(const Wire& e) {
  FieldList out;
  if (e.kind != Kind::Array) return out;
  for (std::size_t i = 0; i + 1 < e.elements.size(); i += 2) {
    const std::optional<std::string> name = e.elements[i].text();
    if (!name) continue;
    const Wire& v = e.elements[i + 1];
    if (v.kind == Kind::Bulk && !v.nil) {
      out.emplace_back(*name, v.bytes);
    } else if (std::optional<std::string> value = v.text()) {
      out.emplace_back(*name, std::move(*value));
    }
  }
  return out;
}

bool has_content(const SearchArgs& options) {
  return !options.no_content && !(options.return_fields && options.return_fields->empty());
}

// -1, 0 or 1 as the SORTBY order puts a before b, ignoring the keys.
int compare_sort_keys(const SortKey& a, const SortKey& b, bool ascending) {
  const bool a_missing = a.kind == SortKey::Kind::Missing;
  const bool b_missing = b.kind == SortKey::Kind::Missing;
  if (a_missing || b_missing) return a_missing == b_missing ? 0 : (a_missing ? 1 : -1);
  int c = 0;
  if (a.kind != b.kind) {
    c = a.kind == SortKey::Kind::Number ? -1 : 1;
  } else if (a.kind == SortKey::Kind::Number) {
    const int64_t x = numbers::total_order(a.number), y = numbers::total_order(b.number);
    c = x < y ? -1 : (x > y ? 1 : 0);
  } else {
    c = a.text < b.text ? -1 : (a.text > b.text ? 1 : 0);
  }
  return ascending ? c : -c;
}

}  // namespace

std::vector<std::string> shard_request(Words words, const SearchArgs& options, uint64_t knn_sorted) {
  std::vector<bool> dropped(words.size(), false);
  for (const OptionAt& o : options.options) {
    if (!dropped_option(o.name)) continue;
    for (std::size_t i = o.at; i < o.at + o.words && i < words.size(); ++i) dropped[i] = true;
  }
  std::vector<std::string> out;
  out.reserve(words.size() + 12);
  for (std::size_t i = 0; i < words.size(); ++i)
    if (i < 3 || !dropped[i]) out.emplace_back(words[i]);
  out.emplace_back("WITHSCORES");
  if (options.sort_by) out.emplace_back("WITHSORTKEYS");
  // Each master sends the hits up to the end of the client's page. The count
  // stays within MAXSEARCHRESULTS, which every master enforces on LIMIT: a
  // page deep enough to pass it is accepted on one node, so it must not make
  // the masters refuse the request here.
  uint64_t end = options.offset > UINT64_MAX - options.limit ? UINT64_MAX : options.offset + options.limit;
  if (options.sort_by) end = std::max(end, knn_sorted);
  const uint64_t most = ::velmor::search::settings::config_number("MAXSEARCHRESULTS", 1000000);
  out.emplace_back("LIMIT");
  out.emplace_back("0");
  out.push_back(std::to_string(std::min(end, most)));
  return out;
}

clients::PeerMarks shard_marks(const SearchArgs& options) {
  clients::PeerMarks marks;
  marks.timeout_flag = true;
  // The client's page decides, not the shard request's WITHSCORES.
  marks.scores_matter = options.with_scores || (!options.sort_by && options.limit != 0);
  return marks;
}

std::optional<std::string> read_shard(const Wire& reply, const SearchArgs& options, Merge& merge) {
  if (reply.kind != Kind::Array) return std::string(OTHER_SHAPE);
  const Wire* page = &reply;
  const auto& outer = reply.elements;
  if (outer.size() == 2 && outer[0].kind == Kind::Array) {
    if (outer[1].kind != Kind::Integer) return std::string(OTHER_SHAPE);
    if (outer[1].integer != 0) merge.timed_out = true;
    page = &outer[0];
  } else if (outer.empty() || outer[0].kind != Kind::Integer) {
    return std::string(OTHER_SHAPE);
  }
  const auto& elements = page->elements;
  if (!elements.empty() && elements[0].kind == Kind::Integer && elements[0].integer > 0)
    merge.total += static_cast<uint64_t>(elements[0].integer);

  const bool content = has_content(options);
  std::size_t i = 1;
  while (i < elements.size()) {
    PageHit hit;
    const Wire& key = elements[i++];
    if (key.kind == Kind::Bulk && !key.nil) {
      hit.key = types::key_bytes::text_of(key.bytes).into_string();
    } else {
      hit.key = key.text().value_or(std::string());
    }
    if (i < elements.size()) {
      const std::optional<std::string> score = elements[i++].text();
      hit.score = score ? read_number(*score).value_or(0) : 0;
    }
    if (options.sort_by && i < elements.size()) hit.sort_key = sort_key_of_element(elements[i++]);
    if (content && i < elements.size()) hit.fields = fields_of_element(elements[i++]);
    merge.hits.push_back(std::move(hit));
  }
  return std::nullopt;
}

std::vector<PageHit> finish(Merge& merge, const SearchArgs& options, bool by_distance, bool has_knn, uint64_t k) {
  std::vector<PageHit>& hits = merge.hits;
  auto by_key = [](const PageHit& a, const PageHit& b) { return a.key < b.key; };
  auto by_score = [&](bool ascending) {
    std::stable_sort(hits.begin(), hits.end(), [&](const PageHit& a, const PageHit& b) {
      const int64_t x = numbers::total_order(a.score), y = numbers::total_order(b.score);
      if (x != y) return ascending ? x < y : x > y;
      return by_key(a, b);
    });
  };
  if (has_knn) {
    // The shards report distances as scores: the k nearest over all of them
    // are kept before any SORTBY order applies.
    by_score(true);
    if (hits.size() > k) hits.resize(static_cast<std::size_t>(k));
    merge.total = std::min(merge.total, k);
  }
  if (options.sort_by) {
    const bool ascending = options.sort_by->ascending;
    std::stable_sort(hits.begin(), hits.end(), [&](const PageHit& a, const PageHit& b) {
      const int c = compare_sort_keys(a.sort_key, b.sort_key, ascending);
      return c != 0 ? c < 0 : by_key(a, b);
    });
  } else if (!has_knn) {
    by_score(by_distance);
  }
  std::vector<PageHit> page;
  if (options.limit == 0 || options.offset >= hits.size()) return page;
  const std::size_t from = static_cast<std::size_t>(options.offset);
  const std::size_t count = static_cast<std::size_t>(std::min<uint64_t>(options.limit, hits.size() - from));
  page.assign(std::make_move_iterator(hits.begin() + static_cast<std::ptrdiff_t>(from)),
              std::make_move_iterator(hits.begin() + static_cast<std::ptrdiff_t>(from + count)));
  return page;
}

std::variant<Reply, SearchError> coordinate(CommandContext& ctx, const NamedIndex& index,
                                            std::vector<std::string> words, const SearchArgs& options,
                                            bool by_distance, bool has_knn, uint64_t k, LocalShare local_share) {
  const std::vector<std::string_view> views(words.begin(), words.end());
  const std::vector<std::string> request = shard_request(views, options, has_knn ? k : 0);
  const clients::PeerMarks asks = shard_marks(options);

  // The other masters are asked first: on a worker the fan-out runs on its
  // own threads and this command is run again once they have answered, so a
  // re-run that finds them still busy costs one lookup, not a local search.
  const cluster::search::JudgedIndex judged = judged_for_peers(*index.def);
  cluster::search::FanOut others = cluster::search::fan_out(ctx, request, &judged, asks);
  if (others.held) return Reply(pipeline::HELD_MARKER);

  std::variant<Reply, SearchError> local;
  {
    // This node's share is asked as every other master's is, marks included.
    const std::vector<std::string_view> request_views(request.begin(), request.end());
    const Argv saved_argv = ctx.argv;
    const uint8_t saved_protocol = ctx.protocol;
    const clients::PeerMarks* saved_marks = ctx.peer_marks;
    ctx.argv = request_views;
    ctx.protocol = 2;
    ctx.peer_marks = &asks;
    LOCAL_LEG = true;
    local = local_share(ctx, index);
    LOCAL_LEG = false;
    ctx.peer_marks = saved_marks;
    ctx.protocol = saved_protocol;
    ctx.argv = saved_argv;
  }
  // The local share's own error comes first: the masters were asked the same
  // and failed the same way, and the client is told what is wrong with the
  // search, not that the masters could not answer it.
  if (std::holds_alternative<SearchError>(local)) return local;
  if (others.error) return SearchError{std::move(*others.error)};

  Merge merge;
  {
    cluster::peer_link::MemoryReader reader(std::get<Reply>(local));
    std::variant<Wire, std::string> parsed = cluster::search::read_reply_within(reader, 0);
    if (std::string* failure = std::get_if<std::string>(&parsed)) return SearchError{std::move(*failure)};
    if (std::optional<std::string> e = read_shard(std::get<Wire>(parsed), options, merge))
      return SearchError{std::move(*e)};
  }
  for (const Wire& r : others.replies)
    if (std::optional<std::string> e = read_shard(r, options, merge)) return SearchError{std::move(*e)};

  const std::vector<PageHit> page = finish(merge, options, by_distance, has_knn, k);
  if (merge.timed_out && ::velmor::search::query::on_timeout_fails())
    return SearchError{"Timeout limit was reached"};
  return encode_page(ctx.protocol, page, merge.total, options, !has_content(options), merge.timed_out);
}

}  // namespace velmor::commands::search
