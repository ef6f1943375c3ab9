// resp::errors: the error texts many commands share, written once. Each is the
// whole text of the reply without its RESP framing (resp::write::resp_error
// frames it). Texts one command alone answers stay beside that command.
#pragma once

#include <string>
#include <string_view>

namespace velmor::resp::errors {

inline constexpr char SYNTAX[] = "ERR syntax error";
inline constexpr char WRONGTYPE[] = "WRONGTYPE Operation against a key holding the wrong kind of value";
inline constexpr char NOT_INTEGER[] = "ERR value is not an integer or out of range";
inline constexpr char NOT_FLOAT[] = "ERR value is not a valid float";
inline constexpr char NO_SUCH_KEY[] = "ERR no such key";
inline constexpr char BIT_OFFSET[] = "ERR bit offset is not an integer or out of range";
// Every scripting and function command (EVAL, SCRIPT, FUNCTION, FCALL and
// their variants): there is no scripting engine, in any build.
inline constexpr char NO_SCRIPTING[] =
    "ERR this server has no scripting engine: EVAL, SCRIPT, FUNCTION and FCALL are not available";

// The wrong-arity text of command `name`, shown as given (callers pass the
// name lower-cased, or as the command's own family spells it):
// "ERR wrong number of arguments for '<name>' command".
inline std::string wrong_arity(std::string_view name) {
  return std::string("ERR wrong number of arguments for '").append(name).append("' command");
}

// The syntax error with what was wrong after it ("ERR syntax error" +
// ", expected IDS keyword"), for the commands that say more than SYNTAX.
inline std::string syntax_because(std::string_view detail) { return std::string(SYNTAX).append(detail); }

}  // namespace velmor::resp::errors
