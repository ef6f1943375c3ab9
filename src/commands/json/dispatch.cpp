// JSON family: name recognition, argument counts and the reading of every
// argument, before any keyspace access. The first failing check is the reply.
#include <algorithm>
#include <array>

#include "base/names.h"
#include "base/text.h"
#include "base/utf8.h"
#include "commands/helpers/helpers.h"
#include "commands/json/json.h"
#include "commands/json/json_internal.h"
#include "json_fpha/json_fpha.h"
#include "resp/errors.h"
#include "types/json_text.h"

namespace velmor::commands::json {

namespace detail {

// Merges two cases into one empty result, an index past the end and an argument that is not UTF-8,
// so a caller that needs separate replies must test for itself, as key_and_path does.
std::optional<std::string_view> arg(Argv argv, std::size_t i) noexcept {
  if (i >= argv.size() || !base::utf8::valid(argv[i])) return std::nullopt;
  return argv[i];
}

// Query::parse yields either a query or an error text, and the text goes out behind "ERR ". The
// result holds its own copy of the path text next to the query. Nothing here checks for UTF-8, so
// callers do that first.
std::variant<ParsedPath, Reply> parse_path(std::string_view text) {
  std::variant<Query, std::string> q = Query::parse(text);
  if (std::string* e = std::get_if<std::string>(&q)) return err(std::string("ERR ").append(*e));
  return ParsedPath{std::string(text), std::move(std::get<Query>(q))};
}

std::optional<JsonDoc> parse_value(std::string_view bytes) { return types::json_text::read(bytes); }

Reply wrong_arity(std::string_view name) { return err(resp::errors::wrong_arity(base::ascii_lower(name))); }

}  // namespace detail

namespace {

using namespace detail;

// Each enumerator needs a row in COMMANDS to be reachable and a case in run to be answered.
enum class Cmd : uint8_t {
  Set, Get, Mget, Mset, Merge, Del, Forget, Type, Resp, Strlen, Objlen, Arrlen, Objkeys, Arrindex, Debug, Clear,
  Toggle, Strappend, Arrappend, Arrinsert, Arrpop, Arrtrim, Numincrby, Nummultby,
};

struct Named {
  std::string_view name;
  Cmd cmd;
};

// Searched from top to bottom, so the order of rows does not affect the result. A name shorter
// than 8 or longer than 14 bytes would also need the length bounds in command_of changed.
constexpr Named COMMANDS[] = {
    {"JSON.SET", Cmd::Set},           {"JSON.GET", Cmd::Get},           {"JSON.DEL", Cmd::Del},
    {"JSON.MGET", Cmd::Mget},         {"JSON.MSET", Cmd::Mset},         {"JSON.TYPE", Cmd::Type},
    {"JSON.RESP", Cmd::Resp},         {"JSON.MERGE", Cmd::Merge},       {"JSON.DEBUG", Cmd::Debug},
    {"JSON.CLEAR", Cmd::Clear},       {"JSON.FORGET", Cmd::Forget},     {"JSON.STRLEN", Cmd::Strlen},
    {"JSON.OBJLEN", Cmd::Objlen},     {"JSON.ARRLEN", Cmd::Arrlen},     {"JSON.TOGGLE", Cmd::Toggle},
    {"JSON.ARRPOP", Cmd::Arrpop},     {"JSON.OBJKEYS", Cmd::Objkeys},   {"JSON.ARRTRIM", Cmd::Arrtrim},
    {"JSON.ARRINDEX", Cmd::Arrindex}, {"JSON.ARRAPPEND", Cmd::Arrappend}, {"JSON.ARRINSERT", Cmd::Arrinsert},
    {"JSON.STRAPPEND", Cmd::Strappend}, {"JSON.NUMINCRBY", Cmd::Numincrby}, {"JSON.NUMMULTBY", Cmd::Nummultby},
};

// The comparison is exact, so only an upper-case name matches; "json.get" already fails the prefix
// test.
std::optional<Cmd> command_of(std::string_view name) noexcept {
  // The bounds are the shortest and longest names in the table: JSON.SET has 8 bytes,
  // JSON.ARRAPPEND 14. Other names leave here without a scan.
  if (name.size() < 8 || name.size() > 14 || name.substr(0, 5) != "JSON.") return std::nullopt;
  for (const Named& n : COMMANDS)
    if (n.name == name) return n.cmd;
  return std::nullopt;
}

// The key (argument 1) and the path at `pos` ("." when absent).
struct KeyPath {
  // A view of the argument, not a copy, so a KeyPath must not outlive the command's arguments; the
  // path beside it owns its text.
  std::string_view key;
  ParsedPath path;
};
// Reads argv[1] unchecked: the caller must have established at least two arguments. A position
// past the end is no error, so callers pass 2 without testing for it: JSON.DEL k has size 2, and
// the path becomes ".".
std::variant<KeyPath, Reply> key_and_path(Argv argv, std::optional<std::size_t> pos) {
  std::string_view text = ".";
  if (pos && *pos < argv.size()) {
    if (!base::utf8::valid(argv[*pos])) return err(NOT_UTF8_PATH);
    text = argv[*pos];
  }
  std::variant<ParsedPath, Reply> p = parse_path(text);
  if (Reply* e = std::get_if<Reply>(&p)) return std::move(*e);
  return KeyPath{argv[1], std::move(std::get<ParsedPath>(p))};
}

// Empty for a missing argument, one that is not UTF-8 and one parse_i64 refuses; each caller
// decides whether that is an error or a default.
std::optional<int64_t> integer_arg(Argv argv, std::size_t i) {
  const std::optional<std::string_view> a = arg(argv, i);
  if (!a) return std::nullopt;
  return helpers::parse_i64(*a);
}

std::optional<json_fpha::Kind> fpha_kind(std::string_view word) noexcept {
  if (word.size() != 4) return std::nullopt;
  if (base::is_word(word, "FP16")) return json_fpha::Kind::FP16;
  if (base::is_word(word, "BF16")) return json_fpha::Kind::BF16;
  if (base::is_word(word, "FP32")) return json_fpha::Kind::FP32;
  if (base::is_word(word, "FP64")) return json_fpha::Kind::FP64;
  return std::nullopt;
}

// Needs a variable named argv in scope and returns from the enclosing function when the path is
// bad. It expands to several statements and declares two variables, so it cannot be the body of an
// unbraced if, and the cases in run that use it have their own braces. The name it declares is a
// reference into the hidden _or variable, valid until that scope ends.
#define KEY_PATH(var, pos)                                           \
  auto var##_or = key_and_path(argv, pos);                           \
  if (Reply* e = std::get_if<Reply>(&var##_or)) return std::move(*e); \
  KeyPath& var = std::get<KeyPath>(var##_or)

// The path is checked before the value and the value before the options, which fixes the error a
// client sees when several are wrong.
Reply run_set(CommandContext& ctx, Argv argv) {
  if (argv.size() < 4) return wrong_arity(argv[0]);
  KEY_PATH(kp, 2);
  std::optional<JsonDoc> value = parse_value(argv[3]);
  if (!value) return err("ERR invalid JSON");
  // NX and XX exclude each other in either order, while repeating the same word is accepted.
  bool nx = false, xx = false;
  for (std::size_t i = 4; i < argv.size(); ++i) {
    const std::string_view a = argv[i];
    if (a.size() == 2 && base::is_word(a, "NX")) {
      if (xx) return err(resp::errors::SYNTAX);
      nx = true;
    } else if (a.size() == 2 && base::is_word(a, "XX")) {
      if (nx) return err(resp::errors::SYNTAX);
      xx = true;
    } else if (a.size() == 4 && base::is_word(a, "FPHA")) {
      if (i + 1 >= argv.size()) return err(resp::errors::SYNTAX);
      // The increment consumes the type word, so the loop does not take it for an option of its
      // own.
      const std::optional<json_fpha::Kind> kind = fpha_kind(argv[++i]);
      if (!kind) return err(resp::errors::SYNTAX);
      // Runs on the parsed value before cmd_set, so a refusal here leaves the keyspace untouched.
      if (!json_fpha::apply(*value, *kind)) return err("ERR value out of range");
    } else {
      return err(resp::errors::SYNTAX);
    }
  }
  return cmd_set(ctx, kp.key, kp.path, *value, nx, xx);
}

// Options and paths may be mixed in any order. With no path given, cmd_get receives an empty list;
// no default is filled in here.
Reply run_get(CommandContext& ctx, Argv argv) {
  if (argv.size() < 2) return wrong_arity(argv[0]);
  Format fmt;
  std::vector<ParsedPath> paths;
  for (std::size_t i = 2; i < argv.size(); ++i) {
    const std::string_view a = argv[i];
    if (!base::utf8::valid(a)) return err(NOT_UTF8_PATH);
    // Points at the format field the next argument will fill, or stays null when the word is not
    // one of the three options.
    std::string* option = nullptr;
    if (base::is_word(a, "SPACE")) {
      option = &fmt.space;
    } else if (base::is_word(a, "INDENT")) {
      option = &fmt.indent;
    } else if (base::is_word(a, "NEWLINE")) {
      option = &fmt.newline;
    }
    // An option word takes a value only if another argument follows. As the last argument it falls
    // through and is parsed as a path, so JSON.GET k SPACE asks for the path SPACE.
    if (option && i + 1 < argv.size()) {
      if (!base::utf8::valid(argv[i + 1])) return err(resp::errors::SYNTAX);
      option->assign(argv[++i]);
      continue;
    }
    // Accepted and skipped: it changes nothing in the format and is not read as a path.
    if (base::is_word(a, "NOESCAPE")) continue;
    std::variant<ParsedPath, Reply> p = parse_path(a);
    if (Reply* e = std::get_if<Reply>(&p)) return std::move(*e);
    paths.push_back(std::move(std::get<ParsedPath>(p)));
  }
  return cmd_get(ctx, argv[1], paths, fmt);
}

// Only the last argument is parsed here, as the one path for all keys. The keys are not passed on
// separately; cmd_mget has just the context to find them in.
Reply run_mget(CommandContext& ctx, Argv argv) {
  if (argv.size() < 3) return wrong_arity(argv[0]);
  const std::string_view last = argv.back();
  if (!base::utf8::valid(last)) return err(NOT_UTF8_PATH);
  std::variant<ParsedPath, Reply> p = parse_path(last);
  if (Reply* e = std::get_if<Reply>(&p)) return std::move(*e);
  return cmd_mget(ctx, std::get<ParsedPath>(p));
}

Reply run_mset(CommandContext& ctx, Argv argv) {
  // What follows the name must be whole key, path, value groups: 7 arguments give 6 / 3 = 2
  // triplets, while 6 leave a remainder of 2 and are refused. The lower bound is needed because a
  // bare name has remainder 0.
  if (argv.size() < 4 || (argv.size() - 1) % 3 != 0) return wrong_arity(argv[0]);
  // All triplets are parsed before cmd_mset is called, so a bad value in the last one means that
  // none is written.
  std::vector<Triplet> triplets;
  triplets.reserve((argv.size() - 1) / 3);
  for (std::size_t i = 1; i + 2 < argv.size(); i += 3) {
    if (!base::utf8::valid(argv[i + 1])) return err(NOT_UTF8_PATH);
    std::variant<ParsedPath, Reply> p = parse_path(argv[i + 1]);
    if (Reply* e = std::get_if<Reply>(&p)) return std::move(*e);
    std::optional<JsonDoc> v = parse_value(argv[i + 2]);
    if (!v) return err(INVALID_JSON_VALUE);
    triplets.push_back(Triplet{argv[i], std::move(std::get<ParsedPath>(p)), std::move(*v)});
  }
  return cmd_mset(ctx, triplets);
}

Reply run_debug(CommandContext& ctx, Argv argv) {
  std::string sub(arg(argv, 1).value_or(""));
  // Folding the copy to upper case lets the plain comparisons below accept any letter case.
  for (char& c : sub) c = base::ascii_upper(c);
  if (sub == "HELP") {
    return resp::write::resp_array({resp::write::resp_bulk("MEMORY <key> [path] - reports memory usage"),
                                    resp::write::resp_bulk("HELP                - this message")});
  }
  if (sub == "MEMORY") {
    // The key is required and the path optional; the error names the subcommand together with the
    // command.
    if (argv.size() < 3) return err(resp::errors::wrong_arity("json.debug|memory"));
    const std::string_view text = arg(argv, 3).value_or(".");
    std::variant<ParsedPath, Reply> p = parse_path(text);
    if (Reply* e = std::get_if<Reply>(&p)) return std::move(*e);
    return cmd_debug_memory(ctx, argv[2], std::get<ParsedPath>(p));
  }
  return err("ERR unknown subcommand - try `JSON.DEBUG HELP`");
}

// The values of ARRAPPEND / ARRINSERT from `from` on.
std::optional<std::vector<JsonDoc>> values_from(Argv argv, std::size_t from) {
  // `from` must not exceed the argument count, or the unsigned subtraction in reserve would wrap.
  // Both callers check their count first, which also guarantees at least one value. A single
  // unreadable value discards the whole list.
  std::vector<JsonDoc> out;
  out.reserve(argv.size() - from);
  for (std::size_t i = from; i < argv.size(); ++i) {
    std::optional<JsonDoc> v = parse_value(argv[i]);
    if (!v) return std::nullopt;
    out.push_back(std::move(*v));
  }
  return out;
}

// Counts include the command name, so n == 4 means three arguments after it. Each case that uses
// KEY_PATH checks its count first, since key_and_path relies on argv[1].
Reply run(CommandContext& ctx, Cmd cmd) {
  const Argv argv = ctx.argv;
  const std::size_t n = argv.size();
  switch (cmd) {
    case Cmd::Set: return run_set(ctx, argv);
    case Cmd::Get: return run_get(ctx, argv);
    case Cmd::Mget: return run_mget(ctx, argv);
    case Cmd::Mset: return run_mset(ctx, argv);
    case Cmd::Merge: {
      if (n != 4) return wrong_arity(argv[0]);
      KEY_PATH(kp, 2);
      std::optional<JsonDoc> patch = parse_value(argv[3]);
      if (!patch) return err(INVALID_JSON_VALUE);
      // Tested after the patch is parsed, so a request wrong in both ways gets the JSON error.
      if (!kp.path.query.is_path()) return err(NOT_A_PATH);
      return cmd_merge(ctx, kp.key, kp.path, *patch);
    }
    case Cmd::Del:
    case Cmd::Forget: {
      if (n < 2) return wrong_arity(argv[0]);
      KEY_PATH(kp, 2);
      if (!kp.path.query.is_path()) return err(NOT_A_PATH);
      return cmd_del(ctx, kp.key, kp.path);
    }
    case Cmd::Type:
    case Cmd::Resp:
    case Cmd::Strlen:
    case Cmd::Objlen:
    case Cmd::Arrlen:
    case Cmd::Objkeys: {
      if (n < 2) return wrong_arity(argv[0]);
      KEY_PATH(kp, 2);
      // Objkeys is the fallback of this chain: a new case label added above without its own test
      // here would be run as Objkeys.
      const ReadKind kind = cmd == Cmd::Type     ? ReadKind::Type
                            : cmd == Cmd::Resp   ? ReadKind::Resp
                            : cmd == Cmd::Strlen ? ReadKind::Strlen
                            : cmd == Cmd::Objlen ? ReadKind::Objlen
                            : cmd == Cmd::Arrlen ? ReadKind::Arrlen
                                                 : ReadKind::Objkeys;
      return cmd_read(ctx, kind, kp.key, kp.path);
    }
    case Cmd::Arrindex: {
      if (n < 4) return wrong_arity(argv[0]);
      KEY_PATH(kp, 2);
      std::optional<JsonDoc> value = parse_value(argv[3]);
      if (!value) return err("ERR invalid JSON scalar");
      // Bounds are lenient: one that is absent or not an integer becomes 0 without an error, so
      // cmd_arrindex cannot tell it from an explicit 0.
      const int64_t start = n > 4 ? integer_arg(argv, 4).value_or(0) : 0;
      const int64_t stop = n > 5 ? integer_arg(argv, 5).value_or(0) : 0;
      return cmd_arrindex(ctx, kp.key, kp.path, *value, start, stop);
    }
    case Cmd::Debug: return run_debug(ctx, argv);
    case Cmd::Clear: {
      if (n != 2 && n != 3) return wrong_arity(argv[0]);
      KEY_PATH(kp, 2);
      return cmd_clear(ctx, kp.key, kp.path);
    }
    case Cmd::Toggle: {
      if (n < 3) return wrong_arity(argv[0]);
      KEY_PATH(kp, 2);
      return cmd_toggle(ctx, kp.key, kp.path);
    }
    case Cmd::Strappend: {
      if (n < 3) return wrong_arity(argv[0]);
      // With three arguments the last is the value, not a path. Passing no position makes
      // key_and_path use "." instead of parsing the value as a path.
      const bool no_path = n == 3;
      KEY_PATH(kp, no_path ? std::nullopt : std::optional<std::size_t>(2));
      std::optional<JsonDoc> v = parse_value(argv[no_path ? 2 : 3]);
      // Null for unreadable JSON and for JSON that is not a string, so both get the same reply.
      // The pointer refers into v, which must stay alive through the cmd_strappend call.
      const std::string* s = v ? v->get_ptr<const std::string*>() : nullptr;
      if (!s) return err("ERR value must be a JSON string");
      return cmd_strappend(ctx, kp.key, kp.path, *s);
    }
    case Cmd::Arrappend: {
      if (n < 4) return wrong_arity(argv[0]);
      KEY_PATH(kp, 2);
      std::optional<std::vector<JsonDoc>> values = values_from(argv, 3);
      if (!values) return err(INVALID_JSON_VALUE);
      return cmd_arrappend(ctx, kp.key, kp.path, *values);
    }
    case Cmd::Arrinsert: {
      if (n < 5) return wrong_arity(argv[0]);
      KEY_PATH(kp, 2);
      // Checked before the values, so a bad index is reported even if a value is bad too.
      const std::optional<int64_t> index = integer_arg(argv, 3);
      if (!index) return err("ERR index must be an integer");
      std::optional<std::vector<JsonDoc>> values = values_from(argv, 4);
      if (!values) return err(INVALID_JSON_VALUE);
      return cmd_arrinsert(ctx, kp.key, kp.path, *index, *values);
    }
    case Cmd::Arrpop: {
      if (n < 2) return wrong_arity(argv[0]);
      KEY_PATH(kp, 2);
      // Stands when no index is given. An index that is present must parse, unlike the bounds of
      // JSON.ARRINDEX.
      int64_t index = -1;
      if (n > 3) {
        const std::optional<int64_t> i = integer_arg(argv, 3);
        if (!i) return err("ERR index must be an integer");
        index = *i;
      }
      return cmd_arrpop(ctx, kp.key, kp.path, index);
    }
    case Cmd::Arrtrim: {
      if (n != 5) return wrong_arity(argv[0]);
      KEY_PATH(kp, 2);
      const std::optional<int64_t> start = integer_arg(argv, 3);
      const std::optional<int64_t> stop = integer_arg(argv, 4);
      if (!start || !stop) return err("ERR start and stop must be integers");
      return cmd_arrtrim(ctx, kp.key, kp.path, *start, *stop);
    }
    case Cmd::Numincrby:
    // Nothing is counted or parsed in this branch; number_command gets the context, a flag that is
    // true for multiplication, and the name.
    case Cmd::Nummultby: return number_command(ctx, cmd == Cmd::Nummultby, argv[0]);
  }
  // Every enumerator returns above. Leaving out a default label lets compilers warn when a new one
  // has no case.
  return err(resp::errors::SYNTAX);
}

#undef KEY_PATH

}  // namespace

// An empty result means the name is not in this family; once it is recognised, there is always a
// reply, even if an error.
MaybeReply handle(CommandContext& ctx, std::string_view name) {
  const std::optional<Cmd> cmd = command_of(name);
  if (!cmd) return std::nullopt;
  return run(ctx, *cmd);
}

}  // namespace velmor::commands::json
