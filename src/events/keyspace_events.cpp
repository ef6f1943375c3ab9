/*
 * Decides which keyspace events a change raises, formats their channels and messages, and passes
 * them to a publisher's hub. Whole-key events go from notify to publish, which either sends them
 * or appends them to the calling thread's held list. Work without a command context first looks up
 * its publisher by store identity, then takes the same path. command_events derives events from a
 * command's table row, arguments and reply, for commands that raise none themselves. Callers that
 * hold must pair begin_holding with end_holding on the same thread and publish the returned list
 * themselves.
 */
#include "events/keyspace_events.h"

#include <cstdlib>
#include <memory>

#include "base/names.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "command_table/keyspec.h"

namespace velmor::events {

// Starts with no bits set, so nothing is raised until the setting is applied.
std::atomic<uint32_t> KS_FLAGS{0};

namespace {

using Held = std::vector<std::pair<std::string, std::string>>;
// An engaged optional means this thread is holding, even while the list is still empty. Being
// thread-local, it needs no lock.
thread_local std::optional<Held> HELD;

// Guards the table returned by stores(); the reference must not be used after the lock is
// released.
base::Mutex STORES_MU;
// Weak: a store's publisher lives as long as the services that made it.
std::vector<std::pair<uintptr_t, std::weak_ptr<Publisher>>>& stores() VELMOR_REQUIRES(STORES_MU) {

  static std::vector<std::pair<uintptr_t, std::weak_ptr<Publisher>>> s;
  return s;
}

// Builds the common channel start: "__keyspace@" with db 0 gives "__keyspace@0__:".
void append_db_channel(std::string& out, std::string_view prefix, uint64_t db) {
  out.append(prefix);
  out.append(std::to_string(db));
  out.append("__:");
}

// Folds ASCII letters only; other bytes must match exactly.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An unsigned decimal with an optional "+".
// At most 20 digits (leading zeros count).
std::optional<uint64_t> read_u64(std::string_view s) {
  // The sign is not counted. The limit is 20 because UINT64_MAX has 20 digits, so a longer text is
  // refused even when it is only padded with zeros.
  const std::size_t digits = s.size() - (!s.empty() && s[0] == '+' ? 1 : 0);
  if (digits > 20) return std::nullopt;
  return base::read_unsigned(s, UINT64_MAX);
}

// ":N" optionally followed by white space, read as a signed 64-bit number.
std::optional<int64_t> integer_reply(std::string_view r) {
  // Replies of another type give nullopt rather than 0, which lets callers tell "not an integer"
  // from "zero".
  if (r.empty() || r[0] != ':') return std::nullopt;
  r.remove_prefix(1);
  while (!r.empty() && (r.back() == '\r' || r.back() == '\n' || r.back() == ' ' || r.back() == '\t')) r.remove_suffix(1);
  bool neg = false;
  if (!r.empty() && (r[0] == '-' || r[0] == '+')) {
    neg = r[0] == '-';
    r.remove_prefix(1);
  }
  if (r.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : r) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

// False for a reply that is not an integer, so the rules below that test !is_zero treat such a
// reply as a change.
bool is_zero(std::string_view reply) {
  const std::optional<int64_t> v = integer_reply(reply);
  return v && *v == 0;
}

// The whole reply must be one null: the RESP2 bulk or array form, or the RESP3 one.
bool is_null(std::string_view r) { return r == "$-1\r\n" || r == "*-1\r\n" || r == "_\r\n"; }

// The result is an index into argv itself, not an offset from `from`.
std::optional<std::size_t> find_word(std::span<const std::string_view> argv, std::string_view word, std::size_t from) {
  for (std::size_t i = from; i < argv.size(); ++i)
    if (iequal(argv[i], word)) return i;
  return std::nullopt;
}

}  // namespace

// ---- raising ---------------------------------------------------------------------

void publish(Publisher* events, std::string_view channel, std::string_view message) {
  // Holding is tested before the publisher, and the list records only channel and message. Whoever
  // ends the holding therefore has to know which hub the events belong to.
  if (HELD) {
    HELD->emplace_back(std::string(channel), std::string(message));
    return;
  }
  if (events != nullptr) events->hub.publish_from(channel, message, std::nullopt);
}

void notify(Publisher* events, uint64_t db, uint32_t class_bit, std::string_view event, std::string_view key) {
  // Loaded once, so the class test and both channel tests below see the same set even if the
  // setting changes meanwhile.
  const uint32_t flags = KS_FLAGS.load(std::memory_order_relaxed);
  if ((flags & class_bit) == 0 || events == nullptr) return;
  // Nobody listens and nothing is held: nothing to format.
  if (!HELD && events->hub.subscriptions() == 0) return;
  if (flags & KEYSPACE) {
    std::string channel;
    // Room for the 14 fixed characters and a database number of up to 10 digits; a longer number
    // only costs a reallocation.
    channel.reserve(24 + key.size());
    append_db_channel(channel, "__keyspace@", db);
    channel.append(key);
    publish(events, channel, event);
  }
  if (flags & KEYEVENT) {
    std::string channel;
    channel.reserve(24 + event.size());
    append_db_channel(channel, "__keyevent@", db);
    channel.append(event);
    publish(events, channel, key);
  }
}

std::vector<std::pair<std::string, std::string>> subkey_messages(uint32_t flags, uint64_t db, std::string_view event,
                                                                 std::string_view key,
                                                                 std::span<const std::string_view> fields) {
  std::vector<std::pair<std::string, std::string>> out;
  if (fields.empty()) return out;
  // Each field is written with its byte length, so "f1" and "name" give "2:f1,4:name". The lengths
  // keep a field that itself contains a comma or colon unambiguous.
  std::string list;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) list.push_back(',');
    list.append(std::to_string(fields[i].size()));
    list.push_back(':');
    list.append(fields[i]);
  }
  // "|" separates the event from what follows it in the S message and the V channel, so an event
  // containing one could not be split again and is left out of both. The T form keeps it, as there
  // the event ends the channel.
  const bool bar = event.find('|') != std::string_view::npos;
  if ((flags & SUBKEYSPACE) && !bar) {
    std::string ch;
    append_db_channel(ch, "__subkeyspace@", db);
    ch.append(key);
    out.emplace_back(std::move(ch), std::string(event) + "|" + list);
  }
  if (flags & SUBKEYEVENT) {
    std::string ch;
    append_db_channel(ch, "__subkeyevent@", db);
    ch.append(event);
    // The key carries its length too: key "foo" with field "f1" gives "3:foo|2:f1".
    out.emplace_back(std::move(ch), std::to_string(key.size()) + ":" + std::string(key) + "|" + list);
  }
  // A newline separates key and field in this channel, so a key containing one is skipped for this
  // form only.
  if ((flags & SUBKEYSPACEITEM) && key.find('\n') == std::string_view::npos) {
    for (std::string_view f : fields) {
      std::string ch;
      append_db_channel(ch, "__subkeyspaceitem@", db);
      ch.append(key);
      ch.push_back('\n');
      ch.append(f);
      out.emplace_back(std::move(ch), std::string(event));
    }
  }
  if ((flags & SUBKEYSPACEEVENT) && !bar) {
    std::string ch;
    append_db_channel(ch, "__subkeyspaceevent@", db);
    ch.append(event);
    ch.push_back('|');
    ch.append(key);
    out.emplace_back(std::move(ch), list);
  }
  return out;
}

