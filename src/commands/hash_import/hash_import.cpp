/*
 * Lets a connection name a list of hash fields once and then create whole hashes by sending values
 * alone. run picks the subcommand; PREPARE stores the list under the client's id in one
 * process-wide table, and SET looks it up there, so PREPARE must come first on the same
 * connection. The lists are immutable and shared, so a SET keeps using its list after the table
 * lock is released, even if the list is replaced or discarded meanwhile. Replication does not
 * depend on this table at the receiver, because propagation rewrites a SET into plain DEL and HSET
 * commands.
 */
#include "commands/hash_import/hash_import.h"

#include <memory>
#include <mutex>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/text.h"
#include "clients/registry.h"
#include "commands/helpers/helpers.h"
#include "events/keyspace_events.h"
#include "mem/memory_use.h"
#include "replication/script_feed.h"
#include "resp/errors.h"
#include "resp/write.h"
#include "store/store.h"
#include "types/hash.h"
#include "types/key_bytes.h"
#include "types/shared_object.h"
#include "search/catalogue/hooks.h"

namespace velmor::commands::hash_import {

namespace {

using resp::write::resp_error;

constexpr uint32_t CLASS_HASH = 0x200;

// Field names as text, in PREPARE's order, never empty, no two equal.
using FieldList = std::shared_ptr<const std::vector<std::string>>;
using ClientSets = absl::flat_hash_map<std::string, FieldList>;

// Field sets by client id, then by set name. A client's entry goes away when its last set is
// discarded or when forget_client runs, so the table doesn't collect empty entries.
struct Sessions {
  types::RwLock lock;
  absl::flat_hash_map<uint64_t, ClientSets> clients VELMOR_GUARDED_BY(lock);
};

Sessions& sessions() {
  static Sessions* s = new Sessions();  // lives for the process
  return *s;
}

// Returns a shared reference copied under the read lock, so the list outlives a later DISCARD.
// Null stands for both an unknown client and an unknown set name.
FieldList fieldset(uint64_t client, std::string_view name) {
  Sessions& s = sessions();
  types::ReadGuard g(s.lock);
  auto c = s.clients.find(client);
  if (c == s.clients.end()) return nullptr;
  auto it = c->second.find(std::string(name));
  return it == c->second.end() ? nullptr : it->second;
}

void forget_on_departure(uint64_t client_id) { forget_client(client_id); }

std::vector<std::vector<std::string>> feed(uint64_t client_id, std::span<const std::string_view> argv) {
  return propagation(client_id, argv);
}

// The departure hook and the replication feed, installed on the first HIMPORT:
// before it no client holds a field set and no HIMPORT needs propagating.
void install_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    clients::on_departure(&forget_on_departure);
    replication::script_feed::set_import_feed(&feed);
  });
}

Reply wrong_arity(std::string_view lower) {
  return resp_error(resp::errors::wrong_arity("himport|" + std::string(lower)));
}

Reply prepare(const CommandContext& ctx) {
  const Argv argv = ctx.argv;
  const std::string_view name = argv[2];
  if (name.size() > MAX_NAME_BYTES)
    return resp_error("ERR fieldset name is too long (at most " + std::to_string(MAX_NAME_BYTES) + " bytes)");
  // The first three arguments are the command, the subcommand and the set name; all others are
  // fields. The limits and the duplicate check come before the table is touched, so a refused
  // PREPARE leaves an earlier set of the same name in force.
  if (argv.size() - 3 > MAX_FIELDS)
    return resp_error("ERR too many fields in fieldset (at most " + std::to_string(MAX_FIELDS) + ")");
  // Field sets live in counted memory but PREPARE writes no key, so the
  // pipeline's out-of-memory refusal of writes does not reach it.
  if (!ctx.replicated && RUNTIME_MAXMEMORY.load(std::memory_order_relaxed) != 0 && mem::memory_use::over_limit())
    return resp_error("OOM command not allowed when used memory > 'maxmemory'.");
  absl::flat_hash_set<std::string_view> seen;
  seen.reserve(argv.size() - 3);
  auto list = std::make_shared<std::vector<std::string>>();
  list->reserve(argv.size() - 3);
  for (std::size_t i = 3; i < argv.size(); ++i) {
    // The views point into argv, which outlasts this set. Duplicates are refused because values
    // are matched to fields by position: two values for one name would leave the hash with fewer
    // fields than values.
    if (!seen.insert(argv[i]).second) {
      std::string text = "ERR duplicate field name '";
      text.append(argv[i]).append("' in fieldset");
      return resp::write::resp_error_bytes(text);
    }
    list->push_back(types::key_bytes::text_of(argv[i]).into_string());
  }
  FieldList stored = std::move(list);
  FieldList dropped;  // a replaced list is released after the lock
  {
    Sessions& s = sessions();
    types::WriteGuard g(s.lock);
    ClientSets& mine = s.clients[ctx.client_id];
    auto it = mine.find(std::string(name));
    // Redefining an existing name is allowed even at the limit, since it adds no set; only a new
    // name is measured against MAX_SETS.
    if (it != mine.end()) {
      dropped = std::exchange(it->second, std::move(stored));
    } else if (mine.size() >= MAX_SETS) {
      return resp_error("ERR too many fieldsets on this connection (at most " + std::to_string(MAX_SETS) + ")");
    } else {
      mine.emplace(std::string(name), std::move(stored));
    }
  }
  return resp::write::resp_simple("OK");
}

