// The null a RESP3 client receives.
//
// RESP3 has one null, "_"; a RESP3 client library reads "$-1" as a bulk string
// of length -1 and "*-1" as an array of -1 elements, and may wait for bytes
// that never come. So no RESP3 client is ever sent either RESP2 form.
//
// The contract is split in two, so that one place decides each case:
//   - A whole reply that is a null may be written in its RESP2 form ("$-1" or
//     "*-1") by any family; the pipeline's last step turns it into "_" for a
//     RESP3 client, for every command alike. The bookkeeping before that step
//     (events, side effects, propagation) therefore sees one form per null.
//   - A null inside an aggregate is written by the family in the client's own
//     form (resp::write::resp_null_for), since only the family knows where the
//     elements of its reply begin.
// Replies made outside the pipeline (EXEC's abort, pushes, invalidations)
// write the client's own null themselves.
//
// Called by dispatch_and_settle for every reply of a RESP3 client: the hot
// path pays two length compares.
//
// Concurrency: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::pipeline {

// True when `reply` is exactly the RESP2 null bulk string or null array.
inline bool is_resp2_null(std::string_view reply) noexcept { return reply == "$-1\r\n" || reply == "*-1\r\n"; }

// Turns a whole RESP2 null into the RESP3 null for a client speaking RESP3;
// leaves every other reply, and every reply to a RESP2 client, as it is.
inline void to_client_null(std::string& reply, uint8_t protocol) {
  if (protocol >= 3 && is_resp2_null(reply)) reply.assign("_\r\n");
}

}  // namespace velmor::pipeline