void notify_subkeys(Publisher* events, uint64_t db, std::string_view event, std::string_view key,
                    std::span<const std::string_view> fields) {
  const uint32_t flags = KS_FLAGS.load(std::memory_order_relaxed);
  if ((flags & SUBKEY_MASK) == 0 || events == nullptr || fields.empty()) return;
  // Goes straight to the hub, bypassing the held list, so the subscriber count alone decides
  // whether formatting is worthwhile.
  if (events->hub.subscriptions() == 0) return;
  for (const auto& [channel, message] : subkey_messages(flags, db, event, key, fields))
    events->hub.publish_from(channel, message, std::nullopt);
}

// ---- holding ---------------------------------------------------------------------

void begin_holding() { HELD.emplace(); }

std::vector<std::pair<std::string, std::string>> end_holding() {
  if (!HELD) return {};
  // Holding ends before the caller sees the list; otherwise sending the events through publish
  // would only append them to it again.
  Held out = std::move(*HELD);
  HELD.reset();
  return out;
}

bool holding() { return HELD.has_value(); }

// ---- stores ----------------------------------------------------------------------

void register_store(uintptr_t identity, const std::shared_ptr<Publisher>& events) {
  base::MutexLock g(STORES_MU);
  auto& s = stores();
  // Keeps one entry per identity, which the lookup relies on because it stops at the first match.
  // Entries of publishers that are gone are removed on the way, so the table does not grow with
  // dead stores.
  std::erase_if(s, [&](const auto& p) { return p.first == identity || p.second.expired(); });
  s.emplace_back(identity, events);
}