Reply set(const CommandContext& ctx) {
  const Argv argv = ctx.argv;
  const std::string_view key = argv[2];
  const FieldList fields = fieldset(ctx.client_id, argv[3]);
  if (!fields) {
    std::string text = "ERR no such fieldset '";
    text.append(base::to_utf8_lossy(argv[3])).append("'; define it with HIMPORT PREPARE on this connection");
    return resp_error(text);
  }
  const std::size_t values = argv.size() - 4;
  // Values and fields are walked in parallel by index, so the counts must agree exactly. With
  // fields (a, b), HIMPORT SET k u 1 2 has 6 arguments, which leaves 6 - 4 = 2 values.
  if (values != fields->size())
    return resp_error("ERR number of values (" + std::to_string(values) + ") does not match the fieldset's field count (" +
                      std::to_string(fields->size()) + ")");
  types::FieldMap map;
  map.reserve(values);
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(values);
  for (std::size_t i = 0; i < values; ++i) {
    map.insert((*fields)[i], types::ElemBytes(argv[4 + i]));
    pairs.emplace_back((*fields)[i], argv[4 + i]);
  }
  // Finds out whether a value is about to be overwritten. The shard lock lasts only for this block
  // and is given up before the search hook and store_value run.
  bool present = false;
  {
    const store::ShardRead r = store::shard_for(ctx.services.store, ctx.db, key).read();
    present = r.map().get(key).has_value();
  }
  // The old value leaves the index before it is replaced, and the new one is then indexed in Whole
  // mode, because SET replaces the hash and doesn't merge into it.
  if (present) ::velmor::search::maybe_unindex(*ctx.services.search, ctx.db, key);
  helpers::store_value(ctx.services.store, ctx.db, key, types::VelmorValue::from_hash(std::move(map)));
  ::velmor::search::maybe_index(*ctx.services.search, ctx.db, key, pairs, ::velmor::search::IndexMode::Whole);
  events::notify(ctx.services.events.get(), ctx.db, CLASS_HASH, "hset", key);
  return resp::write::resp_simple("OK");
}

Reply discard(const CommandContext& ctx) {
  FieldList dropped;
  bool removed = false;
  {
    Sessions& s = sessions();
    types::WriteGuard g(s.lock);
    auto c = s.clients.find(ctx.client_id);
    if (c != s.clients.end()) {
      auto it = c->second.find(std::string(ctx.argv[2]));
      if (it != c->second.end()) {
        // The list is moved out before the erase, so if this was the last reference its strings
        // are freed after the lock is released, and other clients don't wait for that.
        dropped = std::move(it->second);
        c->second.erase(it);
        removed = true;
      }
      // Must come after the inner erase, and nothing may use c afterwards, since erasing the entry
      // invalidates it.
      if (c->second.empty()) s.clients.erase(c);
    }
  }
  return resp::write::resp_integer(removed ? 1 : 0);
}

