// APPEND, STRLEN, GETRANGE/SUBSTR and SETRANGE: lengths, ranges and in-place
// edits. Edits never change a key's deadline.
#include <algorithm>
#include <cstring>

#include "commands/strings/strings.h"
#include "commands/strings/string_edit.h"
#include "commands/strings/strings_internal.h"
#include "numbers/numbers.h"
#include "resp/errors.h"
#include "types/shared_bytes.h"
#include "stats/stats.h"

namespace velmor::commands::strings::detail {

// Tries the cheap in-place append first and falls back to edit_string when the map declines.
Reply cmd_append(CommandContext& ctx) {
  if (ctx.argv.size() != 3) return err(resp::errors::wrong_arity("append"));
  const std::string_view key = ctx.argv[1];
  const std::string_view add = ctx.argv[2];
  // A due key has to go first, or the new bytes would be added to a value that should already be
  // gone.
  expire_before_write(ctx, key);
  {
    // The inner block ends this write lock before edit_string is called for the same key.
    store::ShardWrite w = shard(ctx, key).write();
    const store::shard_map::InPlace ip = w.map().append_in_place(key, add);
    if (ip.done) {
      w.release();
      notify(ctx, CLASS_STRING, "append", key);
      return resp::write::resp_integer(static_cast<int64_t>(ip.len));
    }
  }
  // The first callback sees the current string, or nothing for a missing key, and gives either a
  // reply that ends the edit or the new length; the second fills in the bytes. Appending 6 bytes
  // to 5 asks for 11 and copies to offset 5.
  Edited out = edit_string(
      ctx, key,
      [&](std::optional<std::string_view> now) -> std::variant<Reply, std::size_t> {
        const std::size_t had = now ? now->size() : 0;
        if (had + add.size() > MAX_STRING) return err(TOO_BIG);
        return had + add.size();
      },
      [&](char* bytes, std::size_t old_len, std::size_t len) {
        // An empty view may carry a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!add.empty()) std::memcpy(bytes + old_len, add.data(), add.size());
        return resp::write::resp_integer(static_cast<int64_t>(len));
      });
  if (out.written) notify(ctx, CLASS_STRING, "append", key);
  return std::move(out.reply);
}

Reply cmd_strlen(CommandContext& ctx) {
  if (ctx.argv.size() != 2) return err(resp::errors::wrong_arity("strlen"));
  const std::string_view key = ctx.argv[1];
  {
    store::ShardRead r = shard(ctx, key).read();
    if (auto v = r.map().get(key)) {
      if (!v->is_string()) return err(WRONGTYPE);
      return resp::write::resp_integer(static_cast<int64_t>(v->as_str().size()));
    }
  }
  // Reached only when the lookup found nothing, and placed after the block so that the read lock
  // is already gone.
  expire_after_read_miss(ctx, key);
  return resp::write::resp_integer(0);
}

Reply cmd_getrange(CommandContext& ctx) {
  if (ctx.argv.size() != 4) return err(resp::errors::wrong_arity("getrange"));
  const std::string_view key = ctx.argv[1];
  std::optional<int64_t> start, end;
  if (valid_utf8(ctx.argv[2])) start = numbers::parse_integer_text(ctx.argv[2]);
  if (valid_utf8(ctx.argv[3])) end = numbers::parse_integer_text(ctx.argv[3]);
  if (!start || !end) return err(NOT_INTEGER);
  {
    store::ShardRead r = shard(ctx, key).read();
    if (auto v = r.map().get(key)) {
      if (!v->is_string()) {
        stats::record_miss();
        return err(WRONGTYPE);
      }
      const std::string_view s = v->as_str().view();
      const int64_t L = static_cast<int64_t>(s.size());
      int64_t a = *start, b = *end;
      // Must come before the clamping. With length 3, the range -5 to -10 would otherwise clamp to
      // 0 and 0 and return the first byte instead of nothing.
      if (a < 0 && b < a) return resp::write::resp_bulk("");
      // Negative positions count from the end and stop at 0: with length 10, -3 becomes 7 and -20
      // becomes 0. A start beyond the end becomes L, which the test below then treats as empty.
      if (a < 0) a = a + L < 0 ? 0 : a + L;
      else if (a > L) a = L;
      if (b < 0) b = b + L < 0 ? 0 : b + L;
      else if (b > L - 1) b = L - 1;
      // The length test is not redundant: for an empty string, 0 to -1 clamps to 0 and 0, which b
      // < a would let through.
      if (L == 0 || b < a) {
        stats::record_miss();
        return resp::write::resp_bulk("");
      }
      stats::record_hit();
      // Both ends are inclusive, hence the + 1: 1 to 3 of "hello" takes 3 bytes, "ell".
      return resp::write::resp_bulk(s.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a + 1)));
    }
  }
  expire_after_read_miss(ctx, key);
  return resp::write::resp_bulk("");
}

Reply cmd_setrange(CommandContext& ctx) {
  if (ctx.argv.size() != 4) return err(resp::errors::wrong_arity("setrange"));
  const std::string_view key = ctx.argv[1];
  const std::string_view value = ctx.argv[3];
  std::optional<int64_t> off;
  if (valid_utf8(ctx.argv[2])) off = numbers::parse_integer_text(ctx.argv[2]);
  if (!off) return err(NOT_INTEGER);
  if (*off < 0) return err("ERR offset is out of range");
  const uint64_t offset = static_cast<uint64_t>(*off);
  // The sum cannot wrap, since offset is at most INT64_MAX and is added as unsigned. An empty
  // value skips the limit because it writes nothing, whatever the offset.
  if (!value.empty() && offset + value.size() > MAX_STRING) return err(TOO_BIG);
  expire_before_write(ctx, key);
  if (!value.empty()) {
    store::ShardWrite w = shard(ctx, key).write();
    const store::shard_map::InPlace ip = w.map().set_range_in_place(key, offset, value);
    if (ip.done) return resp::write::resp_integer(static_cast<int64_t>(ip.len));
  }
  return edit_string(
             ctx, key,
             [&](std::optional<std::string_view> now) -> std::variant<Reply, std::size_t> {
               const std::size_t had = now ? now->size() : 0;
               // Nothing to write: the length as it is, and no key made.
               if (value.empty()) return resp::write::resp_integer(static_cast<int64_t>(had));
               // Writing inside the string keeps its length, writing past the end extends it: on
               // 10 bytes, 4 bytes at offset 3 leave 10, while 2 bytes at offset 12 give 14.
               return std::max<std::size_t>(had, offset + value.size());
             },
             [&](char* bytes, std::size_t, std::size_t len) {
               // The first callback has already answered for an empty value, so there is at least
               // one byte to copy here.
               std::memcpy(bytes + offset, value.data(), value.size());
               return resp::write::resp_integer(static_cast<int64_t>(len));
             })
      .reply;
}

}  // namespace velmor::commands::strings::detail
