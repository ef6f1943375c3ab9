// resp::errors: the error texts many commands share, written once. Each is the
// whole text of the reply without its RESP framing (resp::write::resp_error
// frames it). Texts one command alone answers stay beside that command.
#pragma once

namespace velmor::resp::errors {

inline constexpr char SYNTAX[] = "ERR syntax error";
inline constexpr char WRONGTYPE[] = "WRONGTYPE Operation against a key holding the wrong kind of value";
inline constexpr char NOT_INTEGER[] = "ERR value is not an integer or out of range";
inline constexpr char NOT_FLOAT[] = "ERR value is not a valid float";
inline constexpr char NO_SUCH_KEY[] = "ERR no such key";
inline constexpr char BIT_OFFSET[] = "ERR bit offset is not an integer or out of range";

}  // namespace velmor::resp::errors
