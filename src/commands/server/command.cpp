// COMMAND and its subcommands: the command table rows (derived anew from the
// registry, the arity table, the key layouts, the key specs and the
// categories), COUNT, LIST with its filters, INFO, DOCS, GETKEYS and
// GETKEYSANDFLAGS, HELP.
#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/glob.h"
#include "base/names.h"
#include "base/text.h"
#include "command_table/arity.h"
#include "command_table/categories.h"
#include "command_table/docs.h"
#include "command_table/key_specs.h"
#include "command_table/keyspec.h"
#include "command_table/table.h"
#include "command_context/context.h"
#include "commands/server/server.h"
#include "commands/server/server_internal.h"
#include "resp/errors.h"
#include "resp/write.h"

namespace velmor::commands::server {

namespace {

namespace w = resp::write;
namespace ct = command_table;

constexpr HelpRow COMMAND_HELP[] = {
    {"(no subcommand)", "Return details about all Velmor commands."},
    {"COUNT", "Return the total number of commands in this Velmor server."},
    {"LIST", "Return a list of all commands in this Velmor server."},
    {"INFO [<command-name> ...]",
     "Return details about multiple Velmor commands. If called without argument, return info about all commands."},
    {"DOCS [<command-name> ...]",
     "Return documentation details about multiple Velmor commands. If called without argument, return "
     "documentation details about all commands."},
    {"GETKEYS <full-command>", "Return the keys from a full Velmor command."},
    {"GETKEYSANDFLAGS <full-command>", "Return the keys and the access flags from a full Velmor command."},
};

// Commands that sample_keys reports as movable without probing their layout.
constexpr std::string_view SPECIAL[] = {"SORT",   "SORT_RO", "MIGRATE",   "HIMPORT",          "XREAD",
                                         "XREADGROUP", "MEMORY", "GEORADIUS", "GEORADIUSBYMEMBER"};

struct JsonArity {
  std::string_view name;
  int16_t arity;
};
// Arities used when the arity table has no entry. The command name is counted: 3 means exactly the
// name and two arguments, -4 means at least the name and three arguments.
constexpr JsonArity JSON_ARITY[] = {
    {"JSON.SET", -4},      {"JSON.MGET", -3},      {"JSON.MSET", -4},      {"JSON.MERGE", -4},
    {"JSON.TOGGLE", 3},    {"JSON.ARRTRIM", 5},    {"JSON.ARRINDEX", -4},  {"JSON.ARRAPPEND", -3},
    {"JSON.STRAPPEND", -3}, {"JSON.ARRINSERT", -5}, {"JSON.NUMINCRBY", 4}, {"JSON.NUMMULTBY", 4},
};

std::string upper(std::string_view bytes) {
  std::string s = base::to_utf8_lossy(bytes);
  for (char& c : s) c = base::ascii_upper(c);
  return s;
}

// Key positions as a COMMAND row gives them: first, last and step, where a negative last counts
// from the end. Movable keys and no keys both leave the three at 0, so the two flags tell them
// apart.
struct KeySummary {
  int64_t first = 0, last = 0, step = 0;
  bool movable = false;
  bool no_keys = false;
  int16_t default_arity = -2;
};

KeySummary movable() { return KeySummary{0, 0, 0, true, false, -2}; }

// An arithmetic progression with a positive step: (first, step, last).
std::optional<std::array<int64_t, 3>> progression(const std::vector<std::size_t>& p) {
  // A single position counts as step 1. {1, 3, 5} gives first 1, step 2, last 5; {1, 2, 4} has
  // uneven gaps and gives nothing.
  if (p.empty()) return std::nullopt;
  const int64_t step = p.size() == 1 ? 1 : static_cast<int64_t>(p[1]) - static_cast<int64_t>(p[0]);
  if (step <= 0) return std::nullopt;
  for (std::size_t i = 1; i < p.size(); ++i)
    if (static_cast<int64_t>(p[i]) - static_cast<int64_t>(p[i - 1]) != step) return std::nullopt;
  return std::array<int64_t, 3>{static_cast<int64_t>(p[0]), step, static_cast<int64_t>(p.back())};
}

// Works out the key positions by probing the layout instead of keeping a table: it asks for calls
// of 7 and 13 words, filled once with a letter and once with a digit, and compares the answers.
// Whatever does not fit a fixed first, last and step is reported as movable.
KeySummary sample_keys(std::string_view n) {
  if (std::find(std::begin(SPECIAL), std::end(SPECIAL), n) != std::end(SPECIAL)) return movable();
  const auto a7 = ct::keyspec::layout(n, 7, "a");
  const auto a13 = ct::keyspec::layout(n, 13, "a");
  const auto n7 = ct::keyspec::layout(n, 7, "2");
  // If a number in place of a letter moves the keys, their positions depend on argument values,
  // such as a key count, and no fixed range can describe them.
  if (a7 != n7) return movable();
  if (a13 != ct::keyspec::layout(n, 13, "2")) return movable();
  // No keys at either length means a keyless command; keys at just one of the lengths have no
  // fixed range and count as movable.
  if (a7.empty() && a13.empty()) return KeySummary{0, 0, 0, false, true, -1};
  if (a7.empty() || a13.empty()) return movable();
  const auto p7 = progression(a7);
  const auto p13 = progression(a13);
  // First and step must agree at both lengths; only last may differ, and the next step explains
  // how.
  if (!p7 || !p13 || (*p7)[0] != (*p13)[0] || (*p7)[1] != (*p13)[1]) return movable();
  const int64_t l7 = (*p7)[2], l13 = (*p13)[2];
  int64_t last;
  // The same last key in a short and a long call is a fixed position. If it moved by 6, exactly
  // the words added, it is counted from the end: position 6 of 7 words becomes -1, position 5
  // becomes -2.
  if (l13 == l7) {
    last = l7;
  } else if (l13 == l7 + 6) {
    last = l7 - 7;
  } else {
    return movable();
  }
  const int64_t first = (*p7)[0];
  // The default arity asks for at least the words up to the first key, the name included: a first
  // key at 1 gives -2, at 2 gives -3.
  return KeySummary{first, last, (*p7)[1], false, false, static_cast<int16_t>(-(first + 1))};
}

std::string build_row(std::string_view n,
                      const std::unordered_map<std::string_view, std::vector<std::string_view>>& cats) {
  KeySummary k = sample_keys(n);
  int16_t arity = k.default_arity;
  // The arity table wins, then JSON_ARITY; the value derived from the sampled keys stays only when
  // neither knows the name.
  if (std::optional<int16_t> a = ct::arity::of(n)) {
    arity = *a;
  } else {
    for (const JsonArity& j : JSON_ARITY)
      if (j.name == n) arity = j.arity;
  }
  bool movable_keys = k.movable;
  // Containers do not report movablekeys, whatever the sampling found. For other commands a
  // key-spec row overrides the sampling: one spec that does not start at a fixed index or does not
  // find a plain range is enough. First, last and step still come from the sampling.
  if (ct::arity::is_container(n)) {
    movable_keys = false;
  } else if (const ct::key_specs::Row* specs = ct::key_specs::find(n)) {
    movable_keys = std::any_of(specs->specs.begin(), specs->specs.end(), [](const ct::key_specs::Spec& s) {
      return s.begin.kind != ct::key_specs::Begin::Kind::index || s.find.kind != ct::key_specs::Find::Kind::range;
    });
  }
  const ct::CommandRow* row = ct::find_command(n);
  // The WRITE flag of the table row decides, except that SELECT is not reported as a write and the
  // three commands named here are, whatever their rows say.
  const bool write = (row != nullptr && row->has(ct::flag::WRITE) && n != "SELECT") || n == "GEORADIUS" ||
                     n == "GEORADIUSBYMEMBER" || n == "MIGRATE";
  // The map must have an entry for the command, as at() throws for a missing name.
  const std::vector<std::string_view>& mine = cats.at(n);
  auto in = [&](std::string_view c) { return std::find(mine.begin(), mine.end(), c) != mine.end(); };
  std::vector<std::string> flags;
  // A command that neither writes nor has keys gets neither of the two flags.
  if (write) {
    flags.push_back(w::resp_simple("write"));
  } else if (!k.no_keys) {
    flags.push_back(w::resp_simple("readonly"));
  }
  // These four flags are taken from the categories of the same name, so a change of category also
  // changes the flags.
  for (std::string_view f : {"admin", "pubsub", "blocking", "fast"})
    if (in(f)) flags.push_back(w::resp_simple(f));
  if (movable_keys) flags.push_back(w::resp_simple("movablekeys"));
  std::vector<std::string> categories;
  for (std::string_view c : mine) categories.push_back(w::resp_simple("@" + std::string(c)));
  // Clients read a row by position, so the order is part of the reply format. The last three
  // fields are sent as empty arrays to keep the row at ten elements.
  std::vector<std::string> fields;
  fields.push_back(w::resp_bulk(base::ascii_lower(n)));
  fields.push_back(w::resp_integer(arity));
  fields.push_back(w::resp_array(std::move(flags)));
  fields.push_back(w::resp_integer(k.first));
  fields.push_back(w::resp_integer(k.last));
  fields.push_back(w::resp_integer(k.step));
  fields.push_back(w::resp_array(std::move(categories)));
  fields.push_back(w::resp_array({}));
  fields.push_back(w::resp_array({}));
  fields.push_back(w::resp_array({}));
  return w::resp_array(std::move(fields));
}

std::string syntax_error() { return w::resp_error(resp::errors::SYNTAX); }

// The base list of COMMAND LIST: the registered names, then the subcommand
// names of the arity table, all lower-cased.
std::vector<std::string> list_names() {
  std::vector<std::string> out;
  // The 150 is only room set aside for the subcommand names; a larger number of them makes the
  // vector grow and changes nothing else.
  out.reserve(ct::REGISTRY.size() + 150);
  for (std::string_view n : ct::REGISTRY) out.push_back(base::ascii_lower(n));
  for (const ct::CommandRow& r : ct::ROWS)
    if (r.has(ct::flag::SUBCOMMAND)) out.push_back(base::ascii_lower(r.name));
  return out;
}

std::string bulk_list(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back(w::resp_bulk(n));
  return w::resp_array(std::move(out));
}

// Accepts either no filter or exactly FILTERBY, a kind and a value, five words in all. A known
// kind with a value that matches nothing gives an empty array, while an unknown kind is a syntax
// error.
std::string list_command(Argv argv) {
  if (argv.size() == 2) return bulk_list(list_names());
  if (argv.size() != 5 || !base::ascii_iequal(argv[2], "filterby")) return syntax_error();
  // Lower-cased like the names it is compared with, which makes all three filters ignore case.
  const std::string value = base::ascii_lower(base::to_utf8_lossy(argv[4]));
  std::vector<std::string> names = list_names();
  std::vector<std::string> kept;
  if (base::ascii_iequal(argv[3], "aclcat")) {
    // An unknown category has no member list, so nothing is kept and the reply is empty.
    if (std::optional<std::vector<std::string_view>> members = ct::categories::members(value)) {
      std::vector<std::string> lowered;
      for (std::string_view m : *members) lowered.push_back(base::ascii_lower(m));
      for (std::string& n : names)
        if (std::find(lowered.begin(), lowered.end(), n) != lowered.end()) kept.push_back(std::move(n));
    }
  } else if (base::ascii_iequal(argv[3], "module")) {
    // A module name not listed below leaves the prefixes empty, and then no command matches.
    std::vector<std::string_view> prefixes;
    if (value == "search") prefixes = {"ft.", "_ft."};
    if (value == "rejson") prefixes = {"json."};
    if (value == "vectorset") prefixes = {"v"};
    if (value == "timeseries") prefixes = {"ts."};
    for (std::string& n : names)
      if (std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return n.starts_with(p); }))
        kept.push_back(std::move(n));
  } else if (base::ascii_iequal(argv[3], "pattern")) {
    for (std::string& n : names)
      if (value == "*" || base::glob::matches(value, n)) kept.push_back(std::move(n));
  } else {
    return syntax_error();
  }
  return bulk_list(kept);
}

}  // namespace

