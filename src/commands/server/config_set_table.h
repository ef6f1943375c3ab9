// The setting table of CONFIG SET: the first place one (name, value) pair
// goes. For each name it knows it reads the value by the setting's rule,
// refuses what does not fit, and otherwise applies the value at once where the
// setting acts. Older names of a setting are entries of their own with the
// same rule. Used only by `commands::server::config_set_one`.
#pragma once

#include <string_view>

#include "commands/server/config_backend.h"
#include "resp/errors.h"

namespace velmor::commands::server {

// The reply for a name of the table; nothing for any other name, and for
// maxclients when the open-file limit has no objection (the run-time setter
// then stores it).
MaybeReply config_set_table(const ConfigContext& ctx, std::string_view name, std::string_view value);

// "ERR CONFIG SET failed (possibly related to argument '<name>') - <text>".
Reply set_failed(std::string_view name, std::string_view text);

// The common refusals.
inline constexpr std::string_view NOT_AN_INTEGER = resp::errors::NOT_INTEGER;
inline constexpr std::string_view MUST_BE_YES_NO = "ERR argument must be 'yes' or 'no'";
inline constexpr std::string_view CANNOT_PARSE_INTEGER = "ERR argument couldn't be parsed into an integer";
inline constexpr std::string_view PORT_RANGE = "ERR argument must be between 0 and 65535 inclusive";

}  // namespace velmor::commands::server
