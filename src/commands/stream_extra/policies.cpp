// Reference policies and deletion under them, the policy-and-IDS reader, the
// read caps, the claim effect and XNACK's logical clock.
#include "base/names.h"
#include "base/text.h"
#include "base/utf8.h"
#include "commands/stream_extra/stream_extra.h"
#include "resp/errors.h"

namespace velmor::commands::stream_extra {

// Turns words of stream commands into typed options and carries out the deletion rule they name. A
// policy word becomes a TrimRefs, which delete_entry applies to one entry, asking referenced first
// when the policy is ACKED. The parsers return either the value or the complete error text, so a
// caller can check the whole request before it changes a stream. claim_effect and nack_time serve
// the pending lists: one builds the replayable form of a claim, the other hands out stamps from a
// process-wide counter.
std::optional<TrimRefs> parse_trim_refs(std::string_view word) noexcept {
  if (base::is_word(word, "KEEPREF")) return TrimRefs::KeepRef;
  if (base::is_word(word, "DELREF")) return TrimRefs::DelRef;
  if (base::is_word(word, "ACKED")) return TrimRefs::Acked;
  return std::nullopt;
}

bool referenced(const StreamInner& s, StreamId id) noexcept {
  // A group counts in two cases: its position is below the ID, so it has yet to read the entry, or
  // the ID is pending in it. With a group at 5-0, entry 7-0 is referenced although nobody has read
  // it. A stream with no groups references nothing.
  for (const auto& [name, g] : s.groups)
    if (g.last_delivered_id < id || g.pending.contains(id)) return true;
  return false;
}

bool delete_entry(StreamInner& s, StreamId id, TrimRefs policy) {
  // This test must come before the erase, because a refusal has to leave the entry, max_deleted_id
  // and the pending lists as they were.
  if (policy == TrimRefs::Acked && referenced(s, id)) return false;
  // max_deleted_id only rises, and only for an entry that was really there; deleting an unknown ID
  // leaves it alone.
  if (s.entries.erase(id) != 0 && id > s.max_deleted_id) s.max_deleted_id = id;
  // This runs even if the entry was already gone, so DELREF also clears pending records left
  // behind by an earlier deletion.
  if (policy == TrimRefs::DelRef)
    for (auto& [name, g] : s.groups) g.pending.erase(id);
  return true;
}

std::variant<PolicyAndIds, std::string> parse_policy_and_ids(std::span<const std::string_view> tokens,
                                                             bool bare_ids) {
  constexpr std::string_view BAD_ID = "ERR Invalid stream ID specified as stream command argument";
  PolicyAndIds out;
  auto read_ids = [&](std::span<const std::string_view> ids) -> bool {
    for (std::string_view t : ids) {
      std::optional<StreamId> id;
      // Text that is not UTF-8 never reaches the parser and is answered like any malformed ID.
      if (base::utf8::valid(t)) id = StreamId::parse(t);
      if (!id) return false;
      out.ids.push_back(*id);
    }
    return true;
  };
  auto policy_of = [](std::string_view t) -> std::optional<TrimRefs> {
    // REF is accepted here as a second word for ACKED; parse_trim_refs itself, which XADD and
    // XTRIM use, does not know it.
    if (base::is_word(t, "REF")) return TrimRefs::Acked;
    return parse_trim_refs(t);
  };
  // Once the bare form is chosen, each token must be an ID, so a policy word after the first ID
  // gives BAD_ID, and the policy stays KEEPREF.
  if (bare_ids && !tokens.empty() && !policy_of(tokens[0]) && !base::is_word(tokens[0], "IDS")) {
    if (!read_ids(tokens)) return std::string(BAD_ID);
    return out;
  }
  bool have_policy = false, have_ids = false;
  std::size_t i = 0;
  while (i < tokens.size()) {
    const std::string_view t = tokens[i];
    if (const auto p = policy_of(t)) {
      if (have_policy) return std::string(resp::errors::SYNTAX);
      have_policy = true;
      out.policy = *p;
      ++i;
    } else if (base::is_word(t, "IDS")) {
      if (have_ids) return std::string(resp::errors::SYNTAX);
      have_ids = true;
      std::optional<uint64_t> n;
      if (i + 1 < tokens.size() && base::utf8::valid(tokens[i + 1])) n = base::read_unsigned(tokens[i + 1], UINT64_MAX);
      if (!n || *n == 0) return std::string("ERR Number of IDs must be a positive integer");
      // A count was read, so i + 2 is at most tokens.size() and the subtraction cannot wrap. For
      // "IDS 2 1-0 2-0", i is 0 and 4 - 2 leaves exactly the two IDs asked for.
      if (*n > tokens.size() - (i + 2)) return std::string("ERR The `numids` parameter must match the number of arguments");
      if (!read_ids(tokens.subspan(i + 2, static_cast<std::size_t>(*n)))) return std::string(BAD_ID);
      i += 2 + static_cast<std::size_t>(*n);
    } else {
      return std::string(resp::errors::SYNTAX);
    }
  }
  // A policy word alone, or no tokens at all, ends here, since the IDS block is required in this
  // form.
  if (!have_ids) return std::string(resp::errors::SYNTAX);
  return out;
}

std::variant<uint64_t, std::string> ReadCaps::parse_positive(std::string_view name,
                                                             std::optional<std::string_view> arg) {
  std::optional<int64_t> v;
  if (arg && base::utf8::valid(*arg)) v = base::read_signed(*arg);
  // An absent, non-UTF-8 or unreadable value shares this message; zero and negative numbers get
  // the one below, which names the option.
  if (!v) return std::string("ERR value is not an integer or out of range");
  if (*v <= 0) return "ERR " + std::string(name) + " must be a positive integer";
  return static_cast<uint64_t>(*v);
}

std::optional<std::string> ReadCaps::check_against_count(bool count_given, uint64_t maxcount, bool maxcount_given,
                                                         uint64_t count) {
  if (count_given && maxcount_given && maxcount < count)
    return std::string("ERR MAXCOUNT must be greater than or equal to COUNT");
  return std::nullopt;
}

std::vector<std::string> claim_effect(std::string_view key, std::string_view group, std::string_view consumer,
                                      StreamId id, uint64_t delivery_time, uint64_t delivery_count) {
  // Min-idle 0 and FORCE make the replay succeed whatever the receiver's pending list holds. TIME
  // and RETRYCOUNT carry final values rather than changes, so applying the command twice gives the
  // same result.
  return {"XCLAIM",         std::string(key), std::string(group),
          std::string(consumer), "0",          id.to_string(),
          "TIME",           std::to_string(delivery_time), "RETRYCOUNT",
          std::to_string(delivery_count), "FORCE", "JUSTID"};
}

namespace nack_time {
std::atomic<uint64_t> NEXT{1};
// The limit is a power of two, so the mask keeps the low 40 bits: the stamp after 2^40 - 1 is 0.
// Relaxed order is enough because only the counter itself is shared.
uint64_t take() noexcept { return NEXT.fetch_add(1, std::memory_order_relaxed) & (NACK_STAMP_LIMIT - 1); }
}  // namespace nack_time

}  // namespace velmor::commands::stream_extra
