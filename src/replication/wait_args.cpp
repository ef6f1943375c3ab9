/*
 * Checks WAIT's arguments in a fixed order and yields either the parsed numbers or a complete
 * error reply, ready to be written.
 */
#include "replication/wait_args.h"

#include "base/text.h"
#include "resp/errors.h"

namespace velmor::replication {

std::optional<int64_t> wait_integer(std::string_view arg) {
  if (!base::is_valid_utf8(arg)) return std::nullopt;
  return base::read_signed(arg);
}

std::variant<WaitRequest, std::string> wait_args(std::span<const std::string_view> args, bool is_replica) {
  if (args.size() != 3) return "-" + resp::errors::wrong_arity("wait") + "\r\n";
  if (is_replica)
    return std::string(
        "-ERR WAIT cannot be used with replica instances. Please also note that since Velmor 4.0 if a replica is "
        "configured to be writable (which is not the default) writes to replicas are just local and are not "
        "propagated.\r\n");
  // Parsed before the timeout, so "WAIT x -1" on a master reports numreplicas, not the negative
  // timeout. A negative numreplicas passes; just the timeout has a sign test.
  const std::optional<int64_t> n = wait_integer(args[1]);
  if (!n) return std::string("-ERR value is not an integer or out of range\r\n");
  const std::optional<int64_t> t = wait_integer(args[2]);
  if (!t) return std::string("-ERR timeout is not an integer or out of range\r\n");
  if (*t < 0) return std::string("-ERR timeout is negative\r\n");
  return WaitRequest{*n, *t};
}

}  // namespace velmor::replication
