// commands::server (CLIENT): the reader of CLIENT LIST / CLIENT KILL filter
// options. The CLIENT command itself is reached through commands::server::handle.
//
// Concurrency: reading a filter takes the ACL user table's read lock once per
// USER option; the filter is a plain value the registry applies under its own
// lock.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "clients/client_info.h"

namespace velmor::acl {
class Users;
}

namespace velmor::commands::server {

// The filter read from the option/value pairs after LIST or KILL (`for_list`
// says which: under LIST an ID takes every following valid id; SKIPME defaults
// to yes for KILL), or the error reply (RESP bytes) for the first bad option.
std::variant<clients::ClientFilter, std::string> client_filter(const acl::Users& users,
                                                                       std::span<const std::string_view> args,
                                                                       bool for_list);

}  // namespace velmor::commands::server
