// commands::vset: the vector-set command family (value kind 5,
// types::VectorSetInner): VADD, VREM, VCARD, VDIM, VEMB, VINFO, VGETATTR,
// VSETATTR, VRANDMEMBER, VISMEMBER, VRANGE, VSIM and VLINKS.
//
// A vector set holds named elements, each a vector of f32 of the set's one
// dimension, stored as received, with an optional attribute text. Queries are
// exact: VSIM and VLINKS measure every element (vector/distance.h); there is
// no graph and no quantisation. The dimension and the metric are fixed by the
// VADD that creates the set.
//
// Callers: the pipeline, with the name upper-cased. Writes (VADD, VREM,
// VSETATTR) reach replicas and the log through the pipeline's write side
// effects, as received; the family raises no keyspace events itself, and a set
// that VREM empties is removed by the pipeline after the command.
//
// Concurrency contract: arguments are parsed before any lock. The key's shard
// lock comes first, the set's own lock inside it; no shard lock is taken while
// a set lock is held. Readers share the set's lock for the whole reply, so a
// reply shows one state of the set; VADD, VREM and VSETATTR take it
// exclusively. VADD finds a set with elements under the shard's read lock
// (before it reads the vector, so that the set's memory comes in meanwhile;
// the set's lock is only tried then, never waited for) and stores into it
// under the set's lock alone; it takes the shard write
// lock to create the key, or when the set it found has no element: such a
// set may be one the pipeline is about to remove, so the element is then
// stored under the shard lock, where a removal cannot interleave. A set VADD
// creates is stored with its first element already in it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "command_context/context.h"
#include "commands/helpers/helpers.h"
#include "types/value.h"
#include "vector/distance.h"

namespace velmor::commands::vset {

// The family entry (handler contract of command_context/context.h).
MaybeReply handle(CommandContext& ctx, std::string_view name);

// The VALUES form from argv[count_index]: the count, then that many floats.
// The vector and the index after the last value, or the reader's error.
helpers::Or<std::pair<std::vector<float>, std::size_t>> parse_values_vector(Argv argv, std::size_t count_index);

// An optional "-" and decimal digits without leading zeros ("-0" is 0), in
// the signed 64-bit range; nothing else.
std::optional<int64_t> strict_integer(std::string_view s) noexcept;

// The same, into `out` (resized to the count; a buffer of that size is
// overwritten in place, without a fresh allocation). `general` is set when
// some value was not a plain decimal and took the general reader (the only
// one that reads "nan").
helpers::Or<std::size_t> read_values_vector(Argv argv, std::size_t count_index, std::vector<float>& out,
                                            bool& general);

// Little-endian f32 values of a blob whose length is a multiple of 4.
std::vector<float> decode_fp32(std::string_view blob);
// The same, into `out`, resized to the count.
void decode_fp32_into(std::string_view blob, std::vector<float>& out);

// The shortest positional text that reads back as `v` ("1", "0.5", "inf",
// "-inf", "NaN"; 1e20 as a 1 and twenty zeros).
std::string format_f32(float v);

// The similarity score of a distance under a metric: L2 1/(1+d), COSINE
// 1 - d/2, IP 1 - d, in f32.
float score_of(vector::DistanceMetric m, float d) noexcept;

}  // namespace velmor::commands::vset