namespace {

// The registered publisher of the store `identity`, if it still lives.
std::shared_ptr<Publisher> publisher_of(uintptr_t identity) {
  // lock() turns the weak reference into an owning one while the mutex is held, so the publisher
  // stays alive for the caller after the mutex is released.
  base::MutexLock g(STORES_MU);
  for (const auto& [id, p] : stores())
    if (id == identity) return p.lock();
  return nullptr;
}

}  // namespace

void notify_for_store(uintptr_t identity, uint64_t db, uint32_t class_bit, std::string_view event,
                      std::string_view key) {
  // notify repeats this test; doing it here first avoids the mutex and the table search when the
  // class is off.
  if ((KS_FLAGS.load(std::memory_order_relaxed) & class_bit) == 0) return;
  // The temporary shared_ptr lives until the end of the full expression, so the raw pointer stays
  // valid throughout the call.
  notify(publisher_of(identity).get(), db, class_bit, event, key);
}

void notify_subkeys_for_store(uintptr_t identity, uint64_t db, std::string_view event, std::string_view key,
                              std::span<const std::string> fields) {
  // Nothing is built while no per-field notification is asked for.
  const uint32_t flags = KS_FLAGS.load(std::memory_order_relaxed);
  if ((flags & SUBKEY_MASK) == 0 || fields.empty()) return;
  const std::shared_ptr<Publisher> events = publisher_of(identity);
  if (events == nullptr) return;
  // Views into the caller's strings, used only during this call.
  const std::vector<std::string_view> names(fields.begin(), fields.end());
  // Held like the key's own event raised just before, so they follow it.
  for (const auto& [channel, message] : subkey_messages(flags, db, event, key, names))
    publish(events.get(), channel, message);
}

// ---- derived events --------------------------------------------------------------

std::vector<Target> whole_value_targets(const command_table::CommandRow* row, std::span<const std::string_view> argv) {
  // Targets come from the argument layout alone, before it is known whether the command succeeds
  // or the key exists. Each index is checked against argc, so a command with too few arguments
  // yields fewer targets or none.
  std::vector<Target> out;
  if (row == nullptr) return out;
  const std::size_t argc = argv.size();
  using command_table::Replaces;
  switch (row->facts.replaces) {
    case Replaces::none:
      break;
    case Replaces::first:
      if (argc >= 2) out.push_back({1, std::nullopt});
      break;
    case Replaces::pairs:
      // Keys stand at 1, 3, 5 and so on, each followed by its value.
      for (std::size_t i = 1; i < argc; i += 2) out.push_back({i, std::nullopt});
      break;
    case Replaces::counted_pairs:
      if (argc >= 2) {
        if (std::optional<uint64_t> n = read_u64(argv[1])) {
          // The count comes from the client, so argc bounds the loop as well. With a count of 2
          // the keys are at 2 and 4; a count far beyond the arguments stops at the last one
          // present.
          for (uint64_t k = 1; k <= *n && 2 * k < argc; ++k) out.push_back({static_cast<std::size_t>(2 * k), std::nullopt});
        }
      }
      break;
    case Replaces::second:
      if (argc >= 3) out.push_back({2, std::nullopt});
      break;
    case Replaces::copy:
      if (argc >= 3) {
        std::optional<uint64_t> db;
        // Without a readable number after the word, db stays empty, which means the command's own
        // database.
        if (std::optional<std::size_t> at = find_word(argv, "DB", 0); at && *at + 1 < argc) db = read_u64(argv[*at + 1]);
        out.push_back({2, db});
      }
      break;
    case Replaces::import:
      // Other subcommands in argv[1] replace nothing.
      if (argc >= 3 && iequal(argv[1], "SET")) out.push_back({2, std::nullopt});
      break;
    case Replaces::sort_store:
      if (std::optional<std::size_t> at = find_word(argv, "STORE", 1); at && *at + 1 < argc)
        out.push_back({*at + 1, std::nullopt});
      break;
    case Replaces::radius_store:
      if (std::optional<std::size_t> at = find_word(argv, "STORE", 1); at && *at + 1 < argc)
        out.push_back({*at + 1, std::nullopt});
      // Looked up separately from STORE, so a command giving both options yields two targets.
      if (std::optional<std::size_t> at = find_word(argv, "STOREDIST", 1); at && *at + 1 < argc)
        out.push_back({*at + 1, std::nullopt});
      break;
  }
  return out;
}

