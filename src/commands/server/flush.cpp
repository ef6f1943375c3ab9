// FLUSHDB, FLUSHALL, DBSIZE and TIME.
#include <chrono>
#include <vector>

#include "command_context/context.h"
#include "resp/errors.h"
#include "base/names.h"
#include "commands/server/server.h"
#include "commands/server/server_internal.h"
#include "keyspace/lazyfree.h"
#include "resp/write.h"
#include "search/catalogue.h"
#include "search/catalogue/lifecycle.h"
#include "store/store.h"

namespace velmor::commands::server {

namespace w = resp::write;

std::variant<bool, std::string> flush_is_async(std::span<const std::string_view> argv) {
  if (argv.size() == 1) return false;
  if (argv.size() == 2) {
    if (is_word(argv[1], "SYNC")) return false;
    if (is_word(argv[1], "ASYNC")) return true;
  }
  return w::resp_error(resp::errors::SYNTAX);
}

std::pair<uint64_t, uint64_t> time_command_wall_tuple() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  if (us < 0) return {0, 0};
  return {static_cast<uint64_t>(us) / 1000000, static_cast<uint64_t>(us) % 1000000};
}

namespace {

// Watchers of the keys about to go (those that exist now, in `db` or in every
// database) must see their EXEC fail; a watched key that does not exist is
// not changed by a flush.
void dirty_watchers(CommandContext& ctx, std::optional<uint64_t> db) {
  if (ctx.watch == nullptr || !ctx.watch->has_watchers()) return;
  const store::Store& s = ctx.services.store;
  ctx.watch->notify_existing(db, [&](uint64_t d, std::string_view key) {
    if (d >= s->size()) return false;
    store::ShardRead r = store::shard_for(s, d, key).read();
    return r.map().get(key).has_value();
  });
}

}  // namespace

// The flushes clear the keyspace, dirty the watchers of the keys they remove,
// drop the search indexes of what they cleared and clear the label index
// (FLUSHDB its own database's part).
std::string flushdb_command(CommandContext& ctx) {
  auto mode = flush_is_async(ctx.argv);
  if (auto* err = std::get_if<std::string>(&mode)) return std::move(*err);
  dirty_watchers(ctx, ctx.db);
  const store::Db& db = store::db_of(ctx.services.store, ctx.db);
  if (std::get<bool>(mode)) {
    store::TakenDb taken = store::take_db(db);
    const uint64_t weight = taken.keys_removed;
    keyspace::lazyfree::free_later(std::move(taken.maps), weight);
  } else {
    keyspace::lazyfree::count_sync_flush(store::clear_db(db).keys_removed);
  }
  ::velmor::search::drop_indexes_for_db(*ctx.services.search, ctx.db);
  if (ctx.services.ts_labels) store::clear_ts_label_index_db(*ctx.services.ts_labels, ctx.db);
  return w::resp_simple("OK");
}

std::string flushall_command(CommandContext& ctx) {
  auto mode = flush_is_async(ctx.argv);
  if (auto* err = std::get_if<std::string>(&mode)) return std::move(*err);
  dirty_watchers(ctx, std::nullopt);
  const store::Store& s = ctx.services.store;
  if (std::get<bool>(mode)) {
    std::vector<std::vector<store::shard_map::ShardMap>> all;
    uint64_t weight = 0;
    for (std::size_t i = 0; i < s->size(); ++i) {
      store::TakenDb taken = store::take_db((*s)[i]);
      weight += taken.keys_removed;
      all.push_back(std::move(taken.maps));
    }
    keyspace::lazyfree::free_later(std::move(all), weight);
  } else {
    keyspace::lazyfree::count_sync_flush(store::clear_store(s).keys_removed);
  }
  ::velmor::search::drop_all_indexes(*ctx.services.search);
  if (std::shared_ptr<::velmor::search::Catalogue> c = ::velmor::search::find_catalogue(s)) c->clear();
  if (ctx.services.ts_labels) store::clear_ts_label_index(*ctx.services.ts_labels);
  return w::resp_simple("OK");
}

std::string dbsize_command(CommandContext& ctx) {
  const store::Db& db = store::db_of(ctx.services.store, ctx.db);
  uint64_t n = 0;
  for (const auto& shard : *db) n += shard->read().map().len();
  return w::resp_integer(static_cast<int64_t>(n));
}

std::string time_command(CommandContext&) {
  const auto [secs, micros] = time_command_wall_tuple();
  return w::resp_array({w::resp_bulk(std::to_string(secs)), w::resp_bulk(std::to_string(micros))});
}

}  // namespace velmor::commands::server
