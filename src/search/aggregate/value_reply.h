// search::aggregate::value_reply: a JSON value as one RESP reply, for the
// nested values of aggregation rows (TOLIST, RANDOM_SAMPLE, COLLECT) in
// FT.AGGREGATE and FT.HYBRID replies.
//
// Strings are bulk strings; arrays are arrays of their elements' replies;
// objects are maps of (name, reply) under RESP3 and flat name, value arrays
// under RESP2, members in their order; null, booleans and numbers are bulk
// strings of their JSON text. Depth follows the value's (the JSON reader
// bounds it).
//
// Concurrency: pure.
#pragma once

#include "resp/write.h"
#include "types/json.h"

namespace velmor::search::aggregate::value_reply {

resp::write::Frame write(const types::JsonDoc& value, resp::write::Protocol protocol);

}  // namespace velmor::search::aggregate::value_reply
