// KEYS, SCAN and RANDOMKEY: each shard is read under its own read lock, one
// at a time; expired keys met are filtered (and deleted) after every lock is
// released.
#include <random>
#include <vector>

#include "commands/generics/generics.h"
#include "commands/generics/generics_internal.h"
#include "base/glob.h"
#include "keyspace/expiry.h"
#include "store/entry.h"

namespace velmor::commands::generics::detail {

namespace {

namespace w = resp::write;

// Drops the keys that have expired. Outside a client pause they are deleted
// (a key that cannot be deleted now is kept); during one they are only hidden.
void drop_expired(const store::Store& s, uint64_t db, std::vector<types::key_bytes::KeyBytes>& keys) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string_view k = keys[i].view();
    if (is_expired(s, db, k) && (keyspace::expiry::pause_in_force() || delete_key_if_expired(s, db, k))) continue;
    if (out != i) keys[out] = std::move(keys[i]);
    ++out;
  }
  keys.resize(out);
}

bool pattern_keeps(std::string_view pattern, std::string_view key) {
  return pattern == "*" || base::glob::matches(pattern, key);
}

std::string key_array(const std::vector<types::key_bytes::KeyBytes>& keys) {
  std::string out = "*";
  w::push_decimal(out, keys.size());
  out += "\r\n";
  for (const auto& k : keys) w::write_bulk(out, k.view());
  return out;
}

// This store is a replica's whose master sends the deletion of every key it
// expires, so expired keys here are hidden, never deleted.
bool master_sends_deletions(const store::Store& s) {
  const std::optional<keyspace::expiry::Target> t = keyspace::expiry::find_target(store::identity_of(s));
  return t && keyspace::expiry::master_sends_deletions(*t);
}

std::mt19937_64& rng() {
  thread_local std::mt19937_64 g{std::random_device{}()};
  return g;
}

}  // namespace

Reply keys(CommandContext& ctx) {
  if (ctx.argv.size() != 2) return w::resp_error("ERR wrong number of arguments for cmd 'keys'");
  const store::Store& s = ctx.services.store;
  std::vector<types::key_bytes::KeyBytes> all;
  for (const auto& shard : *store::db_of(s, ctx.db)) {
    store::ShardRead r = shard->read();
    r.map().for_each_entry([&](const store::entry::Entry& e) { all.emplace_back(e.key()); });
  }
  drop_expired(s, ctx.db, all);
  const std::string_view pattern = ctx.argv[1];
  std::vector<types::key_bytes::KeyBytes> kept;
  for (auto& k : all)
    if (pattern_keeps(pattern, k.view())) kept.push_back(std::move(k));
  return key_array(kept);
}

Reply scan(CommandContext& ctx) {
  if (ctx.argv.size() < 2) return arity_error("scan");
  helpers::Or<helpers::ScanOptions> parsed = helpers::scan_arguments(ctx.argv, 1, "TYPE");
  if (!parsed.ok()) return parsed.take_error();
  const helpers::ScanOptions& o = parsed.value();
  const store::Store& s = ctx.services.store;
  const store::Db& db = store::db_of(s, ctx.db);
  const std::size_t n = db->size();
  constexpr uint64_t POS_MASK = (uint64_t{1} << 48) - 1;
  std::size_t shard = static_cast<std::size_t>(o.cursor >> 48);
  uint64_t position = o.cursor & POS_MASK;
  uint64_t gathered = 0;
  uint64_t next_cursor = 0;
  const uint64_t count = static_cast<uint64_t>(o.count);
  std::vector<types::key_bytes::KeyBytes> result;
  while (shard < n) {
    uint64_t next_position = 0;
    std::size_t page_size = 0;
    {
      store::ShardRead r = (*db)[shard]->read();
      const uint64_t remaining = gathered >= count ? 0 : count - gathered;
      std::size_t limit = static_cast<std::size_t>(std::max<uint64_t>(remaining, r.map().len() / 16));
      if (limit == 0) limit = 1;
      std::vector<const store::entry::Entry*> entries;
      std::vector<std::pair<uint64_t, std::size_t>> cands;
      r.map().for_each_entry([&](const store::entry::Entry& e) {
        const uint64_t p = helpers::scan_position(e.key());
        if (p >= position) {
          cands.emplace_back(p, entries.size());
          entries.push_back(&e);
        }
      });
      auto [taken, next] = helpers::cut_page(cands, limit);
      page_size = taken;
      next_position = next;
      for (std::size_t i = 0; i < taken; ++i) {
        const store::entry::Entry* e = entries[cands[i].second];
        if (o.type_name && !helpers::eq_nocase(e->view().type_name(), *o.type_name)) continue;
        result.emplace_back(e->key());
      }
    }
    if (next_position != 0) {
      next_cursor = (static_cast<uint64_t>(shard) << 48) | next_position;
      break;
    }
    gathered += page_size;
    ++shard;
    position = 0;
    if (gathered >= count) {
      next_cursor = shard < n ? static_cast<uint64_t>(shard) << 48 : 0;
      break;
    }
  }
  drop_expired(s, ctx.db, result);
  std::vector<types::key_bytes::KeyBytes> kept;
  for (auto& k : result)
    if (!o.pattern || pattern_keeps(*o.pattern, k.view())) kept.push_back(std::move(k));
  std::string cursor_text;
  w::push_decimal(cursor_text, next_cursor);
  std::string out = "*2\r\n";
  w::write_bulk(out, cursor_text);
  out += key_array(kept);
  return out;
}

// A key drawn at random from one shard, or nothing when the shard is empty.
// REQUIRES: the caller holds the shard's read lock.
static std::optional<types::key_bytes::KeyBytes> draw_in(const store::shard_map::ShardMap& m) {
  if (m.empty() || m.bucket_count() == 0) return std::nullopt;
  const std::size_t b = m.bucket_count();
  for (int i = 0; i < 64; ++i) {
    if (auto slot = m.slot_at(rng()() % b)) return types::key_bytes::KeyBytes(slot->entry()->key());
  }
  const std::size_t start = rng()() % b;
  for (std::size_t i = 0; i < b; ++i)
    if (auto slot = m.slot_at((start + i) % b)) return types::key_bytes::KeyBytes(slot->entry()->key());
  return std::nullopt;
}

Reply randomkey(CommandContext& ctx) {
  const store::Store& s = ctx.services.store;
  const store::Db& db = store::db_of(s, ctx.db);
  const std::size_t n = db->size();
  if (n == 0) return w::resp_null_bulk();
  // A drawn key that expired is deleted and another drawn. Where expired keys
  // stay in place (a client pause, expiry held on this thread, a replica
  // whose master sends the deletions, a slot being imported) the try fails,
  // and the 100th failed try answers the expired key it drew.
  for (int failed = 0;;) {
    const std::size_t start = rng()() % n;
    std::optional<types::key_bytes::KeyBytes> key;
    for (std::size_t i = 0; i < n && !key; ++i) {
      store::ShardRead r = (*db)[(start + i) % n]->read();
      key = draw_in(r.map());
    }
    if (!key) return w::resp_null_bulk();
    if (!is_expired(s, ctx.db, key->view())) return w::resp_bulk(key->view());
    const bool paused = keyspace::expiry::pause_in_force();
    if (!paused && !delete_key_if_expired(s, ctx.db, key->view())) return w::resp_bulk(key->view());
    if (paused || keyspace::expiry::HELD != 0 || master_sends_deletions(s) || keyspace::expiry::spared(key->view())) {
      if (++failed == 100) return w::resp_bulk(key->view());
    }
  }
}

}  // namespace velmor::commands::generics::detail
