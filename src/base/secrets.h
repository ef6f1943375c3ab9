// base::secrets: which settings hold a password or a secret, and the marker
// shown in place of such a value, in one place for every layer that echoes
// a setting: the configuration file's and the command line's refusals,
// CONFIG SET's log line and refusals, CONFIG GET, CONFIG REWRITE's refusals,
// the slow log and MONITOR. Logs are shipped and read more widely than the
// configuration file, so a secret's value never appears in a message; its
// name, the line and the reason do.
//
// Concurrency: pure functions.
#pragma once

#include <array>
#include <string_view>

#include "base/names.h"

namespace velmor::base {

// Every name of a setting whose value is a password or a secret, aliases
// included (primaryauth is masterauth's other name). Sorted.
inline constexpr std::array<std::string_view, 6> SECRET_SETTINGS = {
    "cluster-bus-secret", "masterauth", "primaryauth", "requirepass", "tls-client-key-file-pass",
    "tls-key-file-pass"};
static_assert(sorted_unique(SECRET_SETTINGS));

// Whether `name` is one of SECRET_SETTINGS, compared in ASCII without case
// (CONFIG SET's and the slow log's arguments come as the client sent them).
bool is_secret_setting(std::string_view name) noexcept;

// What a message shows instead of a secret's value, or of a word that may be
// part of one.
inline constexpr std::string_view HIDDEN = "(hidden)";

}  // namespace velmor::base