std::vector<Target> whole_value_targets(std::string_view name, std::span<const std::string_view> argv) {
  // An unknown name finds no row and gives an empty list.
  return whole_value_targets(command_table::find_command(name), argv);
}

bool raises_unheld(std::string_view name) {
  return command_table::marked(command_table::find_command(name), command_table::mark::UNHELD_EVENTS);
}

// Answers true only when the reply proves that nothing changed; an unexpected or malformed reply
// gives false, so the caller still raises its events.
bool json_changed_nothing(std::string_view name, std::string_view reply) {
  if (is_null(reply)) return true;
  if (!reply.empty() && reply[0] == '*') {
    const std::size_t eol = reply.find("\r\n");
    if (eol == std::string_view::npos) return false;
    // The element count lies between "*" and the first line end. For "*2\r\n_\r\n$-1\r\n" it is 2,
    // both nulls are consumed below and nothing remains, so the answer is true.
    const std::optional<uint64_t> n = read_u64(reply.substr(1, eol - 1));
    if (!n) return false;
    std::string_view rest = reply.substr(eol + 2);
    for (uint64_t i = 0; i < *n; ++i) {
      if (rest.starts_with("_\r\n")) {
        rest.remove_prefix(3);
      } else if (rest.starts_with("$-1\r\n") || rest.starts_with("*-1\r\n")) {
        rest.remove_prefix(5);
      } else {
        return false;
      }
    }
    // Bytes left after the counted nulls mean the reply was not just a flat array of nulls.
    // "*0\r\n" has neither elements nor a rest and counts as unchanged.
    return rest.empty();
  }
  // These two may answer with a JSON array inside a bulk string, so the nulls are words in that
  // text: "$11\r\n[null,null]\r\n" means no change.
  if ((base::name_is(name, "JSON.NUMINCRBY") || base::name_is(name, "JSON.NUMMULTBY")) && !reply.empty() &&
      reply[0] == '$') {
    const std::size_t eol = reply.find("\r\n");
    if (eol == std::string_view::npos) return false;
    std::string_view text = reply.substr(eol + 2);
    if (text.size() >= 2 && text.ends_with("\r\n")) text.remove_suffix(2);
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
      return s;
    };
    text = trim(text);
    // A text that is not an array, such as a single number, is a result and so a change.
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
    std::string_view items = trim(text.substr(1, text.size() - 2));
    if (items.empty()) return true;
    while (true) {
      // Splitting at plain commas is enough: a piece cut out of a string or nested array is not
      // "null" and ends the loop with false.
      const std::size_t comma = items.find(',');
      if (trim(items.substr(0, comma)) != "null") return false;
      if (comma == std::string_view::npos) return true;
      items.remove_prefix(comma + 1);
    }
  }
  return false;
}

