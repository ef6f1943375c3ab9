// XGROUP: CREATE, SETID, DESTROY, CREATECONSUMER, DELCONSUMER and HELP.
#include <array>

#include "base/names.h"
#include "base/text.h"
#include "commands/streams/streams_internal.h"

namespace velmor::commands::streams::detail {

namespace {

using types::key_bytes::KeyBytes;

// Manages the consumer groups held in a stream's groups map. cmd_xgroup settles the subcommand,
// its argument count and its options first, so that most malformed calls fail before the key is
// looked up. CREATE then takes its own path, since it may have to make the stream, and the other
// subcommands share one with_stream_write lambda. Replies travel out of both lambdas through the
// local out, which the Lookup result overrides when the key is absent or holds another type.
constexpr std::array<std::string_view, 14> HELP_LINES = {
    "CREATE <key> <groupname> <id|$> [option]",
    "    Create a new consumer group. Options are:",
    "    * MKSTREAM",
    "      Create the empty stream if it does not exist.",
    "    * ENTRIESREAD entries_read",
    "      Set the group's entries_read counter (internal use).",
    "CREATECONSUMER <key> <groupname> <consumer>",
    "    Create a new consumer in the specified group.",
    "DELCONSUMER <key> <groupname> <consumer>",
    "    Remove the specified consumer.",
    "DESTROY <key> <groupname>",
    "    Remove the specified group.",
    "SETID <key> <groupname> <id|$> [ENTRIESREAD entries_read]",
    "    Set the current group ID and entries_read counter.",
};

// Sent for CREATE without MKSTREAM and, after the shared lambda, for the other subcommands on an
// absent key.
constexpr char KEY_MUST_EXIST[] =
    "ERR The XGROUP subcommand requires the key to exist. Note that for CREATE you may want to use the MKSTREAM "
    "option to create an empty stream automatically.";

Reply nogroup(std::string_view key, std::string_view group) {
  return resp::write::resp_error_bytes("NOGROUP No such consumer group '" + std::string(c_str(group)) +
                                       "' for key name '" + std::string(c_str(key)) + "'");
}

// The group position of an ID argument: "$" the last ID, else a range start.
std::optional<StreamId> group_position(std::string_view arg, const StreamInner& s) {
  // With a last ID of 7-0, "$" gives 7-0, so reads through the group start with entries added
  // after that one. Text that does not parse gives nullopt.
  if (arg == "$") return s.last_id;
  return parse_range_id_lo(arg);
}

// Entries-read as stored: unknown for -1, else capped at entries-added.
uint64_t stored_entries_read(std::optional<int64_t> v, const StreamInner& s) {
  // A missing option counts as unknown too. For a stream with 10 entries added, 50 is stored as 10
  // and 4 as 4. The cast relies on entries_read_arg having refused values below -1.
  if (!v || *v == -1) return READ_UNKNOWN;
  return std::min(static_cast<uint64_t>(*v), s.entries_added);
}

}  // namespace

// An ENTRIESREAD value: -1 or 0 and above; the error reply otherwise.
std::variant<int64_t, Reply> entries_read_arg(std::string_view bytes) {
  // Bytes that are not UTF-8 get the same error as text that is not a number.
  const auto v = utf8(bytes) ? base::read_signed(bytes) : std::nullopt;
  if (!v) return err(NOT_INTEGER);
  if (*v < -1) return err("ERR value for ENTRIESREAD must be positive or -1");
  return *v;
}

Reply cmd_xgroup(CommandContext& ctx) {
  const Argv args = ctx.argv;
  if (args.size() < 2) return arity_error("xgroup");
  const std::string_view sub = args[1];
  Reply out;
  if (base::is_word(sub, "HELP")) {
    if (args.size() != 2) return arity_error("xgroup|help");
    help_reply(out, "XGROUP", HELP_LINES);
    return out;
  }
  const bool create = base::is_word(sub, "CREATE");
  const bool setid = base::is_word(sub, "SETID");
  const bool destroy = base::is_word(sub, "DESTROY");
  const bool createconsumer = base::is_word(sub, "CREATECONSUMER");
  const bool delconsumer = base::is_word(sub, "DELCONSUMER");
  // An unknown name is answered before the argument counts are looked at.
  if (!create && !setid && !destroy && !createconsumer && !delconsumer) {
    unknown_subcommand(out, "XGROUP", sub);
    return out;
  }
  // These count checks guard the indexing below: past them args[2] and args[3] exist, and args[4]
  // exists for each subcommand but DESTROY.
  if (create && args.size() < 5) return arity_error("xgroup|create");
  // Five or seven words, so that ENTRIESREAD comes with its value; six are refused.
  if (setid && args.size() != 5 && args.size() != 7) return arity_error("xgroup|setid");
  if (destroy && args.size() != 4) return arity_error("xgroup|destroy");
  if (createconsumer && args.size() != 5) return arity_error("xgroup|createconsumer");
  if (delconsumer && args.size() != 5) return arity_error("xgroup|delconsumer");

  const std::string_view key = args[2];
  const std::string_view group = args[3];
  std::optional<int64_t> entries_read;
  bool mkstream = false;
  if (create) {
    for (std::size_t i = 5; i < args.size(); ++i) {
      if (base::is_word(args[i], "MKSTREAM")) {
        // Without this flag an absent key ends the call at the read check below.
        mkstream = true;
      } else if (base::is_word(args[i], "ENTRIESREAD") && i + 1 < args.size()) {
        // The increment consumes the value, so the loop does not take it for an option. An
        // ENTRIESREAD in last place fails the condition and gets the error below. If the option is
        // repeated, the last value holds.
        auto v = entries_read_arg(args[++i]);
        if (auto* e = std::get_if<Reply>(&v)) return std::move(*e);
        entries_read = std::get<int64_t>(v);
      } else {
        return err("ERR unknown subcommand or wrong number of arguments for '" + base::to_utf8_lossy(sub) +
                   "'. Try XGROUP HELP.");
      }
    }
  } else if (setid && args.size() == 7) {
    if (!base::is_word(args[5], "ENTRIESREAD")) return err(SYNTAX);
    auto v = entries_read_arg(args[6]);
    if (auto* e = std::get_if<Reply>(&v)) return std::move(*e);
    entries_read = std::get<int64_t>(v);
  }

  if (create) {
    const std::string_view id_text = utf8(args[4]) ? args[4] : std::string_view();
    {
      // The block ends the shard read before with_stream_write starts. It also makes a missing key
      // win over a bad ID. A key of another type passes here and is answered after the write
      // lookup.
      store::ShardRead r = shard(ctx, key).read();
      const Found f = find_stream(r.map(), key);
      if (f.what == Found::What::Absent && !mkstream) return err(KEY_MUST_EXIST);
    }
    // Tested before with_stream_write, which is asked to create the stream, so that a bad ID does
    // not leave a new empty stream behind.
    if (id_text != "$" && !parse_range_id_lo(id_text)) return err(BAD_ID);
    const Lookup l = with_stream_write(ctx, key, true, [&](StreamInner& s) {
      KeyBytes name(group);
      // An existing group keeps its position, consumers and pending list.
      if (s.groups.contains(name)) {
        out = err("BUSYGROUP Consumer Group name already exists");
        return;
      }
      ConsumerGroup g;
      g.group_name = name;
      // The dereference holds because the text was found to be "$" or a parsable ID above. "$" is
      // resolved here, under the write, against the stream's current last ID.
      g.last_delivered_id = *group_position(id_text, s);
      g.entries_read = stored_entries_read(entries_read, s);
      s.groups.emplace(std::move(name), std::move(g));
      out = resp::write::resp_simple("OK");
    });
    if (l == Lookup::WrongType) return err(WRONGTYPE);
    return out;
  }

  bool deleted_consumer = false;
  const Lookup l = with_stream_write(ctx, key, false, [&](StreamInner& s) {
    if (destroy) {
      // A missing group answers 0, whereas the subcommands below answer NOGROUP.
      out = resp::write::resp_integer(s.groups.erase(KeyBytes(group)) != 0 ? 1 : 0);
      return;
    }
    if (setid) {
      // A SETID position that is not UTF-8 stands for "$".
      const std::string_view id_text = utf8(args[4]) ? args[4] : std::string_view("$");
      // The position is resolved before the group is searched, so a bad ID is reported even when
      // the group is missing too.
      const auto pos = group_position(id_text, s);
      if (!pos) {
        out = err(BAD_ID);
        return;
      }
      const auto g = s.groups.find(KeyBytes(group));
      if (g == s.groups.end()) {
        out = nogroup(key, group);
        return;
      }
      g->second.last_delivered_id = *pos;
      // Without ENTRIESREAD the counter becomes unknown; the earlier value is not kept. The
      // pending list is not touched by SETID.
      g->second.entries_read = stored_entries_read(entries_read, s);
      out = resp::write::resp_simple("OK");
      return;
    }
    const auto g = s.groups.find(KeyBytes(group));
    if (g == s.groups.end()) {
      out = nogroup(key, group);
      return;
    }
    ConsumerGroup& cg = g->second;
    const KeyBytes consumer(args[4]);
    if (createconsumer) {
      // A known consumer answers 0 and its seen record is not refreshed.
      if (cg.seen.contains(consumer)) {
        out = resp::write::resp_integer(0);
        return;
      }
      cg.record_seen(args[4], now_ms(), false);
      out = resp::write::resp_integer(1);
      return;
    }
    deleted_consumer = cg.seen.erase(consumer) != 0;
    // Notified only if the consumer was known; the sweep of the pending list runs either way.
    if (deleted_consumer) notify(ctx, "xgroup-delconsumer", key);
    cg.active.erase(consumer);
    int64_t owned = 0;
    // Pending records go with their consumer, while the stream entries stay. If 3 of 5 records are
    // the consumer's, the reply is 3 and 2 remain. The iterator must come from erase, since the
    // erased one is no longer valid.
    for (auto it = cg.pending.begin(); it != cg.pending.end();) {
      if (it->second.consumer == consumer) {
        it = cg.pending.erase(it);
        ++owned;
      } else {
        ++it;
      }
    }
    out = resp::write::resp_integer(owned);
  });
  if (l == Lookup::Absent) return err(KEY_MUST_EXIST);
  if (l == Lookup::WrongType) return err(WRONGTYPE);
  return out;
}

}  // namespace velmor::commands::streams::detail