Reply help() {
  static constexpr std::string_view LINES[] = {
      "HIMPORT <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
      "PREPARE <fieldset-name> <field> [<field> ...]",
      "    Define a fieldset on this connection.",
      "SET <key> <fieldset-name> <value> [<value> ...]",
      "    Create (or overwrite) a hash from a fieldset and its values.",
      "DISCARD <fieldset-name>",
      "    Remove one fieldset from this connection.",
      "DISCARDALL",
      "    Remove every fieldset from this connection.",
      "HELP",
      "    Print this help.",
  };
  std::vector<resp::write::Frame> out;
  for (std::string_view l : LINES) out.push_back(resp::write::resp_simple(l));
  return resp::write::resp_array(std::move(out));
}

}  // namespace

Reply run(CommandContext& ctx) {
  // Comes ahead of the dispatch so that the departure hook is in place before the first field set
  // can be stored; otherwise a client could leave and its sets would remain.
  install_once();
  const Argv argv = ctx.argv;
  if (argv.size() < 2) return resp_error(resp::errors::wrong_arity("himport"));
  std::string sub = base::to_utf8_lossy(argv[1]);
  for (char& c : sub) c = ascii_upper(c);
  const std::size_t n = argv.size();
  // The smallest SET is HIMPORT SET key name value, which makes five arguments; PREPARE needs
  // four, for at least one field.
  if (sub == "SET") return n >= 5 ? set(ctx) : wrong_arity("set");
  if (sub == "HELP") return help();
  if (sub == "PREPARE") return n >= 4 ? prepare(ctx) : wrong_arity("prepare");
  if (sub == "DISCARD") return n == 3 ? discard(ctx) : wrong_arity("discard");
  if (sub == "DISCARDALL")
    return n == 2 ? resp::write::resp_integer(static_cast<int64_t>(forget_client(ctx.client_id)))
                  : wrong_arity("discardall");
  return resp_error("ERR unknown subcommand '" + sub + "'. Try HIMPORT HELP.");
}

// Serves both DISCARDALL, which replies with the returned number of sets, and the departure hook,
// which ignores it. A client without sets costs just a shared lock and returns 0.
std::size_t forget_client(uint64_t client_id) {
  Sessions& s = sessions();
  {
    types::ReadGuard g(s.lock);
    if (!s.clients.contains(client_id)) return 0;
  }
  ClientSets dropped;  // released after the lock
  {
    types::WriteGuard g(s.lock);
    auto it = s.clients.find(client_id);
    // Looked up again because the entry may have gone between releasing the read lock and gaining
    // the write lock.
    if (it == s.clients.end()) return 0;
    dropped = std::move(it->second);
    s.clients.erase(it);
  }
  return dropped.size();
}

// SET is the one subcommand that changes a key; the others touch only the connection's field sets.
// The argument count isn't checked here, so propagation tests it separately.
bool is_write(std::span<const std::string_view> argv) noexcept {
  return argv.size() >= 2 && argv[1].size() == 3 && is_word(argv[1], "SET");
}

// Gives the commands that reproduce a HIMPORT SET, or an empty list if it isn't one, if its field
// set is unknown or if the value count doesn't fit. With u defined as (a, b), HIMPORT SET k u 1 2
// becomes DEL k and HSET k a 1 b 2. It reads the set as it is at the time of the call, so it must
// run before the client redefines or discards it.
std::vector<std::vector<std::string>> propagation(uint64_t client_id, std::span<const std::string_view> argv) {
  std::vector<std::vector<std::string>> out;
  if (argv.size() <= 4 || !is_write(argv)) return out;
  const FieldList fields = fieldset(client_id, argv[3]);
  if (!fields || argv.size() != fields->size() + 4) return out;
  // HSET alone would merge into an existing hash and keep its other fields, whereas SET
  // overwrites; deleting first gives the same result.
  out.push_back({"DEL", std::string(argv[2])});
  std::vector<std::string> hset{"HSET", std::string(argv[2])};
  hset.reserve(2 + 2 * fields->size());
  for (std::size_t i = 0; i < fields->size(); ++i) {
    // Undoes the text conversion made by PREPARE, so the command carries the field name in the
    // client's own bytes.
    hset.push_back(types::key_bytes::bytes_of((*fields)[i]).into_string());
    hset.emplace_back(argv[4 + i]);
  }
  out.push_back(std::move(hset));
  return out;
}

}  // namespace velmor::commands::hash_import
