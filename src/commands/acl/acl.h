// commands::acl: the ACL command — users listed, shown, set and deleted,
// categories listed, the permission check tried (DRYRUN), passwords
// generated, the ACL log read and cleared, the users file loaded and saved.
//
// A family under the handler contract (command_context/context.h): "ACL" only.
// Changes of the user table move acl::ACL_EPOCH after the table's lock is
// released, so connections notice them before their next command.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "command_context/context.h"

namespace velmor::commands::acl {

MaybeReply handle(CommandContext& ctx, std::string_view name);

// ACL LOG's reply for `entries` (newest first) in `protocol`.
std::string format_acl_log(const std::vector<::velmor::acl::AclLogEntry>& entries, uint8_t protocol);

}  // namespace velmor::commands::acl
