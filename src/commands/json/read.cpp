// JSON read commands: JSON.GET, JSON.MGET, JSON.TYPE, JSON.STRLEN,
// JSON.OBJLEN, JSON.ARRLEN, JSON.OBJKEYS, JSON.ARRINDEX, JSON.RESP, JSON.DEBUG
// MEMORY, and the document probe of the deleting writes.
#include <algorithm>

#include "commands/json/json_internal.h"
#include "types/json_text.h"

namespace velmor::commands::json::detail {

namespace {

using resp::write::resp_bulk;
using resp::write::resp_integer;

// What a legacy path answers when it matches nothing or its first match has
// the wrong kind: an error message, or (none) the null bulk string.
struct LegacyMiss {
  // For both fields, a text becomes an error reply and an empty optional becomes the null bulk
  // string. They matter for legacy paths only; a JSONPath answers with an array whatever matched.
  std::optional<std::string_view> no_match;
  std::optional<std::string_view> wrong_kind;
  static Reply reply(std::optional<std::string_view> m) { return m ? err(*m) : null_bulk(); }
};

// One element of a read reply: the bytes for a value of the right kind, or
// nothing for the wrong kind.
using Element = std::optional<Reply>;

// The legacy / JSONPath reply shape around a per-value element.
template <class Elem>
Reply shaped(const JsonDoc& doc, const ParsedPath& p, uint8_t protocol, LegacyMiss miss, Elem&& elem) {
  // `elem` is called while read_doc still holds the document lock, so it must build its reply
  // bytes at once and keep no reference to the value.
  const json_path::Values vs = p.query.values(doc);
  if (vs.incomplete) return err(TOO_MANY);
  // A legacy path looks at the first match alone; a wrong kind there is not made up for by a later
  // match of the right kind.
  if (p.query.legacy()) {
    if (vs.empty()) return LegacyMiss::reply(miss.no_match);
    Element e = elem(vs[0]);
    if (!e) return LegacyMiss::reply(miss.wrong_kind);
    return std::move(*e);
  }
  Reply out;
  out.push_back('*');
  // The header can be written first because each match adds exactly one element, with a null
  // standing in for a wrong kind. Asking for string lengths of the matches "ab" and 5 gives a
  // two-element array, 2 and null; no match gives an empty array.
  resp::write::push_decimal(out, vs.size());
  out.append("\r\n");
  for (std::size_t i = 0; i < vs.size(); ++i) {
    Element e = elem(vs[i]);
    out.append(e ? *e : null_for(protocol));
  }
  return out;
}

// The value JSON.GET writes for one path: the first match (legacy) or an
// array of all matches; nothing for a legacy path that matches nothing.
std::optional<JsonDoc> get_one(const JsonDoc& doc, const ParsedPath& p, bool as_jsonpath, bool& incomplete) {
  json_path::Values vs = p.query.values(doc);
  // Nothing is returned both for an exhausted budget and for a legacy path without a match, so
  // callers must test `incomplete` before they treat an empty result as a missing path.
  incomplete = vs.incomplete;
  if (incomplete) return std::nullopt;
  if (!as_jsonpath) {
    if (vs.empty()) return std::nullopt;
    return vs[0];
  }
  // A JSONPath without matches still yields a value here, the empty array, so it does not lead to
  // the missing-path error.
  JsonDoc arr(JsonDoc::value_t::array);
  auto& items = *arr.get_ptr<JsonDoc::array_t*>();
  items.reserve(vs.size());
  for (std::size_t i = 0; i < vs.size(); ++i) items.push_back(vs[i]);
  return arr;
}

Reply path_missing(const ParsedPath& p) { return err("ERR Path '" + p.text + "' does not exist"); }

}  // namespace

// Uses the read frame's own replies as the signal: the empty reply passed as `missing` comes back
// for an absent key, and the frame's WRONGTYPE error passes through. The locks are gone on return,
// so the answer may be out of date by the time the caller acts on it.
Reply probe(const CommandContext& ctx, std::string_view key) {
  return read_doc(ctx, key, Reply(), [](const JsonDoc&) { return Reply("+"); });
}

Reply cmd_get(CommandContext& ctx, std::string_view key, const std::vector<ParsedPath>& paths, const Format& fmt) {
  return read_doc(ctx, key, null_bulk(), [&](const JsonDoc& doc) -> Reply {
    auto text_of = [&](const JsonDoc& v) {
      std::string out;
      out.reserve(128);
      if (fmt.plain()) {
        types::json_text::write_compact(v, out);
      } else {
        fmt.write(v, 0, out);
      }
      return resp_bulk(out);
    };
    if (paths.empty()) return text_of(doc);
    // One JSONPath among the paths switches all of them to arrays. With .a and $.b together, .a
    // also gives an array of its matches, and an empty one instead of an error when it matches
    // nothing.
    const bool any_jsonpath =
        std::any_of(paths.begin(), paths.end(), [](const ParsedPath& p) { return !p.query.legacy(); });
    bool incomplete = false;
    if (paths.size() == 1 && any_jsonpath && fmt.plain()) {
      // The compact text of the array of matches, written from the document
      // itself rather than from a copy of every match.
      const json_path::Values vs = paths[0].query.values(doc);
      if (vs.incomplete) return err(TOO_MANY);
      std::string out = "[";
      for (std::size_t i = 0; i < vs.size(); ++i) {
        if (i) out.push_back(',');
        types::json_text::write_compact(vs[i], out);
      }
      out.push_back(']');
      return resp_bulk(out);
    }
    if (paths.size() == 1) {
      std::optional<JsonDoc> v = get_one(doc, paths[0], any_jsonpath, incomplete);
      if (incomplete) return err(TOO_MANY);
      if (!v) return path_missing(paths[0]);
      return text_of(*v);
    }
    // Several paths give one object whose member names are the path texts as sent, so .a and $.a
    // are two members even if they select the same value.
    JsonDoc result(JsonDoc::value_t::object);
    auto& members = *result.get_ptr<JsonDoc::object_t*>();
    for (const ParsedPath& p : paths) {
      std::optional<JsonDoc> v = get_one(doc, p, any_jsonpath, incomplete);
      if (incomplete) return err(TOO_MANY);
      if (!v) return path_missing(p);
      // A path given twice keeps its first place.
      if (json_path::member(result, p.text) == nullptr) members.emplace_back(p.text, std::move(*v));
    }
    return text_of(result);
  });
}

// The keys sit between the command name and the path, which is last: with four arguments there are
// two keys, at 1 and 2. At least two arguments are required, because the subtraction in the
// reserve is unsigned and would wrap.
Reply cmd_mget(CommandContext& ctx, const ParsedPath& path) {
  const Argv argv = ctx.argv;
  std::vector<Reply> items;
  items.reserve(argv.size() - 2);
  bool incomplete = false;
  for (std::size_t i = 1; i + 1 < argv.size(); ++i) {
    // Each key has its own read frame, and its locks are released before the next key is read. The
    // reply is thus not one snapshot across the keys.
    Reply r = read_doc(ctx, argv[i], null_for(ctx.protocol), [&](const JsonDoc& doc) -> Reply {
      const json_path::Values vs = path.query.values(doc);
      // The exhausted budget is carried out in a flag, not as an error reply, because error
      // replies are turned into null below.
      incomplete = incomplete || vs.incomplete;
      if (path.query.legacy()) {
        if (vs.empty()) return null_for(ctx.protocol);
        return resp_bulk(types::json_text::to_compact(vs[0]));
      }
      std::string out = "[";
      for (std::size_t k = 0; k < vs.size(); ++k) {
        if (k) out.push_back(',');
        types::json_text::write_compact(vs[k], out);
      }
      out.push_back(']');
      return resp_bulk(out);
    });
    // Another kind of value reads as no document here.
    if (!r.empty() && r[0] == '-') r = null_for(ctx.protocol);
    if (incomplete) return err(TOO_MANY);
    items.push_back(std::move(r));
  }
  return resp::write::resp_array(std::move(items));
}

// A missing key gives the null bulk string for each kind, while a present document whose path
// fails follows the pair passed to `shaped`. Changing a pair changes only what legacy paths
// answer.
Reply cmd_read(CommandContext& ctx, ReadKind kind, std::string_view key, const ParsedPath& path) {
  const uint8_t proto = ctx.protocol;
  return read_doc(ctx, key, null_bulk(), [&](const JsonDoc& doc) -> Reply {
    switch (kind) {
      case ReadKind::Type:
        // Every value has a type name, so the second entry of the pair is not used here.
        return shaped(doc, path, proto, {std::nullopt, std::nullopt},
                      [](const JsonDoc& v) -> Element { return resp_bulk(type_name(v)); });
      case ReadKind::Strlen:
        return shaped(doc, path, proto, {PATH_MISSING, "WRONGTYPE wrong type of path value - expected string"},
                      [](const JsonDoc& v) -> Element {
                        const std::string* s = v.get_ptr<const std::string*>();
                        if (!s) return std::nullopt;
                        // The length is in bytes of UTF-8, not characters: "é" as a single code
                        // point counts 2.
                        return resp_integer(static_cast<int64_t>(s->size()));
                      });
      case ReadKind::Objlen:
        return shaped(doc, path, proto, {std::nullopt, "WRONGTYPE wrong type of path value - expected object"},
                      [](const JsonDoc& v) -> Element {
                        const auto* o = v.get_ptr<const JsonDoc::object_t*>();
                        if (!o) return std::nullopt;
                        return resp_integer(static_cast<int64_t>(o->size()));
                      });
      case ReadKind::Arrlen:
        return shaped(doc, path, proto, {PATH_MISSING, "ERR Path does not exist or not an array"},
                      [](const JsonDoc& v) -> Element {
                        const auto* a = v.get_ptr<const JsonDoc::array_t*>();
                        if (!a) return std::nullopt;
                        return resp_integer(static_cast<int64_t>(a->size()));
                      });
      case ReadKind::Objkeys:
        return shaped(doc, path, proto, {std::nullopt, "ERR Path does not exist or not an object"},
                      [](const JsonDoc& v) -> Element {
                        const auto* o = v.get_ptr<const JsonDoc::object_t*>();
                        if (!o) return std::nullopt;
                        std::vector<Reply> names;
                        names.reserve(o->size());
                        // Names are listed in the order the object holds them.
                        for (const auto& m : *o) names.push_back(resp_bulk(m.first));
                        return resp::write::resp_array(std::move(names));
                      });
      case ReadKind::Resp:
        return shaped(doc, path, proto, {PATH_MISSING, std::nullopt}, [&](const JsonDoc& v) -> Element {
          Reply out;
          as_resp(v, proto, out);
          return out;
        });
    }
    return null_bulk();
  });
}

Reply cmd_arrindex(CommandContext& ctx, std::string_view key, const ParsedPath& path, const JsonDoc& value,
                   int64_t start, int64_t stop) {
  // Here a missing key is an error, unlike the null that the other single-key reads give.
  return read_doc(ctx, key, err(PATH_MISSING), [&](const JsonDoc& doc) -> Reply {
    return shaped(doc, path, ctx.protocol, {PATH_MISSING, "WRONGTYPE wrong type of path value - expected array"},
                  [&](const JsonDoc& v) -> Element {
                    const auto* a = v.get_ptr<const JsonDoc::array_t*>();
                    if (!a) return std::nullopt;
                    // 128-bit signed arithmetic lets the int64 bounds mix with the size without a
                    // silent conversion to unsigned.
                    const __int128 len = static_cast<__int128>(a->size());
                    __int128 s = start;
                    if (s < 0) s += len;
                    // A negative start counts from the end, then is clamped. With length 3, -2
                    // begins at 1, -10 begins at 0, and 9 begins at 3, which leaves nothing to
                    // search.
                    const __int128 begin = std::clamp<__int128>(s, 0, len);
                    __int128 end = len;
                    // The stop is exclusive, and 0 means the end of the array. With length 5, -1
                    // becomes 4 and leaves out the last element, while -9 is still negative after
                    // the shift and gives an empty range. Taking the larger of `begin` and the
                    // stop keeps the range from running backwards.
                    if (stop != 0) {
                      __int128 t = stop;
                      if (t < 0) t += len;
                      end = t < 0 ? begin : std::max(begin, std::min(t, len));
                    }
                    for (__int128 i = begin; i < end; ++i)
                      if (json_path::deep_eq((*a)[static_cast<std::size_t>(i)], value))
                        return resp_integer(static_cast<int64_t>(i));
                    // An array without the value answers -1; only a match that is not an array
                    // takes the wrong-kind route. A found index counts from the start of the
                    // array, not from `start`.
                    return resp_integer(-1);
                  });
  });
}

Reply cmd_debug_memory(CommandContext& ctx, std::string_view key, const ParsedPath& path) {
  // The missing-key reply follows the path's style: 0 for a legacy path, an empty array for a
  // JSONPath.
  const Reply missing = path.query.legacy() ? resp_integer(0) : Reply("*0\r\n");
  return read_doc(ctx, key, missing, [&](const JsonDoc& doc) -> Reply {
    return shaped(doc, path, ctx.protocol, {PATH_MISSING, std::nullopt}, [](const JsonDoc& v) -> Element {
      // value_heap leaves out the value itself, so the fixed part is added here; a plain number
      // reports 72.
      return resp_integer(static_cast<int64_t>(value_heap(v) + 72));
    });
  });
}

}  // namespace velmor::commands::json::detail
