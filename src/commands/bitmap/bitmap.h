// commands::bitmap: the bit-level commands on string values: GETBIT, SETBIT,
// BITCOUNT, BITPOS, BITOP, BITFIELD and BITFIELD_RO.
//
// Bit n of a value is bit 7 - (n mod 8) of byte n / 8; positions beyond the end
// read as 0; SETBIT lengthens a value with zero bytes and never shortens it.
//
// Callers: the command pipeline (handler contract of command_context/context.h).
// Concurrency: GETBIT reads under the key's shard read lock; BITCOUNT and
// BITPOS share the bytes out and count without a lock; SETBIT and a BITFIELD
// that writes hold the shard write lock from lookup to the bytes written, and
// write in place where the key alone holds its string
// (commands/strings/string_edit.h); a BITFIELD of GETs only reads under the
// read lock; BITOP reads each source under its own read lock and takes the
// destination's write lock only for the store.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <string_view>

#include "command_context/context.h"

namespace velmor::commands::bitmap {

MaybeReply handle(CommandContext& ctx, std::string_view name);

// BITFIELD (read_only false) and BITFIELD_RO (true), whole.
Reply cmd_bitfield(CommandContext& ctx, bool read_only);
// A field type "i1".."i64" or "u1".."u63" (optional '+' before the width):
// (signed, width), or nothing.
std::optional<std::pair<bool, unsigned>> parse_encoding(std::string_view text);
// A field offset: digits, or '#' digits times `width`; below 2^32.
std::optional<uint64_t> parse_bitfield_offset(std::string_view text, unsigned width);

// Set bits in `bytes` (population count over 8-byte words).
uint64_t popcount(std::string_view bytes) noexcept;

}  // namespace velmor::commands::bitmap
