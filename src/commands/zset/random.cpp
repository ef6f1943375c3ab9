// ZRANDMEMBER and ZSCAN: members read from the member map without regard to
// score order, under the set's lock held shared.
#include <random>
#include <vector>
#include <utility>

#include "base/glob.h"
#include "commands/generics/generics.h"
#include "commands/zset/zset_internal.h"
#include "resp/errors.h"
#include "store/store.h"

namespace velmor::commands::zset::detail {

namespace {

using types::SortedSetInner;

constexpr char OUT_OF_RANGE[] = "ERR value is out of range";
// A negative count asks for that many members with repeats; its reply is built
// in memory, so its size is bounded rather than left to exhaust the server.
constexpr int64_t MAX_REPEATED = int64_t{1} << 24;

std::mt19937_64& rng() {
  // Each thread has its own generator, seeded on first use, so draws need no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

// A random index below n (n > 0).
uint64_t pseudo_rand(uint64_t n) { return rng()() % n; }

}  // namespace

// Without a count the reply is a single member. A count of 0 or more gives distinct members, at
// most the whole set, and a negative one gives exactly that many draws with repeats.
Reply zrandmember(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  std::optional<int64_t> count;
  if (argv.size() >= 3) {
    count = helpers::parse_i64(argv[2]);
    if (!count) return err(resp::errors::NOT_INTEGER);
    // INT64_MIN has no positive counterpart, so negating it for the number of draws below would
    // overflow.
    if (*count == INT64_MIN) return err(OUT_OF_RANGE);
  }
  if (argv.size() > 4) return err(resp::errors::SYNTAX);
  const bool withscores = argv.size() == 4;
  if (withscores) {
    if (!is_word(argv[3], "WITHSCORES")) return err(resp::errors::SYNTAX);
    constexpr int64_t BOUND = int64_t{1} << 62;
    // Four words imply that a count was parsed, so it can be read here. The bound leaves room for
    // doubling the item count when each member brings a score.
    if (*count <= -BOUND || *count >= BOUND) return err(OUT_OF_RANGE);
  }
  if (count && *count < -MAX_REPEATED) return err(OUT_OF_RANGE);
  // The reply for an absent key follows the call's form: an empty array with a count, a null
  // without one.
  const Reply on_missing = count ? resp::write::resp_array({}) : resp::write::resp_null_bulk();
  store::ShardRead r = store::shard_for(ctx.services.store, ctx.db, argv[1]).read();
  auto v = r.map().get(argv[1]);
  if (!v) return on_missing;
  if (v->kind() != types::Kind::SortedSet) return err(resp::errors::WRONGTYPE);
  auto& o = v->value().object<SortedSetInner>();
  types::ReadGuard g(o.lock);
  const SortedSetInner& z = std::as_const(o.value);
  const uint64_t n = z.size();
  if (n == 0) return on_missing;
  // The members are views into the set, so both they and the replies built from them depend on the
  // guard g staying held to the end.
  std::vector<std::pair<std::string_view, double>> snap;
  snap.reserve(n);
  for (const types::ZEntry* e : z.entries()) snap.emplace_back(e->member.view(), e->score);
  if (!count) return resp::write::resp_bulk(snap[pseudo_rand(n)].first);
  std::string body;
  std::size_t items = 0;
  auto put = [&](std::size_t i) {
    if (withscores) {
      items += push_member_score(body, ctx.protocol, snap[i].first, snap[i].second);
    } else {
      resp::write::write_bulk(body, snap[i].first);
      ++items;
    }
  };
  if (*count >= 0) {
    const uint64_t m = std::min<uint64_t>(static_cast<uint64_t>(*count), n);
    std::vector<std::size_t> idx(n);
    for (std::size_t i = 0; i < n; ++i) idx[i] = i;
    for (uint64_t k = 0; k < m; ++k) {
      // A partial Fisher-Yates shuffle: position k swaps with a random one from k on, so no index
      // is picked twice. With n = 5 and a count of 2, the first draw is from 0 to 4 and the second
      // from 1 to 4.
      const uint64_t j = k + rng()() % (n - k);
      std::swap(idx[k], idx[j]);
      put(idx[k]);
    }
  } else {
    const uint64_t draws = static_cast<uint64_t>(-*count);
    for (uint64_t k = 0; k < draws; ++k) put(rng()() % n);
  }
  std::string out;
  // The header is written last because items depends on the protocol: three members with scores
  // count as 3 in RESP3 and 6 in RESP2.
  array_header(out, items);
  out += body;
  return out;
}

// Copies views of the members and their scores into two parallel vectors, picks one page of
// indices, and then filters that page. The views are valid only while the set's guard is held.
Reply zscan(CommandContext& ctx) {
  auto opts = helpers::scan_arguments(ctx.argv, 2, "NOSCORES");
  if (!opts.ok()) return opts.take_error();
  const helpers::ScanOptions& so = opts.value();
  const std::string_view key = ctx.argv[1];
  store::ShardRead r = store::shard_for(ctx.services.store, ctx.db, key).read();
  auto v = r.map().get(key);
  // Cursor 0 with an empty array tells the client that the scan is complete.
  if (!v) return "*2\r\n$1\r\n0\r\n*0\r\n";
  if (v->kind() != types::Kind::SortedSet) return err(resp::errors::WRONGTYPE);
  // Small sets come back whole, whatever the cursor (decided before the set's
  // lock is taken: the encoding test takes it itself).
  const bool whole = generics::scans_whole(*v);
  auto& o = v->value().object<SortedSetInner>();
  types::ReadGuard g(o.lock);
  const SortedSetInner& z = std::as_const(o.value);
  std::vector<std::string_view> members;
  std::vector<double> scores;
  members.reserve(z.size());
  scores.reserve(z.size());
  for (const types::ZEntry* e : z.entries()) {
    members.push_back(e->member.view());
    scores.push_back(e->score);
  }
  helpers::ScanPage page;
  if (whole) {
    page.indices.resize(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) page.indices[i] = i;
  } else {
    // The page holds positions in members, which serve for scores as well because the two were
    // filled in step.
    page = helpers::scan_page(members, so.cursor, so.count, members.size());
  }
  const bool filter = so.pattern && *so.pattern != "*";
  std::string body;
  std::size_t items = 0;
  for (std::size_t i : page.indices) {
    // The pattern applies after paging, so a page may hold fewer members than asked for, or none,
    // while its cursor still points onward. A lone "*" matches everything and skips the test.
    if (filter && !base::glob::matches(*so.pattern, members[i])) continue;
    resp::write::write_bulk(body, members[i]);
    ++items;
    // Names and scores are separate items in a flat array, so NOSCORES halves the item count.
    if (!so.noscores) {
      resp::write::write_bulk(body, helpers::format_score(scores[i]));
      ++items;
    }
  }
  std::string out = "*2\r\n";
  resp::write::write_bulk(out, std::to_string(page.next));
  array_header(out, items);
  out += body;
  return out;
}

}  // namespace velmor::commands::zset::detail
