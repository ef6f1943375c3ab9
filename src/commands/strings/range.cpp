// APPEND, STRLEN, GETRANGE/SUBSTR and SETRANGE: lengths, ranges and in-place
// edits. Edits never change a key's deadline.
#include <algorithm>
#include <cstring>

#include "commands/strings/strings.h"
#include "commands/strings/strings_internal.h"
#include "numbers/numbers.h"
#include "resp/errors.h"
#include "types/shared_bytes.h"
#include "stats/stats.h"

namespace velmor::commands::strings::detail {

Reply cmd_append(CommandContext& ctx) {
  if (ctx.argv.size() != 3) return err(resp::errors::wrong_arity("append"));
  const std::string_view key = ctx.argv[1];
  const std::string_view add = ctx.argv[2];
  expire_before_write(ctx, key);
  uint64_t len = 0;
  for (bool done = false; !done;) {
    types::shared_bytes::SharedBytes big;  // a big value, appended to off the lock
    {
      store::ShardWrite w = shard(ctx, key).write();
      store::shard_map::InPlace ip = w.map().append_in_place(key, add);
      if (ip.done) {
        len = ip.len;
        break;
      }
      types::shared_bytes::SharedBytes fresh;
      if (auto v = w.map().get(key)) {
        if (!v->is_string()) return err(WRONGTYPE);
        const std::string_view old = v->as_str().view();
        if (old.size() + add.size() > MAX_STRING) return err(TOO_BIG);
        if (old.size() >= BIG_STRING) {
          big = v->as_str().to_shared();
        } else {
          fresh = types::shared_bytes::SharedBytes::concat(old, add);
        }
      } else {
        if (add.size() > MAX_STRING) return err(TOO_BIG);
        fresh = types::shared_bytes::SharedBytes::make(add);
      }
      if (!big) {
        len = fresh.size();
        std::optional<store::shard_map::Taken> old =
            w.map().insert(key, types::VelmorValue::from_string(std::move(fresh)));
        w.release();
        break;
      }
    }
    rewriting_big_string();
    types::shared_bytes::SharedBytes fresh = types::shared_bytes::SharedBytes::concat(big.view(), add);
    len = fresh.size();
    done = replace_if_same(ctx, key, big, std::move(fresh));
  }
  notify(ctx, CLASS_STRING, "append", key);
  return resp::write::resp_integer(static_cast<int64_t>(len));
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
      if (a < 0 && b < a) return resp::write::resp_bulk("");
      if (a < 0) a = a + L < 0 ? 0 : a + L;
      else if (a > L) a = L;
      if (b < 0) b = b + L < 0 ? 0 : b + L;
      else if (b > L - 1) b = L - 1;
      if (L == 0 || b < a) {
        stats::record_miss();
        return resp::write::resp_bulk("");
      }
      stats::record_hit();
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
  if (!value.empty() && offset + value.size() > MAX_STRING) return err(TOO_BIG);
  expire_before_write(ctx, key);
  for (;;) {
    types::shared_bytes::SharedBytes big;  // a big value, written to off the lock
    {
      store::ShardWrite w = shard(ctx, key).write();
      if (!value.empty()) {
        store::shard_map::InPlace ip = w.map().set_range_in_place(key, offset, value);
        if (ip.done) return resp::write::resp_integer(static_cast<int64_t>(ip.len));
      }
      std::string buf;
      if (auto v = w.map().get(key)) {
        if (!v->is_string()) return err(WRONGTYPE);
        const store::shard_map::StrRef s = v->as_str();
        if (value.empty()) return resp::write::resp_integer(static_cast<int64_t>(s.size()));
        if (s.size() >= BIG_STRING) {
          big = s.to_shared();
        } else {
          buf.assign(s.view());
        }
      }
      if (!big) {
        if (value.empty()) return resp::write::resp_integer(0);
        if (buf.size() < offset + value.size()) buf.resize(offset + value.size(), '\0');
        std::memcpy(buf.data() + offset, value.data(), value.size());
        store::shard_map::Written out = w.map().set_str(key, buf);
        w.release();
        return resp::write::resp_integer(static_cast<int64_t>(buf.size()));
      }
    }
    const std::size_t len = std::max<std::size_t>(big.size(), offset + value.size());
    if (rewrite_big_string(ctx, key, big, len,
                           [&](char* out) { std::memcpy(out + offset, value.data(), value.size()); }))
      return resp::write::resp_integer(static_cast<int64_t>(len));
  }
}

}  // namespace velmor::commands::strings::detail
