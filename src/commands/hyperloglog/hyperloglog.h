// commands::hyperloglog: HyperLogLog sketches stored as string values, and the
// PFADD, PFCOUNT, PFMERGE, PFDEBUG and PFSELFTEST commands.
//
// Layout: "HYLL", encoding byte (0 dense, 1 sparse or legacy dense), 3 reserved
// bytes, 8-byte little-endian cached count (valid when > 0; a register change
// sets the top bit of byte 15), then the body: 16384 six-bit registers packed
// LSB first (12288 bytes) or a sparse opcode stream. Two hash formats exist
// (redis: MurmurHash64A; legacy: FNV-1a + fmix64); the encoding byte and the
// body shape tell which one a value uses. Every write stores the dense form.
//
// Callers: the pipeline (handle); the replication digest (classify_hll).
// Concurrency: at most one shard lock at a time. PFADD first looks under the
// read lock whether any element raises a register (none: reply 0, nothing
// written), then plans and writes under the write lock; PFADD, PFMERGE and
// PFDEBUG's writes change the sketch in place where the key alone holds it
// (commands/strings/string_edit.h). PFCOUNT caches its estimate only if the
// value is unchanged, in place likewise.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "command_context/context.h"
#include "types/shared_bytes.h"

namespace velmor::commands::hyperloglog {

inline constexpr std::size_t REGISTERS = 16384;
inline constexpr std::size_t HEADER = 16;
inline constexpr std::size_t BODY = 12288;
inline constexpr std::size_t DENSE_SIZE = HEADER + BODY;

enum class HllKind : uint8_t { Dense, Sparse, LegacyDense };
struct Classified {
  bool invalid;
  HllKind kind;
};

MaybeReply handle(CommandContext& ctx, std::string_view name);

// Classification of any string (see the layout above).
Classified classify_hll(std::string_view v) noexcept;
// The cached count in bytes 8..15 when it is valid (> 0).
// REQUIRES: v.size() >= 16.
std::optional<int64_t> cached_count(std::string_view v) noexcept;
// The 12288 register bytes of a classified valid value (a sparse body is
// decoded), or nothing when a sparse body does not decode.
std::optional<std::string> hll_registers(std::string_view v, HllKind kind);
// Register access on a 12288-byte array.
uint8_t get_register(const uint8_t* regs, std::size_t i) noexcept;
void set_register(uint8_t* regs, std::size_t i, uint8_t value) noexcept;
// Raises the element's register when its count is larger; whether it did.
bool hll_add(uint8_t* regs, std::string_view element, bool legacy) noexcept;
// The cardinality estimate of a 12288-byte register array.
uint64_t hll_count(const uint8_t* regs) noexcept;
// The empty dense sketch in the given format.
types::shared_bytes::SharedBytes make_empty_hll_shared(bool redis_format);
// The PFDEBUG DECODE text of a sparse body, or nothing when it is truncated.
std::optional<std::string> sparse_description(std::string_view body);

}  // namespace velmor::commands::hyperloglog
