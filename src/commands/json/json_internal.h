// commands::json internals shared by the family's files: parsed arguments,
// the read and write frames, the whole-value writes and the reply pieces.
//
// Concurrency: as json.h. The frames take the shard lock, then the document's
// lock, and release them in reverse order; the bodies they run must not take
// any other keyspace lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "command_context/context.h"
#include "commands/json/json.h"
#include "json_path/json_path.h"
#include "resp/errors.h"
#include "resp/write.h"
#include "store/store.h"
#include "types/json.h"
#include "types/value.h"

namespace velmor::commands::json::detail {

using json_path::Location;
using json_path::Query;
using types::JsonDoc;

inline constexpr std::string_view NOT_A_PATH = "ERR the path must select values, not compute one";
inline constexpr std::string_view TOO_DEEP = "ERR recursion limit exceeded";
inline constexpr std::string_view NOT_UTF8_PATH = "ERR path must be valid UTF-8";
inline constexpr std::string_view INVALID_JSON_VALUE = "ERR invalid JSON value";
inline constexpr std::string_view PATH_MISSING = "ERR Path does not exist";
inline constexpr std::string_view NO_SUCH_PATH = "ERR path does not exist";
// A path whose evaluation outgrew its budget (json_path::MAX_NODES and the work
// a document allows, json_path.h).
inline constexpr std::string_view TOO_MANY = "ERR path selects too many values";
inline constexpr std::string_view ROOT_ONLY = "ERR new objects must be created at the root";

inline Reply err(std::string_view text) { return resp::write::resp_error(text); }
// The null of the client's protocol: "$-1" under RESP2, "_" under RESP3.
inline Reply null_for(uint8_t protocol) { return protocol >= 3 ? Reply("_\r\n") : Reply("$-1\r\n"); }
inline Reply null_bulk() { return Reply("$-1\r\n"); }

// A path argument as sent and compiled.
struct ParsedPath {
  std::string text;
  Query query;
};

// --- Arguments (dispatch.cpp) ---------------------------------------------------

// Argument `i` as UTF-8 text; nothing when absent or not UTF-8.
std::optional<std::string_view> arg(Argv argv, std::size_t i) noexcept;
// Compiles a path; the error reply is "ERR " and the parser's message.
std::variant<ParsedPath, Reply> parse_path(std::string_view text);
// Reads one JSON text; nothing when the bytes are not UTF-8 or not JSON.
std::optional<JsonDoc> parse_value(std::string_view bytes);
// "ERR wrong number of arguments for '<lower-cased name>' command".
Reply wrong_arity(std::string_view name);

// --- Frames ----------------------------------------------------------------------

inline store::ShardLock& shard(const CommandContext& ctx, std::string_view key) {
  return store::shard_for(ctx.services.store, ctx.db, key);
}

// The read frame: shard lock shared, live lookup (stamps the access), kind
// test, document lock shared, `body(const JsonDoc&)` gives the reply.
template <class Body>
Reply read_doc(const CommandContext& ctx, std::string_view key, Reply missing, Body&& body) {
  const store::ShardRead r = shard(ctx, key).read();
  const std::optional<store::shard_map::ValueRef> v = r.map().get(key);
  if (!v) return missing;
  if (v->kind() != types::Kind::Json) return err(resp::errors::WRONGTYPE);
  auto& o = v->value().object<types::JsonInner>();
  types::ReadGuard g(o.lock);
  return body(static_cast<const JsonDoc&>(o.value.doc));
}

// The document probe: "" for no such key, "+" for a JSON document, else the
// WRONGTYPE reply.
Reply probe(const CommandContext& ctx, std::string_view key);

// The write frame of in-place writes: shard lock shared, live lookup, kind
// test, document lock exclusive, `work(JsonDoc&)` gives the reply. Never
// creates or deletes a key and never changes its deadline.
template <class Work>
Reply write_doc(const CommandContext& ctx, std::string_view key, Reply missing, Work&& work) {
  const store::ShardRead r = shard(ctx, key).read();
  const std::optional<store::shard_map::ValueRef> v = r.map().get(key);
  if (!v) return missing;
  if (v->kind() != types::Kind::Json) return err(resp::errors::WRONGTYPE);
  auto& o = v->value().object<types::JsonInner>();
  types::WriteGuard g(o.lock);
  return work(o.value.doc);
}

// Removes the value at `loc` from its parent; false for the root or a
// location that does not resolve.
bool remove_at(JsonDoc& root, const Location& loc);
// Takes the key out of the store and drops its search entries; true when a
// key was there. Tests neither kind nor deadline (callers probed first).
bool delete_document(const CommandContext& ctx, std::string_view key);

// --- Whole-value writes (set.cpp) ---------------------------------------------------

enum class Outcome : uint8_t { Written, NotWritten };
using SetResult = std::variant<Outcome, Reply>;

// One value written at a path of a document (under its write lock).
SetResult set_in(JsonDoc& root, const Query& q, const JsonDoc& value, bool nx, bool xx);
// JSON.SET's store step: creates the key at the root or writes inside it.
SetResult set_key(const CommandContext& ctx, std::string_view key, const Query& q, const JsonDoc& value, bool nx,
                  bool xx);
// RFC 7386 merge patch of `patch` into `target`, in place.
void merge(JsonDoc& target, const JsonDoc& patch);

// --- Output (output.cpp) -------------------------------------------------------------

struct Format {
  std::string indent, newline, space;
  bool plain() const noexcept { return indent.empty() && newline.empty() && space.empty(); }
  void line(std::size_t depth, std::string& out) const;
  void write(const JsonDoc& v, std::size_t depth, std::string& out) const;
};

// JSON.RESP of one value.
void as_resp(const JsonDoc& v, uint8_t protocol, std::string& out);
// The heap figure of JSON.DEBUG MEMORY (the value itself not counted).
uint64_t value_heap(const JsonDoc& v) noexcept;
// The JSON.TYPE name of a value.
std::string_view type_name(const JsonDoc& v) noexcept;

// --- Commands --------------------------------------------------------------------------

// read.cpp
Reply cmd_get(CommandContext& ctx, std::string_view key, const std::vector<ParsedPath>& paths, const Format& fmt);
Reply cmd_mget(CommandContext& ctx, const ParsedPath& path);
enum class ReadKind : uint8_t { Type, Strlen, Objlen, Arrlen, Objkeys, Resp };
Reply cmd_read(CommandContext& ctx, ReadKind kind, std::string_view key, const ParsedPath& path);
Reply cmd_arrindex(CommandContext& ctx, std::string_view key, const ParsedPath& path, const JsonDoc& value,
                   int64_t start, int64_t stop);
Reply cmd_debug_memory(CommandContext& ctx, std::string_view key, const ParsedPath& path);

// set.cpp
Reply cmd_set(CommandContext& ctx, std::string_view key, const ParsedPath& path, const JsonDoc& value, bool nx,
              bool xx);
struct Triplet {
  std::string_view key;
  ParsedPath path;
  JsonDoc value;
};
Reply cmd_mset(CommandContext& ctx, const std::vector<Triplet>& triplets);
Reply cmd_merge(CommandContext& ctx, std::string_view key, const ParsedPath& path, const JsonDoc& patch);

// write.cpp
Reply cmd_del(CommandContext& ctx, std::string_view key, const ParsedPath& path);
Reply cmd_clear(CommandContext& ctx, std::string_view key, const ParsedPath& path);
Reply cmd_toggle(CommandContext& ctx, std::string_view key, const ParsedPath& path);
Reply cmd_strappend(CommandContext& ctx, std::string_view key, const ParsedPath& path, const std::string& text);
Reply cmd_arrappend(CommandContext& ctx, std::string_view key, const ParsedPath& path,
                    const std::vector<JsonDoc>& values);
Reply cmd_arrinsert(CommandContext& ctx, std::string_view key, const ParsedPath& path, int64_t index,
                    const std::vector<JsonDoc>& values);
Reply cmd_arrpop(CommandContext& ctx, std::string_view key, const ParsedPath& path, int64_t index);
Reply cmd_arrtrim(CommandContext& ctx, std::string_view key, const ParsedPath& path, int64_t start, int64_t stop);

// number.cpp
Reply number_command(CommandContext& ctx, bool multiply, std::string_view name);

}  // namespace velmor::commands::json::detail
