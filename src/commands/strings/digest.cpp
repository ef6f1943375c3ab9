// Value digests (DIGEST) and conditional deletes (DELEX).
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "keyspace/expiry.h"
#include "commands/strings/strings.h"
#include "commands/strings/strings_internal.h"
#include "resp/errors.h"
#include "search/catalogue/hooks.h"

namespace velmor::commands::strings {

// Turns a string value into a 64-bit XXH3 digest in hex and deletes keys on a condition over the
// value or that digest. The DIGEST reply and the digest conditions share one function, so text
// read from one matches in the other. The delete tests its condition and removes the key under the
// same exclusive lock, so the value cannot change in between.
std::string value_digest(std::string_view bytes) {
  const uint64_t h = XXH3_64bits(bytes.data(), bytes.size());
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out(16, '0');
  // Filled from the right, lowest four bits last, so leading zeros stay: a hash of 0x1f gives
  // fourteen zeros and then 1f.
  for (int i = 0; i < 16; ++i) out[static_cast<std::size_t>(15 - i)] = HEX[(h >> (4 * i)) & 0xF];
  return out;
}

bool digest_matches(std::string_view value, std::string_view arg) {
  if (arg.size() != 16 || !detail::valid_utf8(arg)) return false;
  const std::string d = value_digest(value);
  for (std::size_t i = 0; i < 16; ++i) {
    char c = arg[i];
    // The computed digest is lowercase, so capital letters in the argument are folded before
    // comparing.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != d[i]) return false;
  }
  return true;
}

namespace detail {

Reply cmd_digest(CommandContext& ctx) {
  if (ctx.argv.size() != 2) return err(resp::errors::wrong_arity("digest"));
  const std::string_view key = ctx.argv[1];
  {
    store::ShardRead r = shard(ctx, key).read();
    if (auto v = r.map().get(key)) {
      if (!v->is_string()) return err(WRONGTYPE);
      return resp::write::resp_bulk(value_digest(v->as_str().view()));
    }
  }
  // The block above has ended, so the shard's read lock is already released here.
  expire_after_read_miss(ctx, key);
  return resp::write::resp_null_bulk();
}

Reply cmd_delex(CommandContext& ctx) {
  if (ctx.argv.size() != 2 && ctx.argv.size() != 4) return err(resp::errors::wrong_arity("delex"));
  const std::string_view key = ctx.argv[1];
  if (commands::helpers::is_expired(ctx.services.store, ctx.db, key)) {
    commands::helpers::delete_key_if_expired(ctx.services.store, ctx.db, key);
    return resp::write::resp_integer(0);
  }
  // Declared outside the locked block so that the removed value is destroyed after the lock is
  // released.
  std::optional<store::shard_map::Taken> taken;
  {
    store::ShardWrite w = shard(ctx, key).write();
    auto v = w.map().get(key);
    if (!v) return resp::write::resp_integer(0);
    if (ctx.argv.size() == 4) {
      // Only the conditional form needs a string; with two arguments a key of any type is removed.
      if (!v->is_string()) return err("ERR Key should be of string type if conditions are specified");
      auto word = upper_word(ctx.argv[2], 5);
      const std::string_view cur = v->as_str().view();
      const std::string_view arg = ctx.argv[3];
      bool holds;
      if (word && *word == "IFEQ") holds = cur == arg;
      else if (word && *word == "IFNE") holds = cur != arg;
      else if (word && (*word == "IFDEQ" || *word == "IFDNE")) {
        if (arg.size() != 16) return err("ERR must be exactly 16 hexadecimal characters");
        // Comparing two truths serves both words: IFDEQ holds on a match, IFDNE on a mismatch.
        holds = digest_matches(cur, arg) == (*word == "IFDEQ");
      } else {
        return err("ERR Invalid condition. Use IFEQ, IFNE, IFDEQ, or IFDNE");
      }
      if (!holds) return resp::write::resp_integer(0);
    }
    taken = w.map().remove(key);
    w.release();
  }
  ::velmor::search::maybe_unindex(*ctx.services.search, ctx.db, key);
  return resp::write::resp_integer(1);
}

}  // namespace detail
}  // namespace velmor::commands::strings