// Builds every row afresh on each call, so callers that need several rows should keep the map. The
// categories are fetched once and shared by all rows, and the map puts the rows in name order.
std::map<std::string, std::string> command_table() {
  const auto cats = ct::categories::command_categories();
  std::map<std::string, std::string> table;
  for (std::string_view n : ct::REGISTRY) table[std::string(n)] = build_row(n, cats);
  return table;
}

// Gives ready RESP frames for the keys, or a bare error text that the caller must still frame.
// argv begins at the inner command, not at COMMAND, so it must hold at least that name.
std::variant<std::vector<std::string>, std::string> extract_keys(Argv argv, bool with_flags) {
  using ct::key_specs::Refusal;
  auto found = ct::key_specs::keys_of(argv);
  if (auto* keys = std::get_if<std::vector<ct::key_specs::Key>>(&found)) {
    std::vector<std::string> out;
    for (const ct::key_specs::Key& k : *keys) {
      if (!with_flags) {
        out.push_back(w::resp_bulk(argv[k.position]));
        continue;
      }
      std::vector<std::string> words;
      std::string_view f = k.flags;
      // Splits the flags at single blanks, keeping their order: "A B" gives two words. For the
      // last word find returns npos, so substr takes the rest and the view becomes empty, which
      // ends the loop.
      while (!f.empty()) {
        const std::size_t sp = f.find(' ');
        words.push_back(w::resp_simple(f.substr(0, sp)));
        f = sp == std::string_view::npos ? std::string_view() : f.substr(sp + 1);
      }
      out.push_back(w::resp_array({w::resp_bulk(argv[k.position]), w::resp_array(std::move(words))}));
    }
    return out;
  }
  const Refusal r = std::get<Refusal>(found);
  // Only a command the key specs do not know goes on to the lists below; other refusals already
  // describe the trouble and are returned as text.
  if (r != Refusal::unknown_command) return std::string(ct::key_specs::refusal_text(r));
  // Commands outside the key specs: one key, argument 1, read or written.
  static constexpr std::string_view READS[] = {
      "JSON.ARRINDEX", "JSON.ARRLEN", "JSON.DEBUG", "JSON.GET", "JSON.OBJKEYS", "JSON.OBJLEN", "JSON.RESP",
      "JSON.STRLEN", "JSON.TYPE", "VCARD", "VDIM", "VEMB", "VGETATTR", "VINFO", "VISMEMBER", "VLINKS",
      "VRANDMEMBER", "VRANGE", "VSIM"};
  static constexpr std::string_view WRITES[] = {
      "JSON.ARRAPPEND", "JSON.ARRINSERT", "JSON.ARRPOP", "JSON.ARRTRIM", "JSON.CLEAR", "JSON.DEL", "JSON.MERGE",
      "JSON.MSET", "JSON.NUMINCRBY", "JSON.NUMMULTBY", "JSON.SET", "JSON.STRAPPEND", "JSON.TOGGLE", "TS.ADD",
      "TS.ALTER", "TS.CREATE", "TS.DECRBY", "TS.DEL", "TS.INCRBY", "VADD", "VREM", "VSETATTR"};
  const std::string name = upper(argv[0]);
  if (!is_command(name)) return std::string("ERR Invalid command specified");
  const bool reads = std::find(std::begin(READS), std::end(READS), name) != std::end(READS);
  const bool writes = std::find(std::begin(WRITES), std::end(WRITES), name) != std::end(WRITES);
  // The command exists, but it is in neither list or has no argument 1 to name as its key.
  if ((!reads && !writes) || argv.size() < 2) return std::string("ERR Invalid arguments specified");
  if (!with_flags) return std::vector<std::string>{w::resp_bulk(argv[1])};
  return std::vector<std::string>{
      w::resp_array({w::resp_bulk(argv[1]), w::resp_array({w::resp_bulk(reads ? "read" : "write")})})};
}