void command_events(Publisher* events, uint64_t db, const command_table::CommandRow* row,
                    const command_table::keyspec::Keys& keys, std::span<const std::string_view> argv,
                    std::string_view reply) {
  // Only to be called after the command succeeded: several rules below read any reply other than
  // zero as a change and do not look for errors.
  if (row == nullptr) return;
  const std::size_t argc = argv.size();
  using command_table::Events;
  const command_table::Facts& facts = row->facts;
  // The row's event name, or its own name in lower case.
  const std::string_view event = facts.event;
  // The fallback to the command name serves only the rules that call this. The others pass `event`
  // as it stands, so their rows need an event name.
  auto name_of_event = [&]() { return event.empty() ? lower(row->name) : std::string(event); };
  // Drops an index beyond the arguments, so the rules can name a position without checking argc
  // first.
  auto on = [&](uint64_t d, uint32_t cls, std::string_view ev, std::size_t index) {
    if (index < argc) notify(events, d, cls, ev, argv[index]);
  };
  // Key-position rules publish under the MODULE class, whatever the command.
  auto each_key = [&](std::string_view ev) {
    for (std::size_t p : keys) on(db, MODULE, ev, p);
  };
  switch (facts.events) {
    case Events::none:
      break;
    case Events::move: {
      const std::optional<int64_t> v = integer_reply(reply);
      // Only a reply of 1 reports a moved key. The second event names the same key but carries the
      // destination database, and is left out if that number cannot be read.
      if (argc == 3 && v && *v == 1) {
        on(db, GENERIC, "move_from", 1);
        if (std::optional<uint64_t> to = read_u64(argv[2])) on(*to, GENERIC, "move_to", 1);
      }
      break;
    }
    case Events::bitop:
      if (argc >= 3) {
        // The destination is argv[2], after the operation. A zero reply is an empty result, which
        // leaves no destination key, hence "del" instead of "set".
        if (is_zero(reply)) {
          on(db, GENERIC, "del", 2);
        } else {
          on(db, STRING, "set", 2);
        }
      }
      break;
    case Events::on_one: {
      const std::optional<int64_t> v = integer_reply(reply);
      if (v && *v == 1) on(db, STRING, event, 1);
      break;
    }
    case Events::always:
      on(db, STRING, event, 1);
      break;
    case Events::nonempty_value:
      // An empty value writes nothing, so no event is raised.
      if (argc == 4 && !argv[3].empty()) on(db, STRING, event, 1);
      break;
    case Events::bitfield:
      // The search starts after the key, so a key named "set" is not taken for a subcommand. A
      // call without either word only reads.
      if (argc >= 3 && (find_word(argv, "SET", 2) || find_word(argv, "INCRBY", 2))) on(db, STRING, event, 1);
      break;
    case Events::zadd:
      // A zero reply silences the event unless CH or XX is given; the search begins after the key.
      if (!is_zero(reply) || find_word(argv, "CH", 2) || find_word(argv, "XX", 2)) on(db, ZSET, event, 1);
      break;
    case Events::ts_samples:
      // Arguments come in threes with the key first, so keys are at 1, 4, 7; a key given twice
      // raises two events.
      for (std::size_t i = 1; i < argc; i += 3) on(db, MODULE, event, i);
      break;
    case Events::each_key:
      each_key(name_of_event());
      break;
    case Events::json:
      if (!json_changed_nothing(row->name, reply)) each_key(name_of_event());
      break;
    case Events::json_deleted:
      // Zero deleted paths and a null reply both mean that nothing was removed.
      if (!is_zero(reply) && !json_changed_nothing(row->name, reply)) each_key(name_of_event());
      break;
    case Events::unless_zero:
      if (!is_zero(reply)) each_key(name_of_event());
      break;
  }
}

void command_events(Publisher* events, uint64_t db, std::string_view name, std::span<const std::string_view> argv,
                    std::string_view reply) {
  const command_table::CommandRow* row = command_table::find_command(name);
  // Key positions are worked out from the same argv that the rules index, so both must include the
  // command name at 0.
  command_events(events, db, row, command_table::keyspec::key_positions(row, argv), argv, reply);
}

}  // namespace velmor::events
