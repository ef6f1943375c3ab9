// commands::stream_extra: the stream routines that several stream commands
// share and that know nothing of keys or replies' shapes: the node model and
// the two trimming walks, the reference policies, entry deletion under a
// policy, the idempotent-producer records, the read caps of XREAD and
// XREADGROUP, the one command form in which every claim is propagated, and the
// logical clock of XNACK.
//
// Callers: commands::streams (the stream commands). Every routine that takes a
// types::StreamInner requires the caller to hold that stream's lock: shared for
// the const ones (references, idmp_tracked), exclusive for the rest.
//
// The node model. A stream keeps its entries in one ordered map and has no
// physical nodes; to give "~" trimming the meaning "whole nodes only" it keeps
// the positions (counted in appends, the first append ever at 0) at which the
// nodes it would have had began, plus the entry count, byte estimate and
// field-list hash of the open node. Invariants: `nodes` ascends; after an
// append it holds the boundary of the node that holds the first live position
// (trims and deletions do not touch it, the next append prunes it).
//
// Settings: NODE_MAX_ENTRIES / NODE_MAX_BYTES and the idempotency defaults are
// process-wide values that CONFIG SET writes without a lock (they still live
// in config::in_force); a change applies from the next command.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "types/stream.h"

namespace velmor::commands::stream_extra {

using types::StreamId;
using types::StreamInner;

// ---- Settings ---------------------------------------------------------------

// Entries per modelled node; values below 1 read as 100.
uint64_t node_max_entries() noexcept;
// Byte budget of a modelled node; 0: no budget.
uint64_t node_max_bytes() noexcept;
// The default idempotency duration (seconds) and size: the CONFIG SET value
// when not 0, else the option's.
uint64_t idmp_default_duration(uint64_t option) noexcept;
uint64_t idmp_default_maxsize(uint64_t option) noexcept;
// The window in ms of a duration D: 1000 for 0, min(D, 86400) s otherwise.
uint64_t idmp_window_ms(uint64_t duration_s) noexcept;
// The size in use of a maximum M: 1 for 0, min(M, 10000) otherwise.
uint64_t idmp_size_in_use(uint64_t maxsize) noexcept;

// ---- Reference policies -------------------------------------------------------

// What trimming and deletion do to entries still referenced by a group.
enum class TrimRefs : uint8_t { KeepRef = 0, DelRef = 1, Acked = 2 };
// "KEEPREF", "DELREF", "ACKED" in any ASCII case; nothing otherwise.
std::optional<TrimRefs> parse_trim_refs(std::string_view word) noexcept;

// Whether some group of the stream references `id`: not yet delivered to it
// (its last-delivered ID is below) or pending in it.
bool referenced(const StreamInner& s, StreamId id) noexcept;

// Deletes one entry under `policy`. false only for ACKED with a referencing
// group (nothing changes); otherwise true whether or not the entry existed.
// Raises the stream's max-deleted ID when an entry was removed; DELREF also
// removes the ID from every group's pending list.
bool delete_entry(StreamInner& s, StreamId id, TrimRefs policy);

// The policy word and the IDS block (XDELEX, XACKDEL) read from `tokens`, or
// the error reply. `bare_ids`: a first token that is neither a policy word nor
// IDS starts a list of bare IDs (XACKDEL).
struct PolicyAndIds {
  TrimRefs policy = TrimRefs::KeepRef;
  std::vector<StreamId> ids;
};
std::variant<PolicyAndIds, std::string> parse_policy_and_ids(std::span<const std::string_view> tokens, bool bare_ids);

// ---- Node model and trimming --------------------------------------------------

// MAXLEN n (keep at least n entries) or MINID id (remove entries below id).
struct Criterion {
  bool by_maxlen = true;
  uint64_t maxlen = 0;
  StreamId minid;
};

// The field-list hash: SipHash-1-3 with zero keys over each field's length
// (u64 little-endian) and bytes, in order.
uint64_t field_list_hash(std::span<const std::string_view> items) noexcept;

// Updates the node model for one entry about to be appended (before the
// entry is inserted and entries_added incremented). `items` alternate field
// and value.
void record_append(StreamInner& s, std::span<const std::string_view> items);

// Whole modelled nodes from the front (KEEPREF), else trim_walk; `limit` 0:
// no limit. The number of entries removed.
uint64_t trim_stream_approx(StreamInner& s, const Criterion& c, TrimRefs policy, uint64_t limit, uint64_t n);
// Entry by entry from the front; ACKED skips referenced entries, DELREF
// clears removed IDs from every pending list. The number removed.
uint64_t trim_walk(StreamInner& s, const Criterion& c, TrimRefs policy, uint64_t limit);

// Rewrites the trimming arguments in `args[2..end)` of an XADD or XTRIM whose
// trim was approximate into the exact form that reproduces what was removed:
// "~" becomes "=", the threshold the stream's state, LIMIT pairs go. `end` is
// updated when arguments are removed.
void exact_trim_args(std::vector<std::string>& args, std::size_t& end, const StreamInner& s, TrimRefs policy);

// The canonical integer: optional "-", digits, no "+", no leading zero, no
// "-0", signed 64-bit; valid UTF-8 implied.
std::optional<int64_t> strict_integer(std::string_view text) noexcept;

// ---- Idempotent producers ------------------------------------------------------

// The IDMPAUTO idempotent ID of an entry (16 bytes), independent of pair order.
std::string idmp_auto_id(std::span<const std::string_view> items);
// The entry ID recorded for (producer, iid), after evicting the producer's
// records older than the window at `now`; a hit counts a duplicate.
std::optional<StreamId> idmp_lookup(StreamInner& s, std::string_view producer, std::string_view iid, uint64_t now,
                                    uint64_t default_duration);
// Records iid -> id for the producer (moving a repeated iid to the back) and
// evicts the oldest records beyond the size in use.
void idmp_record(StreamInner& s, std::string_view producer, std::string_view iid, StreamId id, uint64_t now,
                 uint64_t default_maxsize);
// (producers with a record inside the window, records inside the window).
std::pair<uint64_t, uint64_t> idmp_tracked(const StreamInner& s, uint64_t default_duration, uint64_t now) noexcept;

// ---- Read caps -----------------------------------------------------------------

struct ReadCaps {
  std::optional<uint64_t> maxcount;
  std::optional<uint64_t> maxsize;
  // The value of MAXCOUNT/MAXSIZE (`name`) at `arg` (absent: missing), or the
  // error message.
  static std::variant<uint64_t, std::string> parse_positive(std::string_view name,
                                                            std::optional<std::string_view> arg);
  // The error message when COUNT was given and MAXCOUNT is below it.
  static std::optional<std::string> check_against_count(bool count_given, uint64_t maxcount, bool maxcount_given,
                                                        uint64_t count);
};

// ---- Claims and negative acknowledgements --------------------------------------

// XCLAIM key group consumer 0 id TIME t RETRYCOUNT n FORCE JUSTID: the form in
// which every claim reaches replicas and the log.
std::vector<std::string> claim_effect(std::string_view key, std::string_view group, std::string_view consumer,
                                      StreamId id, uint64_t delivery_time, uint64_t delivery_count);

// Delivery times below this are XNACK's logical stamps, not times.
inline constexpr uint64_t NACK_STAMP_LIMIT = uint64_t{1} << 40;
namespace nack_time {
// The process-wide logical clock of XNACK, starting at 1.
extern std::atomic<uint64_t> NEXT;
// The next stamp (below 2^40).
uint64_t take() noexcept;
}  // namespace nack_time

}  // namespace velmor::commands::stream_extra
