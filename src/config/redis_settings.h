// redis_settings: the configuration names of other servers of the same
// protocol family, which configuration files, tools and client libraries
// written for them use.
//
// A name in the table is accepted by CONFIG SET and the configuration file
// even where this server has no such setting: its value is remembered
// (config::remember_config) and CONFIG GET shows it back. The seven
// hidden names are accepted the same way but CONFIG GET reports one only when
// asked for by its exact name.
//
// Concurrency: immutable tables; call from any thread. Names compare
// byte for byte (case-sensitive; callers lower-case first).
#pragma once

#include <span>
#include <string_view>
#include <utility>

namespace velmor::config::redis_settings {

// The 303 accepted names, in byte order.
std::span<const std::string_view> names();
// The seven hidden settings with their defaults, in CONFIG GET's order.
std::span<const std::pair<std::string_view, std::string_view>> hidden();

// True for a name of the table or a hidden name.
bool is_redis_setting(std::string_view name);
bool is_hidden(std::string_view name);

}  // namespace velmor::config::redis_settings