std::string command_command(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  // Builds the table for this one reply, so the rows can be moved out of it instead of copied.
  auto all_rows = [] {
    std::vector<std::string> rows;
    for (auto& [name, row] : command_table()) rows.push_back(std::move(row));
    return w::resp_array(std::move(rows));
  };
  if (argv.size() < 2) return all_rows();
  const std::string sub = upper(argv[1]);
  // Counts registered commands only. LIST also names subcommands, so it can return more entries
  // than this number.
  if (sub == "COUNT") return w::resp_integer(static_cast<int64_t>(ct::REGISTRY.size()));
  if (sub == "LIST") return list_command(argv);
  if (sub == "INFO") {
    if (argv.size() == 2) return all_rows();
    const std::map<std::string, std::string> table = command_table();
    std::vector<std::string> out;
    // One reply per name asked for, in the order given: an unknown name takes a null so later
    // answers keep their places. Rows are copied because the same name may be asked for twice.
    for (std::size_t i = 2; i < argv.size(); ++i) {
      auto it = table.find(upper(argv[i]));
      out.push_back(it != table.end() ? it->second : w::resp_null_for(ctx.protocol));
    }
    return w::resp_array(std::move(out));
  }
  if (sub == "DOCS") return ct::docs::reply(ctx.protocol, argv.subspan(2));
  if (sub == "GETKEYS" || sub == "GETKEYSANDFLAGS") {
    // Ensures that the inner command's name is present, since extract_keys reads its first word.
    if (argv.size() < 3) return w::resp_error("ERR Invalid arguments specified");
    auto keys = extract_keys(argv.subspan(2), sub == "GETKEYSANDFLAGS");
    if (auto* text = std::get_if<std::string>(&keys)) return w::resp_error(*text);
    return w::resp_array(std::move(std::get<std::vector<std::string>>(keys)));
  }
  if (sub == "HELP") return help("COMMAND", COMMAND_HELP);
  // The name is echoed as the caller typed it, with invalid UTF-8 replaced, not in the upper-cased
  // form used for matching.
  return w::resp_error("ERR unknown subcommand '" + base::to_utf8_lossy(argv[1]) + "'. Try COMMAND HELP.");
}

}  // namespace velmor::commands::server
