// The counting forms SUNIONCARD and SDIFFCARD: they count over the live sets
// under their shared locks and stop at LIMIT, building no result list.
#include <algorithm>
#include <functional>
#include <utility>

#include "commands/sets/sets.h"
#include "commands/sets/sets_internal.h"
#include "stats/stats.h"

namespace velmor::commands::sets {

using namespace detail;

namespace {

bool same_value(const types::VelmorValue& a, const types::VelmorValue& b) { return a.same_handle(b); }

}  // namespace

uint64_t union_card(const std::vector<Source>& sources, uint64_t limit) {
  std::vector<const types::VelmorValue*> live;
  for (const Source& s : sources) {
    if (!s) continue;
    if (!live.empty() && same_value(*live.back(), *s)) continue;
    live.push_back(&*s);
  }
  if (live.empty()) return 0;
  auto capped = [limit](uint64_t n) { return limit != 0 && limit < n ? limit : n; };
  if (live.size() == 1) {
    SetObject& obj = object_of(*live[0]);
    types::ReadGuard g(obj.lock);
    return capped(obj.value.size());
  }
  MemberSet acc;
  for (const types::VelmorValue* v : live) {
    SetObject& obj = object_of(*v);
    types::ReadGuard g(obj.lock);
    for (const auto& m : obj.value) {
      if (acc.contains(m.view())) continue;
      acc.insert(m);
      if (limit != 0 && acc.size() >= limit) return limit;
    }
  }
  return acc.size();
}

// Takes a variable number of value locks in a loop, which the lock analysis
// cannot follow.
uint64_t diff_card(const std::vector<Source>& sources, uint64_t limit) VELMOR_NO_THREAD_SAFETY_ANALYSIS {
  if (sources.empty() || !sources[0]) return 0;
  const types::VelmorValue& first = *sources[0];
  std::vector<SetObject*> others;
  for (std::size_t i = 1; i < sources.size(); ++i) {
    if (!sources[i]) continue;
    if (same_value(*sources[i], first)) return 0;  // a set minus itself
    SetObject* o = &object_of(*sources[i]);
    if (std::find(others.begin(), others.end(), o) == others.end()) others.push_back(o);
  }
  // Every set's shared lock is held for the walk. They are taken in address
  // order, the one order every holder of several value locks uses: taken in
  // argument order, two counts naming the same sets in opposite orders could
  // each wait behind a writer queued on the set the other holds.
  SetObject* head = &object_of(first);
  std::vector<SetObject*> order = others;
  order.push_back(head);
  std::sort(order.begin(), order.end(), std::less<>{});
  for (SetObject* o : order) o->lock.lock_shared();
  uint64_t count = 0;
  for (const auto& m : head->value) {
    bool elsewhere = false;
    for (const SetObject* o : others)
      if (o->value.contains(m.view())) {
        elsewhere = true;
        break;
      }
    if (elsewhere) continue;
    if (++count == limit) break;
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) (*it)->lock.unlock_shared();
  return count;
}

namespace detail {

Reply cmd_card(CommandContext& ctx, bool union_form) {
  const std::string_view lower = union_form ? "sunioncard" : "sdiffcard";
  const std::size_t argc = ctx.argv.size();
  if (argc < 3) return arity_error(lower);
  const std::optional<int64_t> numkeys = integer_arg(ctx.argv[1]);
  if (!numkeys || *numkeys < 1) return err("ERR numkeys should be greater than 0");
  if (static_cast<uint64_t>(*numkeys) > argc - 2) return err("ERR Number of keys can't be greater than number of args");
  const std::size_t nk = static_cast<std::size_t>(*numkeys);
  uint64_t limit = 0;
  for (std::size_t i = nk + 2; i < argc; ++i) {
    const std::string_view word = ctx.argv[i];
    if (helpers::eq_nocase(word, "LIMIT") && i + 1 < argc) {
      const std::optional<int64_t> l = integer_arg(ctx.argv[++i]);
      if (!l || *l < 0) return err("ERR LIMIT can't be negative");
      limit = static_cast<uint64_t>(*l);
    } else if (union_form && helpers::eq_nocase(word, "APPROX")) {
      // Accepted for compatibility; the count is always exact.
    } else {
      return err(SYNTAX);
    }
  }
  auto resolved = resolve_sets(ctx, ctx.argv.subspan(2, nk));
  if (!resolved.ok()) return resolved.take_error();
  const uint64_t n = union_form ? union_card(resolved.value(), limit) : diff_card(resolved.value(), limit);
  stats::record_hit();
  return resp::write::resp_integer(static_cast<int64_t>(n));
}

}  // namespace detail

}  // namespace velmor::commands::sets
