// JSON path writes: JSON.DEL / JSON.FORGET, JSON.CLEAR, JSON.TOGGLE,
// JSON.STRAPPEND and the array commands, in the write frame; the removal of
// one value and the deletion of a whole document.
#include <algorithm>

#include "commands/helpers/helpers.h"
#include "commands/json/json_internal.h"
#include "types/json_text.h"
#include "search/catalogue/hooks.h"

namespace velmor::commands::json::detail {

namespace {

using resp::write::resp_bulk;
using resp::write::resp_integer;

// One location's result: reply bytes, or an error message (the target has
// the wrong kind or the step refused it).
struct StepResult {
  bool ok;
  Reply bytes;  // ok: the element; else the error message text
  static StepResult good(Reply r) { return {true, std::move(r)}; }
  static StepResult bad(std::string_view msg) { return {false, Reply(msg)}; }
};

// Runs `step(JsonDoc&)` at the query's locations: the first only for a legacy
// path (its error is the reply), every one, last to first, for a JSONPath
// (an error gives a null element).
template <class StepFn>
Reply at_locations(JsonDoc& doc, const ParsedPath& path, uint8_t protocol, StepFn&& step) {
  const Query& q = path.query;
  if (!q.is_path()) return err(NOT_A_PATH);
  bool incomplete = false;
  // The locations are fixed before any step runs, so a query that could not be fully resolved is
  // refused while the document is still unchanged.
  const std::vector<Location> locs = q.locations(doc, &incomplete);
  if (incomplete) return err(TOO_MANY);
  if (q.legacy()) {
    if (locs.empty()) return null_bulk();
    JsonDoc* target = json_path::walk(doc, locs[0]);
    if (!target) return null_bulk();
    StepResult r = step(*target);
    return r.ok ? std::move(r.bytes) : err(r.bytes);
  }
  // Results are stored by index, so the reply keeps the order of the query although the steps run
  // backwards.
  std::vector<Reply> elems(locs.size());
  // Testing i before lowering it lets the unsigned counter stop at 0: three locations are visited
  // as 2, 1, 0. Each location is walked only when its turn comes, because an earlier step may have
  // moved or removed values and a pointer taken beforehand could dangle.
  for (std::size_t i = locs.size(); i-- > 0;) {
    JsonDoc* target = json_path::walk(doc, locs[i]);
    if (!target) {
      elems[i] = null_for(protocol);
      continue;
    }
    StepResult r = step(*target);
    elems[i] = r.ok ? std::move(r.bytes) : null_for(protocol);
  }
  return resp::write::resp_array(std::move(elems));
}

JsonDoc::array_t* array_of(JsonDoc& v) { return v.get_ptr<JsonDoc::array_t*>(); }

constexpr std::string_view NOT_ARRAY = "ERR path is not an array";

// The nesting check of ARRAPPEND and ARRINSERT: an error when a value of
// depth `d` would land 128 deep in a target array.
std::optional<Reply> append_too_deep(const Query& q, const JsonDoc& doc, const std::vector<JsonDoc>& values) {
  uint64_t d = 0;
  for (const JsonDoc& v : values) d = std::max(d, value_depth::go(v, 128));
  bool incomplete = false;
  std::vector<Location> locs = q.locations(doc, &incomplete);
  if (incomplete) return err(TOO_MANY);
  // A legacy path writes to its first location only, so the depth at the others must not cause a
  // refusal.
  if (q.legacy() && locs.size() > 1) locs.resize(1);
  for (const Location& loc : locs) {
    const JsonDoc* t = json_path::walk(doc, loc);
    // A target reached in 2 steps with values of depth 125 gives 2 + 1 + 125 = 128 and is refused;
    // depth 124 passes. Targets that are not arrays are skipped, since nothing is inserted there.
    // One array that would get too deep refuses the whole command, which is why callers run this
    // before their first insert.
    if (t && t->is_array() && loc.size() + 1 + d >= 128) return err(TOO_DEEP);
  }
  return std::nullopt;
}

}  // namespace

// Returns true only when a value really went away, so the caller can count removals. The root has
// no parent to be erased from and gives false; cmd_del sends that case to delete_document.
bool remove_at(JsonDoc& root, const Location& loc) {
  if (loc.empty()) return false;
  // The path without its last step leads to the container; the last step then names the member or
  // index to erase in it.
  Location up(loc.begin(), loc.end() - 1);
  JsonDoc* parent = json_path::walk(root, up);
  if (!parent) return false;
  const json_path::Step& last = loc.back();
  if (const std::string* name = std::get_if<std::string>(&last)) {
    auto* o = parent->get_ptr<JsonDoc::object_t*>();
    return o && o->erase(*name) > 0;
  }
  auto* a = parent->get_ptr<JsonDoc::array_t*>();
  // A step that is not a name is an index. The bound is checked against the present size, because
  // earlier removals may have shortened the array.
  const std::size_t i = std::get<std::size_t>(last);
  if (!a || i >= a->size()) return false;
  // The elements behind i move down by one, so any location pointing behind it in the same array
  // is stale afterwards.
  a->erase(a->begin() + static_cast<std::ptrdiff_t>(i));
  return true;
}

// Takes the whole value out of the store, frees it, and only then tells the search index that the
// key is gone. Gives false, without touching the index, when there was nothing to take.
bool delete_document(const CommandContext& ctx, std::string_view key) {
  std::optional<types::VelmorValue> v = helpers::take_key(ctx.services.store, ctx.db, key);
  if (!v) return false;
  v.reset();
  ::velmor::search::maybe_unindex(*ctx.services.search, ctx.db, key);
  return true;
}

Reply cmd_del(CommandContext& ctx, std::string_view key, const ParsedPath& path) {
  const Reply found = probe(ctx, key);
  // An empty probe result answers 0 and "+" lets the command go on; anything else is already the
  // reply to send.
  if (found.empty()) return resp_integer(0);
  if (found != "+") return found;
  // The root path removes the key itself instead of editing the document. The result of the take
  // decides the count, so a key that vanished since the probe gives 0.
  if (path.query.is_root()) return resp_integer(delete_document(ctx, key) ? 1 : 0);
  return write_doc(ctx, key, resp_integer(0), [&](JsonDoc& doc) -> Reply {
    bool incomplete = false;
    const std::vector<Location> locs = path.query.locations(doc, &incomplete);
    if (incomplete) return err(TOO_MANY);
    int64_t removed = 0;
    // Going backwards keeps the remaining indexes valid. With matches 0 and 2 in a three-element
    // array, erasing 2 first leaves 0 in place; erasing 0 first would move the other element to 1,
    // and index 2 would miss it.
    for (auto it = locs.rbegin(); it != locs.rend(); ++it)
      if (remove_at(doc, *it)) ++removed;
    return resp_integer(removed);
  });
}

// Empties objects and arrays and sets numbers to 0, counting only the values it changed.
// Containers already empty, numbers already zero, strings, booleans and nulls are left alone and
// not counted.
Reply cmd_clear(CommandContext& ctx, std::string_view key, const ParsedPath& path) {
  return write_doc(ctx, key, resp_integer(0), [&](JsonDoc& doc) -> Reply {
    if (!path.query.is_path()) return err(NOT_A_PATH);
    bool incomplete = false;
    const std::vector<Location> locs = path.query.locations(doc, &incomplete);
    if (incomplete) return err(TOO_MANY);
    int64_t cleared = 0;
    for (auto it = locs.rbegin(); it != locs.rend(); ++it) {
      JsonDoc* t = json_path::walk(doc, *it);
      if (!t) continue;
      if (auto* o = t->get_ptr<JsonDoc::object_t*>()) {
        if (o->empty()) continue;
        o->clear();
      } else if (auto* a = t->get_ptr<JsonDoc::array_t*>()) {
        if (a->empty()) continue;
        a->clear();
      } else if (t->is_number()) {
        // The stored number kind is tested first because get_ptr yields null for a pointer type
        // that does not match it. A nonzero float such as 3.5 becomes the integer 0, not 0.0.
        const bool zero = t->is_number_float() ? *t->get_ptr<const double*>() == 0
                          : t->is_number_unsigned() ? *t->get_ptr<const uint64_t*>() == 0
                                                    : *t->get_ptr<const int64_t*>() == 0;
        if (zero) continue;
        *t = JsonDoc(uint64_t{0});
      } else {
        continue;
      }
      ++cleared;
    }
    return resp_integer(cleared);
  });
}

Reply cmd_toggle(CommandContext& ctx, std::string_view key, const ParsedPath& path) {
  const bool legacy = path.query.legacy();
  return write_doc(ctx, key, null_bulk(), [&](JsonDoc& doc) -> Reply {
    return at_locations(doc, path, ctx.protocol, [&](JsonDoc& t) {
      bool* b = t.get_ptr<bool*>();
      if (!b) return StepResult::bad("ERR path is not a boolean");
      *b = !*b;
      // A legacy path gets the new value as the text "true" or "false", a JSONPath gets 1 or 0 for
      // each location.
      if (legacy) return StepResult::good(resp_bulk(*b ? "true" : "false"));
      return StepResult::good(resp_integer(*b ? 1 : 0));
    });
  });
}

Reply cmd_strappend(CommandContext& ctx, std::string_view key, const ParsedPath& path, const std::string& text) {
  return write_doc(ctx, key, null_bulk(), [&](JsonDoc& doc) -> Reply {
    return at_locations(doc, path, ctx.protocol, [&](JsonDoc& t) {
      std::string* s = t.get_ptr<std::string*>();
      if (!s) return StepResult::bad("ERR path is not a string");
      s->append(text);
      // The length is in bytes, not characters: "a" with a two-byte UTF-8 letter appended gives 3.
      return StepResult::good(resp_integer(static_cast<int64_t>(s->size())));
    });
  });
}

Reply cmd_arrappend(CommandContext& ctx, std::string_view key, const ParsedPath& path,
                    const std::vector<JsonDoc>& values) {
  return write_doc(ctx, key, null_bulk(), [&](JsonDoc& doc) -> Reply {
    if (std::optional<Reply> e = append_too_deep(path.query, doc, values)) return std::move(*e);
    return at_locations(doc, path, ctx.protocol, [&](JsonDoc& t) {
      JsonDoc::array_t* a = array_of(t);
      if (!a) return StepResult::bad(NOT_ARRAY);
      // The values are copied, not moved, because the same list goes into every matching array.
      a->insert(a->end(), values.begin(), values.end());
      return StepResult::good(resp_integer(static_cast<int64_t>(a->size())));
    });
  });
}

Reply cmd_arrinsert(CommandContext& ctx, std::string_view key, const ParsedPath& path, int64_t index,
                    const std::vector<JsonDoc>& values) {
  return write_doc(ctx, key, null_bulk(), [&](JsonDoc& doc) -> Reply {
    if (std::optional<Reply> e = append_too_deep(path.query, doc, values)) return std::move(*e);
    return at_locations(doc, path, ctx.protocol, [&](JsonDoc& t) {
      JsonDoc::array_t* a = array_of(t);
      if (!a) return StepResult::bad(NOT_ARRAY);
      // Signed wide arithmetic keeps a negative index negative; adding it to an unsigned size
      // directly would wrap. With 3 elements, -1 becomes 2 and inserts before the last one, 3
      // appends, and -4 becomes -1 and is refused.
      const __int128 n = static_cast<__int128>(a->size());
      const __int128 p = index >= 0 ? static_cast<__int128>(index) : index + n;
      if (p < 0 || p > n) return StepResult::bad("ERR index out of bounds");
      a->insert(a->begin() + static_cast<std::ptrdiff_t>(p), values.begin(), values.end());
      return StepResult::good(resp_integer(static_cast<int64_t>(a->size())));
    });
  });
}

Reply cmd_arrpop(CommandContext& ctx, std::string_view key, const ParsedPath& path, int64_t index) {
  return write_doc(ctx, key, null_bulk(), [&](JsonDoc& doc) -> Reply {
    return at_locations(doc, path, ctx.protocol, [&](JsonDoc& t) {
      JsonDoc::array_t* a = array_of(t);
      if (!a) return StepResult::bad(NOT_ARRAY);
      // This has to come before the clamp below, whose upper bound n - 1 would be -1 for an empty
      // array.
      if (a->empty()) return StepResult::good(null_for(ctx.protocol));
      const __int128 n = static_cast<__int128>(a->size());
      __int128 p = index >= 0 ? static_cast<__int128>(index) : index + n;
      // Unlike an insert, an index out of range is pulled to the nearest end: with 3 elements, 10
      // pops index 2 and -10 pops index 0.
      p = std::clamp<__int128>(p, 0, n - 1);
      const auto at = a->begin() + static_cast<std::ptrdiff_t>(p);
      // The element is written out before the erase, which destroys it or overwrites it with its
      // neighbour.
      Reply out = resp_bulk(types::json_text::to_compact(*at));
      a->erase(at);
      return StepResult::good(std::move(out));
    });
  });
}

Reply cmd_arrtrim(CommandContext& ctx, std::string_view key, const ParsedPath& path, int64_t start, int64_t stop) {
  return write_doc(ctx, key, null_bulk(), [&](JsonDoc& doc) -> Reply {
    return at_locations(doc, path, ctx.protocol, [&](JsonDoc& t) {
      JsonDoc::array_t* a = array_of(t);
      if (!a) return StepResult::bad(NOT_ARRAY);
      const __int128 n = static_cast<__int128>(a->size());
      // A negative stop that lies before the first element keeps nothing, such as -4 with 3
      // elements.
      if (stop < 0 && stop + n < 0) {
        a->clear();
        return StepResult::good(resp_integer(0));
      }
      __int128 s = start < 0 ? start + n : start;
      s = std::clamp<__int128>(s, 0, n);
      const __int128 tt = stop < 0 ? stop + n : stop;
      // Both ends given by the client are inclusive, while e is one past the last element kept.
      // With 5 elements, start 1 and stop -2 give s = 1, tt = 3 and e = 4, so indexes 1 to 3 stay
      // and the reply is 3.
      const __int128 e = tt >= n ? n : tt + 1;
      if (s >= e) {
        a->clear();
        return StepResult::good(resp_integer(0));
      }
      // The tail goes first, because erasing the head would shift the elements and make e point
      // too far.
      a->erase(a->begin() + static_cast<std::ptrdiff_t>(e), a->end());
      a->erase(a->begin(), a->begin() + static_cast<std::ptrdiff_t>(s));
      return StepResult::good(resp_integer(static_cast<int64_t>(e - s)));
    });
  });
}

}  // namespace velmor::commands::json::detail
