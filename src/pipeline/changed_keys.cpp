#include "pipeline/changed_keys.h"

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "command_table/key_specs.h"
#include "command_table/keyspec.h"
#include "pipeline/classify.h"
#include "pipeline/side_effects.h"
#include "store/store.h"

namespace velmor::pipeline {

namespace {

// A database number in an argument: optional "+", decimal digits, 64-bit.
std::optional<uint64_t> db_number(std::string_view word) noexcept { return base::read_unsigned(word, UINT64_MAX); }

// Whether `key` holds a live value in database `db` (read lock of its shard).
bool live_in(const store::Store& s, uint64_t db, std::string_view key) {
  if (db >= s->size()) return false;
  store::ShardRead r = store::shard_for(s, db, key).read();
  return r.map().get(key).has_value();
}

}  // namespace

std::optional<std::string_view> popped_from(const CommandRow* row, std::string_view reply) noexcept {
  if (!command_table::marked(row, command_table::mark::NAMES_POPPED_KEY)) return std::nullopt;
  if (reply.empty() || reply[0] != '*') return std::nullopt;
  const std::size_t lf = reply.find('\n');
  if (lf == std::string_view::npos || lf + 1 >= reply.size() || reply[lf + 1] != '$') return std::nullopt;
  const std::size_t cr = reply.find('\r', lf + 2);
  if (cr == std::string_view::npos) return std::nullopt;
  const std::optional<uint64_t> len = db_number(reply.substr(lf + 2, cr - (lf + 2)));
  if (!len) return std::nullopt;
  const std::size_t start = cr + 2;
  if (start > reply.size() || reply.size() - start < *len) return std::nullopt;
  return reply.substr(start, *len);
}

bool leaves_the_stream_signalled_as_is(const Command& c, Argv argv) noexcept {
  if (c.marked(command_table::mark::GROUP_STATE_ONLY)) return true;
  if (c.name != "XGROUP" || argv.size() < 2 || !is_word(argv[1], "CREATE")) return false;
  for (std::string_view a : argv) {
    if (is_word(a, "MKSTREAM")) return false;
  }
  return true;
}

bool for_each_changed_key(const CommandContext& ctx, const Command& c, std::string_view reply,
                          absl::FunctionRef<void(std::string_view key)> visit) {
  const Argv argv = ctx.argv;
  const Keys& positions = c.keys();
  if (positions.empty()) return false;
  if (changed_nothing(c.row, argv, reply)) return true;
  if (leaves_the_stream_signalled_as_is(c, argv)) return true;
  auto visit_kept = [&](std::string_view key) {
    if (!txn::watch::is_unchanged(ctx.db, key)) visit(key);
  };
  if (positions.size() == 1) {
    visit_kept(argv[positions[0]]);
    return true;
  }
  if (std::optional<std::string_view> popped = popped_from(c.row, reply)) {
    for (std::size_t p : positions) {
      if (argv[p] == *popped) {
        visit_kept(argv[p]);
        return true;
      }
    }
  }
  // Positions the key specs mark read-only ("RO...") were only read.
  const std::vector<std::size_t> read_only = command_table::key_specs::read_only_positions(c.row, argv);
  for (std::size_t p : positions) {
    if (std::find(read_only.begin(), read_only.end(), p) != read_only.end()) continue;
    visit_kept(argv[p]);
  }
  return true;
}

void notify_watchers_of_changed_keys(command_context::CommandContext& ctx, const Command& c, std::string_view reply) {
  txn::watch::WatchNotifier* watch = ctx.watch;
  if (watch == nullptr) return;
  const Argv argv = ctx.argv;
  const uint64_t db = ctx.db;
  const command_table::Reach reach = c.facts().reach;
  if (reach == command_table::Reach::move) {
    if (reply != ":1\r\n" || argv.size() < 3) return;
    watch->notify(db, argv[1]);
    if (std::optional<uint64_t> target = db_number(argv[2])) watch->notify(*target, argv[1]);
    return;
  }
  if (reach == command_table::Reach::copy && argv.size() >= 4) {
    for (std::size_t i = 3; i < argv.size(); ++i) {
      if (!is_word(argv[i], "DB")) continue;
      if (i + 1 >= argv.size()) break;
      if (std::optional<uint64_t> target = db_number(argv[i + 1])) {
        if (reply == ":1\r\n") watch->notify(*target, argv[2]);
        return;
      }
      break;
    }
  }
  // FLUSHDB and FLUSHALL dirty the watchers of the keys they remove
  // themselves, before the keys are gone.
  if (reach == command_table::Reach::flush) return;
  if (reach == command_table::Reach::swap) {
    if (argv.size() < 3) return;
    const std::optional<uint64_t> a = db_number(argv[1]);
    const std::optional<uint64_t> b = db_number(argv[2]);
    if (!a || !b || *a == *b) return;
    // A watched key of either database sees another value (or none) after
    // the swap when it exists on either side.
    const store::Store& s = ctx.services.store;
    auto touched = [&](uint64_t, std::string_view key) { return live_in(s, *a, key) || live_in(s, *b, key); };
    watch->notify_existing(*a, touched);
    watch->notify_existing(*b, touched);
    return;
  }
  const bool has_positions = for_each_changed_key(ctx, c, reply, [&](std::string_view key) { watch->notify(db, key); });
  // A write whose row names no key changed none by name (DEBUG POPULATE's
  // first argument is its subcommand, FUNCTION LOAD's too): those that change
  // keys all the same tell the watchers themselves. Only a write the table
  // does not know is taken to have changed its first argument.
  if (!has_positions && c.row == nullptr && argv.size() >= 2 && !changed_nothing(c.row, argv, reply))
    watch->notify(db, argv[1]);
}

bool for_each_changed_key(const CommandContext& ctx, std::string_view name, std::string_view reply,
                          absl::FunctionRef<void(std::string_view key)> visit) {
  return for_each_changed_key(ctx, Command::of(name, ctx.argv), reply, visit);
}

void notify_watchers_of_changed_keys(command_context::CommandContext& ctx, std::string_view name, std::string_view reply) {
  notify_watchers_of_changed_keys(ctx, Command::of(name, ctx.argv), reply);
}

}  // namespace velmor::pipeline
